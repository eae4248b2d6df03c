// Reading a route's request record from its collected body, and the answer
// of an accepted job: shared by every route that reads a body or queues a
// job.
#pragma once

#include <expected>
#include <string_view>

#include "error/api_error.h"
#include "jobs/job.h"
#include "json/reader.h"
#include "server/router.h"

namespace kv {

// The body read strictly as one record of the schema (a request without a
// body reads as empty text). The record holds the body, so its JsonText
// members stay views into it wherever the record is moved. A refusal is 400
// INVALID_BODY with {"reason": the reader's text}.
template <class T>
[[nodiscard]] std::expected<BodyRecord<T>, ApiError> parse_json_body(const RouteCall& call,
                                                                     const RecordSchema<T>& schema) {
  auto record = read_json_body(raw_body_of(call).share(), schema);
  if (!record) return std::unexpected(api_error_invalid_body(record.error().text()));
  return std::move(*record);
}

// 202 {"jobId", "state"}.
[[nodiscard]] HttpAnswer accepted_job_response(std::string_view job_id, JobState state);

}  // namespace kv
