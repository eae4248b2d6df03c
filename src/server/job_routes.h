// GET /v1/jobs/{job_id}, GET /v1/history and POST /v1/history/{job_id}/retry:
// a paired page follows and repeats its jobs. The job store decides; these
// only read the path, call it and write the answer. The two reads copy
// under the store's lock on the serving task; the retry writes the job file
// and so runs on the blocking pool.
#pragma once

#include <expected>

#include "server/router.h"

namespace kv {

// 200 {"error"?, "jobId", "state"}, or 404 JOB_NOT_FOUND "Ese trabajo no
// existe en Kavri Veveruv." for any text that is not, byte for byte, a
// stored id.
[[nodiscard]] std::expected<HttpAnswer, ApiError> handle_get_job(const RouteCall& call);

// 200 {"jobs": [...]}: the 50 newest by createdAt, equal times in id order.
[[nodiscard]] HttpAnswer handle_history(const Veveruv& v);

// The body is not read. 202 {"jobId", "state": "queued"}; 400 INVALID_FIELD
// "jobId" for a text that is no UUID, 404 JOB_NOT_FOUND "Ese trabajo no
// existe.", 409 JOB_BUSY while the job is queued or printing.
[[nodiscard]] asio::awaitable<std::expected<HttpAnswer, ApiError>> handle_retry_job(const RouteCall& call);

}  // namespace kv
