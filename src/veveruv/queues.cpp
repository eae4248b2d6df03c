/*
 * Turns the Windows spooler's lists into per-printer snapshots and deletes stuck jobs on request.
 * Both paths start from the printers currently in the roles. The snapshot classifies each job by
 * its status bits first and then by how long its page count has stood still. That time is kept
 * between calls in `spooler_seen`, so each snapshot also updates what later ones, and the purge,
 * decide.
 */
#include "veveruv/queues.h"

#include <algorithm>

#include "devices/device_id.h"
#include "devices/printer_status_bits.h"

namespace kv {

std::vector<std::string> role_windows_printers(Veveruv& v) {
  const Config c = config_snapshot(v.config);
  std::vector<std::string> out;
  for (const auto& id : {c.roles.receipt.device_id, c.roles.label.device_id}) {
    if (id && id->starts_with("win:") && std::ranges::find(out, *id) == out.end()) out.push_back(*id);
  }
  return out;
}

// The order matters: a job flagged both printed and error counts as printed, so the purge leaves
// it alone. Without a deciding bit, 119 s without progress is waiting and exactly 120 s is stuck.
QueueJobStatus classify_spool_job(std::uint32_t s, std::chrono::nanoseconds elapsed) {
  if (s & (kJobStatusPrinted | kJobStatusComplete)) return QueueJobStatus::Printed;
  if (s & (kJobStatusDeleting | kJobStatusDeleted | kJobStatusBlockedDevq)) return QueueJobStatus::Error;
  if (s & (kJobStatusPaused | kJobStatusError | kJobStatusOffline | kJobStatusPaperOut |
           kJobStatusUserIntervention)) {
    return QueueJobStatus::Stuck;
  }
  if (elapsed >= kSpoolStuckAfter) return QueueJobStatus::Stuck;
  return QueueJobStatus::Waiting;
}

std::vector<PrinterQueue> role_printer_queues(Veveruv& v) {
  const MonoInstant now = v.clock->now_mono();
  std::vector<PrinterQueue> out;
  for (const auto& id : role_windows_printers(v)) {
    PrinterQueue q{id, {}};
    const auto parsed = parse_device_id(id);
    const auto* win = parsed ? parsed->get<DeviceId::Win>() : nullptr;
    // Such a printer still appears in the answer, with no jobs.
    if (!win || !v.devices->is_printer_installed(win->name)) {
      out.push_back(std::move(q));
      continue;
    }
    auto listed = v.devices->list_spool_jobs(win->name);
    // A failed listing reads as an empty queue.
    const std::vector<SpoolJob> jobs = listed ? std::move(*listed) : std::vector<SpoolJob>{};
    {
      MutexLock lock(v.spooler_seen_mu);
      // Forgets this printer's jobs that left the queue, so a later job with the same id doesn't
      // inherit an old start time.
      std::erase_if(v.spooler_seen, [&](const auto& e) {
        return e.first.first == win->name &&
               std::ranges::none_of(jobs, [&](const SpoolJob& j) { return j.job_id == e.first.second; });
      });
      for (const auto& j : jobs) {
        // Time counts from the first sighting, not from submission: an hour-old job seen now for
        // the first time has 0 s elapsed. A changed page count restarts it.
        auto [it, inserted] = v.spooler_seen.try_emplace({win->name, j.job_id},
                                                         SpoolProgress{j.pages_printed, now});
        if (!inserted && it->second.pages_printed != j.pages_printed) it->second = {j.pages_printed, now};
        // `now` was read before the spooler calls, so an overlapping snapshot may have stored a
        // later time; that counts as 0.
        const auto elapsed = it->second.since > now ? std::chrono::nanoseconds(0) : now - it->second.since;
        q.jobs.push_back({j.job_id, j.document, classify_spool_job(j.status, elapsed), j.submitted_ms});
      }
    }
    out.push_back(std::move(q));
  }
  return out;
}

std::expected<std::uint32_t, ApiError> purge_stuck_spool_jobs(Veveruv& v, std::string_view device_id) {
  const auto roles = role_windows_printers(v);
  if (std::ranges::find(roles, device_id) == roles.end()) {
    return std::unexpected(api_error_invalid_field("deviceId", kMsgPurgeNotRolePrinter));
  }
  const auto parsed = parse_device_id(device_id);
  const auto* win = parsed ? parsed->get<DeviceId::Win>() : nullptr;
  if (!win) return std::unexpected(api_error_invalid_field("deviceId", kMsgPurgeOnlyWindows));
  if (!v.devices->is_printer_installed(win->name)) {
    return std::unexpected(api_error_invalid_field("deviceId", kMsgPurgeNotInstalled));
  }
  std::uint32_t purged = 0;
  // Classifies afresh, so a job that became stuck or moved on since the caller's last view is
  // judged as it is now.
  for (const auto& q : role_printer_queues(v)) {
    if (q.device_id != device_id) continue;
    for (const auto& j : q.jobs) {
      // Counts only the deletions the backend confirms.
      if (j.status == QueueJobStatus::Stuck && v.devices->delete_spool_job(win->name, j.id)) ++purged;
    }
  }
  return purged;
}

Json spool_jobs_to_json(const std::vector<QueueJob>& jobs) {
  Json list = Json::array();
  for (const auto& j : jobs) {
    list.push_back({{"id", j.id},
                    {"document", j.document},
                    {"status", kQueueJobStatusNames[static_cast<int>(j.status)]},
                    {"submittedAt", j.submitted_at}});
  }
  return list;
}

Json queue_answer_json(const std::vector<PrinterQueue>& queues) {
  Json printers = Json::array();
  for (const auto& q : queues)
    printers.push_back({{"deviceId", q.device_id}, {"jobs", spool_jobs_to_json(q.jobs)}});
  return Json{{"printers", printers}};
}

}  // namespace kv
