// Renders a job into the bytes its device receives, by its spec type, with
// the role settings of a snapshot. The print worker and the veveruv-render
// tool both call it, so the tool shows exactly what the worker would send.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.h"
#include "jobs/job.h"

namespace kv {

struct RenderInputs {
  const Config& settings;
  std::filesystem::path jobs_dir;  // where the job's image file lies
  std::string printer_name;        // the job device's display name (label language choice)
  std::string machine_name;        // printed on the test receipt
  std::uint64_t now_unix_ms = 0;   // the drawer pulse's age rule
};

// The rendered bytes, or the renderer's Spanish failure text.
[[nodiscard]] std::expected<std::string, std::string> render_job(const JobMeta& job, const RenderInputs& in);

}  // namespace kv
