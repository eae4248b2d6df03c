// One running copy per user. The guard lives in a per-user folder of mode
// 0700 ($XDG_RUNTIME_DIR/kavri-veveruv, else /tmp/kavri-veveruv-{uid}): the
// copy that holds the flock of "instance.lock" is the first, and listens on
// the Unix socket "instance.sock" beside it. A later launch finds the lock
// taken, connects, asks the first to show its window (passing its
// DESKTOP_STARTUP_ID), waits for "ok" and ends.
//
//   auto guard = InstanceGuard::acquire(*instance_folder(env, ::getuid()));
//   if (!guard->first()) { guard->hand_over(startup_id); std::exit(0); }
//   guard->serve(nullptr, [&](std::string id) { on_second_instance(app, id); });
//
// Every descriptor is opened close-on-exec: a lock inherited by a child
// would make every later launch a "second copy".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/text.h"

typedef struct _GMainContext GMainContext;

namespace kv {

// The guard's folder, created when missing. Refused (with the reason) when
// it is not a directory of `uid` with mode 0700 as lstat sees it, or cannot
// be made.
[[nodiscard]] std::expected<std::filesystem::path, std::string> instance_folder(const EnvLookup& env, uid_t uid);

// What a launch sends and the first copy reads: at most this many bytes.
inline constexpr std::size_t kHandOverBytes = 256;

struct HandOverTimes {
  std::chrono::milliseconds connect{2000};  // retrying while the first copy starts
  std::chrono::milliseconds answer{5000};   // for its "ok"
};

class InstanceGuard {
 public:
  // Takes the lock, or finds it taken. The first copy's socket is bound and
  // listening when this returns. Fails on anything but a lock held elsewhere.
  [[nodiscard]] static std::expected<std::unique_ptr<InstanceGuard>, std::string> acquire(
      const std::filesystem::path& folder);
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  [[nodiscard]] bool first() const { return listen_fd_ >= 0; }

  // A later launch: asks the first copy to show its window, with the
  // launch's startup id (left out when empty or unusable), and waits for its
  // answer. Gives up quietly: the caller ends with 0 whatever happened.
  void hand_over(std::string_view startup_id, HandOverTimes times = {}) const;

  // The first copy: accepts launches on `context` (nullptr: the default
  // one). A peer of another user is dropped; from the others it reads at
  // most kHandOverBytes within 2 s, answers "ok" and calls `on_launch` on
  // the context's thread with the startup id ("" when none came). Accepting
  // goes on after a lack of descriptors or memory, backing off 50 ms to 1 s.
  void serve(GMainContext* context, std::function<void(std::string startup_id)> on_launch);

  struct Server;

 private:
  InstanceGuard() = default;

  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::unique_ptr<Server> server_;
};

}  // namespace kv
