#include "veveruv/scale_check.h"

namespace kv {

std::optional<ScaleCheck> check_scale(ScaleState& scale, const ScaleRole& role) {
  if (!role.device_id) return std::nullopt;
  if (scale.reading || scale.detecting) return std::nullopt;
  if (!scale_link_key(role)) return ScaleCheck{RoleState::Offline, std::string(kMsgScaleNoAnswer)};
  const ScaleCheck ready{RoleState::Ready, std::nullopt};
  if (scale.detecting) return ready;
  auto link = scale.link.lock();
  if (!link) return ScaleCheck{RoleState::Offline, std::string(kMsgScaleNoAnswer)};
  // A search may have begun while this check waited for the mutex; it is
  // about to probe the ports, so none is opened here.
  if (scale.detecting) return ready;
  auto used = use_scale_link(**link, *scale.devices, role);
  if (used) return ready;
  if (used.error().kind == ScaleOpenError::Kind::Device) return ScaleCheck{RoleState::Offline, used.error().text};
  return ScaleCheck{RoleState::Offline, std::string(kMsgScaleNoAnswer)};
}

}  // namespace kv
