/*
 * Answers printer questions by asking the CUPS client and translating its records and errors into
 * the program's own status bits, problems and messages, and routes raw print data by the kind of
 * device id. Methods that take a queue name check it first, so an invalid one is answered without
 * contacting the server. NotFound and Unreachable both count as a missing printer; what other
 * errors lead to depends on the method. Network sends and probes touch neither the CUPS client nor
 * the serial state.
 */
#include "devices/linux/linux_backend.h"

#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "devices/linux/cups_default.h"
#include "devices/linux/cups_state.h"
#include "devices/linux/net_send.h"
#include "devices/lower_case.h"
#include "devices/printer_status_bits.h"

extern char** environ;

namespace kv {
namespace {

std::string not_found(std::string_view name) { return fmt::format("No se encontró la impresora «{}».", name); }

// list_printers and printer_status both go through here, so the ready flag in the list and the
// detailed status follow the same rule.
std::uint32_t status_bits(const CupsPrinter& p) {
  return cups_printer_status_bits(p.state, p.accepting, p.reasons, p.message);
}

// Copies the value, since getenv's pointer can be invalidated by a later change to the
// environment. A variable set to an empty string gives an empty string, not nullopt.
std::optional<std::string> process_env(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

}  // namespace

// Relies on options_ being declared first in the class: the other two members are then built from
// the stored options, not from the moved-from parameter.
LinuxBackend::LinuxBackend(LinuxBackendOptions options)
    : options_(std::move(options)), cups_(options_.cups_server), serial_hid_(make_serial_hid(options_)) {}

// Can be defaulted here although SerialHid is incomplete: the shared_ptr took its deleter where
// the object was made. A unique_ptr would not compile.
LinuxBackend::~LinuxBackend() = default;

std::vector<InstalledPrinter> LinuxBackend::list_printers() {
  auto printers = cups_.get_printers();
  // A failed query looks the same to the caller as a PC without printers.
  if (!printers) return {};
  const auto user_default = user_default_printer(options_.env ? options_.env : process_env);
  std::vector<InstalledPrinter> out;
  for (const CupsPrinter& p : *printers) {
    // A name that is not text cannot become a device id.
    if (!is_cups_queue_name(p.name) || !is_valid_utf8(p.name)) continue;
    // A user default overrides the server's flag entirely: if it names no listed queue, no printer
    // is marked as default.
    const bool is_default = user_default ? equal_ignoring_ascii_case(p.name, *user_default) : p.is_default;
    out.push_back({p.name, is_default, printer_problem(status_bits(p), 0).ok()});
  }
  return out;
}

PrinterProblem LinuxBackend::printer_status(std::string_view name) {
  if (!is_cups_queue_name(name)) return PrinterProblem::offline(not_found(name));
  auto printer = cups_.get_printer(name);
  if (!printer) {
    const auto kind = printer.error().kind;
    if (kind == CupsError::Kind::NotFound || kind == CupsError::Kind::Unreachable) {
      return PrinterProblem::offline(not_found(name));
    }
    return PrinterProblem::none();  // an unreadable state is no problem
  }
  return printer_problem(status_bits(*printer), 0);
}

std::expected<std::vector<SpoolJob>, std::string> LinuxBackend::list_spool_jobs(std::string_view name) {
  if (!is_cups_queue_name(name)) return std::unexpected(not_found(name));
  // The queue's own state: jobs waiting on a stopped queue are held by it.
  auto printer = cups_.get_printer(name);
  if (!printer && (printer.error().kind == CupsError::Kind::NotFound ||
                   printer.error().kind == CupsError::Kind::Unreachable)) {
    return std::unexpected(not_found(name));
  }
  // After any other error the jobs are still read; printer then holds no value, so the test before
  // && guards the dereference and the queue counts as not stopped.
  const bool stopped = printer && printer->state == kIppPrinterStopped;
  auto jobs = cups_.get_jobs(name, 255);
  if (!jobs) {
    const CupsError& e = jobs.error();
    if (e.kind == CupsError::Kind::NotFound || e.kind == CupsError::Kind::Unreachable) {
      return std::unexpected(not_found(name));
    }
    // The cast makes a negative status print as eight hex digits, -1 as 0xFFFFFFFF, instead of
    // with a minus sign.
    return std::unexpected(
        fmt::format("No se pudo leer la cola: {} (0x{:08X})", e.text, static_cast<std::uint32_t>(e.status)));
  }
  std::vector<SpoolJob> out;
  out.reserve(jobs->size());
  for (const CupsJob& j : *jobs) {
    SpoolJob s;
    s.document = j.name;
    // Widened before multiplying, so 1700000000 s becomes 1700000000000 ms without overflow; a
    // missing or negative time becomes 0.
    s.submitted_ms = j.created_unix_s > 0 ? static_cast<std::uint64_t>(j.created_unix_s) * 1000 : 0;
    s.job_id = static_cast<std::uint32_t>(j.id);
    s.status = cups_job_status_bits(j.state, j.reasons, stopped);
    // A negative count would wrap to a huge page number in the cast, so it becomes 0.
    s.pages_printed = j.sheets_completed > 0 ? static_cast<std::uint32_t>(j.sheets_completed) : 0;
    out.push_back(std::move(s));
  }
  return out;
}

std::expected<void, std::string> LinuxBackend::delete_spool_job(std::string_view name, std::uint32_t job_id) {
  if (!is_cups_queue_name(name)) return std::unexpected(not_found(name));
  if (auto printer = cups_.get_printer(name); !printer) {
    const auto kind = printer.error().kind;
    if (kind == CupsError::Kind::NotFound || kind == CupsError::Kind::Unreachable) {
      return std::unexpected(not_found(name));
    }
  }
  // One answer for an impossible id, a job of another queue and a failed cancel; the caller cannot
  // tell them apart.
  const auto refused = [&] {
    return std::unexpected(fmt::format("Windows no dejó borrar el trabajo {}.", job_id));
  };
  // Must come before the cast to int: 4294967295 would turn into -1, which the CUPS API reserves
  // for all jobs.
  if (job_id == 0 || job_id > static_cast<std::uint32_t>(INT_MAX)) return refused();
  const int id = static_cast<int>(job_id);
  // A job id names a job of the whole spooler: delete it only from its queue.
  auto queue = cups_.job_queue(id);
  if (!queue || !equal_ignoring_ascii_case(*queue, name)) return refused();
  if (!cups_.cancel_job(name, id)) return refused();
  return {};
}

bool LinuxBackend::is_printer_installed(std::string_view name) {
  // Like a local spooler name, a valid queue name is taken as installed
  // without asking (sending then finds out); names with '/' or '\\' and any
  // other invalid queue name can never be a queue here.
  return is_cups_queue_name(name);
}

std::expected<void, SendError> LinuxBackend::send_raw(const DeviceId& device, std::span<const std::uint8_t> bytes,
                                                      std::string_view document) {
  if (const auto* win = device.get<DeviceId::Win>()) {
    const std::string& name = win->name;
    if (!is_printer_installed(name)) {
      return std::unexpected(SendError::refused("Esa impresora no está instalada en esta PC."));
    }
    auto printed = cups_.print_raw(name, document, bytes);
    if (printed) return {};
    const auto& failure = printed.error();
    using Stage = CupsClient::PrintFailure::Stage;
    const auto kind = failure.error.kind;
    // Must stay ahead of the next check, which takes every remaining Create failure as refused.
    if (failure.stage == Stage::Create &&
        (kind == CupsError::Kind::NotFound || kind == CupsError::Kind::Unreachable)) {
      return std::unexpected(
          SendError::unconfirmed(fmt::format("No se encontró la impresora «{}» en Windows.", name)));
    }
    // cupsd said no, before or after taking the document: nothing prints.
    if (failure.stage == Stage::Create || failure.stage == Stage::Refused) {
      return std::unexpected(SendError::refused("Windows no aceptó el trabajo de impresión."));
    }
    // The transfer broke off at some other stage, so whether anything prints is left open.
    return std::unexpected(SendError::unconfirmed(fmt::format("La impresora «{}» no recibió el trabajo.", name)));
  }
  if (const auto* net = device.get<DeviceId::Net>()) return send_tcp_raw(net->address, net->port, bytes);
  if (const auto* com = device.get<DeviceId::Com>()) return send_com(com->port, bytes);
  return send_raw_hid();
}

bool LinuxBackend::probe_network_printer(Ipv4Address address, std::uint16_t port) {
  return probe_tcp(address, port, std::chrono::milliseconds(1500));
}

void LinuxBackend::open_printer_settings() {
  static constexpr char kProgram[] = "xdg-open";
  static constexpr char kTarget[] = "http://localhost:631/printers/";
  // posix_spawnp wants non-const pointers and a null at the end of the list.
  char* const argv[] = {const_cast<char*>(kProgram), const_cast<char*>(kTarget), nullptr};
  pid_t pid = 0;
  // The error comes back as the result, not in errno. On failure there is no child to wait for.
  if (posix_spawnp(&pid, kProgram, nullptr, nullptr, argv, environ) != 0) return;
  // Reap it off the caller's thread; xdg-open hands over to the browser and ends.
  std::thread([pid] {
    // The thread outlives this call, so it holds its own copy of pid. Without the wait the ended
    // child would stay a zombie; only an interrupted wait is repeated.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace kv
