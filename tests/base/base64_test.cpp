#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace kv {
namespace {

// The decoder works in blocks of sixteen characters, then single groups of
// four, then a tail of two or three: every length up to a few blocks ends in
// each of them, and a bad character must be caught in every lane.
TEST(Base64, EveryLengthDecodesInEveryFormAndCatchesEveryBadCharacter) {
  std::string bytes;
  for (std::size_t n = 0; n < 80; ++n) {
    const std::string padded = base64_encode(bytes, Base64Alphabet::Standard, Base64Padding::Required);
    const std::string forms[] = {
        padded,
        base64_encode(bytes, Base64Alphabet::Standard, Base64Padding::Forbidden),
        base64_encode(bytes, Base64Alphabet::UrlSafe, Base64Padding::Forbidden),
        base64_encode(bytes, Base64Alphabet::UrlSafe, Base64Padding::Required),
        " \t" + padded + "\r\n",
    };
    for (const auto& text : forms) ASSERT_EQ(decode_base64_image(text), bytes) << text;
    EXPECT_EQ(base64_decode(padded, Base64Alphabet::Standard, Base64Padding::Required), bytes);

    const std::size_t data = padded.find('=') == std::string::npos ? padded.size() : padded.find('=');
    for (std::size_t i = 0; i < data; ++i) {
      std::string broken = padded;
      broken[i] = '.';
      ASSERT_EQ(decode_base64_image(broken), std::nullopt) << broken;
    }
    // Cycles through every byte value, so "+", "/" and every spare-bit case appear.
    bytes.push_back(static_cast<char>(n * 101 + 251));
  }
}

TEST(Base64, OneAttemptKeepsToItsAlphabetAndPadding) {
  struct Case {
    std::string text;
    Base64Alphabet alphabet;
    Base64Padding padding;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"+/8=", Base64Alphabet::Standard, Base64Padding::Required, "\xfb\xff"},
      {"+/8", Base64Alphabet::Standard, Base64Padding::Required, std::nullopt},
      {"+/8=", Base64Alphabet::Standard, Base64Padding::Forbidden, std::nullopt},
      {"-_8", Base64Alphabet::Standard, Base64Padding::Forbidden, std::nullopt},
      {"-_8", Base64Alphabet::UrlSafe, Base64Padding::Forbidden, "\xfb\xff"},
      {"+/8", Base64Alphabet::UrlSafe, Base64Padding::Forbidden, std::nullopt},
      {"aGk==", Base64Alphabet::Standard, Base64Padding::Required, std::nullopt},
      {"aGk9", Base64Alphabet::Standard, Base64Padding::Required, "hi="},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text, c.alphabet, c.padding), c.out) << c.text;
}

}  // namespace
}  // namespace kv
