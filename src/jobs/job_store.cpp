#include "jobs/job_store.h"

#include <algorithm>
#include <system_error>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"

namespace kv {

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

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
    std::string operator()(const JobError::Disk& d) const {
      return std::string(kMsgJobSavePrefix) + d.text;
    }
    std::string operator()(const JobError::NotFound&) const {
      return std::string(kMsgJobNotFoundRetry);
    }
    std::string operator()(const JobError::Busy&) const { return std::string(kMsgJobBusy); }
  };
  return std::visit(Text{}, e.value);
}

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

JobStore::JobStore(std::filesystem::path jobs_dir, JobTable table)
    : jobs_dir_(std::move(jobs_dir)), table_(std::move(table)) {}

bool is_job_id(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? t[i] != '-' : !is_hex(t[i])) return false;
  }
  return true;
}

std::expected<void, ApiError> check_job_id(std::string_view text) {
  if (!is_job_id(text)) return std::unexpected(api_error_invalid_field("jobId", kMsgFieldJobId));
  return {};
}

JobMeta* find_job_in_map(JobTable& table, std::string_view job_id) {
  auto it = table.find(job_id);
  return it == table.end() ? nullptr : &it->second;
}

std::optional<JobMeta> find_job(JobStore& store, std::string_view job_id) {
  return store.with_table([&](JobTable& t) -> std::optional<JobMeta> {
    if (const JobMeta* j = find_job_in_map(t, job_id)) return *j;
    return std::nullopt;
  });
}

std::expected<JobAccepted, ApiError> enqueue_job(JobStore& store, JobChannel& tx,
                                                 VeveruvEvents& events, JobMeta job,
                                                 std::optional<std::string_view> image) {
  struct Added {
    JobAccepted answer;
    bool is_new = false;
  };
  auto added = store.with_table([&](JobTable& t) -> std::expected<Added, JobError> {
    if (const JobMeta* existing = find_job_in_map(t, job.job_id)) {
      return Added{{existing->job_id, existing->state}, false};
    }
    if (count_active(t) >= kMaxActiveJobs) return std::unexpected(JobError{JobError::QueueFull{}});
    if (image) {
      if (auto w = write_file_atomic(job_png_path(store.jobs_dir(), job.job_id), *image); !w) {
        return std::unexpected(JobError{JobError::Disk{w.error()}});
      }
    }
    if (auto w = save_job(store.jobs_dir(), job); !w) {
      return std::unexpected(JobError{JobError::Disk{w.error()}});
    }
    std::string id = job.job_id;
    t.emplace(id, std::move(job));
    return Added{{std::move(id), JobState::Queued}, true};
  });
  if (!added) return std::unexpected(job_error_to_api(added.error()));
  if (added->is_new) {
    send_job_id(tx, added->answer.first);
    events.veveruv_changed();
  }
  return added->answer;
}

std::expected<JobMeta, JobError> update_job(JobStore& store, std::string_view job_id,
                                            const std::function<void(JobMeta&)>& change) {
  return store.with_table([&](JobTable& t) -> std::expected<JobMeta, JobError> {
    JobMeta* job = find_job_in_map(t, job_id);
    if (!job) return std::unexpected(JobError{JobError::NotFound{}});
    JobMeta next = *job;
    change(next);
    next.updated_at = now_unix_ms();
    if (auto w = save_job(store.jobs_dir(), next); !w) {
      return std::unexpected(JobError{JobError::Disk{w.error()}});
    }
    *job = next;
    return next;
  });
}

std::expected<JobMeta, JobError> set_job_state(JobStore& store, std::string_view job_id,
                                               JobState state, std::optional<std::string> error) {
  return update_job(store, job_id, [&](JobMeta& j) {
    j.state = state;
    j.error = std::move(error);
  });
}

std::expected<JobAccepted, ApiError> requeue_job(JobStore& store, JobChannel& tx,
                                                 VeveruvEvents& events, const ConfigStore& config,
                                                 std::string_view job_id) {
  if (auto ok = check_job_id(job_id); !ok) return std::unexpected(ok.error());
  if (!find_job(store, job_id)) return std::unexpected(job_error_to_api({JobError::NotFound{}}));
  const Config settings = config_snapshot(config);

  auto done = store.with_table([&](JobTable& t) -> std::expected<JobAccepted, JobError> {
    JobMeta* job = find_job_in_map(t, job_id);
    if (!job) return std::unexpected(JobError{JobError::NotFound{}});
    // Checked in the same hold as the change: a retry racing the print worker
    // must not answer "queued" for a job the worker is about to finish.
    if (job->state == JobState::Queued || job->state == JobState::Printing) {
      return std::unexpected(JobError{JobError::Busy{}});
    }
    const auto& target = job->spec.uses_label_role() ? settings.roles.label.device_id
                                                     : settings.roles.receipt.device_id;
    JobMeta next = *job;
    next.state = JobState::Queued;
    next.error.reset();
    next.attempts = 0;
    next.recovered = false;
    next.created_at = now_unix_ms();
    if (target) next.device_id = *target;
    if (auto* r = std::get_if<JobSpec::Receipt>(&next.spec.value)) r->open_drawer = false;
    next.updated_at = now_unix_ms();
    if (auto w = save_job(store.jobs_dir(), next); !w) {
      return std::unexpected(JobError{JobError::Disk{w.error()}});
    }
    *job = next;
    return JobAccepted{next.job_id, JobState::Queued};
  });
  if (!done) return std::unexpected(job_error_to_api(done.error()));
  send_job_id(tx, done->first);
  events.veveruv_changed();
  return *done;
}

