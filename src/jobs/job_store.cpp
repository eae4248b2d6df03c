/*
 * Keeps the job table and its files in step, and builds queueing, retry, history and start-up
 * recovery on top. The store's operations hold mu_ for their whole run, disk writes included, so a
 * check, its save and the table change are one step. The free functions reach the table through
 * those operations and send ids or signal events after the lock is released. unsaved_ names jobs
 * whose newest state is in memory but not on disk; save_unsaved retries them. At start,
 * reload_jobs yields the table a store is built from, and recover_jobs then queues the interrupted
 * jobs.
 */
#include "jobs/job_store.h"

#include <algorithm>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"

namespace kv {

namespace {

// Counted afresh at each call, so there is no separate counter to keep right when a state changes.
// The caller must hold the table lock.
std::size_t count_active(const JobTable& table) {
  return static_cast<std::size_t>(
      std::ranges::count_if(table, [](const auto& e) { return is_active(e.second.state); }));
}

// Stable sort by createdAt, newest first; equal times keep table order.
void sort_newest_first(std::vector<JobMeta>& jobs) {
  std::ranges::stable_sort(jobs, std::greater<>{}, &JobMeta::created_at);
}

}  // namespace

std::string job_error_text(const JobError& e) {
  struct Text {
    std::string operator()(const JobError::QueueFull&) const { return std::string(kMsgQueueFull); }
    std::string operator()(const JobError::Disk& d) const { return std::string(kMsgJobSavePrefix) + d.text; }
    std::string operator()(const JobError::NotFound&) const { return std::string(kMsgJobNotFoundRetry); }
    std::string operator()(const JobError::Busy&) const { return std::string(kMsgJobBusy); }
  };
  return std::visit(Text{}, e.value);
}

// Status and code depend on the kind of error, while the message is always the text of
// job_error_text.
ApiError job_error_to_api(const JobError& e) {
  struct Status {
    std::pair<std::uint16_t, std::string_view> operator()(const JobError::QueueFull&) const {
      return {503, kCodeQueueFull};
    }
    std::pair<std::uint16_t, std::string_view> operator()(const JobError::Disk&) const {
      return {500, kCodeInternal};
    }
    std::pair<std::uint16_t, std::string_view> operator()(const JobError::NotFound&) const {
      return {404, kCodeJobNotFound};
    }
    std::pair<std::uint16_t, std::string_view> operator()(const JobError::Busy&) const {
      return {409, kCodeJobBusy};
    }
  };
  const auto [status, code] = std::visit(Status{}, e.value);
  return api_error_new(status, code, job_error_text(e));
}

JobStore::JobStore(std::filesystem::path jobs_dir, JobTable table, std::shared_ptr<Clock> clock)
    : jobs_dir_(std::move(jobs_dir)), clock_(std::move(clock)), table_(std::move(table)) {}

// Returns a copy, so the caller holds nothing that points into the table once the lock is
// released. The copy may be out of date by the time it is used.
std::optional<JobMeta> JobStore::find(std::string_view job_id) const {
  MutexLock lock(mu_);
  if (auto it = table_.find(job_id); it != table_.end()) return it->second;
  return std::nullopt;
}

// The visitor runs under mu_, so it must not call back into an operation that takes that lock, and
// its reference is good during the visit alone. The callers here collect what they need and act
// after this returns.
void JobStore::for_each(const std::function<void(const JobMeta&)>& visit) const {
  MutexLock lock(mu_);
  for (const auto& [id, job] : table_) visit(job);
}

// Goes from the refusals that cost nothing to the disk writes, and enters the job in the table
// last. A failed write therefore leaves the table without the job.
std::expected<JobStore::Added, JobError> JobStore::add(JobMeta job, std::optional<std::string_view> image) {
  MutexLock lock(mu_);
  // Comes before the limit, so a repeated request still gets its job's answer when the queue is
  // full. The new record and image are dropped.
  if (auto it = table_.find(job.job_id); it != table_.end()) {
    return Added{{it->second.job_id, it->second.state}, false};
  }
  if (count_active(table_) >= kMaxActiveJobs) return std::unexpected(JobError{JobError::QueueFull{}});
  // The image is written before the record, so a record reaches the disk only once its image is
  // there.
  if (image) {
    if (auto w = write_file_atomic(job_png_path(jobs_dir_, job.job_id), *image); !w) {
      return std::unexpected(JobError{JobError::Disk{w.error()}});
    }
  }
  if (auto saved = save_locked(job); !saved) return std::unexpected(std::move(saved.error()));
  // Id and state are copied out first, because the job itself is moved into the table on the next
  // step.
  std::string id = job.job_id;
  const JobState state = job.state;
  table_.emplace(id, std::move(job));
  return Added{{std::move(id), state}, true};
}

// Runs check, change, save and table update in one hold of the lock. The check sees the current
// record and can refuse before anything is altered; an empty check accepts every job.
std::expected<JobMeta, JobError> JobStore::update(std::string_view job_id, const Check& check,
                                                  const std::function<void(JobMeta&)>& change,
                                                  OnSaveFailure on_failure) {
  MutexLock lock(mu_);
  auto it = table_.find(job_id);
  if (it == table_.end()) return std::unexpected(JobError{JobError::NotFound{}});
  if (check) {
    if (auto refused = check(it->second)) return std::unexpected(std::move(*refused));
  }
  // The change works on a copy, so when the save fails the table can keep the old record.
  JobMeta next = it->second;
  change(next);
  // Set after the change, so a change cannot leave an old time behind. requeue_stuck_jobs relies
  // on this value.
  next.updated_at = clock_->now_unix_ms();
  if (auto saved = save_locked(next); !saved) {
    // Here memory moves ahead of the disk, and the id is noted for save_unsaved. The error is
    // still returned below, so a failure in this mode does not mean the job stayed as it was.
    if (on_failure == OnSaveFailure::ChangeTable) {
      const auto* disk = std::get_if<JobError::Disk>(&saved.error().value);
      log_warn(kLogJobs,
               "no se pudo guardar el trabajo {} en el disco ({}); queda en memoria y se vuelve a intentar",
               next.job_id, disk ? disk->text : job_error_text(saved.error()));
      unsaved_.insert(next.job_id);
      it->second = std::move(next);
    }
    return std::unexpected(std::move(saved.error()));
  }
  it->second = next;
  return next;
}

// Changes many jobs with one group of file writes. Ids not in the table are skipped, and failures
// show up in the log and in unsaved_, not in a return value.
void JobStore::update_all(std::span<const std::string> job_ids, const std::function<void(JobMeta&)>& change,
                          OnSaveFailure on_failure) {
  MutexLock lock(mu_);
  std::vector<JobMeta> next;
  // Each id should appear once: a repeat would start from the table's old record again, not from
  // the first change.
  for (const std::string& id : job_ids) {
    auto it = table_.find(id);
    if (it == table_.end()) continue;
    next.push_back(it->second);
    change(next.back());
    next.back().updated_at = clock_->now_unix_ms();
  }
  // All texts are complete before the first FileWrite is made, and the vector does not grow
  // afterwards, so the strings stay in place during the writes.
  std::vector<std::string> texts;
  std::vector<FileWrite> writes;
  texts.reserve(next.size());
  for (const JobMeta& job : next) texts.push_back(write_job_meta(job));
  for (std::size_t i = 0; i < next.size(); ++i)
    writes.push_back({job_json_path(jobs_dir_, next[i].job_id), texts[i]});
  const auto saved = write_files_atomic(writes);
  // Entry i of the results belongs to job i, so a batch can succeed in part and each job is
  // settled by itself.
  for (std::size_t i = 0; i < next.size(); ++i) {
    if (saved[i]) {
      unsaved_.erase(next[i].job_id);
    } else if (on_failure == OnSaveFailure::ChangeTable) {
      log_warn(kLogJobs,
               "no se pudo guardar el trabajo {} en el disco ({}); queda en memoria y se vuelve a intentar",
               next[i].job_id, saved[i].error());
      unsaved_.insert(next[i].job_id);
    } else {
      // The table keeps the old record of this job, and the rest of the batch goes on.
      continue;
    }
    // The id is copied before the call, since the same call moves the record that holds it.
    std::string id = next[i].job_id;
    table_.insert_or_assign(std::move(id), std::move(next[i]));
  }
}

// The caller holds mu_. A successful save also clears a pending mark from an earlier failure,
// because the file now holds the newest state.
std::expected<void, JobError> JobStore::save_locked(const JobMeta& job) {
  if (auto w = save_job(jobs_dir_, job); !w) return std::unexpected(JobError{JobError::Disk{w.error()}});
  if (auto it = unsaved_.find(job.job_id); it != unsaved_.end()) unsaved_.erase(it);
  return {};
}

// Returns how many jobs still wait for the disk; 0 means nothing is pending. Each retry writes the
// table's current record, so several failed changes to one job need a single save.
std::size_t JobStore::save_unsaved() {
  MutexLock lock(mu_);
  for (auto it = unsaved_.begin(); it != unsaved_.end();) {
    const auto job = table_.find(*it);
    // A mark without a job has nothing left to write and is dropped.
    if (job == table_.end()) {
      it = unsaved_.erase(it);
    } else if (save_job(jobs_dir_, job->second)) {
      // Logged before the erase, which would invalidate the iterator.
      log_info(kLogJobs, "el trabajo {} quedó guardado", *it);
      it = unsaved_.erase(it);
    } else {
      ++it;  // the disk still refuses it; the next pass tries again
    }
  }
  return unsaved_.size();
}

// Keeps the newest kKeptFinishedJobs of the done and failed jobs together, by creation time. With
// two more than that, the two oldest lose their table entry, pending mark and files.
void JobStore::prune_finished() {
  MutexLock lock(mu_);
  std::vector<std::pair<std::uint64_t, std::string>> finished;
  for (const auto& [id, job] : table_) {
    if (job.state == JobState::Done || job.state == JobState::Failed) finished.emplace_back(job.created_at, id);
  }
  if (finished.size() <= kKeptFinishedJobs) return;
  std::ranges::stable_sort(finished, std::greater<>{}, &std::pair<std::uint64_t, std::string>::first);
  std::error_code ec;
  for (std::size_t i = kKeptFinishedJobs; i < finished.size(); ++i) {
    // Refers to the copy in finished and not to the table's key, so it remains valid after the
    // erase.
    const std::string& id = finished[i].second;
    table_.erase(id);
    unsaved_.erase(id);
    // Errors are ignored for both files. Drawer and test jobs have no image, so a missing .png is
    // normal.
    std::filesystem::remove(job_json_path(jobs_dir_, id), ec);
    std::filesystem::remove(job_png_path(jobs_dir_, id), ec);
  }
}

// Accepts the UUID text layout 8-4-4-4-12: 36 characters, hyphens at positions 8, 13, 18 and 23,
// and hex digits elsewhere. The version digits are not looked at. Ids become file names, so this
// form also keeps path characters out of them.
bool is_job_id(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? t[i] != '-' : hex_digit_value(t[i]) < 0) return false;
  }
  return true;
}

