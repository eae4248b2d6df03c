// GET /v1/queue and POST /v1/queue/purge: the spooler queues of the role
// printers, and deleting their stuck jobs. The spooler calls block, so both
// run on the blocking pool.
#pragma once

#include <expected>

#include "server/router.h"

namespace kv {

// 200 {"printers": [{"deviceId", "jobs"}…]}: receipt role first, then label;
// a queue that cannot be read shows no jobs.
[[nodiscard]] asio::awaitable<HttpAnswer> handle_queue(const RouteCall& call);

// Reads {"deviceId"} (400 INVALID_BODY); 200 {"deviceId": as sent,
// "purged": count}, or 400 INVALID_FIELD "deviceId" for an id that is not a
// role printer's installed spooler queue.
[[nodiscard]] asio::awaitable<std::expected<HttpAnswer, ApiError>> handle_purge_queue(const RouteCall& call);

}  // namespace kv
