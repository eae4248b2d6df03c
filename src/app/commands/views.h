// The window's two views: the overview (the home screen's record, read at
// start, every few seconds and after each change) and the settings record
// of the settings screen. Both are built as `Json` values, so every object
// comes out with its keys in byte order. Each source is read under its own
// lock, one after another; neither view is one atomic snapshot.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/commands/command_call.h"
#include "json/writer.h"
#include "update/update_state.h"
#include "veveruv/status.h"
#include "veveruv/veveruv.h"

namespace kv {

// {"state":"starting"}, {"port":…,"state":"listening"} or
// {"process":…|null,"state":"portsBusy"}.
[[nodiscard]] Json write_server_status(const ServerState& state);
void write_state_entry(Json& object, const ServerState& state);

// The store name of the newest pairing (the largest pairedAt; of equal
// ones, the last in the list); none without paired keys.
[[nodiscard]] std::optional<std::string> current_store_name(const Veveruv& v);

// {"detail","deviceId","deviceName","role","sinceMs","state"}; a role
// without a device shows nulls and "sinceMs" 0.
[[nodiscard]] Json write_role_entry(std::string_view role, const RoleStatus& status,
                                    const std::optional<std::string>& device_name);

[[nodiscard]] Json overview(AppState& state);
// `autostart_on` is the registration's present state (a failure to read it
// counts as off).
[[nodiscard]] Json settings_view(AppState& state, bool autostart_on);

// The update object of the settings: {"checkedAt","message","state","version"},
// absent fields null, "idle" before any check.
[[nodiscard]] Json update_status_value(const UpdateStatus& status);

Answer overview_command(CommandContext& c);
Answer settings_command(CommandContext& c);

}  // namespace kv
