// The station's status: the state of each role's device, the queue counts,
// the device health cache that the print worker and the device monitor keep
// up to date, and the answer of GET /v1/status. Every read takes the
// settings snapshot, the job table lock and the health lock one after the
// other, never two at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error/api_error.h"
#include "veveruv/veveruv.h"

namespace kv {

inline constexpr std::string_view kMsgCheckingDevice = "Revisando el equipo…";
inline constexpr std::string_view kVersion = "1.0.0";

struct RoleStatus {
  std::optional<std::string> device_id;
  std::optional<std::string> detail;
  std::uint64_t since = 0;
  bool assigned = false;
  RoleState state = RoleState::Unassigned;
  friend bool operator==(const RoleStatus&, const RoleStatus&) = default;
};

struct RolesStatus {
  RoleStatus receipt, label, drawer, scale;
};

struct QueueCounts {
  std::uint64_t pending = 0;  // queued or printing
  std::uint64_t stuck = 0;
  friend bool operator==(const QueueCounts&, const QueueCounts&) = default;
};

[[nodiscard]] QueueCounts queue_counts(Veveruv& v);
[[nodiscard]] bool device_is_printing(Veveruv& v, std::string_view device_id);
[[nodiscard]] RoleStatus role_status(Veveruv& v, const std::optional<std::string>& device_id);
[[nodiscard]] RolesStatus roles_status(Veveruv& v);

// A copy of the device's last known state, if it was ever checked.
[[nodiscard]] std::optional<DeviceHealth> device_health(Veveruv& v, std::string_view device_id);

// Records a device's state; a same state keeps its since and takes the new
// detail. True exactly when a known device that was not ready becomes ready.
bool set_health(Veveruv& v, std::string_view device_id, RoleState state, std::optional<std::string> detail);

// {"assigned", "detail"?, "deviceId"?, "state"}.
[[nodiscard]] Json role_status_json(const RoleStatus& status);
void role_state_json(Json& obj, RoleState state);

// The answer of GET /v1/status.
[[nodiscard]] HttpAnswer handle_status(Veveruv& v);

}  // namespace kv
