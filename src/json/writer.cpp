#include "json/writer.h"

namespace kv {

namespace {

// Compact, UTF-8 kept as it is, invalid UTF-8 as U+FFFD.
template <class J>
std::string dump_compact(const J& value) {
  constexpr int kNoIndent = -1;
  constexpr bool kEnsureAscii = false;
  return value.dump(kNoIndent, ' ', kEnsureAscii, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string write_json(const Json& value) { return dump_compact(value); }

std::string write_json_ordered(const OrderedJson& value) { return dump_compact(value); }

std::string json_quote(std::string_view text) { return write_json(Json(std::string(text))); }

Json json_string(std::string_view text) { return Json(std::string(text)); }

}  // namespace kv
