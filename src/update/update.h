// The update check, the idle rule, the installation of a waiting release,
// and the two background tasks that run them: the periodic check (20 s after
// the start, then 21,600 s after each check ends) and the installer loop
// (every 10 s, installing only while the station is idle).
//
//   auto update = std::make_shared<UpdateState>(UpdateApp{factory, update_marker_path()});
//   start_update_tasks(runtime, update, station);
//   ...
//   install_pending_update(*update, *station);  // the tray's "Salir", then exit 0
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "update/update_state.h"
#include "veveruv/runtime.h"
#include "veveruv/veveruv.h"

namespace kv {

inline constexpr std::chrono::seconds kFirstUpdateCheck{20};
inline constexpr std::chrono::seconds kUpdateCheckPeriod{21'600};
inline constexpr std::chrono::seconds kInstallerPeriod{10};
// A scale reading started this recently holds the installation back.
inline constexpr std::uint64_t kScaleIdleMs = 5'000;

// One check. Waits for `check_lock` and holds it to the end. A waiting
// release answers "ready" with its version and the current time, without
// the network and without touching the recorded status. Otherwise it records
// "checking", builds an updater and asks the channel on the state's network
// pool; a newer release is downloaded and verified, put in the slot, the
// station's `update_pending` set and "veveruv-changed" sent once. Every
// failure logs one warning and ends in "error". The outcome is recorded and
// returned; it never fails.
[[nodiscard]] boost::asio::awaitable<UpdateStatus> check_for_update(UpdateState& state, Veveruv& v);

// The body of the UI command "check_update": one check with AppState's
// update state and station (the task keeps both alive), answered as
// update_status_json.
[[nodiscard]] boost::asio::awaitable<std::string> check_update_command(std::shared_ptr<UpdateState> state,
                                                                       std::shared_ptr<Veveruv> v);

// The idle rule: busy while a job is queued or printing, or within 5,000 ms
// of the start of the last scale reading (a clock set back before that
// reading counts as 0 ms since it).
[[nodiscard]] bool veveruv_busy(Veveruv& v);
[[nodiscard]] bool veveruv_busy_at(std::uint64_t pending_jobs, std::uint64_t scale_last_use_ms,
                                   std::uint64_t now_ms);

// Installs the waiting release, if any, without the idle rule: takes it out
// of the slot, writes the marker "1", and hands it to its updater, which
// ends the process on success (a fake returns, and the program is restarted
// through it). On a failure: the marker is deleted, one error line logged,
// the release dropped, `update_pending` cleared, "error" recorded and
// "veveruv-changed" sent. Blocks its thread.
void install_pending_update(UpdateState& state, Veveruv& v);

// The two tasks; they sleep on the station's clock.
[[nodiscard]] boost::asio::awaitable<void> periodic_update_check(std::shared_ptr<UpdateState> state,
                                                                 std::shared_ptr<Veveruv> v);
[[nodiscard]] boost::asio::awaitable<void> auto_install_loop(std::shared_ptr<UpdateState> state,
                                                             std::shared_ptr<Veveruv> v);

// Spawns both, detached, in this order.
void start_update_tasks(Runtime& rt, std::shared_ptr<UpdateState> state, std::shared_ptr<Veveruv> v);

}  // namespace kv
