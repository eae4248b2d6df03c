/*
 * Turns the scale requests into work on a pool and the results into JSON. Each handler packs its
 * work in a lambda, awaits it, and passes an error on unchanged or writes the value with status
 * 200. Quick reads use the blocking pool, while detection and listening use the long-work pool, so
 * they do not take up the threads that reads need.
 */
#include "server/scale_routes.h"

#include "scale/scale_detection.h"
#include "scale/scale_listening.h"
#include "scale/scale_reading.h"
#include "server/json_body.h"
#include "veveruv/veveruv.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// How long a read from the web app waits for a PRINT line; the page polls.
constexpr auto kPrintKeyWait = 150ms;

const RecordSchema<ListenRequest>& listen_request_schema() {
  // Built on the first call and then shared by reference; initialisation of a local static is
  // thread-safe.
  static const auto schema = RecordSchema<ListenRequest>("struct ListenRequest")
                                 .field("seconds", &ListenRequest::seconds)
                                 .field("deviceId", &ListenRequest::device_id);
  return schema;
}

HttpAnswer json_answer(const Json& body) { return HttpAnswer{200, "application/json", write_json(body)}; }

}  // namespace

asio::awaitable<std::expected<HttpAnswer, ApiError>> handle_scale_read(const RouteCall& call) {
  // The wait happens inside this work, so it holds a pool thread for that time, not the
  // coroutine's thread.
  auto work = [v = call.veveruv] { return read_scale(*v, kPrintKeyWait); };
  const auto outcome = co_await call.run_blocking(std::move(work));
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return json_answer(scale_outcome_to_json(*outcome));
}

asio::awaitable<std::expected<HttpAnswer, ApiError>> handle_scale_detect(const RouteCall& call) {
  auto work = [v = call.veveruv] { return detect_scales(*v); };
  const auto found = co_await call.run_long_work(std::move(work));
  if (!found) co_return std::unexpected(found.error());
  co_return json_answer(scale_detect_result_to_json(*found));
}

asio::awaitable<std::expected<HttpAnswer, ApiError>> handle_scale_listen(const RouteCall& call) {
  auto request = parse_json_body(call, listen_request_schema());
  if (!request) co_return std::unexpected(std::move(request.error()));
  // The first dereference opens the expected, the second the parsed value it holds. The request is
  // copied into the lambda, so the work does not depend on this coroutine's locals.
  auto work = [v = call.veveruv, r = **request] { return listen_for_scale(*v, r); };
  const auto heard = co_await call.run_long_work(std::move(work));
  if (!heard) co_return std::unexpected(heard.error());
  co_return json_answer(scale_listen_result_to_json(*heard));
}

}  // namespace kv
