// Feeds arbitrary bytes to the strict reader under several record shapes (a
// strict request record with the array form, nested records with defaults
// and a later-wins rule, a list, a tagged union, discarded values) and to the
// syntax check and the outline scan, and checks that they agree with each
// other and, on well-formedness, with a second JSON parser.
#include "json/reader.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

enum class Kind { kReceipt, kKitchen, kReport };
constexpr std::string_view kKindNames[] = {"receipt", "kitchen", "report"};

struct Request {
  std::string jobId;
  std::optional<std::uint8_t> pin;
  std::uint32_t width = 0;
  std::uint64_t at = 0;
  bool cut = false;
  Kind kind = Kind::kReceipt;
};

const kv::RecordSchema<Request>& request_schema() {
  static const auto spec = kv::RecordSchema<Request>("struct Request")
                               .field("jobId", &Request::jobId)
                               .field("pin", &Request::pin)
                               .field("width", &Request::width, kv::Missing::kDefault)
                               .field("at", &Request::at, kv::Missing::kDefault)
                               .field("cut", &Request::cut, kv::Missing::kDefault)
                               .field("kind", &Request::kind, kKindNames, kv::Missing::kDefault)
                               .skip("extra");
  return spec;
}

struct Role {
  std::optional<std::string> deviceId;
  std::uint32_t paperMm = 80;
};
struct Key {
  std::string keyId;
  std::string terminalName;
};
struct Settings {
  Role receipt;
  std::vector<Key> keys;
};

const kv::RecordSchema<Settings>& settings_schema() {
  constexpr kv::RecordRules kLater{kv::UnknownKeys::kRefuse, kv::RepeatedKeys::kLaterWins, kv::ArrayForm::kAccept};
  constexpr kv::RecordRules kLaterSkip{kv::UnknownKeys::kSkip, kv::RepeatedKeys::kLaterWins, kv::ArrayForm::kAccept};
  static const auto role = kv::RecordSchema<Role>("struct Role", kLater)
                               .field("deviceId", &Role::deviceId)
                               .field("paperMm", &Role::paperMm, kv::Missing::kDefault);
  static const auto key = kv::RecordSchema<Key>("struct Key", kLaterSkip)
                              .field("keyId", &Key::keyId)
                              .field("terminalName", &Key::terminalName, kv::Missing::kDefault);
  static const auto spec = kv::RecordSchema<Settings>("struct Settings", kLaterSkip)
                               .skip("version")
                               .field("receipt", &Settings::receipt, role, kv::Missing::kDefault)
                               .field("keys", &Settings::keys, key, kv::Missing::kDefault);
  return spec;
}

struct ReceiptJob {
  std::uint32_t widthDots = 0;
  Kind kind = Kind::kReceipt;
};
struct DrawerJob {
  std::uint8_t pin = 0;
};
using JobSpec = std::variant<ReceiptJob, DrawerJob>;
struct Job {
  std::string jobId;
  JobSpec spec;
  std::optional<std::string> error;
};

const kv::RecordSchema<Job>& job_schema() {
  constexpr kv::RecordRules kSkip{kv::UnknownKeys::kSkip, kv::RepeatedKeys::kRefuse, kv::ArrayForm::kRefuse};
  static const auto receipt = kv::RecordSchema<ReceiptJob>("struct Receipt", kSkip)
                                  .field("widthDots", &ReceiptJob::widthDots)
                                  .field("kind", &ReceiptJob::kind, kKindNames);
  static const auto drawer = kv::RecordSchema<DrawerJob>("struct Drawer", kSkip).field("pin", &DrawerJob::pin);
  static const auto tagged =
      kv::UnionSchema<JobSpec>("internally tagged enum JobSpec").alternative("receipt", receipt).alternative("drawer", drawer);
  static const auto spec = kv::RecordSchema<Job>("struct JobMeta", kSkip)
                               .field("jobId", &Job::jobId)
                               .field("spec", &Job::spec, tagged)
                               .field("error", &Job::error);
  return spec;
}

void check_position(const kv::JsonError& e, std::string_view text) {
  if (e.offset > text.size() || e.line < 1 || e.column < 1 || e.message.empty()) std::abort();
}

template <class T>
void read_as(std::string_view text, const kv::RecordSchema<T>& spec, bool well_formed) {
  const auto read = kv::read_json(text, spec);
  if (read) {
    if (!well_formed) std::abort();  // read what the syntax check refused
  } else {
    check_position(read.error(), text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto syntax = kv::check_json_syntax(text);
  if (!syntax) check_position(syntax.error(), text);
  // The other parser skips a byte-order mark, stops at a NUL byte, refuses
  // numbers beyond a double's range and has no nesting limit.
  const bool bom = text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos;
  const bool too_deep = !syntax && syntax.error().message == "recursion limit exceeded";
  if (!bom && !too_deep) {
    bool accepted = true;
    try {
      (void)nlohmann::json::parse(text);
    } catch (const nlohmann::json::out_of_range&) {
      accepted = syntax.has_value();  // number overflow: no verdict
    } catch (const nlohmann::json::exception&) {
      accepted = false;
    }
    if (accepted != syntax.has_value()) std::abort();
  }
  const auto outline = kv::scan_json_outline(text);
  if (outline.has_value() != syntax.has_value()) std::abort();
  if (!outline && outline.error().text() != syntax.error().text()) std::abort();
  read_as(text, request_schema(), syntax.has_value());
  read_as(text, settings_schema(), syntax.has_value());
  read_as(text, job_schema(), syntax.has_value());
  return 0;
}
