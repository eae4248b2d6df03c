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
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/mutex.h"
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

// What a change does to the table when its job file cannot be written.
enum class OnSaveFailure : std::uint8_t {
  KeepTable,  // the table keeps the job as it was: memory never holds what the disk lacks
  // The table takes the change anyway and the job is marked unsaved, so that
  // save_unsaved writes it once the disk takes it; the failure is logged and
  // still answered. For the worker and the recovery, whose state changes
  // happen whether or not the disk records them.
  ChangeTable,
};

// The table and the job files, changed only together and only here. Every
// operation takes the table lock itself; callers hold no lock.
class JobStore {
 public:
  JobStore(std::filesystem::path jobs_dir, JobTable table, std::shared_ptr<Clock> clock = system_clock());
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  [[nodiscard]] const std::filesystem::path& jobs_dir() const { return jobs_dir_; }
  // The time stamped on the jobs.
  [[nodiscard]] Clock& clock() const { return *clock_; }

  // A copy of the job, if the table holds it.
  [[nodiscard]] std::optional<JobMeta> find(std::string_view job_id) const EXCLUDES(mu_);

  // Calls `visit` with each job, in id order, under the table lock. `visit`
  // only looks at the job: it takes no lock, emits nothing and sends nothing.
  void for_each(const std::function<void(const JobMeta&)>& visit) const EXCLUDES(mu_);

  struct Added {
    JobAccepted answer;
    bool is_new = false;
  };
  // Adds a complete new job. A job id already in the table answers that
  // job's id and state and writes nothing (is_new false). Refuses a new job
  // when kMaxActiveJobs are active. Writes the image (when given) and the
  // record before the table entry.
  [[nodiscard]] std::expected<Added, JobError> add(JobMeta job, std::optional<std::string_view> image)
      EXCLUDES(mu_);

  // A refusal of a change, decided on the job as the table holds it.
  using Check = std::function<std::optional<JobError>(const JobMeta&)>;
  // Finds the job, lets `check` refuse it (in the same hold as the change,
  // so no other change comes between), applies `change` to a copy with
  // updatedAt = now, saves the copy and puts it in the table; when the save
  // fails, `on_failure` says whether the table still takes it.
  [[nodiscard]] std::expected<JobMeta, JobError> update(std::string_view job_id, const Check& check,
                                                        const std::function<void(JobMeta&)>& change,
                                                        OnSaveFailure on_failure = OnSaveFailure::KeepTable)
      EXCLUDES(mu_);

  // The same for several jobs in one hold of the lock, their record files
  // written together (write_files_atomic), so that the disk's flushes are
  // shared. Ids not in the table are skipped.
  void update_all(std::span<const std::string> job_ids, const std::function<void(JobMeta&)>& change,
                  OnSaveFailure on_failure = OnSaveFailure::KeepTable) EXCLUDES(mu_);

  // Keeps the kKeptFinishedJobs newest finished jobs (by createdAt),
  // deleting older ones with their files.
  void prune_finished() EXCLUDES(mu_);

  // Writes the record file of every job marked unsaved, as the table holds
  // it; a job stays marked until a save of it succeeds. Returns how many
  // are still unsaved.
  std::size_t save_unsaved() EXCLUDES(mu_);

 private:
  friend class JobStoreTestPeer;  // tests put jobs in the table directly

  // Writes the job's record file; a job file changes only with the table.
  // A good save clears the job's unsaved mark.
  [[nodiscard]] std::expected<void, JobError> save_locked(const JobMeta& job) REQUIRES(mu_);

  const std::filesystem::path jobs_dir_;
  const std::shared_ptr<Clock> clock_;
  mutable Mutex mu_;
  JobTable table_ GUARDED_BY(mu_);
  // Jobs whose table entry is newer than their record file.
  std::set<std::string, std::less<>> unsaved_ GUARDED_BY(mu_);
};

// A hyphenated UUID of 36 bytes (8-4-4-4-12 hexadecimal digits, either case).
[[nodiscard]] bool is_job_id(std::string_view text);
// 400 INVALID_FIELD "jobId" for anything but a hyphenated UUID.
[[nodiscard]] std::expected<void, ApiError> check_job_id(std::string_view text);