std::expected<void, ApiError> check_job_id(std::string_view text) {
  if (!is_job_id(text)) return std::unexpected(api_error_invalid_field("jobId", kMsgFieldJobId));
  return {};
}

std::optional<JobMeta> find_job(const JobStore& store, std::string_view job_id) { return store.find(job_id); }

bool is_stuck_on_device(const JobMeta& job, std::string_view device_id) {
  return job.state == JobState::Stuck && job.device_id == device_id;
}

std::expected<JobAccepted, ApiError> enqueue_job(JobStore& store, JobChannel& tx, VeveruvEvents& events,
                                                 JobMeta job, std::optional<std::string_view> image) {
  auto added = store.add(std::move(job), image);
  if (!added) return std::unexpected(job_error_to_api(added.error()));
  // A known id is answered without a second send or signal, so a repeated request does not queue
  // the job twice. The send follows the save, so a receiver of the id can already find the job in
  // the store.
  if (added->is_new) {
    send_job_id(tx, added->answer.first);
    events.veveruv_changed();
  }
  return added->answer;
}

std::expected<JobMeta, JobError> update_job(JobStore& store, std::string_view job_id,
                                            const std::function<void(JobMeta&)>& change,
                                            OnSaveFailure on_failure) {
  return store.update(job_id, nullptr, change, on_failure);
}

