// Base64 in its standard and URL-safe alphabets, strict per attempt: every
// character must be in the alphabet (no inner white space) and the spare low
// bits of the last character must be zero.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv {

enum class Base64Alphabet { Standard, UrlSafe };
enum class Base64Padding { Required, Forbidden };

// One strict decoding attempt.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                       Base64Padding padding);

// The lenient reader: trims Unicode white space at both ends, then tries the
// standard alphabet with padding, the standard alphabet without padding, and
// the URL-safe alphabet with trailing "=" removed; the first success counts.
[[nodiscard]] std::optional<std::string> decode_base64_image(std::string_view text);

[[nodiscard]] std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding);

}  // namespace kv
