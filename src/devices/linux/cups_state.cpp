#include "devices/linux/cups_state.h"

#include <algorithm>
#include <array>
#include <utility>

#include "devices/printer_status_bits.h"

namespace kv {
namespace {

// The size test comes first because the subtraction would wrap around for a string shorter than
// the suffix.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// None means that the reason had no severity suffix, not that it is harmless.
enum class Severity { Report, Warning, Error, None };

// The reason keyword without its severity suffix.
std::string_view reason_keyword(std::string_view reason, Severity& severity) {
  // "media-empty-warning" gives "media-empty" with Warning; "other" comes back whole with None.
  // The result is a view into the reason, so it is valid only as long as that string is.
  constexpr std::pair<std::string_view, Severity> kSuffixes[] = {
      {"-report", Severity::Report}, {"-warning", Severity::Warning}, {"-error", Severity::Error}};
  for (const auto& [suffix, level] : kSuffixes) {
    if (ends_with(reason, suffix)) {
      severity = level;
      return reason.substr(0, reason.size() - suffix.size());
    }
  }
  severity = Severity::None;
  return reason;
}

// Reasons that say the device cannot be reached, at any severity: backends
// report a disconnected printer as "offline-report" while they retry.
constexpr std::array<std::string_view, 3> kUnreachableReasons = {"offline", "shutdown", "timed-out"};

// The backends' texts for a printer they cannot connect to, in the
// languages cupsd may hand its backends.
constexpr std::array<std::string_view, 15> kUnreachableMessages = {
    "The printer is unreachable at this time.",
    "The printer may not exist or is unavailable at this time.",
    "The printer is not responding.",
    "The printer is in use.",
    "The printer is not connected.",
    "La impresora es inalcanzable en este momento.",
    "La impresora puede no existir o no estar disponible en este momento.",
    "La impresora no responde.",
    "La impresora está en uso.",
    "La impresora no está conectada.",
    "A impressora está inacessível neste momento.",
    "A impressora pode não existir ou está indisponível neste momento.",
    "A impressora não está respondendo.",
    "A impressora está em uso.",
    "A impressora não está conectada.",
};

// Matched after the suffix is removed, so these count as errors both bare and as "-warning":
// "toner-empty-warning" sets the error bit, while "toner-low-warning" sets nothing.
constexpr std::array<std::string_view, 6> kUnsuffixedErrors = {
    "other", "toner-empty", "marker-supply-empty", "output-area-full", "interlock-open", "input-tray-missing",
};

bool is_unreachable_message(std::string_view message) {
  // Backends may prefix nothing but cupsd can keep trailing blanks.
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n')) message.remove_suffix(1);
  // The whole message must match, case included; a longer text that merely contains one of these
  // is not recognised.
  return std::ranges::find(kUnreachableMessages, message) != kUnreachableMessages.end();
}

}  // namespace

std::uint32_t cups_printer_status_bits(int printer_state, bool accepting_jobs,
                                       std::span<const std::string> reasons, std::string_view state_message) {
  std::uint32_t bits = 0;
  if (!accepting_jobs) bits |= kPrinterStatusOffline;
  if (printer_state == kIppPrinterStopped) bits |= kPrinterStatusPaused;
  // The message counts only while the printer is processing; the same text on an idle or stopped
  // printer adds nothing.
  if (printer_state == kIppPrinterProcessing && is_unreachable_message(state_message)) {
    bits |= kPrinterStatusOffline;
  }
  for (const std::string& reason : reasons) {
    Severity severity = Severity::None;
    const std::string_view key = reason_keyword(reason, severity);
    // A reason that is nothing but a suffix, such as "-error", leaves an empty keyword and is
    // skipped.
    if (key.empty() || key == "none") continue;
    // Must stay ahead of the Report test below, which would otherwise discard "offline-report".
    if (std::ranges::find(kUnreachableReasons, key) != kUnreachableReasons.end()) {
      bits |= kPrinterStatusOffline;
    } else if (severity == Severity::Report) {
      continue;  // informational
    } else if (key == "media-empty" || key == "media-needed") {
      bits |= kPrinterStatusPaperOut;
    } else if (key == "media-jam") {
      bits |= kPrinterStatusPaperJam;
    } else if (key == "door-open" || key == "cover-open") {
      bits |= kPrinterStatusDoorOpen;
    } else if (key == "paused") {
      bits |= kPrinterStatusPaused;
    } else if (severity == Severity::Error ||
               std::ranges::find(kUnsuffixedErrors, key) != kUnsuffixedErrors.end()) {
      bits |= kPrinterStatusError;
    }
  }
  return bits;
}

std::uint32_t cups_job_status_bits(int job_state, std::span<const std::string> reasons, bool queue_stopped) {
  std::uint32_t bits = 0;
  if (queue_stopped && job_state == kIppJobPending) bits |= kJobStatusPaused;
  switch (job_state) {
    case kIppJobHeld:
    case kIppJobStopped: bits |= kJobStatusPaused; break;
    case kIppJobProcessing: bits |= kJobStatusPrinting; break;
    case kIppJobCanceled: bits |= kJobStatusDeleted; break;
    case kIppJobAborted: bits |= kJobStatusError; break;
    case kIppJobCompleted: bits |= kJobStatusPrinted | kJobStatusComplete; break;
    default: break;
  }
  for (const std::string& reason : reasons) {
    const std::string_view r = reason;
    if (r == "printer-stopped") {
      bits |= kJobStatusPaused;
    } else if (r == "processing-to-stop-point" || r.starts_with("job-canceled-")) {
      bits |= kJobStatusDeleting;
    } else if (r.starts_with("media-empty") || r.starts_with("media-needed")) {
      bits |= kJobStatusPaperOut;
    } else if (ends_with(r, "-error")) {
      bits |= kJobStatusError;
    }
  }
  return bits;
}

}  // namespace kv
