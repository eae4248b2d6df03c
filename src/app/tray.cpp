#include "app/tray.h"

#include <unistd.h>

#include "app/ui_events.h"
#include "base/log.h"
#include "jobs/job_creation.h"
#include "json/writer.h"
#include "update/update.h"

namespace kv {

std::expected<std::unique_ptr<StatusNotifierItem>, std::string> build_tray(App& app) {
  TrayIconSettings settings{
      .id = std::string(kTrayId),
      .title = std::string(kTrayTooltip),
      .icon = app.window_icon(),
      .menu = {{"open", "Abrir Kavri Veveruv"},
               {"test", "Imprimir prueba"},
               {"detect", "Buscar equipos"},
               {"quit", "Salir"}},
  };
  return StatusNotifierItem::create(
      std::move(settings), [&app](std::string_view id) { on_tray_menu(app, id); },
      [&app](TrayIconEvent event) { on_tray_click(app, event); });
}

void on_tray_menu(App& app, std::string_view id) {
  if (id == "open") {
    show_main_window(app);
  } else if (id == "test") {
    const auto state = app.state();
    if (!state) return;
    if (auto made = create_test_receipt_job(state->veveruv->job_context()); !made) {
      show_main_window(app);
      emit_event(app, "toast", json_quote(made.error().message));
    }
  } else if (id == "detect") {
    show_main_window(app);
    emit_unit_event(app, "open-detect");
  } else if (id == "quit") {
    if (const auto state = app.state(); state && state->update) {
      install_pending_update(*state->update, *state->veveruv);
    }
    flush_log();
    // No destructor may race the runtime's threads; job files are written
    // atomically, and a job cut short while printing is recovered at the next
    // start.
    ::_exit(0);
  }
}

void on_tray_click(App& app, TrayIconEvent event) {
  if (event == TrayIconEvent::Activate) show_main_window(app);
}

}  // namespace kv
