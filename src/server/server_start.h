// The server start, run once by the start-up task after the print worker
// and the device monitor: binds the first free port of the station's list,
// starts serving it, logs the outcome and records it in AppState.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "veveruv/runtime.h"
#include "veveruv/veveruv.h"

namespace kv {

// Listening: logs "Kavri Veveruv escucha en 127.0.0.1:{port}" (info) and
// spawns the server on the runtime. Every port busy: finds the holder of
// the first port, logs "los puertos 17321–17323 están ocupados ({})" (error)
// with the name in debug form (None, Some("name")) and calls
// show_main_window. Both on the app log target. Stores and returns the new
// state; never retried.
ServerState start_local_server(Runtime& rt, AppState& app, const std::function<void()>& show_main_window);

// None, or Some("…") with the name quoted and escaped (\" \\ \n \r \t \0,
// other control characters as \u{hex}).
[[nodiscard]] std::string debug_form(const std::optional<std::string>& name);

}  // namespace kv
