// Bytes of a text, for frames written as string literals.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kv::test {

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace kv::test
