// POST /v1/pair: a page of the point of sale asks to use the station's
// devices with its P-256 key, and the person at the PC allows or denies it
// in the window.
//
// In this order, the first refusal being the answer: the body is read as a
// PairRequest (400 INVALID_BODY, no token spent); a token is taken from the
// station's pairing bucket (429 PAIR_RATE_LIMIT); the fields are checked
// (400 INVALID_FIELD); the same key from the same origin answers "paired" at
// once, asking and storing nothing; ten other stored keys answer 409
// PAIR_LIMIT; a request already waiting answers 409 PAIR_BUSY. Otherwise the
// request takes the pending slot, the window is told (pair_requested) and
// the handler waits for the answer for the station's pairing lifetime on its
// clock (408 PAIR_TIMEOUT). Allowed: the key is stored through the settings
// change on the blocking pool (500 INTERNAL "No se pudo guardar el
// permiso." when that fails), the window is told (veveruv_changed) and the
// answer is 200 {"machineName", "paired": true}. Denied: 403 PAIR_DENIED.
//
// A client that closes its connection while it waits abandons its request
// at once: the slot may be taken by the next one, and the window no longer
// shows it. An answer given before that still counts.
#pragma once

#include <expected>

#include "server/router.h"

namespace kv {

[[nodiscard]] asio::awaitable<std::expected<HttpAnswer, ApiError>> handle_pair(const RouteCall& call);

}  // namespace kv
