// Veveruv: the one shared station object through which every part of the
// agent works. Exactly one exists per process; it is built once at start by
// build_veveruv and lives until the process ends. Each mutable member has its
// own lock (or is atomic); no code path holds two of them at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "config/config_file.h"
#include "devices/device_backend.h"
#include "devices/inventory.h"
#include "events/veveruv_events.h"
#include "jobs/job_creation.h"
#include "jobs/job_store.h"
#include "pairing/pending_pair.h"
#include "scale/scale_state.h"
#include "server/limits/nonce_store.h"
#include "server/limits/token_bucket.h"
#include "veveruv/async_turn.h"

namespace kv {

enum class RoleState : std::uint8_t { Ready, Offline, Busy, Error, Unassigned };
inline constexpr std::string_view kRoleStateNames[] = {"ready", "offline", "busy", "error", "unassigned"};
[[nodiscard]] inline std::string_view role_state_name(RoleState s) {
  return kRoleStateNames[static_cast<int>(s)];
}

// The last known state of one device.
struct DeviceHealth {
  std::optional<std::string> detail;
  std::uint64_t since = 0;
  RoleState state = RoleState::Offline;
  friend bool operator==(const DeviceHealth&, const DeviceHealth&) = default;
};

// What the spooler queue view remembers of one spooler job: the pages
// printed when last seen, and since when that count holds.
struct SpoolProgress {
  std::uint32_t pages_printed = 0;
  MonoInstant since;
};
// Keyed by (printer name, spooler job id).
using SpoolerSeen = std::map<std::pair<std::string, std::uint32_t>, SpoolProgress>;

struct Veveruv {
  Veveruv(const std::filesystem::path& data_dir, std::shared_ptr<VeveruvEvents> events,
          std::shared_ptr<DeviceBackend> devices, Config config, JobTable jobs, std::string machine_name,
          std::shared_ptr<Clock> clock = system_clock());
  Veveruv(const Veveruv&) = delete;
  Veveruv& operator=(const Veveruv&) = delete;

  // Where the station reads the time and sleeps; tests give a FakeClock.
  const std::shared_ptr<Clock> clock;

  // Settings and jobs.
  const std::filesystem::path config_path;
  ConfigStore config;
  JobStore jobs;
  JobChannel job_tx;

  // Identity and time.
  const std::string machine_name;
  const MonoInstant started_at;

  // Timing constants.
  const std::vector<std::chrono::milliseconds> retry_delays{std::chrono::seconds(1), std::chrono::seconds(3),
                                                            std::chrono::seconds(9)};

  // Devices and caches.
  const std::shared_ptr<DeviceBackend> devices;
  Mutex discovery_mu;
  std::vector<Printer> network_printers GUARDED_BY(discovery_mu);  // the last network scan
  // Network scans run one at a time, each writing the cache it scanned for.
  AsyncTurn network_scan_turn;
  Mutex health_mu;
  std::map<std::string, DeviceHealth, std::less<>> health GUARDED_BY(health_mu);
  Mutex spooler_seen_mu;
  SpoolerSeen spooler_seen GUARDED_BY(spooler_seen_mu);
  const std::shared_ptr<VeveruvEvents> events;
  // The device monitor's own view of its printers: for each one that its
  // last check found ready, the Unix ms when its checks turned ready.
  Mutex monitor_mu;
  std::map<std::string, std::uint64_t, std::less<>> printers_ready_since GUARDED_BY(monitor_mu);
  // The scale link and the scale service's flags and timings; it reaches
  // the same backend.
  ScaleState scale;

  // Local API.
  NonceStore replay;
  RateLimiter rate{30.0, 30.0};
  GuardedBucket pair_bucket;  // 5 attempts, then one every 12 seconds
  // The browser pairing request that waits for the person's answer, and how
  // long such a request waits (tests shorten it).
  PendingPairSlot pending_pair_slot;
  std::atomic<std::chrono::milliseconds> pair_request_ttl{std::chrono::seconds(60)};
  // The loopback ports the server tries, in order. Tests put free ports here
  // (0 takes any) before the server starts.
  std::vector<std::uint16_t> server_ports{17321, 17322, 17323};
  std::atomic<std::uint16_t> port{0};  // the bound port, 0 until the server serves
  std::atomic<bool> update_pending{false};

  // A copy of the network printer cache.
  [[nodiscard]] std::vector<Printer> network_printer_cache() EXCLUDES(discovery_mu) {
    MutexLock lock(discovery_mu);
    return network_printers;
  }
  // Replaces the network printer cache whole.
  void replace_network_printers(std::vector<Printer> printers) EXCLUDES(discovery_mu) {
    MutexLock lock(discovery_mu);
    network_printers = std::move(printers);
  }

  // What job creation works with.
  [[nodiscard]] JobContext job_context() { return JobContext{config, jobs, job_tx, *events}; }
};

// Builds the station in its start-up order: creates the data folder (a
// failure is ignored), loads config.json, reloads the jobs folder, reads the
// machine name. Never fails. After a stop request the reload ends early and
// the station is only fit to be dropped.
[[nodiscard]] std::shared_ptr<Veveruv> build_veveruv(const std::filesystem::path& data_dir,
                                                     std::shared_ptr<VeveruvEvents> events,
                                                     std::shared_ptr<DeviceBackend> devices,
                                                     std::shared_ptr<Clock> clock = system_clock(),
                                                     std::stop_token stop = {});

// Where the local server stands: not started yet, listening on a port, or
// every port busy (with the file name of the program holding the first one,
// when it could be found).
struct ServerStarting {
  friend bool operator==(const ServerStarting&, const ServerStarting&) = default;
};
struct ServerListening {
  std::uint16_t port = 0;
  friend bool operator==(const ServerListening&, const ServerListening&) = default;
};
struct ServerPortsBusy {
  std::optional<std::string> process;
  friend bool operator==(const ServerPortsBusy&, const ServerPortsBusy&) = default;
};
using ServerState = std::variant<ServerStarting, ServerListening, ServerPortsBusy>;

// "starting", "listening" or "portsBusy".
[[nodiscard]] std::string_view server_state_name(const ServerState& state);

// Defined in update/update_state.h; the station needs only the pointer.
class UpdateState;

// The value the application framework holds. The server state changes once,
// from starting, when the server start has bound a port or found them all
// busy; its mutex is held only to copy or replace the value.
class AppState {
 public:
  explicit AppState(std::shared_ptr<Veveruv> v, std::shared_ptr<UpdateState> u = nullptr)
      : veveruv(std::move(v)), update(std::move(u)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::shared_ptr<Veveruv> veveruv;
  const std::shared_ptr<UpdateState> update;

  [[nodiscard]] ServerState server() const EXCLUDES(server_mu_) {
    MutexLock lock(server_mu_);
    return server_;
  }
  void set_server(ServerState state) EXCLUDES(server_mu_) {
    MutexLock lock(server_mu_);
    server_ = std::move(state);
  }

 private:
  mutable Mutex server_mu_;
  ServerState server_ GUARDED_BY(server_mu_);
};

}  // namespace kv
