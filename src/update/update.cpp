/*
 * Finds updates in one loop and installs them in another. A check, periodic or by command, leaves
 * the downloaded package in UpdateState, and the install loop picks it up when the station is not
 * busy. check_lock keeps checks from overlapping, while v.update_pending and veveruv_changed
 * announce the result. When an install fails, the package is dropped and a later check may fetch
 * it again.
 */
#include "update/update.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "veveruv/status.h"

namespace kv {

namespace asio = boost::asio;

namespace {

UpdateStatus ready_status(std::string version, std::uint64_t now) {
  return UpdateStatus{"ready", std::move(version), std::nullopt, now};
}

// The status carries a fixed message; the cause goes to the log.
UpdateStatus error_status(std::uint64_t now) {
  return UpdateStatus{"error", std::nullopt, std::string(kMsgUpdateCheckFailed), now};
}

// Steps that wait on the network, run on the update state's pool: build an
// updater, ask the channel, download and verify. nullopt: nothing newer.
std::expected<std::optional<PendingUpdate>, std::string> ask_channel(const UpdaterFactory& make_updater) {
  auto updater = make_updater();
  if (!updater) return std::unexpected(updater.error());
  auto offered = (*updater)->check();
  if (!offered) return std::unexpected(offered.error());
  if (!*offered) return std::optional<PendingUpdate>();
  auto package = (*updater)->download(**offered);
  if (!package) return std::unexpected(package.error());
  // The updater goes along so that install and restart are called on the same object that made the
  // download.
  return PendingUpdate{std::move(**offered), std::move(*package), std::move(*updater)};
}

// When the last scale reading started; 0: none since the start. Read
// without a lock.
std::uint64_t scale_last_use_ms(Veveruv& v) { return v.scale.last_use_ms.load(); }

}  // namespace

asio::awaitable<UpdateStatus> check_for_update(UpdateState& state, Veveruv& v) {
  const auto held = co_await state.check_lock.lock();
  // A caller that waited for the lock during a successful check finds the package here and
  // downloads nothing again.
  if (auto version = state.pending_version()) co_return ready_status(std::move(*version), v.clock->now_unix_ms());

  set_update_status(state, UpdateStatus{"checking", std::nullopt, std::nullopt, std::nullopt});
  auto outcome = co_await run_blocking(state.network(), [&state] { return ask_channel(state.app.make_updater); });
  UpdateStatus status;
  if (!outcome) {
    log_warn(kLogUpdate, "no se pudo buscar actualización: {}", outcome.error());
    status = error_status(v.clock->now_unix_ms());
  } else if (!*outcome) {
    status = UpdateStatus{"upToDate", std::nullopt, std::nullopt, v.clock->now_unix_ms()};
  } else {
    // Copied before the move below takes the release away.
    std::string version = (*outcome)->release.version;
    state.put_pending(std::move(**outcome));
    v.update_pending = true;
    v.events->veveruv_changed();
    status = ready_status(std::move(version), v.clock->now_unix_ms());
  }
  set_update_status(state, status);
  co_return status;
}

// The shared pointers live in this coroutine's frame and keep both objects alive across
// suspensions; check_for_update takes references and relies on its caller for that.
asio::awaitable<std::string> check_update_command(std::shared_ptr<UpdateState> state,
                                                  std::shared_ptr<Veveruv> v) {
  co_return update_status_json(co_await check_for_update(*state, *v));
}

bool veveruv_busy_at(std::uint64_t pending_jobs, std::uint64_t scale_last_use_ms, std::uint64_t now_ms) {
  if (pending_jobs > 0) return true;
  if (scale_last_use_ms == 0) return false;
  // Unsigned subtraction would wrap if the clock went back: a use at 1000 read at 900 counts as 0
  // ms ago, not as a huge idle time.
  const std::uint64_t elapsed = now_ms < scale_last_use_ms ? 0 : now_ms - scale_last_use_ms;
  return elapsed < kScaleIdleMs;
}

bool veveruv_busy(Veveruv& v) {
  return veveruv_busy_at(queue_counts(v).pending, scale_last_use_ms(v), v.clock->now_unix_ms());
}

void install_pending_update(UpdateState& state, Veveruv& v) {
  auto pending = state.take_pending();
  if (!pending) return;
  // The marker is written before the install so that it is in place when the restart happens; a
  // failed install removes it again.
  const auto& marker = state.app.marker_path;
  (void)write_file_atomic(marker, "1");
  auto installed = pending->updater->install(pending->release, pending->package);
  if (installed) {
    pending->updater->restart();
    return;
  }
  std::error_code ignored;
  std::filesystem::remove(marker, ignored);
  log_error(kLogUpdate, "no se pudo instalar la actualización: {}", installed.error());
  pending.reset();
  // Nothing waits any more: the home screen must not keep announcing it.
  v.update_pending = false;
  set_update_status(state, error_status(v.clock->now_unix_ms()));
  v.events->veveruv_changed();
}

asio::awaitable<void> periodic_update_check(std::shared_ptr<UpdateState> state, std::shared_ptr<Veveruv> v) {
  co_await sleep_on(*v->clock, kFirstUpdateCheck);
  while (true) {
    (void)co_await check_for_update(*state, *v);
    // The period counts from the end of a check, so a slow one delays the next.
    co_await sleep_on(*v->clock, kUpdateCheckPeriod);
  }
}

asio::awaitable<void> auto_install_loop(std::shared_ptr<UpdateState> state, std::shared_ptr<Veveruv> v) {
  while (true) {
    co_await sleep_on(*v->clock, kInstallerPeriod);
    // No co_await lies between the busy test and the install, so this coroutine is not suspended
    // between them.
    if (has_pending_update(*state) && !veveruv_busy(*v)) install_pending_update(*state, *v);
  }
}

void start_update_tasks(Runtime& rt, std::shared_ptr<UpdateState> state, std::shared_ptr<Veveruv> v) {
  // This call copies the pointers and the next one moves them, so their order matters.
  asio::co_spawn(rt.io(), periodic_update_check(state, v), asio::detached);
  asio::co_spawn(rt.io(), auto_install_loop(std::move(state), std::move(v)), asio::detached);
}

}  // namespace kv
