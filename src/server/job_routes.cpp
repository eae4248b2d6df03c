/*
 * Each handler turns one job store call into JSON or an ApiError; the lookup and history finish
 * inline, while the retry suspends until its pool work returns.
 */
#include "server/job_routes.h"

#include "server/json_body.h"
#include "veveruv/veveruv.h"

namespace kv {

std::expected<HttpAnswer, ApiError> handle_get_job(const RouteCall& call) {
  const auto job = find_job(call.veveruv->jobs, call.param);
  if (!job) return std::unexpected(api_error_new(404, kCodeJobNotFound, kMsgJobNotFoundRead));
  Json view = {{"jobId", job->job_id}, {"state", job_state_name(job->state)}};
  // A job without an error gets no "error" key at all, not a null one.
  if (job->error) view["error"] = *job->error;
  return HttpAnswer{200, "application/json", write_json(view)};
}

HttpAnswer handle_history(const Veveruv& v) {
  std::vector<JobSummary> summaries;
  // Neither sorts nor trims, so the order and the cap of the answer rest on job_history.
  for (const JobMeta& job : job_history(v.jobs)) summaries.push_back(job_summary(job));
  return HttpAnswer{200, "application/json", write_json(Json{{"jobs", job_summaries_json(summaries)}})};
}

asio::awaitable<std::expected<HttpAnswer, ApiError>> handle_retry_job(const RouteCall& call) {
  // Captures by value, so the pool thread works from its own copies and not through the call.
  auto work = [v = call.veveruv, id = call.param] {
    return requeue_job(v->jobs, v->job_tx, *v->events, v->config, id);
  };
  const std::expected<JobAccepted, ApiError> done = co_await call.run_blocking(std::move(work));
  if (!done) co_return std::unexpected(done.error());
  co_return accepted_job_response(done->first, done->second);
}

}  // namespace kv
