/*
 * Serves the view of the printer queues and the purge of one of them. Both handlers copy the
 * station's pointer into a named lambda, run it on the blocking pool and write its result as JSON.
 */
#include "server/queue_routes.h"

#include "server/json_body.h"
#include "veveruv/queues.h"

namespace kv {

namespace {

struct PurgeRequest {
  std::string device_id;
};

const RecordSchema<PurgeRequest>& purge_request_schema() {
  // Built by the first call and kept until the program ends, so the reference returned stays valid
  // for every later request.
  static const auto schema =
      RecordSchema<PurgeRequest>("struct PurgeRequest").field("deviceId", &PurgeRequest::device_id);
  return schema;
}

}  // namespace

asio::awaitable<HttpAnswer> handle_queue(const RouteCall& call) {
  auto work = [v = call.veveruv] { return role_printer_queues(*v); };
  const std::vector<PrinterQueue> queues = co_await call.run_blocking(std::move(work));
  co_return HttpAnswer{200, "application/json", write_json(queue_answer_json(queues))};
}

asio::awaitable<std::expected<HttpAnswer, ApiError>> handle_purge_queue(const RouteCall& call) {
  auto request = parse_json_body(call, purge_request_schema());
  if (!request) co_return std::unexpected(std::move(request.error()));
  std::string device_id = (*request)->device_id;
  // The work gets its own copy of the id, because `device_id` is needed again for the answer once
  // the work is done.
  auto work = [v = call.veveruv, id = device_id] { return purge_stuck_spool_jobs(*v, id); };
  const std::expected<std::uint32_t, ApiError> purged = co_await call.run_blocking(std::move(work));
  if (!purged) co_return std::unexpected(purged.error());
  co_return HttpAnswer{200, "application/json", write_json(Json{{"deviceId", device_id}, {"purged", *purged}})};
}

}  // namespace kv
