#include "scale/scale_state.h"

#include <exception>

namespace kv {

ScaleLinkGuard::ScaleLinkGuard(std::unique_lock<std::mutex> lock, std::optional<ScaleLink>& link, bool& poisoned)
    : lock_(std::move(lock)), link_(&link), poisoned_(&poisoned), exceptions_(std::uncaught_exceptions()) {}

ScaleLinkGuard::~ScaleLinkGuard() {
  // A holder that leaves by an exception may have left the link half used.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) *poisoned_ = true;
}

std::optional<ScaleLinkGuard> ScaleLinkSlot::lock() {
  std::unique_lock lock(mu_);
  if (poisoned_) return std::nullopt;
  return ScaleLinkGuard(std::move(lock), link_, poisoned_);
}

void ScaleLinkSlot::poison() {
  std::lock_guard lock(mu_);
  poisoned_ = true;
}

void reset_scale_link(ScaleState& state) {
  if (auto guard = state.link.lock()) (**guard).reset();
}

std::expected<ScaleLink*, ScaleOpenError> use_scale_link(std::optional<ScaleLink>& slot, DeviceBackend& devices,
                                                         const ScaleRole& role) {
  const auto key = scale_link_key(role);
  if (!key) return std::unexpected(ScaleOpenError::not_configured());
  if (slot && slot->key == *key) return &*slot;
  slot.reset();  // frees the port before it is opened again with new settings
  auto link = open_scale_link(devices, role);
  if (!link) return std::unexpected(std::move(link.error()));
  return &slot.emplace(std::move(*link));
}

}  // namespace kv
