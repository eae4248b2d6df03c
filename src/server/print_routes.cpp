/*
 * Turns each print request into a stored job and answers with its id and state. The three routes
 * with a body differ only in the schema and the creation function they hand to create_from_body,
 * which parses, moves the work to the blocking pool and waits for the result. The test receipt has
 * nothing to parse and builds its work itself. They all finish in accepted(), where a refusal
 * passes through and a job becomes a 202.
 */
#include "server/print_routes.h"

#include "jobs/job_creation.h"
#include "server/json_body.h"
#include "veveruv/veveruv.h"

namespace kv {

namespace {

using Created = std::expected<JobAccepted, ApiError>;

std::expected<HttpAnswer, ApiError> accepted(const Created& created) {
  if (!created) return std::unexpected(created.error());
  return accepted_job_response(created->first, created->second);
}

// Reads the route's record and runs `create` with the station and the
// record on the blocking pool. The record is moved, with the body it views,
// into the work: the image text is never copied.
template <class T, class Create>
asio::awaitable<std::expected<HttpAnswer, ApiError>> create_from_body(const RouteCall& call,
                                                                      const RecordSchema<T>& schema,
                                                                      Create create) {
  // Parsing runs before the pool is involved, so a malformed body is refused without taking a
  // blocking thread.
  auto record = parse_json_body(call, schema);
  if (!record) co_return std::unexpected(std::move(record.error()));
  // The lambda owns all it uses, the station included, so the creation can finish after this
  // coroutine and its RouteCall are gone.
  auto work = [v = call.veveruv, r = std::move(*record), create] { return create(v->job_context(), *r); };
  const Created created = co_await call.run_blocking(std::move(work));
  co_return accepted(created);
}

}  // namespace

HttpAnswer accepted_job_response(std::string_view job_id, JobState state) {
  return HttpAnswer{202, "application/json",
                    write_json(Json{{"jobId", job_id}, {"state", job_state_name(state)}})};
}

asio::awaitable<std::expected<HttpAnswer, ApiError>> handle_print_receipt(const RouteCall& call) {
  co_return co_await create_from_body(call, receipt_request_schema(), &create_receipt_job);
}

asio::awaitable<std::expected<HttpAnswer, ApiError>> handle_print_label(const RouteCall& call) {
  co_return co_await create_from_body(call, label_request_schema(), &create_label_job);
}

asio::awaitable<std::expected<HttpAnswer, ApiError>> handle_open_drawer(const RouteCall& call) {
  co_return co_await create_from_body(call, drawer_request_schema(), &create_drawer_job);
}

asio::awaitable<std::expected<HttpAnswer, ApiError>> handle_test_receipt(const RouteCall& call) {
  // Captures the station's shared pointer, not `call`, which may be gone before the work ends.
  auto work = [v = call.veveruv] { return create_test_receipt_job(v->job_context()); };
  const Created created = co_await call.run_blocking(std::move(work));
  co_return accepted(created);
}

}  // namespace kv