// The lambda captures by reference and moves the error out, which works because update runs the
// change at most once and before returning. Passing no error clears an earlier one.
std::expected<JobMeta, JobError> set_job_state(JobStore& store, std::string_view job_id, JobState state,
                                               std::optional<std::string> error, OnSaveFailure on_failure) {
  return update_job(
      store, job_id,
      [&](JobMeta& j) {
        j.state = state;
        j.error = std::move(error);
      },
      on_failure);
}

// Puts a stuck, done or failed job back in the queue as if new. The id is sent and the change
// signalled after the update succeeds; a refused or failed update does neither.
std::expected<JobAccepted, ApiError> requeue_job(JobStore& store, JobChannel& tx, VeveruvEvents& events,
                                                 const ConfigStore& config, std::string_view job_id) {
  if (auto ok = check_job_id(job_id); !ok) return std::unexpected(ok.error());
  // Gives an unknown id its answer before the settings are read. The job may still vanish before
  // the update, which then reports the same error itself.
  if (!find_job(store, job_id)) return std::unexpected(job_error_to_api({JobError::NotFound{}}));
  const Config settings = config_snapshot(config);

  // Checked in the same hold as the change: a retry racing the print worker
  // must not answer "queued" for a job the worker is about to finish.
  auto not_busy = [](const JobMeta& job) -> std::optional<JobError> {
    if (job.state == JobState::Queued || job.state == JobState::Printing) return JobError{JobError::Busy{}};
    return std::nullopt;
  };
  auto done = store.update(job_id, not_busy, [&](JobMeta& next) {
    // The printer is chosen again from the current settings, so a retry follows a role that was
    // moved to another device.
    const auto& target = next.spec.uses_label_role() ? settings.roles.label.device_id
                                                     : settings.roles.receipt.device_id;
    next.state = JobState::Queued;
    next.error.reset();
    next.attempts = 0;
    next.recovered = false;
    // A new creation time puts the job at the top of the history and restarts the age that
    // recover_jobs measures.
    next.created_at = store.clock().now_unix_ms();
    // With no device assigned to the role, the job keeps the one it had.
    if (target) next.device_id = *target;
    // A retried receipt prints without opening the drawer again, and the record keeps that for
    // later retries.
    if (auto* r = std::get_if<JobSpec::Receipt>(&next.spec.value)) r->open_drawer = false;
  });
  if (!done) return std::unexpected(job_error_to_api(done.error()));
  send_job_id(tx, done->job_id);
  events.veveruv_changed();
  return JobAccepted{done->job_id, JobState::Queued};
}

