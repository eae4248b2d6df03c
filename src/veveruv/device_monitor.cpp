#include "veveruv/device_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/detached.hpp>

#include "base/log.h"
#include "devices/device_id.h"
#include "veveruv/scale_check.h"
#include "veveruv/status.h"

namespace kv {

namespace {

struct Health {
  RoleState state;
  std::optional<std::string> detail;
};

Health check_printer(DeviceBackend& devices, std::string_view id) {
  const auto parsed = parse_device_id(id);
  if (!parsed) return {RoleState::Error, std::string(kMsgDeviceInvalid)};
  if (const auto* w = parsed->get<DeviceId::Win>()) {
    if (!devices.is_printer_installed(w->name)) return {RoleState::Error, std::string(kMsgPrinterNotInstalled)};
    const PrinterProblem p = devices.printer_status(w->name);
    switch (p.kind) {
      case PrinterProblem::Kind::None: return {RoleState::Ready, std::nullopt};
      case PrinterProblem::Kind::Offline: return {RoleState::Offline, p.text};
      case PrinterProblem::Kind::Fault: return {RoleState::Error, p.text};
    }
  }
  if (const auto* n = parsed->get<DeviceId::Net>()) {
    if (devices.probe_network_printer(n->address, n->port)) return {RoleState::Ready, std::nullopt};
    return {RoleState::Offline, std::string(kMsgNetNoAnswer)};
  }
  if (const auto* c = parsed->get<DeviceId::Com>()) {
    if (devices.probe_com_port(c->port)) return {RoleState::Ready, std::nullopt};
    return {RoleState::Offline, fmt::format("No se pudo abrir {}.", c->port)};
  }
  return {RoleState::Error, std::string(kMsgDeviceInvalid)};
}

}  // namespace

void check_devices(Veveruv& v) {
  // Job states the disk refused earlier (a full disk) are written now, so
  // that a restart does not find a printed job still queued.
  (void)save_unsaved_jobs(v.jobs);
  const Config settings = config_snapshot(v.config);
  std::vector<std::string> printers;
  if (settings.roles.receipt.device_id) printers.push_back(*settings.roles.receipt.device_id);
  if (settings.roles.label.device_id && settings.roles.label.device_id != settings.roles.receipt.device_id) {
    printers.push_back(*settings.roles.label.device_id);
  }
  bool changed = false;
  // A new state (not a new detail) is a change; a first check always is.
  const auto record = [&](const std::string& id, RoleState state, std::optional<std::string> detail) {
    const auto before = device_health(v, id);
    changed = changed || !before || before->state != state;
    (void)set_health(v, id, state, std::move(detail));
  };
  for (const auto& id : printers) {
    if (device_is_printing(v, id)) continue;
    const Health h = check_printer(*v.devices, id);
    record(id, h.state, h.detail);
    // The monitor's own checks say when a printer turned ready: the health
    // cache also takes the worker's view, which would turn a printer that
    // answers its check but loses every document "ready again" after each
    // lost job.
    std::optional<std::uint64_t> ready_since;
    {
      MutexLock lock(v.monitor_mu);
      if (h.state == RoleState::Ready) {
        ready_since = v.printers_ready_since.try_emplace(id, v.clock->now_unix_ms()).first->second;
      } else {
        v.printers_ready_since.erase(id);
      }
    }
    if (ready_since) requeue_stuck_jobs(v.jobs, v.job_tx, id, *ready_since);
  }
  {
    // A printer that leaves the roles is checked afresh when it comes back.
    MutexLock lock(v.monitor_mu);
    std::erase_if(v.printers_ready_since,
                  [&](const auto& e) { return std::ranges::find(printers, e.first) == printers.end(); });
  }
  if (auto scale = check_scale(v.scale, settings.roles.scale)) {
    record(*settings.roles.scale.device_id, scale->state, std::move(scale->detail));
  }
  if (changed) v.events->veveruv_changed();
}

asio::awaitable<void> device_monitor(std::shared_ptr<Veveruv> v, WorkerDeps deps) {
  for (;;) {
    auto pass = [&v] { check_devices(*v); };
    try {
      co_await run_blocking(deps.blocking, pass);
    } catch (const std::exception& e) {
      log_error(kLogDevices, "la revisión de equipos terminó de forma anormal: {}", e.what());
    }
    co_await sleep_on(*v->clock, kMonitorPeriod);
  }
}

void start_device_monitor(Runtime& rt, std::shared_ptr<Veveruv> v) {
  asio::co_spawn(rt.io(), device_monitor(std::move(v), WorkerDeps{rt.blocking()}), asio::detached);
}

}  // namespace kv