std::vector<JobMeta> job_history(JobStore& store) {
  auto jobs = store.with_table([](JobTable& t) {
    std::vector<JobMeta> out;
    out.reserve(t.size());
    for (const auto& [id, job] : t) out.push_back(job);
    return out;
  });
  sort_newest_first(jobs);
  if (jobs.size() > kHistoryLimit) jobs.resize(kHistoryLimit);
  return jobs;
}

JobTable reload_jobs(const std::filesystem::path& jobs_dir) {
  std::error_code ec;
  std::filesystem::create_directories(jobs_dir, ec);
  const auto entries = list_folder(jobs_dir);
  if (!entries) return {};
  return reload_job_files(*entries);
}

JobTable reload_job_files(std::span<const FolderEntry> entries) {
  JobTable table;
  std::error_code ec;
  for (const auto& entry : entries) {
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
    if (!job || !is_job_id(job->job_id)) {
      log_warn(kLogJobs, "trabajo dañado en disco, se borra: {}", path.string());
      std::filesystem::remove(path, ec);
      continue;
    }
    std::string id = job->job_id;
    table.insert_or_assign(std::move(id), std::move(*job));
  }
  return table;
}

namespace {

// Moves an interrupted job to its recovered state. When the disk refuses, the
// job still takes that state in memory and the failure is logged: a job left
// "printing" would never be sent again and would block updates.
void recover_one(JobStore& store, const std::string& job_id, const std::function<void(JobMeta&)>& change) {
  auto saved = update_job(store, job_id, change);
  if (saved || !std::holds_alternative<JobError::Disk>(saved.error().value)) return;
  log_warn(kLogJobs, "no se pudo guardar el trabajo {}: {}", job_id, job_error_text(saved.error()));
  store.with_table([&](JobTable& t) {
    if (JobMeta* j = find_job_in_map(t, job_id)) {
      change(*j);
      j->updated_at = now_unix_ms();
    }
  });
}

}  // namespace

void recover_jobs(JobStore& store, JobChannel& tx) {
  const std::uint64_t now = now_unix_ms();
  const auto interrupted = store.with_table([](JobTable& t) {
    std::vector<JobMeta> out;
    for (const auto& [id, job] : t) {
      if (job.state == JobState::Queued || job.state == JobState::Printing) out.push_back(job);
    }
    return out;
  });
  std::vector<std::pair<std::uint64_t, std::string>> requeue;
  for (const auto& job : interrupted) {
    const std::uint64_t age = job.created_at > now ? 0 : now - job.created_at;
    if (age > kRecoveryMaxAgeMs) {
      recover_one(store, job.job_id, [](JobMeta& j) {
        j.state = JobState::Failed;
        j.error = std::string(kMsgRecoveredTooOld);
      });
      continue;
    }
    recover_one(store, job.job_id, [](JobMeta& j) {
      j.state = JobState::Queued;
      j.recovered = true;
    });
    requeue.emplace_back(job.created_at, job.job_id);
  }
  std::ranges::sort(requeue);
  for (auto& [created, id] : requeue) send_job_id(tx, std::move(id));
}

void prune_finished_jobs(JobStore& store) {
  store.with_table([&](JobTable& t) {
    std::vector<std::pair<std::uint64_t, std::string>> finished;
    for (const auto& [id, job] : t) {
      if (job.state == JobState::Done || job.state == JobState::Failed) {
        finished.emplace_back(job.created_at, id);
      }
    }
    if (finished.size() <= kKeptFinishedJobs) return;
    std::ranges::stable_sort(finished, std::greater<>{},
                             &std::pair<std::uint64_t, std::string>::first);
    std::error_code ec;
    for (std::size_t i = kKeptFinishedJobs; i < finished.size(); ++i) {
      const std::string& id = finished[i].second;
      t.erase(id);
      std::filesystem::remove(job_json_path(store.jobs_dir(), id), ec);
      std::filesystem::remove(job_png_path(store.jobs_dir(), id), ec);
    }
  });
}

}  // namespace kv
