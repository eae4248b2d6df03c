// The log facility: one spdlog logger per target name
// ("kavri_veveruv_lib::config", …), all sharing the same sinks: standard
// output and, once init_log_file ran, a file rotated at 40,000 bytes.
// Tests install a capture to read lines back with their target and level.
//
//   log_warn(kLogConfig, "config.json no válido ({}); …", reason);
#pragma once

#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

inline constexpr std::string_view kLogApp = "kavri_veveruv_lib::app";
inline constexpr std::string_view kLogConfig = "kavri_veveruv_lib::config";
inline constexpr std::string_view kLogJobs = "kavri_veveruv_lib::jobs";
inline constexpr std::string_view kLogServer = "kavri_veveruv_lib::server";
inline constexpr std::string_view kLogUpdate = "kavri_veveruv_lib::update";
inline constexpr std::string_view kLogDevices = "kavri_veveruv_lib::devices";

inline constexpr std::size_t kLogFileBytes = 40'000;

// The logger of a target, created on first use with the shared sinks.
[[nodiscard]] std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Adds the rotating log file "kavri-veveruv.log" in the folder (created when
// missing). A folder that cannot be used leaves logging on standard output.
void init_log_file(const std::filesystem::path& folder);

// Writes out what every logger still holds: before the process ends
// without running its destructors.
void flush_log();

// The per-user log folder: $XDG_STATE_HOME/kavri-veveruv/logs, by default
// ~/.local/state/kavri-veveruv/logs.
[[nodiscard]] std::filesystem::path default_log_dir();

struct LogLine {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;
};

// Records every line logged while it lives, on every target. One at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  [[nodiscard]] std::vector<LogLine> lines() const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

template <typename... Args>
void log_info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  logger(target)->info(f, std::forward<Args>(args)...);
}
template <typename... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  logger(target)->warn(f, std::forward<Args>(args)...);
}
template <typename... Args>
void log_error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  logger(target)->error(f, std::forward<Args>(args)...);
}

}  // namespace kv
