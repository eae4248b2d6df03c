#include "scale/scale_state.h"

#include <exception>
#include <utility>

namespace kv {

// The guard's mutex is taken in ScaleLinkSlot::lock and let go in the
// guard's destructor, a hold the analysis cannot see across the optional.
ScaleLinkGuard::ScaleLinkGuard(ScaleLinkSlot& slot) NO_THREAD_SAFETY_ANALYSIS
    : slot_(&slot),
      link_(&slot.link_),
      exceptions_(std::uncaught_exceptions()) {}

ScaleLinkGuard::ScaleLinkGuard(ScaleLinkGuard&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)), link_(other.link_), exceptions_(other.exceptions_) {}

ScaleLinkGuard::~ScaleLinkGuard() NO_THREAD_SAFETY_ANALYSIS {
  if (slot_ == nullptr) return;
  // A holder that leaves by an exception may have left the link half used.
  if (std::uncaught_exceptions() > exceptions_) slot_->poisoned_ = true;
  slot_->mu_.unlock();
}

std::optional<ScaleLinkGuard> ScaleLinkSlot::lock() NO_THREAD_SAFETY_ANALYSIS {
  mu_.lock();
  if (poisoned_) {
    mu_.unlock();
    return std::nullopt;
  }
  return ScaleLinkGuard(*this);
}

void ScaleLinkSlot::poison() {
  MutexLock lock(mu_);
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
