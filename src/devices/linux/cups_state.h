// How CUPS printer and job states become the status bits that the rest of
// the agent classifies (printer_problem, the queue view). Pure functions, so
// the mapping is tested without a running cupsd.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kv {

// IPP printer-state and job-state values.
inline constexpr int kIppPrinterIdle = 3;
inline constexpr int kIppPrinterProcessing = 4;
inline constexpr int kIppPrinterStopped = 5;
inline constexpr int kIppJobPending = 3;
inline constexpr int kIppJobHeld = 4;
inline constexpr int kIppJobProcessing = 5;
inline constexpr int kIppJobStopped = 6;
inline constexpr int kIppJobCanceled = 7;
inline constexpr int kIppJobAborted = 8;
inline constexpr int kIppJobCompleted = 9;

// Printer status bits (kPrinterStatus*) from a printer's state:
// - not accepting jobs, or an "offline", "shutdown" or "timed-out" reason at
//   any severity ("offline-report" is how backends report a printer that is
//   not connected) → offline;
// - processing while the state message is one of the backends' "cannot
//   reach the printer" messages (English, Spanish, Portuguese) → offline,
//   because some backends say so nowhere else;
// - media-empty / media-needed → paper out; media-jam → paper jam;
//   door-open / cover-open → door open; stopped → paused;
// - any other reason ending in "-error", or a few unsuffixed standard error
//   reasons ("other", "toner-empty", …) → error.
// Other reasons ending in "-report" are informational and ignored; "-warning"
// and "-error" suffixes are stripped before the keyword is matched.
[[nodiscard]] std::uint32_t cups_printer_status_bits(int printer_state, bool accepting_jobs,
                                                     std::span<const std::string> reasons,
                                                     std::string_view state_message);

// Spooler job status bits (kJobStatus*) from a job's state and reasons:
// held or stopped → paused; a job waiting on a stopped queue (cupsdisable,
// or the stop CUPS makes after a backend failure; also the "printer-stopped"
// reason) → paused;
// processing → printing; canceled → deleted; aborted → error; completed →
// printed and complete; being cancelled ("processing-to-stop-point",
// "job-canceled-…") → deleting; media reasons → paper out; reasons ending in
// "-error" → error.
[[nodiscard]] std::uint32_t cups_job_status_bits(int job_state, std::span<const std::string> reasons,
                                                 bool queue_stopped);

}  // namespace kv