[[nodiscard]] std::optional<JobMeta> find_job(const JobStore& store, std::string_view job_id);

// Whether the job is stuck and waits for that device.
[[nodiscard]] bool is_stuck_on_device(const JobMeta& job, std::string_view device_id);

// Adds a complete new job idempotently: a job id already in the table
// answers that job's id and state and writes, sends and emits nothing.
// Refuses a new job when 200 are active. Writes the image (when given) and
// the record before the table entry, sends the id and emits afterwards.
[[nodiscard]] std::expected<JobAccepted, ApiError> enqueue_job(JobStore& store, JobChannel& tx,
                                                               VeveruvEvents& events, JobMeta job,
                                                               std::optional<std::string_view> image);

// Finds the job, applies `change` to a copy with updatedAt = now, saves the
// copy and puts it in the table when the save succeeded (or, on a failed
// save, as `on_failure` says). Announces nothing.
[[nodiscard]] std::expected<JobMeta, JobError> update_job(JobStore& store, std::string_view job_id,
                                                          const std::function<void(JobMeta&)>& change,
                                                          OnSaveFailure on_failure = OnSaveFailure::KeepTable);

// Saves the job with the state and error (none clears it), updatedAt now.
// A failed save does to the table what `on_failure` says. Announces nothing.
[[nodiscard]] std::expected<JobMeta, JobError> set_job_state(JobStore& store, std::string_view job_id,
                                                             JobState state, std::optional<std::string> error,
                                                             OnSaveFailure on_failure = OnSaveFailure::KeepTable);

// Puts a done, failed or stuck job back in the queue, on its role's current
// device. Queued and printing jobs are refused as busy, checked in the same
// hold of the table lock in which the job is changed.
[[nodiscard]] std::expected<JobAccepted, ApiError> requeue_job(JobStore& store, JobChannel& tx,
                                                               VeveruvEvents& events, const ConfigStore& config,
                                                               std::string_view job_id);

// Puts back in the queue the stuck jobs of a device that turned ready at
// `ready_since` (Unix ms) and has nothing printing: those whose last change
// is older than that. A job that got stuck while the device stayed ready
// waits for the device to turn ready again, so a printer that answers its
// check but loses every document does not print the job again and again.
// Oldest createdAt first (equal times by id), each in its own hold of the
// table lock; a job is sent only after it was saved queued, and one that
// moved meanwhile or whose save fails is left alone.
void requeue_stuck_jobs(JobStore& store, JobChannel& tx, std::string_view device_id, std::uint64_t ready_since);

// At most 50 copies, newest createdAt first (equal times in table order).
[[nodiscard]] std::vector<JobMeta> job_history(const JobStore& store);

// Reads the jobs folder at start. Damaged record files are logged and
// deleted; files that cannot be read are logged and left alone. A record
// under another name than {jobId}.json is a stray copy: when {jobId}.json
// holds the job, that file wins and the stray is deleted as damaged;
// otherwise the record is saved as {jobId}.json (the stray read last, when
// there are several) and the strays are deleted; when that save fails they
// stay for the next start. A stop request ends the reading between two
// files (the program is quitting).
[[nodiscard]] JobTable reload_jobs(const std::filesystem::path& jobs_dir, std::stop_token stop = {});
// The same over a listing of the folder: an entry that could not be listed
// is logged and skipped, and the rest are still read.
[[nodiscard]] JobTable reload_job_files(std::span<const FolderEntry> entries, std::stop_token stop = {});

// Deals with jobs a shutdown interrupted: older than 600,000 ms → failed,
// younger → queued again with `recovered`, sent oldest first. A state the
// disk refuses is still taken in memory and saved later (OnSaveFailure::
// ChangeTable): a job left "printing" would never be sent again. The record
// files are written in batches (JobStore::update_all). A stop request ends it
// between two batches and sends nothing; the jobs not reached yet are dealt
// with at the next start.
void recover_jobs(JobStore& store, JobChannel& tx, std::stop_token stop = {});

// Keeps the 50 newest finished jobs, deleting older ones with their files.
void prune_finished_jobs(JobStore& store);

// Saves again the jobs whose state the disk refused; see JobStore::save_unsaved.
std::size_t save_unsaved_jobs(JobStore& store);

}  // namespace kv
