// Unicode lower case for the scripts printer names come in here: ASCII,
// Latin-1 Supplement and Latin Extended-A (Spanish, Portuguese and their
// neighbours). Other characters, and bytes that are not valid UTF-8, are
// kept as they are.
//
//   lower_case_text("TÉRMICA POS-80") == "térmica pos-80"
#pragma once

#include <string>
#include <string_view>

namespace kv {

[[nodiscard]] char32_t lower_case_char(char32_t c);
[[nodiscard]] std::string lower_case_text(std::string_view text);

// Byte-for-byte equality with ASCII letters matched in either case, the way
// cupsd matches queue names and its configuration keywords.
[[nodiscard]] bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace kv
