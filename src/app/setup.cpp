#include "app/setup.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "app/tray.h"
#include "app/ui_events.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "devices/linux/linux_backend.h"
#include "devices/linux/serial_overrides.h"
#include "events/veveruv_events.h"
#include "server/server_start.h"
#include "update/update.h"
#include "veveruv/startup.h"

namespace kv {

namespace {

constexpr std::size_t kAutostartSettingsMaxBytes = 64 * 1024;

// True only for a readable UTF-8 JSON object whose "enabled" is false. A
// byte-order mark makes the text no JSON.
bool turned_off_by_user(const std::filesystem::path& settings) {
  const auto text = read_whole_file(settings, kAutostartSettingsMaxBytes);
  if (!text || !is_valid_utf8(*text) || text->starts_with("\xEF\xBB\xBF")) return false;
  const auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return false;
  const auto enabled = value.find("enabled");
  return enabled != value.end() && enabled->is_boolean() && !enabled->get<bool>();
}

}  // namespace

void apply_autostart_rule(const std::filesystem::path& settings, const Autostart& autostart) {
  if (turned_off_by_user(settings)) return;
  if (autostart.is_enabled().value_or(false)) return;
  if (auto on = autostart.enable(); !on) {
    log_warn(kLogApp, "no se pudo encender «Iniciar con Windows»: {}", on.error());
  }
}

std::expected<void, std::string> setup_app(App& app, bool start_hidden, std::stop_token stop) {
  // 1–2. The events sink: the station's notifications reach the window.
  const std::shared_ptr<Clock> clock = system_clock();
  std::shared_ptr<VeveruvEvents> events = std::make_shared<UiEvents>(app, clock);
  // 3–4. The data folder and the device backend.
  const auto data_dir = veveruv_data_dir();
  LinuxBackendOptions devices{.data_dir = data_dir};
  // Tests of the whole program put scale emulators behind COM names.
  if (const char* ports = std::getenv(kSerialPortsVariable)) {
    devices.com_port_paths = parse_serial_port_overrides(ports);
    log_warn(kLogApp, "puertos serie de prueba ({}): {}", kSerialPortsVariable, ports);
  }
  auto backend = std::make_shared<LinuxBackend>(std::move(devices));
  // 5–12. The station: data folder, settings, jobs, machine name.
  auto station = build_veveruv(data_dir, std::move(events), std::move(backend), clock, stop);
  if (stop.stop_requested()) return {};
  // 13–14. The update state and the shared state, registered with the
  // application.
  auto update = std::make_shared<UpdateState>(app.updater());
  auto state = std::make_shared<AppState>(station, update);
  app.manage(state);
  // 15. The background tasks: the station's start (with the local server,
  // which shows the window when its ports are busy), then the update check
  // and the installer loop.
  start_veveruv(app.runtime(), station, stop, [&app, state] {
    (void)start_local_server(app.runtime(), *state, [&app] { show_main_window(app); });
  });
  if (stop.stop_requested()) return {};
  start_update_tasks(app.runtime(), std::move(update), station);
  // 16. The tray; its failure is the one that ends the hook.
  auto tray = build_tray(app);
  if (!tray) return std::unexpected(tray.error());
  app.keep_tray(std::move(*tray));
  // 17. Start with the session.
  apply_autostart_rule(autostart_settings_path(), app.autostart());
  // 18. The window, unless the start is hidden.
  if (!start_hidden) show_main_window(app);
  return {};
}

}  // namespace kv
