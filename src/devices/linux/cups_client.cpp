/*
 * Talks IPP to a CUPS server through libcups to list queues and jobs, find a job's queue, cancel
 * jobs and print raw bytes. Client methods open a Session of their own, a single HTTP connection,
 * build a request and turn either the response or libcups' last error into their result. Most go
 * through Session::call; print_raw uses it to create the job, then streams the document over the
 * same connection by hand. The last error is state that libcups overwrites with the next request,
 * so it has to be read before anything else is sent.
 */
#include "devices/linux/cups_client.h"

#include <cups/cups.h>

#include <fmt/format.h>

#include <memory>

namespace kv {
namespace {

// The units differ because the library calls do: httpConnect2 takes milliseconds, httpSetTimeout
// takes seconds.
constexpr int kConnectTimeoutMs = 3000;
constexpr double kIoTimeoutSeconds = 10.0;

// Never asks anyone for a password: an answer that needs one fails instead.
const char* refuse_password(const char*, http_t*, const char*, const char*, void*) { return nullptr; }
// One time-out is enough to give up on a request.
int give_up(http_t*, void*) { return 0; }

struct HttpCloser {
  void operator()(http_t* http) const { httpClose(http); }
};
struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using HttpPtr = std::unique_ptr<http_t, HttpCloser>;
using IppPtr = std::unique_ptr<ipp_t, IppDeleter>;

// Builds the error from libcups' last status on this thread, so it must run right after the call
// that failed and on the same thread. A status without a case of its own gets the fallback kind,
// but its number and text are kept.
CupsError error_from_last(CupsError::Kind fallback = CupsError::Kind::Other) {
  const ipp_status_t status = cupsLastError();
  CupsError e;
  e.status = static_cast<int>(status);
  const char* text = cupsLastErrorString();
  // libcups may have no message for the failure; the generic text of the status stands in, since a
  // std::string cannot be built from null.
  e.text = text ? text : ippErrorString(status);
  if (status == IPP_STATUS_ERROR_NOT_FOUND) {
    e.kind = CupsError::Kind::NotFound;
  } else if (status == IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS) {
    // This status means that the server was reached and the queue exists but takes no new jobs, so
    // it is kept apart from a connection failure.
    e.kind = CupsError::Kind::NotAccepting;
  } else if (status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_INTERNAL) {
    // libcups sets these two codes itself when its connection fails, so they count as no contact
    // with the service, even though a server can send them too.
    e.kind = CupsError::Kind::Unreachable;
  } else {
    e.kind = fallback;
  }
  return e;
}

// Every byte outside the URI unreserved set is percent-encoded.
std::string escape_path_segment(std::string_view s) {
  std::string out;
  // The unsigned type matters for bytes above 0x7F: "é" is the UTF-8 pair C3 A9 and becomes
  // "%C3%A9", where a signed char would format as a negative number. A slash is encoded too, so a
  // queue name stays a single path segment.
  for (unsigned char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The queue "Caja 1" gives "/printers/Caja%201". The HTTP path and the printer URI are both built
// from this, so they name the same queue.
std::string printer_resource(std::string_view queue) { return "/printers/" + escape_path_segment(queue); }
// The host here is only part of the queue's IPP name; the connection itself goes to the server
// that the Session was given.
std::string printer_uri(std::string_view queue) { return "ipp://localhost" + printer_resource(queue); }

// A missing attribute gives an empty list, and values that are not strings are skipped.
std::vector<std::string> strings_of(ipp_attribute_t* attr) {
  std::vector<std::string> out;
  if (!attr) return out;
  for (int i = 0, n = ippGetCount(attr); i < n; ++i) {
    if (const char* s = ippGetString(attr, i, nullptr)) out.emplace_back(s);
  }
  return out;
}

std::string string_of(ipp_attribute_t* attr) {
  const char* s = attr ? ippGetString(attr, 0, nullptr) : nullptr;
  return s ? s : "";
}

// The fallback covers only a missing attribute; libcups answers 0 for a value that is not an
// integer.
int integer_of(ipp_attribute_t* attr, int fallback) { return attr ? ippGetInteger(attr, 0) : fallback; }

// The names requested here are the ones printers_of reads. A new field needs both a name here and
// a branch there, or it keeps its default.
constexpr const char* kPrinterAttrs[] = {"printer-name",          "printer-type",
                                         "printer-state",         "printer-state-reasons",
                                         "printer-state-message", "printer-is-accepting-jobs"};

// Reads the printers of a response, one per printer group.
std::vector<CupsPrinter> printers_of(ipp_t* response) {
  std::vector<CupsPrinter> out;
  // libcups returns the groups as one flat run of attributes, with a nameless separator between
  // them. The printer being filled is kept here and stored when its group ends: name A, state,
  // separator, name B stores A at the separator and B after the loop.
  std::optional<CupsPrinter> current;
  for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
    const char* name = ippGetName(a);
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER || !name) {
      if (current) out.push_back(std::move(*current));
      // Moving out of an optional leaves it engaged, so without the reset the next group would be
      // written into the moved-from printer.
      current.reset();
      continue;
    }
    if (!current) current.emplace();
    const std::string_view n = name;
    if (n == "printer-name") {
      current->name = string_of(a);
    } else if (n == "printer-type") {
      // The type is a set of capability bits, of which only the default-printer bit is used.
      current->is_default = (ippGetInteger(a, 0) & CUPS_PRINTER_DEFAULT) != 0;
    } else if (n == "printer-state") {
      current->state = ippGetInteger(a, 0);
    } else if (n == "printer-state-reasons") {
      current->reasons = strings_of(a);
    } else if (n == "printer-state-message") {
      current->message = string_of(a);
    } else if (n == "printer-is-accepting-jobs") {
      current->accepting = ippGetBoolean(a, 0) != 0;
    }
  }
  // The last group has no separator after it to trigger the store in the loop.
  if (current) out.push_back(std::move(*current));
  std::erase_if(out, [](const CupsPrinter& p) { return p.name.empty(); });
  return out;
}

// One connection for the length of one client method, closed by the destructor. A failed connect
// is not reported by the constructor: http() is then null and call() answers Unreachable.
class Session {
 public:
  explicit Session(const std::optional<std::string>& server) {
    // libcups keeps the password callback per thread, so it is set again for each session, on
    // whichever thread runs it.
    cupsSetPasswordCB2(refuse_password, nullptr);
    // Without an explicit server, libcups picks the one from its own configuration.
    const char* host = server ? server->c_str() : cupsServer();
    http_.reset(httpConnect2(host, ippPort(), nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1,
                             kConnectTimeoutMs, nullptr));
    if (http_) httpSetTimeout(http_.get(), kIoTimeoutSeconds, give_up, nullptr);
  }
  [[nodiscard]] http_t* http() const { return http_.get(); }

