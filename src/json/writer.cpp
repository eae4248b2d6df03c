#include "json/writer.h"

namespace kv {

namespace {
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
}

std::string write_json(const Json& value) { return value.dump(-1, ' ', false, kReplace); }

std::string write_json_ordered(const OrderedJson& value) {
  return value.dump(-1, ' ', false, kReplace);
}

std::string json_quote(std::string_view text) { return write_json(Json(std::string(text))); }

Json json_string(std::string_view text) { return Json(std::string(text)); }

}  // namespace kv