// Requeues jobs stuck on one device, leaving attempts, error and creation time as they are, unlike
// requeue_job. No change is signalled from here.
void requeue_stuck_jobs(JobStore& store, JobChannel& tx, std::string_view device_id, std::uint64_t ready_since) {
  // The comparison is strict: with ready_since 5000, a job last updated at 4999 goes back and one
  // updated at 5000 stays stuck.
  auto due = [&](const JobMeta& j) { return is_stuck_on_device(j, device_id) && j.updated_at < ready_since; };
  // Collected first and updated afterwards, because for_each holds the lock that update needs.
  std::vector<std::pair<std::uint64_t, std::string>> stuck;
  store.for_each([&](const JobMeta& job) {
    if (due(job)) stuck.emplace_back(job.created_at, job.job_id);
  });
  // Sorts by creation time and then by id, so the oldest job is sent first.
  std::ranges::sort(stuck);
  // Only a job still due goes back; a retry may have moved it meanwhile.
  auto still_stuck = [&](const JobMeta& job) -> std::optional<JobError> {
    if (!due(job)) return JobError{JobError::Busy{}};
    return std::nullopt;
  };
  for (auto& [created, id] : stuck) {
    // An id is sent only if its update succeeded; a job that moved on or could not be saved is
    // passed over.
    if (store.update(id, still_stuck, [](JobMeta& j) { j.state = JobState::Queued; })) {
      send_job_id(tx, std::move(id));
    }
  }
}

