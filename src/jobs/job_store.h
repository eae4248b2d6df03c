// The job store: the job table in memory and, for each job, its files in the
// jobs folder. The table is the only authority on jobs; everybody else works
// on copies. One mutex guards the table and is held across the file writes
// and deletions that go with a change, so file and table change together.
// No other station lock is ever taken while it is held, and events and
// channel sends happen only after it is released.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/files.h"
#include "config/config_file.h"
#include "error/api_error.h"
#include "events/veveruv_events.h"
#include "jobs/job.h"
#include "jobs/job_channel.h"

namespace kv {

inline constexpr std::size_t kMaxActiveJobs = 200;
inline constexpr std::size_t kHistoryLimit = 50;
inline constexpr std::size_t kKeptFinishedJobs = 50;
inline constexpr std::uint64_t kRecoveryMaxAgeMs = 600'000;
inline constexpr std::string_view kMsgRecoveredTooOld =
    "No se imprimió porque el equipo se apagó; toca Reintentar.";

struct JobError {
  struct QueueFull {};
  struct Disk {
    std::string text;
  };
  struct NotFound {};
  struct Busy {};
  std::variant<QueueFull, Disk, NotFound, Busy> value;
};
[[nodiscard]] std::string job_error_text(const JobError& e);
[[nodiscard]] ApiError job_error_to_api(const JobError& e);

using JobTable = std::map<std::string, JobMeta, std::less<>>;

// (job id, state): the 202 answer of an accepted job.
using JobAccepted = std::pair<std::string, JobState>;

class JobStore {
 public:
  JobStore(std::filesystem::path jobs_dir, JobTable table);
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  [[nodiscard]] const std::filesystem::path& jobs_dir() const { return jobs_dir_; }

  // Runs `f` with the table locked. `f` must not take another station lock,
  // emit events or send on the job channel.
  template <typename F>
  decltype(auto) with_table(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(table_);
  }

 private:
  std::filesystem::path jobs_dir_;
  std::mutex mu_;
  JobTable table_;
};

// A hyphenated UUID of 36 bytes (8-4-4-4-12 hexadecimal digits, either case).
[[nodiscard]] bool is_job_id(std::string_view text);
// 400 INVALID_FIELD "jobId" for anything but a hyphenated UUID.
[[nodiscard]] std::expected<void, ApiError> check_job_id(std::string_view text);

[[nodiscard]] std::optional<JobMeta> find_job(JobStore& store, std::string_view job_id);
[[nodiscard]] JobMeta* find_job_in_map(JobTable& table, std::string_view job_id);

// Adds a complete new job idempotently: a job id already in the table
// answers that job's id and state and writes, sends and emits nothing.
// Refuses a new job when 200 are active. Writes the image (when given) and
// the record before the table entry, sends the id and emits afterwards.
[[nodiscard]] std::expected<JobAccepted, ApiError> enqueue_job(JobStore& store, JobChannel& tx,
                                                               VeveruvEvents& events, JobMeta job,
                                                               std::optional<std::string_view> image);

// Under the table lock: finds the job, applies `change` to a copy with
// updatedAt = now, saves the copy and puts it in the table only when the save
// succeeded. Announces nothing.
[[nodiscard]] std::expected<JobMeta, JobError> update_job(JobStore& store, std::string_view job_id,
                                                          const std::function<void(JobMeta&)>& change);

// Saves the job with the state and error (none clears it), updatedAt now.
// A failed save leaves the table as it was. Announces nothing.
[[nodiscard]] std::expected<JobMeta, JobError> set_job_state(JobStore& store, std::string_view job_id,
                                                             JobState state,
                                                             std::optional<std::string> error);

// Puts a done, failed or stuck job back in the queue, on its role's current
// device. Queued and printing jobs are refused as busy, checked in the same
// hold of the table lock in which the job is changed.
[[nodiscard]] std::expected<JobAccepted, ApiError> requeue_job(JobStore& store, JobChannel& tx,
                                                               VeveruvEvents& events,
                                                               const ConfigStore& config,
                                                               std::string_view job_id);

// At most 50 copies, newest createdAt first (equal times in table order).
[[nodiscard]] std::vector<JobMeta> job_history(JobStore& store);

// Reads the jobs folder at start. Damaged record files are logged and
// deleted; files that cannot be read are logged and left alone.
[[nodiscard]] JobTable reload_jobs(const std::filesystem::path& jobs_dir);
// The same over a listing of the folder: an entry that could not be listed
// is logged and skipped, and the rest are still read.
[[nodiscard]] JobTable reload_job_files(std::span<const FolderEntry> entries);

// Deals with jobs a shutdown interrupted: older than 600,000 ms → failed,
// younger → queued again with `recovered`, sent oldest first.
void recover_jobs(JobStore& store, JobChannel& tx);

// Keeps the 50 newest finished jobs, deleting older ones with their files.
void prune_finished_jobs(JobStore& store);

}  // namespace kv
