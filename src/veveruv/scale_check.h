// The device monitor's check of the scale: whether the scale role's device
// can be opened, done by opening it as the station's link, so that the
// next read finds the port open.
#pragma once

#include <optional>
#include <string>

#include "config/config.h"
#include "scale/scale_state.h"
#include "veveruv/veveruv.h"

namespace kv {

inline constexpr std::string_view kMsgScaleNoAnswer = "La balanza no responde.";

struct ScaleCheck {
  RoleState state = RoleState::Offline;
  std::optional<std::string> detail;
  friend bool operator==(const ScaleCheck&, const ScaleCheck&) = default;
};

// nullopt when the role has no device, or while a read or a search uses the
// scale (its health stays as it is). During a search the scale counts as
// ready and nothing is opened. Otherwise, under the link mutex: a cached
// link for the role's settings is ready as it stands; else the old link is
// closed and the port opened and kept as the link: ready, or offline with
// the backend's text ("La balanza no responde." for a device that is not a
// scale, or a poisoned link). Blocking.
[[nodiscard]] std::optional<ScaleCheck> check_scale(ScaleState& scale, const ScaleRole& role);

}  // namespace kv
