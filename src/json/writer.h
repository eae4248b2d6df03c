// The JSON writers. Every answer of the local API is compact with the keys of
// each object in ascending byte order (`Json` keeps its keys sorted); records
// that keep their field order use `OrderedJson`. Strings use standard JSON
// escaping with everything outside ASCII left as UTF-8. Invalid UTF-8 (an
// environment variable, a file name) is written as U+FFFD; writing never throws.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace kv {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text, keys in ascending byte order.
[[nodiscard]] std::string write_json(const Json& value);
// Compact text, keys in the order they were added.
[[nodiscard]] std::string write_json_ordered(const OrderedJson& value);
// The JSON string literal of a text, quotes included.
[[nodiscard]] std::string json_quote(std::string_view text);
// A JSON string value holding a copy of the text.
[[nodiscard]] Json json_string(std::string_view text);

}  // namespace kv
