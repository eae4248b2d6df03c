// The scale routes: GET /v1/scale/read, POST /v1/scale/detect and POST
// /v1/scale/listen. Signed routes; the scale work runs off the task threads
// (a read on the blocking pool, a search or listening run on the pool of
// long device work) and the handler only awaits it. Scale errors are
// answered as the scale service maps them.
#pragma once

#include <expected>

#include "error/api_error.h"
#include "server/router.h"

namespace kv {

// 200 {"at","mode","stable","unit","weight"} or, in PRINT-key mode before a
// press, {"at":null,"mode":"printKey","waiting":true}. Waits 150 ms for a
// PRINT line.
[[nodiscard]] asio::awaitable<std::expected<HttpAnswer, ApiError>> handle_scale_read(const RouteCall& call);
// 200 {"candidates","found"}; the body is not read. The settings are not
// changed: the page assigns a candidate itself.
[[nodiscard]] asio::awaitable<std::expected<HttpAnswer, ApiError>> handle_scale_detect(const RouteCall& call);
// The body {"seconds"?, "deviceId"?} read strictly (400 INVALID_BODY before
// any port is touched); 200 {"found","garbled"}.
[[nodiscard]] asio::awaitable<std::expected<HttpAnswer, ApiError>> handle_scale_listen(const RouteCall& call);

}  // namespace kv