// Copies the jobs under the lock, and sorts outside it. The cut comes after the sort, so the
// newest kHistoryLimit remain.
std::vector<JobMeta> job_history(const JobStore& store) {
  std::vector<JobMeta> jobs;
  store.for_each([&](const JobMeta& job) { jobs.push_back(job); });
  sort_newest_first(jobs);
  if (jobs.size() > kHistoryLimit) jobs.resize(kHistoryLimit);
  return jobs;
}

// An error while creating the folder is not reported here; if the folder cannot be listed either,
// the table starts empty.
JobTable reload_jobs(const std::filesystem::path& jobs_dir, std::stop_token stop) {
  std::error_code ec;
  std::filesystem::create_directories(jobs_dir, ec);
  const auto entries = list_folder(jobs_dir);
  if (!entries) return {};
  return reload_job_files(*entries, std::move(stop));
}

JobTable reload_job_files(std::span<const FolderEntry> entries, std::stop_token stop) {
  JobTable table;
  std::error_code ec;
  // Saves and prunes only ever touch {jobId}.json, so a record under another
  // name would come back at every start: such strays are read first and
  // mended once every file is in memory (a file may be the right name of
  // another stray's job).
  std::vector<std::pair<std::filesystem::path, JobMeta>> strays;
  for (const auto& entry : entries) {
    // A stop returns the jobs read so far. Strays are then neither mended nor deleted and wait for
    // the next start.
    if (stop.stop_requested()) return table;
    if (!entry) {
      log_warn(kLogJobs, "no se pudo leer una entrada de la carpeta de trabajos: {}", entry.error());
      continue;
    }
    const auto& path = *entry;
    if (path.extension().string() != ".json") continue;
    auto bytes = read_whole_file(path, kMaxJobFileBytes);
    if (!bytes) {
      // A file that could not be read may be fine on the next start; only a
      // file that was read and does not hold a job is deleted.
      log_warn(kLogJobs, "no se pudo leer el trabajo {}: {}", path.string(), bytes.error().text);
      continue;
    }
    auto job = read_job_meta(*bytes);
    // A well-formed record with a bad id counts as damaged too, since no file name could be made
    // from that id.
    if (!job || !is_job_id(job->job_id)) {
      log_warn(kLogJobs, "trabajo dañado en disco, se borra: {}", path.string());
      std::filesystem::remove(path, ec);
      continue;
    }
    if (path.filename() != job_json_path({}, job->job_id).filename()) {
      strays.emplace_back(path, std::move(*job));
      continue;
    }
    std::string id = job->job_id;
    table.insert_or_assign(std::move(id), std::move(*job));
  }
  // The file under the right name wins over a stray copy; otherwise the
  // stray read last is saved under the right name. A stray is deleted only
  // once its job is safe under its own name, and never when that name is
  // the one just written.
  std::map<std::string, std::size_t, std::less<>> last_stray;
  for (std::size_t i = 0; i < strays.size(); ++i) {
    // A later index overwrites an earlier one, so with strays 0 and 2 for the same id, 2 is kept.
    // Ids already in the table need no stray.
    if (!table.contains(strays[i].second.job_id)) last_stray[strays[i].second.job_id] = i;
  }
  std::set<std::string, std::less<>> unsaved;
  // Protects files written in the loop below. If A.json holds job B and B.json holds job A, both
  // are strays; each is saved under its own name, over the other's old file, and neither may then
  // be deleted.
  std::set<std::filesystem::path> written;
  for (const auto& [id, i] : last_stray) {
    if (stop.stop_requested()) return table;
    const JobMeta& job = strays[i].second;
    const std::filesystem::path jobs_dir = strays[i].first.parent_path();
    if (save_job(jobs_dir, job)) {
      written.insert(job_json_path(jobs_dir, id));
    } else {
      unsaved.insert(id);  // the stray stays, and is mended at the next start
    }
    // The job is usable in this run even if its save failed.
    table.insert_or_assign(id, job);
  }
  for (const auto& [path, job] : strays) {
    if (written.contains(path) || unsaved.contains(job.job_id)) continue;
    // Warns about a copy that lost to the file under the right name; a stray whose job was saved
    // anew is removed quietly.
    if (!last_stray.contains(job.job_id)) {
      log_warn(kLogJobs, "trabajo dañado en disco, se borra: {}", path.string());
    }
    std::filesystem::remove(path, ec);
  }
  return table;
}

