#include "devices/fake_backend.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/clock.h"

namespace kv {
namespace {

std::uint32_t ipv4_key(Ipv4Address a) {
  return (std::uint32_t{a.octets[0]} << 24) | (std::uint32_t{a.octets[1]} << 16) |
         (std::uint32_t{a.octets[2]} << 8) | std::uint32_t{a.octets[3]};
}

std::string not_found(std::string_view name) { return fmt::format("No se encontró la impresora «{}».", name); }

}  // namespace

// ---------------------------------------------------------------- FakePortScript

void FakePortScript::push_input(std::span<const std::uint8_t> bytes) {
  MutexLock lock(mu_);
  // Each push stays a separate chunk, and one read takes from one chunk only. Pushing a message in
  // two parts therefore makes the reader see it in two reads.
  input_.emplace_back(bytes.begin(), bytes.end());
}

void FakePortScript::push_input(std::string_view text) {
  // Takes no lock itself: the byte overload locks the same mutex.
  push_input(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void FakePortScript::set_responder(
    std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)> responder) {
  MutexLock lock(mu_);
  responder_ = std::move(responder);
}

void FakePortScript::fail_writes(std::optional<std::string> text) {
  MutexLock lock(mu_);
  // The failure stays in force for every later write until nullopt clears it.
  write_failure_ = std::move(text);
}

void FakePortScript::fail_reads(std::optional<std::string> text) {
  MutexLock lock(mu_);
  read_failure_ = std::move(text);
}

std::vector<std::uint8_t> FakePortScript::written() const {
  MutexLock lock(mu_);
  return written_;
}

int FakePortScript::clear_count() const {
  MutexLock lock(mu_);
  return clear_count_;
}

bool FakePortScript::is_open() const {
  MutexLock lock(mu_);
  return open_;
}

int FakePortScript::open_count() const {
  MutexLock lock(mu_);
  return open_count_;
}

// ---------------------------------------------------------------- FakeScalePort

FakeScalePort::FakeScalePort(std::shared_ptr<FakePortScript> script, std::shared_ptr<Clock> clock)
    : script_(std::move(script)), clock_(std::move(clock)) {
  // Uses the script's mutex, since the open flag and counter live in the script. The counter only
  // grows, so it also shows reopenings.
  MutexLock lock(script_->mu_);
  script_->open_ = true;
  ++script_->open_count_;
}

// Clearing the flag lets a serial port be opened again on the same script. The shared_ptr keeps
// the script alive until this has run.
FakeScalePort::~FakeScalePort() {
  MutexLock lock(script_->mu_);
  script_->open_ = false;
}

std::expected<void, std::string> FakeScalePort::write_all(std::span<const std::uint8_t> bytes) {
  std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)> responder;
  {
    MutexLock lock(script_->mu_);
    // A failing write records no bytes and does not reach the responder.
    if (script_->write_failure_) return std::unexpected(*script_->write_failure_);
    script_->written_.insert(script_->written_.end(), bytes.begin(), bytes.end());
    // Copied so that it can be called after the lock ends. Calling it under the lock would block
    // as soon as it, or push_input below, locked the script's mutex again.
    responder = script_->responder_;
  }
  if (responder) {
    auto reply = responder(bytes);
    // An empty reply is not queued, because an empty chunk would make the next read answer 0 at
    // once instead of waiting out its timeout.
    if (!reply.empty()) script_->push_input(reply);
  }
  return {};
}

std::expected<std::size_t, std::string> FakeScalePort::read_timeout(std::span<std::uint8_t> buffer,
                                                                    std::chrono::nanoseconds timeout) {
  {
    MutexLock lock(script_->mu_);
    // A set read failure wins over queued input, which stays in place and can be read once the
    // failure is cleared.
    if (script_->read_failure_) return std::unexpected(*script_->read_failure_);
    if (!script_->input_.empty() && !buffer.empty()) {
      auto& chunk = script_->input_.front();
      // A chunk larger than the buffer is handed out in parts: 10 bytes read through a 4-byte
      // buffer arrive as 4, 4 and 2.
      const std::size_t n = std::min(chunk.size(), buffer.size());
      std::copy_n(chunk.begin(), n, buffer.begin());
      chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      if (chunk.empty()) script_->input_.erase(script_->input_.begin());
      return n;
    }
  }
  // Waits on the injected clock and with the script unlocked, so other threads can use the script
  // meanwhile. Input pushed during the wait does not end it; the next read returns that input.
  clock_->sleep_for(timeout);
  return std::size_t{0};
}

void FakeScalePort::clear_input() {
  MutexLock lock(script_->mu_);
  // Drops every queued chunk, including input pushed before the code under test clears the port.
  // Push after the clear, or use a responder, when the data has to survive it.
  script_->input_.clear();
  ++script_->clear_count_;
}

// ---------------------------------------------------------------- FakeBackend

FakeBackend::FakeBackend(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

void FakeBackend::set_printers(std::vector<Printer> printers) {
  MutexLock lock(mu_);
  printers_ = std::move(printers);
}

void FakeBackend::set_printer_problem(std::string_view name, PrinterProblem problem) {
  MutexLock lock(mu_);
  for (auto& p : printers_) {
    // Copied, not moved, because the loop goes on and may meet the same name again. An unknown
    // name changes nothing.
    if (p.name == name) p.problem = problem;
  }
}

void FakeBackend::set_installed(std::string_view name, bool installed) {
  MutexLock lock(mu_);
  // An explicit answer that is_printer_installed prefers over its own rules, in either direction.
  installed_.insert_or_assign(std::string(name), installed);
}

void FakeBackend::set_spool_jobs(std::string_view printer, std::vector<SpoolJob> jobs) {
  MutexLock lock(mu_);
  spool_jobs_.insert_or_assign(std::string(printer), std::move(jobs));
}

void FakeBackend::set_spool_jobs_failure(std::string_view printer, std::optional<std::string> text) {
  MutexLock lock(mu_);
  if (text) {
    spool_failures_.insert_or_assign(std::string(printer), std::move(*text));
  } else if (auto it = spool_failures_.find(printer); it != spool_failures_.end()) {
    spool_failures_.erase(it);
  }
}

void FakeBackend::refuse_delete(std::string_view printer, std::uint32_t job_id) {
  MutexLock lock(mu_);
  refused_deletes_.emplace(std::string(printer), job_id);
}

std::vector<std::pair<std::string, std::uint32_t>> FakeBackend::deleted_jobs() const {
  MutexLock lock(mu_);
  return deleted_;
}

void FakeBackend::script_sends(std::string_view device_id, std::vector<SendResult> results) {
  MutexLock lock(mu_);
  // Adds to the results still waiting for this device instead of replacing them. Sends are looked
  // up by the text format_device_id writes, so a key such as "hid:0EB8:F000" in upper case finds
  // no match.
  auto& queue = send_scripts_[std::string(device_id)];
  queue.insert(queue.end(), results.begin(), results.end());
}

void FakeBackend::set_default_send_result(std::string_view device_id, SendResult result) {
  MutexLock lock(mu_);
  send_defaults_.insert_or_assign(std::string(device_id), std::move(result));
}

void FakeBackend::set_send_hook(std::function<void(const Sent&)> hook) {
  MutexLock lock(mu_);
  send_hook_ = std::move(hook);
}

std::vector<FakeBackend::Sent> FakeBackend::sends() const {
  MutexLock lock(mu_);
  return sends_;
}

std::vector<std::vector<std::uint8_t>> FakeBackend::sent_bytes(std::string_view device_id) const {
  MutexLock lock(mu_);
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& s : sends_) {
    if (s.device_id == device_id) out.push_back(s.bytes);
  }
  return out;
}

void FakeBackend::set_network_probe(Ipv4Address address, std::uint16_t port, bool reachable) {
  MutexLock lock(mu_);
  network_probes_[{ipv4_key(address), port}] = reachable;
}

void FakeBackend::set_com_probe(std::string_view port_name, bool ok) {
  MutexLock lock(mu_);
  com_probes_.insert_or_assign(std::string(port_name), ok);
}

int FakeBackend::network_probe_count() const {
  MutexLock lock(mu_);
  return network_probe_count_;
}

// Sets only what the listing answers. Opening a port depends on add_serial_port, so a port can be
// listed but not openable, or the reverse.
void FakeBackend::set_serial_ports(std::vector<ComPortInfo> ports) {
  MutexLock lock(mu_);
  serial_ports_ = std::move(ports);
}

void FakeBackend::add_serial_port(std::string_view port_name, std::shared_ptr<FakePortScript> script) {
  MutexLock lock(mu_);
  serial_scripts_.insert_or_assign(std::string(port_name), std::move(script));
}

void FakeBackend::set_serial_open_failure(std::string_view port_name, std::optional<std::string> reason) {
  MutexLock lock(mu_);
  if (reason) {
    serial_failures_.insert_or_assign(std::string(port_name), std::move(*reason));
  } else if (auto it = serial_failures_.find(port_name); it != serial_failures_.end()) {
    serial_failures_.erase(it);
  }
}

std::vector<std::pair<std::string, SerialSettings>> FakeBackend::serial_opens() const {
  MutexLock lock(mu_);
  return serial_opens_;
}

void FakeBackend::set_hid_scales(std::vector<HidScaleInfo> scales) {
  MutexLock lock(mu_);
  hid_scales_ = std::move(scales);
}

void FakeBackend::add_hid_scale(std::uint16_t vid, std::uint16_t pid, std::optional<std::string> serial,
                                std::shared_ptr<FakePortScript> script) {
  MutexLock lock(mu_);
  // Order matters: open_hid_scale takes the first entry that matches.
  hid_entries_.push_back({vid, pid, std::move(serial), std::move(script)});
}

int FakeBackend::printer_settings_opened() const {
  MutexLock lock(mu_);
  return settings_opened_;
}

void FakeBackend::set_listing_hook(std::function<void()> hook) {
  MutexLock lock(mu_);
  listing_hook_ = std::move(hook);
}

void FakeBackend::run_listing_hook() {
  std::function<void()> hook;
  {
    MutexLock lock(mu_);
    hook = listing_hook_;
  }
  if (hook) hook();
}

std::vector<InstalledPrinter> FakeBackend::list_printers() {
  run_listing_hook();
  MutexLock lock(mu_);
  std::vector<InstalledPrinter> out;
  for (const auto& p : printers_) out.push_back({p.name, p.is_default, p.problem.ok()});
  return out;
}

PrinterProblem FakeBackend::printer_status(std::string_view name) {
  MutexLock lock(mu_);
  for (const auto& p : printers_) {
    if (p.name == name) return p.problem;
  }
  return PrinterProblem::offline(not_found(name));
}

std::expected<std::vector<SpoolJob>, std::string> FakeBackend::list_spool_jobs(std::string_view name) {
  run_listing_hook();
  MutexLock lock(mu_);
  if (auto it = spool_failures_.find(name); it != spool_failures_.end()) return std::unexpected(it->second);
  if (auto it = spool_jobs_.find(name); it != spool_jobs_.end()) {
    std::vector<SpoolJob> jobs = it->second;
    if (jobs.size() > 255) jobs.resize(255);
    return jobs;
  }
  const bool listed = std::ranges::any_of(printers_, [&](const Printer& p) { return p.name == name; });
  if (!listed) return std::unexpected(not_found(name));
  return std::vector<SpoolJob>{};
}

std::expected<void, std::string> FakeBackend::delete_spool_job(std::string_view name, std::uint32_t job_id) {
  MutexLock lock(mu_);
  auto it = spool_jobs_.find(name);
  const bool listed = std::ranges::any_of(printers_, [&](const Printer& p) { return p.name == name; });
  if (it == spool_jobs_.end() && !listed) return std::unexpected(not_found(name));
  // A listed printer with no stored jobs gets the same refusal as a job marked by refuse_delete,
  // since it has nothing to delete.
  if (refused_deletes_.contains({std::string(name), job_id}) || it == spool_jobs_.end()) {
    return std::unexpected(fmt::format("Windows no dejó borrar el trabajo {}.", job_id));
  }
  auto& jobs = it->second;
  const auto found = std::ranges::find_if(jobs, [&](const SpoolJob& j) { return j.job_id == job_id; });
  if (found == jobs.end()) return std::unexpected(fmt::format("Windows no dejó borrar el trabajo {}.", job_id));
  jobs.erase(found);
  // Only deletions that succeeded are recorded.
  deleted_.emplace_back(std::string(name), job_id);
  return {};
}

std::vector<ComPortInfo> FakeBackend::list_serial_ports() {
  run_listing_hook();
  MutexLock lock(mu_);
  return serial_ports_;
}

// The caller must hold mu_. It is separate from open_serial_port so that probe_com_port, which
// already holds the lock, can use it too.
std::expected<std::unique_ptr<ScalePort>, std::string> FakeBackend::open_serial_locked(
    std::string_view port_name, const SerialSettings& settings) {
  // Recorded before any check, so failed attempts count as well, and so do those made by
  // probe_com_port.
  serial_opens_.emplace_back(std::string(port_name), settings);
  if (auto it = serial_failures_.find(port_name); it != serial_failures_.end()) {
    return std::unexpected(fmt::format("No se pudo abrir {}: {}", port_name, it->second));
  }
  auto it = serial_scripts_.find(port_name);
  if (it == serial_scripts_.end()) {
    return std::unexpected(fmt::format("No se pudo abrir {}: No existe el puerto.", port_name));
  }
  // Stands for exclusive access: the port is refused until the earlier FakeScalePort is destroyed.
  // This locks the script's mutex while mu_ is held, so code holding a script's mutex must not
  // call the backend.
  if (it->second->is_open()) {
    return std::unexpected(fmt::format("No se pudo abrir {}: El puerto está en uso.", port_name));
  }
  return std::make_unique<FakeScalePort>(it->second, clock_);
}

std::expected<std::unique_ptr<ScalePort>, std::string> FakeBackend::open_serial_port(
    std::string_view port_name, const SerialSettings& settings) {
  MutexLock lock(mu_);
  return open_serial_locked(port_name, settings);
}

std::vector<HidScaleInfo> FakeBackend::list_hid_scales() {
  MutexLock lock(mu_);
  return hid_scales_;
}

std::expected<std::unique_ptr<ScalePort>, std::string> FakeBackend::open_hid_scale(
    std::uint16_t vendor_id, std::uint16_t product_id, std::optional<std::string_view> serial) {
  MutexLock lock(mu_);
  for (const auto& e : hid_entries_) {
    if (e.vid != vendor_id || e.pid != product_id) continue;
    // Without a requested serial, any entry with these ids matches. With one, an entry that has no
    // serial is passed over.
    if (serial && (!e.serial || *e.serial != *serial)) continue;
    return std::make_unique<FakeScalePort>(e.script, clock_);
  }
  return std::unexpected(std::string("La balanza USB no está conectada."));
}

bool FakeBackend::is_installed_locked(std::string_view name) const {
  if (auto it = installed_.find(name); it != installed_.end()) return it->second;
  // With no explicit answer, a plain name counts as installed even if it is not listed. A name
  // containing a slash or backslash must be among the printers.
  if (name.find_first_of("\\/") == std::string_view::npos) return true;
  return std::ranges::any_of(printers_, [&](const Printer& p) { return p.name == name; });
}

bool FakeBackend::is_printer_installed(std::string_view name) {
  MutexLock lock(mu_);
  return is_installed_locked(name);
}

std::expected<void, SendError> FakeBackend::send_raw(const DeviceId& device, std::span<const std::uint8_t> bytes,
                                                     std::string_view document) {
  Sent sent{format_device_id(device), {bytes.begin(), bytes.end()}, std::string(document)};
  SendResult result;
  std::function<void(const Sent&)> hook;
  {
    MutexLock lock(mu_);
    sends_.push_back(sent);
    // Scripted results are used up one per send, then the default applies. With A and B scripted
    // and D as default, three sends answer A, B and D. With neither, `result` keeps its
    // default-constructed value.
    if (auto it = send_scripts_.find(sent.device_id); it != send_scripts_.end() && !it->second.empty()) {
      result = it->second.front();
      it->second.erase(it->second.begin());
    } else if (auto d = send_defaults_.find(sent.device_id); d != send_defaults_.end()) {
      result = d->second;
    }
    hook = send_hook_;
  }
  // Runs after the lock is released, so the hook may call the backend. The send is already
  // recorded by then, whatever its result, and sends() includes it.
  if (hook) hook(sent);
  return result;
}

bool FakeBackend::probe_network_printer(Ipv4Address address, std::uint16_t port) {
  MutexLock lock(mu_);
  // Counts every probe, also for addresses without a set answer, which are reported as
  // unreachable.
  ++network_probe_count_;
  auto it = network_probes_.find({ipv4_key(address), port});
  return it != network_probes_.end() && it->second;
}

bool FakeBackend::probe_com_port(std::string_view port_name) {
  MutexLock lock(mu_);
  if (auto it = com_probes_.find(port_name); it != com_probes_.end()) return it->second;
  // Without a set answer, tries a real open with default settings. The temporary port is destroyed
  // at the end of this statement, which frees it again, but the script's open counter and
  // serial_opens keep the attempt.
  return open_serial_locked(port_name, SerialSettings{}).has_value();
}

void FakeBackend::open_printer_settings() {
  MutexLock lock(mu_);
  ++settings_opened_;
}

}  // namespace kv
