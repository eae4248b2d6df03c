/*
 * Works out each role's state on demand from the job table and the health cache that set_health
 * writes. For an assigned device the first match wins: a job printing on it, then its cached
 * health, then a placeholder for a device not checked yet. roles_status adds the scale's own
 * flags, and handle_status puts roles, queue counts and uptime into one JSON body. The sources are
 * read one after another, so an answer can mix slightly different moments.
 */
#include "veveruv/status.h"

namespace kv {

QueueCounts queue_counts(Veveruv& v) {
  QueueCounts c;
  v.jobs.for_each([&](const JobMeta& job) {
    if (job.state == JobState::Queued || job.state == JobState::Printing) ++c.pending;
    if (job.state == JobState::Stuck) ++c.stuck;
  });
  return c;
}

bool device_is_printing(Veveruv& v, std::string_view device_id) {
  bool printing = false;
  v.jobs.for_each([&](const JobMeta& job) {
    printing = printing || (job.state == JobState::Printing && job.device_id == device_id);
  });
  return printing;
}

RoleStatus role_status(Veveruv& v, const std::optional<std::string>& device_id) {
  if (!device_id) return RoleStatus{};
  RoleStatus s;
  s.assigned = true;
  s.device_id = device_id;
  if (device_is_printing(v, *device_id)) {
    s.state = RoleState::Busy;
    // The moment of this call, not of the job's start, so two reads of one busy device can compare
    // unequal.
    s.since = v.clock->now_unix_ms();
    return s;
  }
  if (const auto health = device_health(v, *device_id)) {
    s.state = health->state;
    s.detail = health->detail;
    s.since = health->since;
    return s;
  }
  // Not checked yet: offline since the wall-clock moment of the start.
  s.state = RoleState::Offline;
  s.detail = std::string(kMsgCheckingDevice);
  const auto up =
      std::chrono::duration_cast<std::chrono::milliseconds>(v.clock->now_mono() - v.started_at).count();
  const std::uint64_t now = v.clock->now_unix_ms();
  // Up 5,000 ms at wall time 1,700,000,005,000 gives 1,700,000,000,000. A negative uptime gives
  // now, and one larger than now gives 0, because the unsigned subtraction would wrap.
  s.since = up < 0 ? now : (static_cast<std::uint64_t>(up) > now ? 0 : now - static_cast<std::uint64_t>(up));
  return s;
}

RolesStatus roles_status(Veveruv& v) {
  const Config c = config_snapshot(v.config);
  RolesStatus r;
  r.receipt = role_status(v, c.roles.receipt.device_id);
  r.scale = role_status(v, c.roles.scale.device_id);
  // The scale service holds the port while it reads or searches.
  if (r.scale.assigned && (v.scale.reading || v.scale.detecting)) r.scale.state = RoleState::Busy;
  // The drawer has no device lookup of its own: it takes the receipt role's whole status.
  r.drawer = r.receipt;
  r.label = role_status(v, c.roles.label.device_id);
  return r;
}

std::optional<DeviceHealth> device_health(Veveruv& v, std::string_view device_id) {
  MutexLock lock(v.health_mu);
  if (auto it = v.health.find(device_id); it != v.health.end()) return it->second;
  return std::nullopt;
}

bool set_health(Veveruv& v, std::string_view device_id, RoleState state, std::optional<std::string> detail) {
  MutexLock lock(v.health_mu);
  auto it = v.health.find(device_id);
  if (it != v.health.end() && it->second.state == state) {
    // An empty detail also replaces the old one, so a stale text does not outlast its cause.
    it->second.detail = std::move(detail);
    return false;
  }
  // Decided before the entry is overwritten below. Offline to Ready gives true; a first record
  // gives false, even when Ready.
  const bool came_back = it != v.health.end() && it->second.state != RoleState::Ready &&
                         state == RoleState::Ready;
  DeviceHealth h{std::move(detail), v.clock->now_unix_ms(), state};
  if (it != v.health.end()) {
    it->second = std::move(h);
  } else {
    v.health.emplace(std::string(device_id), std::move(h));
  }
  return came_back;
}

void role_state_json(Json& obj, RoleState state) { obj["state"] = std::string(role_state_name(state)); }

Json role_status_json(const RoleStatus& s) {
  Json o = Json::object();
  o["assigned"] = s.assigned;
  if (s.device_id) o["deviceId"] = *s.device_id;
  role_state_json(o, s.state);
  if (s.detail) o["detail"] = *s.detail;
  return o;
}

HttpAnswer handle_status(Veveruv& v) {
  const RolesStatus r = roles_status(v);
  const QueueCounts q = queue_counts(v);
  // Whole seconds, cut down: 1,999 ms reports 1.
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(v.clock->now_mono() - v.started_at).count();
  Json body = {
      {"version", kVersion},
      {"uptimeS", up < 0 ? 0 : up},
      {"updatePending", v.update_pending.load()},
      {"roles",
       {{"receipt", role_status_json(r.receipt)},
        {"label", role_status_json(r.label)},
        {"drawer", role_status_json(r.drawer)},
        {"scale", role_status_json(r.scale)}}},
      {"queue", {{"pending", q.pending}, {"stuck", q.stuck}}},
  };
  return HttpAnswer{200, "application/json", write_json(body)};
}

}  // namespace kv
