// A small IPP client for the local cupsd: the operations the Linux backend
// needs and nothing else. It never enumerates destinations by DNS-SD, never
// prompts for a password (the password callback of the calling thread is set
// to one that refuses), and opens one connection per call with short
// time-outs. Queue names must pass is_cups_queue_name before they get here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// What can be a queue name: 1 to 127 bytes, none of them a control byte
// (0x00 to 0x1F, 0x7F), a space, '/', '\\' or '#'. Everything else that cupsd
// takes ("Térmica", "a,b") passes; the name is percent-encoded in every URI.
// Anything that fails is never put into a URI.
[[nodiscard]] bool is_cups_queue_name(std::string_view name);

struct CupsPrinter {
  std::string name;
  bool is_default = false;
  int state = 3;  // printer-state
  bool accepting = true;
  std::vector<std::string> reasons;  // printer-state-reasons
  std::string message;               // printer-state-message
};

struct CupsJob {
  int id = 0;
  std::string name;  // job-name
  int state = 3;     // job-state
  std::vector<std::string> reasons;
  std::int64_t created_unix_s = 0;  // time-at-creation
  int sheets_completed = 0;         // job-media-sheets-completed
};

struct CupsError {
  enum class Kind {
    Unreachable,   // no connection to cupsd, or it stopped answering
    NotFound,      // no such queue or job
    NotAccepting,  // the queue refuses new jobs
    Other,
  };
  Kind kind = Kind::Other;
  std::string text;  // libcups's description, for logs and queue errors
  int status = 0;    // the IPP status code, 0 when there was no answer
};

class CupsClient {
 public:
  // server: a host name or a Unix socket path; nullopt uses cupsServer(),
  // which honours CUPS_SERVER and client.conf.
  explicit CupsClient(std::optional<std::string> server = std::nullopt);

  [[nodiscard]] std::expected<std::vector<CupsPrinter>, CupsError> get_printers() const;
  [[nodiscard]] std::expected<CupsPrinter, CupsError> get_printer(std::string_view queue) const;
  // Jobs not yet completed, at most `limit`, in cupsd's order.
  [[nodiscard]] std::expected<std::vector<CupsJob>, CupsError> get_jobs(std::string_view queue, int limit) const;
  // The queue the job belongs to.
  [[nodiscard]] std::expected<std::string, CupsError> job_queue(int job_id) const;
  [[nodiscard]] std::expected<void, CupsError> cancel_job(std::string_view queue, int job_id) const;

  // One raw job: Create-Job, then one Send-Document as application/vnd.cups-raw.
  struct PrintFailure {
    enum class Stage {
      Create,      // the job was not created: nothing reached the spooler
      Refused,     // cupsd answered the document with an IPP or HTTP error;
                   // the job was cancelled, so nothing of it prints
      Write,       // the transfer broke off half-way; the job was cancelled
      Unanswered,  // the whole document went, but cupsd's answer was lost
    };
    Stage stage = Stage::Create;
    CupsError error;
  };
  [[nodiscard]] std::expected<void, PrintFailure> print_raw(std::string_view queue, std::string_view document,
                                                            std::span<const std::uint8_t> bytes) const;

 private:
  std::optional<std::string> server_;
};

}  // namespace kv
