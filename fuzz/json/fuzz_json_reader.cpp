// Feeds arbitrary bytes to the strict reader under the schemas the agent
// really reads: config.json, job files and the request records of the print
// routes, the pairing request and the settings update, files with a
// write-then-read round trip. The syntax check and the
// outline scan must agree with each other, with every schema (nothing
// malformed is ever read) and, on well-formedness, with a second JSON parser.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/config_api.h"
#include "config/config_file.h"
#include "jobs/job.h"
#include "jobs/job_creation.h"
#include "json/reader.h"
#include "pairing/pair_request.h"

namespace {

void check_position(const kv::JsonError& e, std::string_view text) {
  if (e.offset > text.size() || e.line < 1 || e.column < 1 || e.message.empty()) std::abort();
}

template <class T>
void read_request(std::string_view text, const kv::RecordSchema<T>& schema, bool well_formed) {
  const auto read = kv::read_json(text, schema);
  if (!read) {
    check_position(read.error(), text);
    return;
  }
  if (!well_formed) std::abort();  // read what the syntax check refused
  if constexpr (requires { read->png; }) {
    // A view lies inside the text it was read from.
    const std::string_view png = read->png.view();
    if (read->png.is_view() &&
        (png.data() < text.data() || png.data() + png.size() > text.data() + text.size())) {
      std::abort();
    }
  }
}

// A body read by its own reader; a pairing request that reads goes through
// its field checks, whose key reader then meets whatever the text holds.
template <class Read>
void read_body(std::string_view text, Read read, bool well_formed) {
  const auto record = read(text);
  if (!record) {
    check_position(record.error(), text);
    return;
  }
  if (!well_formed) std::abort();
  if constexpr (requires { record->public_key_spki; }) (void)kv::check_pair_request(*record, record->origin);
}

// A file that reads is written, read back to the same record, and written
// to the same text again.
template <class Read, class Write>
void round_trip(std::string_view text, bool well_formed, Read read, Write write) {
  const auto record = read(text);
  if (!record) return;
  if (!well_formed) std::abort();
  const std::string written = write(*record);
  const auto again = read(written);
  if (!again || *again != *record || write(*again) != written) std::abort();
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

  round_trip(text, syntax.has_value(), kv::read_config_text, kv::write_config_json);
  round_trip(text, syntax.has_value(), kv::read_job_meta, kv::write_job_meta);
  read_request(text, kv::receipt_request_schema(), syntax.has_value());
  read_request(text, kv::label_request_schema(), syntax.has_value());
  read_request(text, kv::drawer_request_schema(), syntax.has_value());
  read_body(text, kv::read_pair_request, syntax.has_value());
  read_body(text, kv::read_config_update, syntax.has_value());
  return 0;
}
