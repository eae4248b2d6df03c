// The lenient base64 reader and its single strict attempts against a plain
// reference decoder that follows the rules one character at a time: trim
// Unicode white space (the whole text checked as UTF-8), then the standard
// alphabet with canonical padding, the standard alphabet without padding,
// and the URL-safe alphabet after dropping every trailing "=".
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/text.h"

namespace {

// Gives the 6-bit value of a character, or -1 for one outside the alphabet. "=" has no value
// either, so a "=" left inside the text makes the attempt fail.
int value_of(char c, kv::Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  const bool standard = alphabet == kv::Base64Alphabet::Standard;
  if (c == (standard ? '+' : '-')) return 62;
  if (c == (standard ? '/' : '_')) return 63;
  return -1;
}

std::optional<std::string> reference_attempt(std::string_view text, kv::Base64Alphabet alphabet,
                                             kv::Base64Padding padding) {
  std::size_t n = text.size();
  if (padding == kv::Base64Padding::Required) {
    if (n % 4 != 0) return std::nullopt;
    std::size_t pads = 0;
    // At most two "=" are taken off. In "Q===" the third stays in the counted text and is refused
    // later as a character without a value.
    while (pads < 2 && n > 0 && text[n - 1] == '=') {
      --n;
      ++pads;
    }
    if (pads != (4 - n % 4) % 4) return std::nullopt;
  }
  // One character beyond a group of four holds 6 bits, too few for a byte.
  if (n % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int v = value_of(text[i], alphabet);
    if (v < 0) return std::nullopt;
    // Old bits run off the top of the unsigned accumulator harmlessly, as at most 12 are pending
    // at once.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, so each byte string has one accepted spelling: "QQ" gives "A" with
  // four zero bits left, while "QR" leaves 0001 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<std::string> reference_image(std::string_view text) {
  // When trimming gives no result, the attempts run on the untrimmed text.
  const std::string_view t = kv::trim_unicode_space(text).value_or(text);
  if (auto r = reference_attempt(t, kv::Base64Alphabet::Standard, kv::Base64Padding::Required)) return r;
  if (auto r = reference_attempt(t, kv::Base64Alphabet::Standard, kv::Base64Padding::Forbidden)) return r;
  std::string_view u = t;
  while (!u.empty() && u.back() == '=') u.remove_suffix(1);
  // "_w=" gets this far: its length fails the padded attempt and "_" the standard alphabet, then
  // without "=" it decodes to the byte 0xFF.
  return reference_attempt(u, kv::Base64Alphabet::UrlSafe, kv::Base64Padding::Forbidden);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (kv::decode_base64_image(text) != reference_image(text)) std::abort();
  for (const auto alphabet : {kv::Base64Alphabet::Standard, kv::Base64Alphabet::UrlSafe}) {
    for (const auto padding : {kv::Base64Padding::Required, kv::Base64Padding::Forbidden}) {
      const auto decoded = kv::base64_decode(text, alphabet, padding);
      if (decoded != reference_attempt(text, alphabet, padding)) std::abort();
      // Strict decoding must be reversible: encoding the bytes with the same options has to give
      // back the exact input, padding included.
      if (decoded && kv::base64_encode(*decoded, alphabet, padding) != text) std::abort();
    }
  }
  return 0;
}
