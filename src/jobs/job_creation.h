// Job creation: turns a request for output into a complete job record and
// hands it to the job store. Checks run in a fixed order and the first
// failure ends the creation before anything is written. Client job ids make
// receipts, labels and drawer kicks idempotent: a known id is answered with
// its job's state before any other check.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "config/config_file.h"
#include "error/api_error.h"
#include "jobs/job_store.h"
#include "json/reader.h"

namespace kv {

// The request records of the print routes. The image text is a JsonText:
// read from a shared body (read_json_body), it is a view into that body, so
// the image goes from the body to the base64 decoder without a copy.
struct ReceiptRequest {
  std::string job_id;
  JsonText png;  // base64
  std::uint32_t width_dots = 0;
  std::uint8_t copies = 0;
  bool cut = false;
  bool open_drawer = false;
  ReceiptKind kind = ReceiptKind::Receipt;
};

struct LabelRequest {
  std::string job_id;
  JsonText png;  // base64
  std::uint32_t width_mm = 0;
  std::uint32_t height_mm = 0;
  std::uint32_t dpi = 0;
  std::uint32_t copies = 0;
};

struct DrawerRequest {
  std::string job_id;
  std::optional<std::uint8_t> pin;
};

// Their schemas, under the strict rules of request records: every key
// required (a drawer's "pin" may be missing or null), unknown and repeated
// keys refused, the array form read, "kind" also as {"name": null}.
[[nodiscard]] const RecordSchema<ReceiptRequest>& receipt_request_schema();
[[nodiscard]] const RecordSchema<LabelRequest>& label_request_schema();
[[nodiscard]] const RecordSchema<DrawerRequest>& drawer_request_schema();

// What a creation works with: the settings, the job store, the job channel
// and the event sink of the station.
struct JobContext {
  const ConfigStore& config;
  JobStore& jobs;
  JobChannel& job_tx;
  VeveruvEvents& events;
};

inline constexpr std::size_t kMaxImageBytes = 6'291'456;

[[nodiscard]] std::expected<JobAccepted, ApiError> create_receipt_job(const JobContext& ctx,
                                                                      const ReceiptRequest& req);
[[nodiscard]] std::expected<JobAccepted, ApiError> create_label_job(const JobContext& ctx,
                                                                    const LabelRequest& req);
[[nodiscard]] std::expected<JobAccepted, ApiError> create_drawer_job(const JobContext& ctx,
                                                                     const DrawerRequest& req);
[[nodiscard]] std::expected<JobAccepted, ApiError> create_test_receipt_job(const JobContext& ctx);
[[nodiscard]] std::expected<JobAccepted, ApiError> create_test_label_job(const JobContext& ctx);

// The decoded PNG bytes, or 400 INVALID_FIELD "png".
[[nodiscard]] std::expected<std::string, ApiError> check_png(std::string_view base64_text);

[[nodiscard]] std::expected<std::string, ApiError> receipt_role_missing(
    const std::optional<std::string>& device_id);
[[nodiscard]] std::expected<std::string, ApiError> label_role_missing(
    const std::optional<std::string>& device_id);

}  // namespace kv
