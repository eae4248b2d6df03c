// Text rules shared by every module: UTF-8 decoding and encoding, hexadecimal
// digits, the display-text rule
// for names that people type or that come from the environment, and the
// machine name.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
[[nodiscard]] bool is_valid_utf8(std::string_view s);

// Decodes one scalar value at s[i] and advances i; nullopt on malformed input.
[[nodiscard]] std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i);

// The bytes as UTF-8 text, with each maximal ill-formed subsequence replaced
// by one U+FFFD (the Unicode recommendation, as browsers decode).
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a scalar value (at most U+10FFFF, no surrogate).
void append_utf8(std::string& out, char32_t c);

// The value of a hexadecimal digit of either case (0 to 15), or -1.
[[nodiscard]] constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unicode White_Space property.
[[nodiscard]] bool is_unicode_space(char32_t c);
// U+0000 to U+001F and U+007F to U+009F.
[[nodiscard]] bool is_control_char(char32_t c);

// The text after the Unicode white space at its front; the skip stops at a
// byte that does not decode.
[[nodiscard]] std::string_view skip_unicode_space(std::string_view text);

// The text without Unicode white space at both ends; nullopt when it is not
// valid UTF-8.
[[nodiscard]] std::optional<std::string_view> trim_unicode_space(std::string_view text);

// Trims Unicode white space at both ends. Refuses (nullopt) text that is not
// valid UTF-8, that is empty after trimming, that has more than `limit`
// scalar values, or that holds a control character. Never shortens.
[[nodiscard]] std::optional<std::string> clean_display_text(std::string_view text, std::size_t limit);

// Reads one environment variable: nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The machine name: the first of COMPUTERNAME, HOSTNAME and HOST that is valid
// UTF-8 and accepted by clean_display_text with the limit 64, trimmed; else
// "Este equipo".
[[nodiscard]] std::string machine_name_from(const EnvLookup& env);

// The machine name of this process. Linux never sets COMPUTERNAME, so when it
// is unset the kernel host name takes its place.
[[nodiscard]] std::string machine_name();

inline constexpr std::string_view kDefaultMachineName = "Este equipo";

}  // namespace kv