// Settles jobs that were queued or printing when the station last ended: recent ones are queued
// and marked recovered, old ones fail. Stuck jobs are left alone.
void recover_jobs(JobStore& store, JobChannel& tx, std::stop_token stop) {
  const std::uint64_t now = store.clock().now_unix_ms();
  std::vector<JobMeta> interrupted;
  store.for_each([&](const JobMeta& job) {
    if (job.state == JobState::Queued || job.state == JobState::Printing) interrupted.push_back(job);
  });
  auto too_old = [now](const JobMeta& j) {
    // The times are unsigned, so a creation time ahead of the clock would wrap to a huge age. It
    // counts as age 0 instead: now 100 and created 150 gives 0, and the job is kept.
    return (j.created_at > now ? 0 : now - j.created_at) > kRecoveryMaxAgeMs;
  };
  std::vector<std::string> ids;
  std::vector<std::pair<std::uint64_t, std::string>> requeue;
  for (const auto& job : interrupted) {
    ids.push_back(job.job_id);
    // Uses the same now as the change below, so the ids to be sent and the states written agree.
    if (!too_old(job)) requeue.emplace_back(job.created_at, job.job_id);
  }
  auto recover = [&too_old](JobMeta& j) {
    if (too_old(j)) {
      j.state = JobState::Failed;
      j.error = std::string(kMsgRecoveredTooOld);
    } else {
      j.state = JobState::Queued;
      j.recovered = true;
    }
  };
  // Written in batches, so that a start with many interrupted jobs shares
  // the disk's flushes, and a stop request is still seen between two. A
  // state the disk refuses is still taken (and saved later by the monitor):
  // a job left "printing" would never be sent again.
  constexpr std::size_t kBatch = 64;
  // 150 ids make batches of 64, 64 and 22.
  for (std::size_t from = 0; from < ids.size(); from += kBatch) {
    if (stop.stop_requested()) return;
    const std::span<const std::string> batch(ids.data() + from, std::min(kBatch, ids.size() - from));
    store.update_all(batch, recover, OnSaveFailure::ChangeTable);
  }
  // Ids are sent once all batches are settled, so no job is picked up while its old state still
  // stands. After a stop none are sent, and the next start finds the jobs queued or printing
  // again.
  if (stop.stop_requested()) return;
  std::ranges::sort(requeue);
  for (auto& [created, id] : requeue) send_job_id(tx, std::move(id));
}

std::size_t save_unsaved_jobs(JobStore& store) { return store.save_unsaved(); }

void prune_finished_jobs(JobStore& store) { store.prune_finished(); }

}  // namespace kv
