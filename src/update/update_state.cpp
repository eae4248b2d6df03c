/*
 * Keeps one waiting release and one recorded status, each behind its own mutex and handed out by
 * value, so what a caller holds stays valid whatever is stored next.
 */
#include "update/update_state.h"

#include <nlohmann/json.hpp>

namespace kv {

UpdateState::UpdateState(UpdateApp app) : app(std::move(app)) {}

std::optional<std::string> UpdateState::pending_version() const {
  MutexLock lock(pending_mu_);
  if (!pending_slot_) return std::nullopt;
  return pending_slot_->release.version;
}

std::optional<PendingUpdate> UpdateState::take_pending() {
  MutexLock lock(pending_mu_);
  // A plain move would leave the optional engaged around a moved-from release; the exchange
  // empties it, so a second call gets nullopt.
  return std::exchange(pending_slot_, std::nullopt);
}

void UpdateState::put_pending(PendingUpdate update) {
  std::optional<PendingUpdate> replaced(std::move(update));
  MutexLock lock(pending_mu_);
  pending_slot_.swap(replaced);
}  // the replaced package is freed after the lock is released

UpdateStatus UpdateState::last_status() const {
  MutexLock lock(status_mu_);
  return last_status_;
}

void UpdateState::set_status(UpdateStatus status) {
  MutexLock lock(status_mu_);
  // The old strings end up in the parameter, which is destroyed after the lock is released.
  std::swap(last_status_, status);
}

void set_update_status(UpdateState& state, UpdateStatus status) { state.set_status(std::move(status)); }

bool has_pending_update(const UpdateState& state) { return state.pending_version().has_value(); }

std::string update_status_json(const UpdateStatus& status) {
  nlohmann::ordered_json out;
  out["state"] = status.state;
  out["version"] = status.version ? nlohmann::ordered_json(*status.version) : nullptr;
  out["message"] = status.message ? nlohmann::ordered_json(*status.message) : nullptr;
  out["checkedAt"] = status.checked_at ? nlohmann::ordered_json(*status.checked_at) : nullptr;
  // Invalid UTF-8 in a string is replaced instead of making dump throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kv