  // Sends the request (which it owns) and answers the response when the IPP
  // status is a success.
  [[nodiscard]] std::expected<IppPtr, CupsError> call(ipp_t* request, const std::string& resource) const {
    if (!http_) {
      // cupsDoRequest frees the request that it is given. Freeing it here as well keeps one rule
      // for callers: after call() the request is gone, whatever the outcome.
      ippDelete(request);
      return std::unexpected(unreachable());
    }
    IppPtr response(cupsDoRequest(http_.get(), request, resource.c_str()));
    // IPP statuses up to this one are successes, some with a remark such as ignored attributes, so
    // a comparison with plain OK would reject usable answers.
    if (!response || cupsLastError() > IPP_STATUS_OK_CONFLICTING) return std::unexpected(error_from_last());
    return response;
  }

  [[nodiscard]] static CupsError unreachable() {
    return {CupsError::Kind::Unreachable, "No hay conexión con el servicio de impresión.", 0};
  }

 private:
  HttpPtr http_;
};

// The caller owns the result and must pass it to Session::call or hold it in an IppPtr.
// ippNewRequest has already added the charset and language, which IPP wants first, with the target
// URI directly after them.
ipp_t* new_request(ipp_op_t op, std::string_view queue) {
  ipp_t* request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri(queue).c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  return request;
}

}  // namespace

bool is_cups_queue_name(std::string_view name) {
  // The limit counts bytes, not characters, so an accented letter in UTF-8 uses two of the 127.
  if (name.empty() || name.size() > 127) return false;
  for (char ch : name) {
    // With a signed char, the bytes of UTF-8 letters would be negative and fail the
    // control-character test below; 0xC3 would read as -61.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return false;
    if (c == '/' || c == '\\' || c == '#') return false;
  }
  return true;
}

CupsClient::CupsClient(std::optional<std::string> server) : server_(std::move(server)) {}

std::expected<std::vector<CupsPrinter>, CupsError> CupsClient::get_printers() const {
  Session session(server_);
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kPrinterAttrs)), nullptr, kPrinterAttrs);
  // This operation concerns the whole server, so it goes to the root path and carries no printer
  // URI.
  auto response = session.call(request, "/");
  if (!response) return std::unexpected(response.error());
  return printers_of(response->get());
}

