#include "veveruv/print_worker.h"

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

asio::awaitable<void> run_job(Veveruv& v, WorkerDeps& deps, const std::string& job_id) {
  auto finish = [&] {
    prune_finished_jobs(v.jobs);
    v.events->veveruv_changed();
  };
  const auto found = find_job(v.jobs, job_id);
  if (!found || found->state != JobState::Queued) {
    finish();
    co_return;
  }
  const JobMeta job = *found;
  const auto device = parse_device_id(job.device_id);
  if (!device) {
    (void)set_job_state(v.jobs, job_id, JobState::Failed, std::string(kMsgBadJobDevice));
    finish();
    co_return;
  }
  (void)set_job_state(v.jobs, job_id, JobState::Printing, std::nullopt);
  v.events->veveruv_changed();

  const Config settings = config_snapshot(v.config);
  const std::string printer_name = device_display_name(v.network_printer_cache(), job.device_id);
  auto rendered = render_job(job, RenderInputs{settings, v.jobs.jobs_dir(), printer_name, v.machine_name,
                                               v.clock->now_unix_ms()});
  if (!rendered) {
    (void)set_job_state(v.jobs, job_id, JobState::Failed, rendered.error());
    finish();
    co_return;
  }
  const auto payload = std::make_shared<const std::string>(std::move(*rendered));
  const std::string document = job_document_name(job);
  const std::size_t attempts = job.recovered ? 1 : v.retry_delays.size() + 1;

  std::optional<SendError> last_error;
  for (std::size_t k = 0; k < attempts; ++k) {
    if (k > 0) co_await sleep_on(*v.clock, v.retry_delays[k - 1]);
    (void)update_job(v.jobs, job_id, [](JobMeta& j) {
      // A job file may already hold the largest count; it stays there.
      if (j.attempts < std::numeric_limits<std::uint32_t>::max()) ++j.attempts;
    });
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
    (void)update_job(v.jobs, job_id, [](JobMeta& j) {
      j.state = JobState::Done;
      j.error.reset();
      j.recovered = false;
    });
    set_health(v, job.device_id, RoleState::Ready, std::nullopt);
  } else {
    const bool unconfirmed = last_error->kind == SendError::Kind::Unconfirmed;
    const bool drawer = std::holds_alternative<JobSpec::Drawer>(job.spec.value);
    (void)update_job(v.jobs, job_id, [&](JobMeta& j) {
      j.state = unconfirmed && !drawer ? JobState::Stuck : JobState::Failed;
      j.error = last_error->text;
      j.recovered = false;
    });
    if (unconfirmed) set_health(v, job.device_id, RoleState::Offline, last_error->text);
  }
  finish();
}

asio::awaitable<void> print_worker(std::shared_ptr<Veveruv> v, WorkerDeps deps) {
  JobReceiver receiver(v->job_tx, co_await asio::this_coro::executor);
  while (auto id = co_await receiver.next()) {
    try {
      co_await run_job(*v, deps, *id);
    } catch (const std::exception& e) {
      // No job's failure stops the worker.
      log_error(kLogJobs, "el trabajo {} terminó de forma anormal: {}", *id, e.what());
    }
  }
  // Closed and empty: drop what may still arrive.
  while (v->job_tx.try_receive()) {
  }
}

void start_print_worker(Runtime& rt, std::shared_ptr<Veveruv> v) {
  auto strand = asio::make_strand(rt.io());
  asio::co_spawn(strand, print_worker(std::move(v), WorkerDeps{rt.blocking()}),
                 asio::detached);
}

}  // namespace kv
