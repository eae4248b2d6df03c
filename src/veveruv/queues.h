// The spooler queues of the printers assigned to the receipt and label
// roles: a snapshot with each spooler job classified waiting, stuck, printed
// or error, and the purge of the stuck ones. Spooler calls block; callers run
// these on the blocking pool. The progress memory is locked only while one
// printer's listed jobs are matched and classified.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "error/api_error.h"
#include "veveruv/veveruv.h"

namespace kv {

enum class QueueJobStatus : std::uint8_t { Waiting, Stuck, Printed, Error };
inline constexpr std::string_view kQueueJobStatusNames[] = {"waiting", "stuck", "printed", "error"};

struct QueueJob {
  std::uint32_t id = 0;
  std::string document;
  QueueJobStatus status = QueueJobStatus::Waiting;
  std::uint64_t submitted_at = 0;
  friend bool operator==(const QueueJob&, const QueueJob&) = default;
};

struct PrinterQueue {
  std::string device_id;
  std::vector<QueueJob> jobs;
};

inline constexpr std::chrono::seconds kSpoolStuckAfter{120};

// The "win:" ids of the receipt and then the label role, without repeats.
[[nodiscard]] std::vector<std::string> role_windows_printers(Veveruv& v);
[[nodiscard]] std::vector<PrinterQueue> role_printer_queues(Veveruv& v);
// The number of stuck spooler jobs deleted, or 400 INVALID_FIELD "deviceId".
[[nodiscard]] std::expected<std::uint32_t, ApiError> purge_stuck_spool_jobs(Veveruv& v,
                                                                            std::string_view device_id);

// The classification of one spooler job, first match wins.
[[nodiscard]] QueueJobStatus classify_spool_job(std::uint32_t status, std::chrono::nanoseconds elapsed);

[[nodiscard]] Json spool_jobs_to_json(const std::vector<QueueJob>& jobs);
// {"printers": [{"deviceId", "jobs"}…]}, the answer of GET /v1/queue.
[[nodiscard]] Json queue_answer_json(const std::vector<PrinterQueue>& queues);

}  // namespace kv