std::expected<CupsPrinter, CupsError> CupsClient::get_printer(std::string_view queue) const {
  Session session(server_);
  ipp_t* request = new_request(IPP_OP_GET_PRINTER_ATTRIBUTES, queue);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kPrinterAttrs)), nullptr, kPrinterAttrs);
  auto response = session.call(request, printer_resource(queue));
  if (!response) return std::unexpected(response.error());
  auto printers = printers_of(response->get());
  // A successful status can still come without a usable printer group, and front() on an empty
  // vector would be undefined.
  if (printers.empty()) return std::unexpected(CupsError{CupsError::Kind::Other, "respuesta vacía", 0});
  return printers.front();
}

std::expected<std::vector<CupsJob>, CupsError> CupsClient::get_jobs(std::string_view queue, int limit) const {
  static constexpr const char* kJobAttrs[] = {
      "job-id", "job-name", "job-state", "job-state-reasons", "time-at-creation", "job-media-sheets-completed"};
  Session session(server_);
  ipp_t* request = new_request(IPP_OP_GET_JOBS, queue);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", limit);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kJobAttrs)), nullptr, kJobAttrs);
  auto response = session.call(request, printer_resource(queue));
  if (!response) return std::unexpected(response.error());
  std::vector<CupsJob> jobs;
  std::optional<CupsJob> current;
  for (ipp_attribute_t* a = ippFirstAttribute(response->get()); a; a = ippNextAttribute(response->get())) {
    const char* name = ippGetName(a);
    if (ippGetGroupTag(a) != IPP_TAG_JOB || !name) {
      // A job without a positive id could not be cancelled or looked up later, so it is dropped.
      if (current && current->id > 0) jobs.push_back(std::move(*current));
      current.reset();
      continue;
    }
    if (!current) current.emplace();
    const std::string_view n = name;
    if (n == "job-id") {
      current->id = ippGetInteger(a, 0);
    } else if (n == "job-name") {
      current->name = string_of(a);
    } else if (n == "job-state") {
      current->state = ippGetInteger(a, 0);
    } else if (n == "job-state-reasons") {
      current->reasons = strings_of(a);
    } else if (n == "time-at-creation") {
      current->created_unix_s = integer_of(a, 0);
    } else if (n == "job-media-sheets-completed") {
      current->sheets_completed = integer_of(a, 0);
    }
  }
  if (current && current->id > 0) jobs.push_back(std::move(*current));
  // The limit is enforced again in case the server sends more than it was asked for: with a limit
  // of 50 and 60 jobs received, the first 50 stay.
  if (jobs.size() > static_cast<std::size_t>(limit)) jobs.resize(static_cast<std::size_t>(limit));
  return jobs;
}

std::expected<std::string, CupsError> CupsClient::job_queue(int job_id) const {
  Session session(server_);
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  // The queue is what is being looked up, so the target is the server's root URI and the job id
  // alone selects the job.
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-printer-uri");
  auto response = session.call(request, "/jobs/");
  if (!response) return std::unexpected(response.error());
  const std::string uri = string_of(ippFindAttribute(response->get(), "job-printer-uri", IPP_TAG_URI));
  // The last path segment of ipp://host/printers/NAME, unescaped.
  char scheme[32], user[256], host[256], resource[1024];
  int port = 0;
  // Negative results are errors, including a part too long for its buffer; positive ones are only
  // warnings, and the parts are filled in. An answer without the attribute arrives here as an
  // empty URI and fails. The coding flag also decodes percent escapes.
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user, host,
                      sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK) {
    return std::unexpected(CupsError{CupsError::Kind::Other, "URI de cola no válida", 0});
  }
  const std::string_view r = resource;
  const auto slash = r.rfind('/');
  // In "/printers/Caja" the last slash is at index 9, so the result is "Caja".
  return std::string(slash == std::string_view::npos ? r : r.substr(slash + 1));
}

