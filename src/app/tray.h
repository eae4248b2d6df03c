// The tray icon "main-tray" with its menu, and what its clicks do.
//
//   auto tray = build_tray(app);     // the set-up hook; a failure ends it
//   app.keep_tray(std::move(*tray));
//
// Menu, in order: "open" "Abrir Kavri Veveruv", "test" "Imprimir prueba",
// "detect" "Buscar equipos", "quit" "Salir". A left click (the host's
// Activate) shows the window; a right click opens the menu, which the host
// does on its own. Main thread only: the handlers run there, and "test" and
// "quit" block the main loop while they work.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/status_notifier.h"

namespace kv {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayTooltip = "Kavri Veveruv";

// The tray with the application's window icon (when it has one). Fails when
// the session bus cannot be reached or the objects cannot be exported; no
// tray host on the bus is no failure.
[[nodiscard]] std::expected<std::unique_ptr<StatusNotifierItem>, std::string> build_tray(App& app);

// By the item's id, compared exactly:
// - "open": shows the window;
// - "test": a test receipt on the receipt printer, made right here; when it
//   is refused, shows the window and sends "toast" with the refusal's text;
// - "detect": shows the window, then sends "open-detect";
// - "quit": installs a waiting release (which ends the process when it
//   starts), then flushes the log and ends the process with 0 at once, with
//   the runtime's threads still running;
// - anything else: nothing.
void on_tray_menu(App& app, std::string_view id);

// Activate (the left button's release) shows the window; every other request
// of the host does nothing.
void on_tray_click(App& app, TrayIconEvent event);

}  // namespace kv
