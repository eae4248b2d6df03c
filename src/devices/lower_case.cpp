#include "devices/lower_case.h"

#include <algorithm>

#include "base/text.h"

namespace kv {

char32_t lower_case_char(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  // Latin-1: À..Þ except the multiplication sign.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  // Latin Extended-A: upper case at even code points, lower case right after…
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
    return (c % 2 == 0) ? c + 1 : c;
  }
  // …except these runs, where upper case sits at odd code points.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
  if (c == 0x178) return 0xFF;  // Ÿ
  return c;
}

std::string lower_case_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const auto cp = next_code_point(text, i);
    if (!cp) {
      out += text[at];
      i = at + 1;
      continue;
    }
    if (*cp == 0x130) {  // İ lower-cases to i followed by a combining dot above
      out += 'i';
      append_utf8(out, 0x307);
      continue;
    }
    append_utf8(out, lower_case_char(*cp));
  }
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, {}, lower, lower);
}

}  // namespace kv
