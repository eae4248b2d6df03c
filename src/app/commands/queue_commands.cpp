/*
 * Builds the queue screen's data and purges stuck spooler jobs, both on the runtime's blocking
 * pool. The command functions take the station and arguments from the context, then await a
 * coroutine that wraps the work in a closure. Each closure shares ownership of the station, so it
 * stays alive until the pool is done with it.
 */
#include "app/commands/queue_commands.h"

#include "app/app.h"
#include "devices/inventory.h"
#include "jobs/job.h"
#include "veveruv/queues.h"

namespace kv {

Json build_queue_view(Veveruv& v) {
  // One copy of the scanned printers serves the name lookup of every queue below.
  const std::vector<Printer> network = v.network_printer_cache();
  Json printers = Json::array();
  for (const PrinterQueue& q : role_printer_queues(v)) {
    printers.push_back({{"deviceId", json_string(q.device_id)},
                        {"jobs", spool_jobs_to_json(q.jobs)},
                        {"name", json_string(device_display_name(network, q.device_id))}});
  }
  std::vector<JobSummary> history;
  for (const JobMeta& job : job_history(v.jobs)) {
    // Checked before adding, so with 20 stored jobs the loop stops at the sixteenth and keeps 15;
    // with 3 it keeps all 3.
    if (history.size() == kQueueViewHistory) break;
    history.push_back(job_summary(job));
  }
  return Json{{"history", job_summaries_json(history)}, {"printers", std::move(printers)}};
}

boost::asio::awaitable<Answer> queue_view(std::shared_ptr<Veveruv> v, Runtime& rt) {
  auto view = [v] { return write_json(build_queue_view(*v)); };
  co_return co_await run_blocking(rt.blocking(), std::move(view));
}

boost::asio::awaitable<Answer> purge_queue(std::shared_ptr<Veveruv> v, Runtime& rt, std::string device_id) {
  // The return type is spelled out because the two returns differ: an unexpected message and a
  // string. The count is itself the JSON answer, so 3 purged jobs give the text 3.
  auto purge = [v, id = std::move(device_id)]() -> Answer {
    auto purged = purge_stuck_spool_jobs(*v, id);
    if (!purged) return std::unexpected(std::move(purged.error().message));
    return std::to_string(*purged);
  };
  co_return co_await run_blocking(rt.blocking(), std::move(purge));
}

boost::asio::awaitable<Answer> queue_view_command(CommandContext& c) {
  std::shared_ptr<Veveruv> v = c.state().veveruv;
  co_return co_await queue_view(std::move(v), c.app().runtime());
}

boost::asio::awaitable<Answer> purge_queue_command(CommandContext& c) {
  std::shared_ptr<Veveruv> v = c.state().veveruv;
  std::string device_id = c.text("deviceId");
  co_return co_await purge_queue(std::move(v), c.app().runtime(), std::move(device_id));
}

}  // namespace kv
