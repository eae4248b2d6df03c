// The set-up hook: run once on the main thread, once the window "main"
// exists (hidden) and before the main loop handles anything else. It builds
// the station in its fixed order, registers AppState, starts the background
// tasks, builds the tray, applies the start-with-session rule and shows the
// window unless the start is hidden. Only the tray can make it fail; every
// other problem is absorbed where it happens.
#pragma once

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>

#include "app/app.h"
#include "app/autostart.h"

namespace kv {

// After a stop request the hook returns early, with nothing shown: the
// caller is about to end the program.
[[nodiscard]] std::expected<void, std::string> setup_app(App& app, bool start_hidden, std::stop_token stop = {});

// The start-with-session rule of each start: unless autostart.json at
// `settings` holds an object whose "enabled" is the JSON false, switches
// `autostart` on when it is not on already. A failure to switch on is the
// warning "no se pudo encender «Iniciar con Windows»: {}" and nothing more.
void apply_autostart_rule(const std::filesystem::path& settings, const Autostart& autostart);

}  // namespace kv
