/*
 * Finds a header and returns a view into the map's own storage, valid only while that field lives.
 */
#include "server/http.h"

#include <algorithm>

namespace kv {

namespace {
bool is_header_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b == '\t' || (b >= 0x20 && b <= 0x7E);
}
}  // namespace

std::optional<std::string_view> header_str(const Headers& headers, std::string_view name) {
  const auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  const std::string_view value(it->value().data(), it->value().size());
  // An empty value passes, giving an empty view.
  if (!std::ranges::all_of(value, is_header_byte)) return std::nullopt;
  return value;
}

}  // namespace kv
