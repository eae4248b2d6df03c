/*
 * Strict UTF-8 decoding is the base on which the trimming, checking and replacing of text rest.
 * The functions that read text step a byte index through it with next_code_point and differ in
 * what they do at a malformed sequence: stop, refuse the whole text or put U+FFFD in its place.
 * The machine name goes through the same trimming and refusal as any other display text.
 */
#include "base/text.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace kv {

// The index moves only on success, so after a failure it still marks the start of the bad
// sequence. The end of the text also gives nullopt, which is why callers compare i with the size
// first.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  if (i >= s.size()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  // 0xC0 and 0xC1 could only begin overlong forms, 0x80 to 0xBF are continuation bytes, and 0xF5
  // upwards would pass U+10FFFF; they all end in the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Indexed by sequence length: the smallest value that needs that many bytes. E0 80 AF decodes to
  // 0x2F, which is below 0x800, so it is refused as overlong.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t at = i;
    if (next_code_point(bytes, i)) {
      out.append(bytes.substr(at, i - at));
      continue;
    }
    // Skip the lead byte and every continuation byte that could still have
    // completed it, so that one broken character gives one U+FFFD.
    const auto b0 = static_cast<unsigned char>(bytes[at]);
    std::size_t len = 1;
    // These bounds apply to the second byte, which some lead bytes restrict further. In E0 80 the
    // 80 is below A0, so the skip stops before it and it gets a U+FFFD of its own.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    i = at + 1;
    for (std::size_t k = 1; k < len && i < bytes.size(); ++k, ++i) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      if (b < lo || b > hi) break;
      lo = 0x80;
      hi = 0xBF;
    }
    out += "\xEF\xBF\xBD";
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (!next_code_point(s, i)) return false;
  }
  return true;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view skip_unicode_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Decoding advances a copy, so the first character that is not white space stays in the
    // result.
    std::size_t next = i;
    const auto cp = next_code_point(text, next);
    if (!cp || !is_unicode_space(*cp)) break;
    i = next;
  }
  return text.substr(i);
}

std::optional<std::string_view> trim_unicode_space(std::string_view text) {
  std::size_t start = std::string_view::npos, end = 0, i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const auto cp = next_code_point(text, i);
    if (!cp) return std::nullopt;
    if (!is_unicode_space(*cp)) {
      // The start is set once while the end follows each visible character, so inner spaces
      // survive: " a b " gives start 1 and end 4.
      if (start == std::string_view::npos) start = at;
      end = i;
    }
  }
  // Text of white space alone gives an empty view, which callers can tell from the nullopt of
  // malformed text.
  if (start == std::string_view::npos) return std::string_view();
  return text.substr(start, end - start);
}

std::optional<std::string> clean_display_text(std::string_view text, std::size_t limit) {
  const auto trimmed = trim_unicode_space(text);
  if (!trimmed || trimmed->empty()) return std::nullopt;
  std::size_t count = 0, i = 0;
  while (i < trimmed->size()) {
    const auto cp = next_code_point(*trimmed, i);
    // No test for nullopt is needed, because trimming has already decoded the whole text.
    if (is_control_char(*cp)) return std::nullopt;
    if (++count > limit) return std::nullopt;
  }
  return std::string(*trimmed);
}

std::string machine_name_from(const EnvLookup& env) {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME", "HOST"}) {
    const auto value = env(name);
    if (!value) continue;
    // A value that is set but refused does not end the search; the next name is tried.
    if (auto clean = clean_display_text(*value, 64)) return *clean;
  }
  return std::string(kDefaultMachineName);
}

std::string machine_name() {
  return machine_name_from([](const char* name) -> std::optional<std::string> {
    if (const char* v = std::getenv(name)) return std::string(v);
    // A real COMPUTERNAME variable wins. The host name stands in for it, the first name asked for,
    // so HOSTNAME and HOST matter only when that value is refused or cannot be had.
    if (std::string_view(name) == "COMPUTERNAME") {
      char host[HOST_NAME_MAX + 1] = {};
      if (gethostname(host, sizeof host) == 0) return std::string(host);
    }
    return std::nullopt;
  });
}

}  // namespace kv
