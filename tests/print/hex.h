// Byte strings written as hexadecimal text ("1B 40 0A"), for golden outputs.
#pragma once

#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/text.h"

namespace kv::test {

// Whitespace is skipped even inside a pair, so "1 B" equals "1B". Other characters and an odd
// digit count throw.
inline std::string hex_bytes(std::string_view hex) {
  std::string out;
  // -1 means no digit is waiting for its pair; 0 is a valid digit.
  int high = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v = hex_digit_value(c);
    if (v < 0) throw std::invalid_argument("hex_bytes");
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high * 16 + v);
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("hex_bytes: odd length");
  return out;
}

inline std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that b >> 4 stays within 0 to 15 for bytes above 0x7F.
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace kv::test
