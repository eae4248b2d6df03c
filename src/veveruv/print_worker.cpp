#include "veveruv/print_worker.h"

#include <exception>
#include <limits>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "devices/device_id.h"
#include "veveruv/job_receiver.h"
#include "veveruv/render_job.h"
#include "veveruv/status.h"

namespace kv {

std::string job_document_name(const JobMeta& job) { return "Kavri " + std::string(job_title(job.spec)); }

namespace {

// Steps 2 to 8 of a run: from the lookup to the end state.
// The worker's state changes happen whether or not the disk records them: a
// state the disk refuses is kept in memory and saved by the monitor's pass.
constexpr OnSaveFailure kKeep = OnSaveFailure::ChangeTable;

asio::awaitable<void> run_to_end_state(Veveruv& v, WorkerDeps& deps, const std::string& job_id) {
  const auto found = find_job(v.jobs, job_id);
  if (!found || found->state != JobState::Queued) co_return;
  const JobMeta job = *found;
  const auto device = parse_device_id(job.device_id);
  if (!device) {
    (void)set_job_state(v.jobs, job_id, JobState::Failed, std::string(kMsgBadJobDevice), kKeep);
    co_return;
  }
  (void)set_job_state(v.jobs, job_id, JobState::Printing, std::nullopt, kKeep);
  v.events->veveruv_changed();

  const Config settings = config_snapshot(v.config);
  const std::string printer_name = device_display_name(v.network_printer_cache(), job.device_id);
  auto rendered = render_job(job, RenderInputs{settings, v.jobs.jobs_dir(), printer_name, v.machine_name,
                                               v.clock->now_unix_ms()});
  if (!rendered) {
    (void)set_job_state(v.jobs, job_id, JobState::Failed, rendered.error(), kKeep);
    co_return;
  }
  const auto payload = std::make_shared<const std::string>(std::move(*rendered));
  const std::string document = job_document_name(job);
  const std::size_t attempts = job.recovered ? 1 : v.retry_delays.size() + 1;

  std::optional<SendError> last_error;
  for (std::size_t k = 0; k < attempts; ++k) {
    if (k > 0) co_await sleep_on(*v.clock, v.retry_delays[k - 1]);
    const auto counted = update_job(
        v.jobs, job_id,
        [](JobMeta& j) {
          // A job file may already hold the largest count; it stays there.
          if (j.attempts < std::numeric_limits<std::uint32_t>::max()) ++j.attempts;
        },
        kKeep);
    // This save also records the job as printing: without it on the disk,
    // nothing is sent, or a restart would print the job again.
    if (!counted && std::holds_alternative<JobError::Disk>(counted.error().value)) {
      last_error = SendError::refused(job_error_text(counted.error()));
      continue;
    }
    // The send is a named object: g++ 12 destroys temporaries of a co_await
    // expression twice.
    auto send = [&v, d = *device, payload, document] {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload->data());
      return v.devices->send_raw(d, std::span<const std::uint8_t>(bytes, payload->size()), document);
    };
    std::expected<void, SendError> sent;
    try {
      sent = co_await run_blocking(deps.blocking, std::move(send));
    } catch (...) {
      sent = std::unexpected(SendError::refused(std::string(kMsgInternalSend)));
    }
    if (sent) {
      last_error.reset();
      break;
    }
    last_error = sent.error();
  }

  if (!last_error) {
    (void)update_job(
        v.jobs, job_id,
        [](JobMeta& j) {
          j.state = JobState::Done;
          j.error.reset();
          j.recovered = false;
        },
        kKeep);
    set_health(v, job.device_id, RoleState::Ready, std::nullopt);
  } else {
    const bool unconfirmed = last_error->kind == SendError::Kind::Unconfirmed;
    const bool drawer = std::holds_alternative<JobSpec::Drawer>(job.spec.value);
    (void)update_job(
        v.jobs, job_id,
        [&](JobMeta& j) {
          j.state = unconfirmed && !drawer ? JobState::Stuck : JobState::Failed;
          j.error = last_error->text;
          j.recovered = false;
        },
        kKeep);
    if (unconfirmed) set_health(v, job.device_id, RoleState::Offline, last_error->text);
  }
}

// A run that ended abnormally must not leave its job printing: nothing would
// ever run it again and it would block its device. It fails, since whether
// anything reached the printer is not known, and failed jobs never print
// again by themselves.
void fail_if_printing(Veveruv& v, const std::string& job_id) {
  const auto job = find_job(v.jobs, job_id);
  if (!job || job->state != JobState::Printing) return;
  (void)update_job(
      v.jobs, job_id,
      [](JobMeta& j) {
        j.state = JobState::Failed;
        j.error = std::string(kMsgInternalSend);
        j.recovered = false;
      },
      kKeep);
}

void log_abnormal_end(const std::string& job_id, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log_error(kLogJobs, "el trabajo {} terminó de forma anormal: {}", job_id, e.what());
  } catch (...) {
    log_error(kLogJobs, "el trabajo {} terminó de forma anormal", job_id);
  }
}

// Runs one closing step of a run; what it throws is logged, and the run
// still ends.
template <class F>
void closing_step(const std::string& job_id, F&& step) {
  try {
    std::forward<F>(step)();
  } catch (...) {
    log_abnormal_end(job_id, std::current_exception());
  }
}

}  // namespace

asio::awaitable<void> run_job(Veveruv& v, WorkerDeps& deps, const std::string& job_id) {
  std::exception_ptr failure;
  try {
    co_await run_to_end_state(v, deps, job_id);
  } catch (...) {
    failure = std::current_exception();
  }
  // Every run ends here, however it went: no job's failure stops the worker.
  if (failure) {
    log_abnormal_end(job_id, failure);
    closing_step(job_id, [&] { fail_if_printing(v, job_id); });
  }
  closing_step(job_id, [&] { prune_finished_jobs(v.jobs); });
  v.events->veveruv_changed();
}

asio::awaitable<void> print_worker(std::shared_ptr<Veveruv> v, WorkerDeps deps) {
  JobReceiver receiver(v->job_tx, co_await asio::this_coro::executor);
  while (auto id = co_await receiver.next()) co_await run_job(*v, deps, *id);
  // Closed and empty: drop what may still arrive.
  while (v->job_tx.try_receive()) {
  }
}

void start_print_worker(Runtime& rt, std::shared_ptr<Veveruv> v) {
  auto strand = asio::make_strand(rt.io());
  asio::co_spawn(strand, print_worker(std::move(v), WorkerDeps{rt.blocking()}), asio::detached);
}

}  // namespace kv