// Opens a connection of its own, which lets print_raw call it when its own connection is broken or
// stuck in the middle of a document.
std::expected<void, CupsError> CupsClient::cancel_job(std::string_view queue, int job_id) const {
  Session session(server_);
  ipp_t* request = new_request(IPP_OP_CANCEL_JOB, queue);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
  auto response = session.call(request, printer_resource(queue));
  if (!response) return std::unexpected(response.error());
  return {};
}

// Prints in two requests, one that creates an empty job and one that sends its only document. The
// stage of a failure tells how far it got: Create means no usable job was obtained, Write that the
// connection broke while sending, Refused that the server said no, and Unanswered that the whole
// document went out but no answer came back.
std::expected<void, CupsClient::PrintFailure> CupsClient::print_raw(std::string_view queue,
                                                                    std::string_view document,
                                                                    std::span<const std::uint8_t> bytes) const {
  using Stage = PrintFailure::Stage;
  const std::string resource = printer_resource(queue);
  Session session(server_);
  if (!session.http()) return std::unexpected(PrintFailure{Stage::Create, Session::unreachable()});

  const std::string job_name(document);
  ipp_t* create = new_request(IPP_OP_CREATE_JOB, queue);
  ippAddString(create, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, job_name.c_str());
  auto created = session.call(create, resource);
  if (!created) return std::unexpected(PrintFailure{Stage::Create, created.error()});
  const int job_id = integer_of(ippFindAttribute(created->get(), "job-id", IPP_TAG_INTEGER), 0);
  // Without an id the document could not be attached to the job, nor the job cancelled.
  if (job_id <= 0) {
    return std::unexpected(PrintFailure{Stage::Create, {CupsError::Kind::Other, "sin número de trabajo", 0}});
  }

  // A document that stops half-way, or that cupsd refused, is cancelled, so
  // that a partial document never prints (and then prints again on a retry).
  const auto cancel_and_fail = [&](Stage stage) {
    // Taken before the cancellation, whose own request replaces libcups' last error. The result of
    // cancelling is ignored so that the caller sees the original cause.
    CupsError error = error_from_last();
    (void)cancel_job(queue, job_id);
    return std::unexpected(PrintFailure{stage, std::move(error)});
  };
  // An HTTP status of 400 or more is cupsd's answer; anything else that is
  // not the status hoped for means the connection broke.
  const auto refused = [](http_status_t status) { return status >= HTTP_STATUS_BAD_REQUEST; };

  // cupsSendRequest, unlike cupsDoRequest, does not free the request, so it is owned here.
  IppPtr send(new_request(IPP_OP_SEND_DOCUMENT, queue));
  ippAddInteger(send.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
  ippAddString(send.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "document-name", nullptr, job_name.c_str());
  ippAddString(send.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, CUPS_FORMAT_RAW);
  // Closes the job to further documents, so the server need not wait for more before printing.
  ippAddBoolean(send.get(), IPP_TAG_OPERATION, "last-document", 1);
  // The HTTP body is the IPP request followed by the document.
  const std::size_t length = ippLength(send.get()) + bytes.size();
  // The length is announced before the body, so the loop below must write exactly bytes.size()
  // bytes: a 200-byte request with a 1000-byte document announces 1200.
  if (const http_status_t status = cupsSendRequest(session.http(), send.get(), resource.c_str(), length);
      status != HTTP_STATUS_CONTINUE) {
    return cancel_and_fail(refused(status) ? Stage::Refused : Stage::Write);
  }
  constexpr std::size_t kChunk = 64 * 1024;
  // 150000 bytes go out as 65536, 65536 and 18928. An empty document skips the loop and the
  // request still completes.
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - at);
    if (const http_status_t status = cupsWriteRequestData(session.http(),
                                                          reinterpret_cast<const char*>(bytes.data() + at), n);
        status != HTTP_STATUS_CONTINUE) {
      return cancel_and_fail(refused(status) ? Stage::Refused : Stage::Write);
    }
  }
  IppPtr answer(cupsGetResponse(session.http(), resource.c_str()));
  if (answer && cupsLastError() <= IPP_STATUS_OK_CONFLICTING) return {};
  // Either an IPP answer with an error status or a bare HTTP error shows that the server rejected
  // the document, so cancelling the job is right.
  if (answer || refused(httpGetStatus(session.http()))) return cancel_and_fail(Stage::Refused);
  // The job is deliberately left alone here: the server may hold the full document and be printing
  // it, so the outcome is unknown and a retry could print it twice.
  return std::unexpected(PrintFailure{Stage::Unanswered, error_from_last()});
  return {};
}

}  // namespace kv
