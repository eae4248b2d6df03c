// POST /v1/print/receipt, /v1/print/label, /v1/drawer/open and
// /v1/test/receipt: a paired page asks for output. Nothing prints while the
// request is open: the body is read as the route's record (400
// INVALID_BODY), the job creation runs on the blocking pool (it decodes the
// image and writes the job files) and the answer is 202 {"jobId", "state"}.
// A job id the store already holds answers that job's current state. A
// client that leaves while the creation runs drops only the answer: the job
// is still created, saved and queued. The test receipt's body is not read,
// and every call makes a new job.
#pragma once

#include <expected>

#include "server/router.h"

namespace kv {

[[nodiscard]] asio::awaitable<std::expected<HttpAnswer, ApiError>> handle_print_receipt(const RouteCall& call);
[[nodiscard]] asio::awaitable<std::expected<HttpAnswer, ApiError>> handle_print_label(const RouteCall& call);
[[nodiscard]] asio::awaitable<std::expected<HttpAnswer, ApiError>> handle_open_drawer(const RouteCall& call);
[[nodiscard]] asio::awaitable<std::expected<HttpAnswer, ApiError>> handle_test_receipt(const RouteCall& call);

}  // namespace kv
