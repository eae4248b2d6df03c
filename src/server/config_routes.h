// GET and PUT /v1/config: a paired browser reads the settings view and
// replaces the four device roles.
#pragma once

#include <expected>

#include "server/router.h"

namespace kv {

// 200 with the settings view (config_to_json of a snapshot).
[[nodiscard]] HttpAnswer handle_get_config(const Veveruv& v);

// Reads the body as a ConfigUpdate (400 INVALID_BODY); a version other than
// 1 is 400 CONFIG_INVALID "Versión de configuración desconocida.". The
// body's roles then replace the stored ones whole, through the settings
// change on the blocking pool (which writes config.json); the stored version
// and paired keys stay. A refused change (validation, an unwritable file, a
// poisoned lock) is 400 CONFIG_INVALID "Hay ajustes inválidos." with the
// errors as details, and nothing has changed. After a saved change, the
// open scale link is dropped when the scale role differs from before, the
// window is told (veveruv_changed), and the answer is 200 with the view.
[[nodiscard]] asio::awaitable<std::expected<HttpAnswer, ApiError>> handle_put_config(const RouteCall& call);

}  // namespace kv
