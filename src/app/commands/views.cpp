/*
 * Builds the JSON behind the overview and settings screens. The overview gathers server, store,
 * queue and role data from the station and shapes each part with a small writer. The settings view
 * starts from the stored config and adds autostart, version and update status to the same object.
 * Absent texts are mostly written as null, so the page finds the key either way.
 */
#include "app/commands/views.h"

#include <variant>

#include "config/config_api.h"
#include "devices/inventory.h"

namespace kv {

namespace {

Json text_or_null(const std::optional<std::string>& text) { return text ? json_string(*text) : Json(nullptr); }

}  // namespace

void write_state_entry(Json& object, const ServerState& state) {
  object["state"] = std::string(server_state_name(state));
}

// The extra key depends on the state: a port while listening, a process when the ports are busy,
// and neither otherwise. The process is null when it is not known.
Json write_server_status(const ServerState& state) {
  Json o = Json::object();
  if (const auto* listening = std::get_if<ServerListening>(&state)) o["port"] = listening->port;
  if (const auto* busy = std::get_if<ServerPortsBusy>(&state)) o["process"] = text_or_null(busy->process);
  write_state_entry(o, state);
  return o;
}

std::optional<std::string> current_store_name(const Veveruv& v) {
  const Config c = config_snapshot(v.config);
  const PairedKey* newest = nullptr;
  for (const PairedKey& key : c.paired_keys) {
    // With >=, a tie goes to the key later in the list: pairing times 10, 20, 20 pick the third.
    // The pointer refers to the local snapshot, so the name is copied out on return.
    if (newest == nullptr || key.paired_at >= newest->paired_at) newest = &key;
  }
  if (newest == nullptr) return std::nullopt;
  return newest->store_name;
}

Json write_role_entry(std::string_view role, const RoleStatus& status,
                      const std::optional<std::string>& device_name) {
  Json o = Json::object();
  o["detail"] = text_or_null(status.detail);
  o["deviceId"] = text_or_null(status.device_id);
  o["deviceName"] = text_or_null(device_name);
  o["role"] = std::string(role);
  // A role without a device reports 0, whatever time its status carries.
  o["sinceMs"] = status.device_id ? status.since : 0;
  role_state_json(o, status.state);
  return o;
}

Json overview(AppState& state) {
  Veveruv& v = *state.veveruv;
  const RolesStatus roles = roles_status(v);
  const QueueCounts queue = queue_counts(v);
  Json o = Json::object();
  o["server"] = write_server_status(state.server());
  o["store"] = text_or_null(current_store_name(v));
  o["machineName"] = json_string(v.machine_name);
  o["version"] = std::string(kVersion);
  o["now"] = v.clock->now_unix_ms();
  o["updatePending"] = v.update_pending.load();
  o["queue"] = Json{{"pending", queue.pending}, {"stuck", queue.stuck}};
  Json entries = Json::array();
  // The array fixes the order in which the page receives the roles. Its pointers refer to the
  // local status above, which must outlive the loop.
  const std::pair<std::string_view, const RoleStatus*> in_order[] = {
      {"receipt", &roles.receipt}, {"label", &roles.label}, {"drawer", &roles.drawer}, {"scale", &roles.scale}};
  for (const auto& [role, status] : in_order) {
    std::optional<std::string> name;
    // The name is looked up only for an assigned role; otherwise it stays empty and is written as
    // null.
    if (status->device_id) name = device_display_name(v.network_printer_cache(), *status->device_id);
    entries.push_back(write_role_entry(role, *status, name));
  }
  o["roles"] = std::move(entries);
  return o;
}

Json update_status_value(const UpdateStatus& status) {
  Json o = Json::object();
  o["checkedAt"] = status.checked_at ? Json(*status.checked_at) : Json(nullptr);
  o["message"] = text_or_null(status.message);
  // An empty state is sent as "idle", so the page gets a non-empty word.
  o["state"] = status.state.empty() ? std::string("idle") : status.state;
  o["version"] = text_or_null(status.version);
  return o;
}

Json settings_view(AppState& state, bool autostart_on) {
  Json o = config_to_json(config_snapshot(state.veveruv->config));
  o["autostart"] = autostart_on;
  o["appVersion"] = std::string(kVersion);
  // Without an update state a default status stands in, which keeps the "update" key present.
  o["update"] = update_status_value(state.update ? state.update->last_status() : UpdateStatus{});
  return o;
}

Answer overview_command(CommandContext& c) { return answer_json(overview(c.state())); }

Answer settings_command(CommandContext& c) {
  AppState& state = c.state();
  // A failed query of the registration shows as off, so the settings screen still opens.
  const bool on = c.app().autostart().is_enabled().value_or(false);
  return answer_json(settings_view(state, on));
}

}  // namespace kv
