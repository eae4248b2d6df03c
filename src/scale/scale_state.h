// The station's scale state: the backend, the link slot behind its mutex,
// the use time, the two busy flags and the fixed timings of the scale
// search and of listening.
//
//   if (state.detecting) return busy;
//   auto link = state.link.lock();       // held for the whole read
//   if (!link) return no_reading;        // poisoned
//   auto port = use_scale_link(**link, *state.devices, role);
//
// Only the link slot has a lock; the flags are atomics. `detecting` is
// claimed with an exchange (one search or listening run at a time) and only
// tested by reads and the device monitor; `reading` is set by a read while
// it holds the link.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>

#include "base/mutex.h"
#include "scale/scale_link.h"

namespace kv {

class ScaleLinkSlot;

// The slot held under its mutex, until the guard is destroyed. When the
// holder leaves by an exception, the slot is marked poisoned and refuses
// every later lock.
class ScaleLinkGuard {
 public:
  ScaleLinkGuard(ScaleLinkGuard&& other) noexcept;
  ScaleLinkGuard& operator=(ScaleLinkGuard&&) = delete;
  ~ScaleLinkGuard();

  [[nodiscard]] std::optional<ScaleLink>& operator*() { return *link_; }
  [[nodiscard]] std::optional<ScaleLink>* operator->() { return link_; }

 private:
  friend class ScaleLinkSlot;
  explicit ScaleLinkGuard(ScaleLinkSlot& slot);

  ScaleLinkSlot* slot_;  // null once moved from
  std::optional<ScaleLink>* link_;
  int exceptions_;
};

// At most one open link, behind a mutex that a read holds for its whole
// duration, waits included.
class ScaleLinkSlot {
 public:
  // Waits for the mutex; nullopt when the slot is poisoned. The guard holds
  // the mutex, which the analysis cannot follow into an optional.
  [[nodiscard]] std::optional<ScaleLinkGuard> lock() EXCLUDES(mu_);
  // Marks the slot poisoned, as a holder that failed would (for tests).
  void poison() EXCLUDES(mu_);

 private:
  friend class ScaleLinkGuard;
  Mutex mu_;
  std::optional<ScaleLink> link_ GUARDED_BY(mu_);
  bool poisoned_ GUARDED_BY(mu_) = false;
};

struct ScaleState {
  explicit ScaleState(std::shared_ptr<DeviceBackend> backend) : devices(std::move(backend)) {}
  ScaleState(const ScaleState&) = delete;
  ScaleState& operator=(const ScaleState&) = delete;

  const std::shared_ptr<DeviceBackend> devices;
  ScaleLinkSlot link;
  std::atomic<std::uint64_t> last_use_ms{0};  // Unix ms of the last read; 0 = never
  // The same moment on the monotonic clock, which PRINT-key staleness is
  // judged on: a wall clock stepped back must not make an idle link fresh.
  static constexpr MonoClock::rep kNeverUsed = std::numeric_limits<MonoClock::rep>::min();
  std::atomic<MonoClock::rep> last_use_mono{kNeverUsed};  // time_since_epoch().count()
  std::atomic<bool> reading{false};                       // a read holds the link
  std::atomic<bool> detecting{false};                     // a search or a listening run goes on

  // Listening: time per serial setting, and the follow-up of a port that
  // gave a reading.
  const std::chrono::milliseconds listen_sweep_window{4000};
  const std::chrono::milliseconds listen_follow_window{1500};
  // Search: passive listening per port and setting, each probe's answer
  // window, and the limit of the whole search.
  const std::chrono::milliseconds detect_listen_window{1000};
  const std::chrono::milliseconds detect_probe_window{500};
  const std::chrono::milliseconds detect_deadline{15000};
};

// Drops the cached link, which closes its port; does nothing when the slot
// is poisoned. Waits for a read that holds the link. Called after a change
// of the scale role and before a search or a listening run opens ports.
void reset_scale_link(ScaleState& state);

// The open port of the link for the role, in a slot the caller holds: the
// cached link when its key is the role's, else a new one. A cached link for
// other settings is closed before the new port is opened (a serial port
// opens only once), so a failed open leaves the slot empty.
[[nodiscard]] std::expected<ScaleLink*, ScaleOpenError> use_scale_link(std::optional<ScaleLink>& slot,
                                                                       DeviceBackend& devices,
                                                                       const ScaleRole& role);

}  // namespace kv
