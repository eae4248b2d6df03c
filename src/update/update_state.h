// The update state of the process: the verified release that waits to be
// installed, the status the last check recorded, and the lock that lets one
// check run at a time. The update tasks, the "check_update" command, the
// settings view and the tray share one, through AppState.
//
// Locks: `check_lock` is the outermost, held by a check across its network
// waits and taken by nothing else. The slot's and the status's mutexes are
// held only for a copy or a swap, never one inside the other, never across a
// wait.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "update/async_mutex.h"
#include "update/updater.h"

namespace kv {

inline constexpr std::string_view kMsgUpdateCheckFailed =
    "No se pudo buscar la actualización. Revisa el internet.";

// What the last check recorded. `state` is "checking", "upToDate", "ready"
// or "error", and empty before the first check.
struct UpdateStatus {
  std::string state;
  std::optional<std::string> version;       // only with "ready"
  std::optional<std::string> message;       // only with "error": kMsgUpdateCheckFailed
  std::optional<std::uint64_t> checked_at;  // Unix ms of the outcome; none while "checking"
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// A release whose package was downloaded and verified, with the updater
// that did it (which installs it).
struct PendingUpdate {
  Release release;
  std::string package;
  std::shared_ptr<Updater> updater;
};

// What the update tasks reach of the application: how to build an updater,
// and where the update marker lies.
struct UpdateApp {
  UpdaterFactory make_updater;
  std::filesystem::path marker_path;
};

class UpdateState {
 public:
  explicit UpdateState(UpdateApp app);
  UpdateState(const UpdateState&) = delete;
  UpdateState& operator=(const UpdateState&) = delete;

  const UpdateApp app;

  // One check at a time; held across the check's waits.
  AsyncMutex check_lock;

  // Where the updater's blocking calls run, apart from the station's
  // blocking pool, so that a long download never delays a print.
  [[nodiscard]] boost::asio::thread_pool& network() { return network_; }

  // The waiting release: a copy of its version, or taken out (the slot is
  // left empty), or put in (replacing what was there).
  [[nodiscard]] std::optional<std::string> pending_version() const EXCLUDES(pending_mu_);
  [[nodiscard]] std::optional<PendingUpdate> take_pending() EXCLUDES(pending_mu_);
  void put_pending(PendingUpdate update) EXCLUDES(pending_mu_);

  [[nodiscard]] UpdateStatus last_status() const EXCLUDES(status_mu_);
  void set_status(UpdateStatus status) EXCLUDES(status_mu_);

 private:
  mutable Mutex pending_mu_;
  std::optional<PendingUpdate> pending_slot_ GUARDED_BY(pending_mu_);
  mutable Mutex status_mu_;
  UpdateStatus last_status_ GUARDED_BY(status_mu_);
  boost::asio::thread_pool network_{1};
};

// Replaces the recorded status.
void set_update_status(UpdateState& state, UpdateStatus status);

// True when a release waits in the slot.
[[nodiscard]] bool has_pending_update(const UpdateState& state);

// {"state", "version", "message", "checkedAt"} in this order, compact, an
// absent field as null.
[[nodiscard]] std::string update_status_json(const UpdateStatus& status);

}  // namespace kv
