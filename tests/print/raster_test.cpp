/*
 * Checks the way from PNG bytes to printable dots in separate stages. decode_png_gray turns a PNG
 * into grey pixels with transparency flattened onto white, threshold_to_bitmap crops and places
 * those pixels as one-bit dots, and the bitmap functions draw straight into such a bitmap. The
 * decoding tests encode their input in memory, while the threshold tests fill a GrayImage by hand
 * and so do not depend on the decoder. In a bitmap a set bit is black, the highest bit of a byte
 * is its leftmost dot, and rows are padded to whole bytes.
 */
#include "print/raster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "print/png_fixture.h"

namespace kv {
namespace {

using test::encode_png;
using test::gray_png;
using test::png16;
using test::PngSpec;

const std::string kTooLarge{kMsgImageTooLarge};
const std::string kInvalid{kMsgImageInvalid};

// The wording is spelled out here; the decoding tests compare with the message constants instead.
TEST(ImageErrorText, BothTexts) {
  EXPECT_EQ(image_error_text(ImageFault::kTooLarge), "La imagen es demasiado grande.");
  EXPECT_EQ(image_error_text(ImageFault::kInvalid), "La imagen no es un PNG válido.");
}

// Each limit is tried at its last accepted value and one past it. The other side is 1, so only one
// limit is in play and the largest image is just 40,001 pixels.
TEST(DecodePngGray, SizeLimits) {
  struct Case {
    std::uint32_t width, height;
    bool ok;
  };
  const Case cases[] = {
      {4096, 1, true},
      {4097, 1, false},
      {1, 40'000, true},
      {1, 40'001, false},
  };
  for (const auto& c : cases) {
    const auto png = gray_png(c.width, c.height, std::vector<std::uint8_t>(std::size_t{c.width} * c.height, 255));
    const auto got = decode_png_gray(png);
    if (c.ok) {
      // The streamed text is evaluated only when the assertion fails, so got.error() is not called
      // on a result that holds an image.
      ASSERT_TRUE(got.has_value()) << c.width << "x" << c.height << ": " << got.error();
      EXPECT_EQ(got->width, c.width);
      EXPECT_EQ(got->height, c.height);
      EXPECT_EQ(got->pixels.size(), std::size_t{c.width} * c.height);
    } else {
      ASSERT_FALSE(got.has_value()) << c.width << "x" << c.height;
      EXPECT_EQ(got.error(), kTooLarge);
    }
  }
}

TEST(DecodePngGray, NotAPng) {
  const std::string png = gray_png(4, 4, std::vector<std::uint8_t>(16, 7));
  std::string bad_crc = png;
  // The checksum of IHDR takes bytes 29 to 32: 8 bytes of signature, 4 of length, 4 of type and 13
  // of data come before it.
  bad_crc[29] ^= 0x01;  // last byte of the IHDR checksum
  std::string bad_data = png;
  // Counted from the end, IEND takes 12 bytes and the IDAT checksum 4, so this byte belongs to the
  // IDAT data and the checksum no longer matches it.
  bad_data[png.size() - 20] ^= 0x55;  // inside the compressed data
  // The length is given because the text holds zero bytes; without it the string would end after
  // the first four bytes.
  const std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xFF\xD9", 22);
  const std::string cases[] = {
      "",
      "hola",
      jpeg,
      png.substr(0, 8),               // signature only
      png.substr(0, png.size() / 2),  // truncated inside the data
      bad_crc,
      bad_data,
  };
  for (const auto& c : cases) {
    const auto got = decode_png_gray(c);
    ASSERT_FALSE(got.has_value()) << c.size();
    EXPECT_EQ(got.error(), kInvalid) << c.size();
  }
}

// The other fields stay zero. The value is a sample at the image's own depth, so a 16-bit image
// needs all 16 bits of it.
spng_trns gray_trns(std::uint16_t gray) {
  spng_trns t{};
  t.gray = gray;
  return t;
}

spng_trns rgb_trns(std::uint16_t r, std::uint16_t g, std::uint16_t b) {
  spng_trns t{};
  t.red = r;
  t.green = g;
  t.blue = b;
  return t;
}

// Every colour type and depth comes out as flattened grey.
TEST(DecodePngGray, ColourTypesAndTransparency) {
  spng_trns palette_alpha{};
  // Only two of the three palette entries get an alpha. The third is white, which flattens to 255
  // whatever its alpha.
  palette_alpha.n_type3_entries = 2;
  palette_alpha.type3_alpha[0] = 0;    // black, fully transparent
  palette_alpha.type3_alpha[1] = 255;  // black, opaque
  struct Case {
    const char* name;
    std::string png;
    std::vector<std::uint8_t> gray;
  };
  // Fields left out of a spec keep their defaults: height 1, 8 bits, greyscale. 16-bit samples are
  // cut to their high byte, not rounded, so 0x00FF gives 0. The tRNS colour has to be compared
  // before that cut: 0x1234 and 0x1235 share the high byte 0x12, yet only the first is
  // transparent. Partly transparent pixels mix with white, so black at alpha 128 gives 127.
  const Case cases[] = {
      {"grey 8", gray_png(4, 1, {0, 127, 128, 255}), {0, 127, 128, 255}},
      {"grey 8 with tRNS", encode_png({.width = 3, .data = {0, 10, 0}, .trns = gray_trns(0)}), {255, 10, 255}},
      // 1-bit rows are packed: 1010 0000.
      {"grey 1", encode_png({.width = 4, .bit_depth = 1, .data = {0xA0}}), {255, 0, 255, 0}},
      {"grey 16", png16(3, 1, SPNG_COLOR_TYPE_GRAYSCALE, {0x8000, 0x00FF, 0xFFFF}), {128, 0, 255}},
      {"grey 16 with tRNS",
       png16(2, 1, SPNG_COLOR_TYPE_GRAYSCALE, {0x1234, 0x1235}, gray_trns(0x1234)),
       {255, 0x12}},
      // (200 × 128 + 127 × 255) / 255 = 227.
      {"grey alpha 8",
       encode_png({.width = 3, .color_type = SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, .data = {200, 128, 9, 0, 50, 255}}),
       {227, 255, 50}},
      {"grey alpha 16", png16(1, 1, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, {0xC8FF, 0x80FF}), {227}},
      // Rec. 709 luma: 54.21, 182.38, 18.41, 18.60.
      {"rgb 8",
       encode_png({.width = 4,
                   .color_type = SPNG_COLOR_TYPE_TRUECOLOR,
                   .data = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30}}),
       {54, 182, 18, 19}},
      {"rgb 8 with tRNS",
       encode_png({.width = 2,
                   .color_type = SPNG_COLOR_TYPE_TRUECOLOR,
                   .data = {255, 0, 0, 0, 255, 0},
                   .trns = rgb_trns(255, 0, 0)}),
       {255, 182}},
      {"rgb 16", png16(1, 1, SPNG_COLOR_TYPE_TRUECOLOR, {0xFF00, 0x00FF, 0x0000}), {54}},
      {"rgba 8",
       encode_png({.width = 3,
                   .color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA,
                   .data = {0, 0, 0, 128, 0, 0, 0, 0, 0, 255, 0, 255}}),
       {127, 255, 182}},
      {"rgba 16", png16(1, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, {0, 0, 0, 0x80FF}), {127}},
      {"palette with tRNS",
       encode_png({.width = 3,
                   .color_type = SPNG_COLOR_TYPE_INDEXED,
                   .data = {0, 1, 2},
                   .palette = {{0, 0, 0, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}},
                   .trns = palette_alpha}),
       {255, 0, 255}},
  };
  for (const auto& c : cases) {
    const auto got = decode_png_gray(c.png);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(got->pixels, c.gray) << c.name;
  }
}

// 13 by 9 is not a multiple of Adam7's 8 by 8 tile, so the passes also have to handle incomplete
// tiles at the right and bottom edges.
TEST(DecodePngGray, InterlacedMatchesPlain) {
  std::vector<std::uint8_t> px(13 * 9 * 4);
  // The cast keeps the value modulo 256, so byte 7 is 259 - 256 = 3. Neighbouring pixels differ,
  // which makes a misplaced one visible.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 37);
  PngSpec spec{.width = 13, .height = 9, .color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, .data = px};
  const auto plain = decode_png_gray(encode_png(spec));
  // The same spec is encoded again, so the interlace flag is the only difference between the two
  // files.
  spec.interlaced = true;
  const auto interlaced = decode_png_gray(encode_png(spec));
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(interlaced.has_value());
  EXPECT_EQ(interlaced->pixels, plain->pixels);
}

// A uniform image, white unless told otherwise. The width is widened before the product so that it
// cannot overflow 32 bits.
GrayImage gray(std::uint32_t width, std::uint32_t height, std::uint8_t value = 255) {
  return {width, height, std::vector<std::uint8_t>(std::size_t{width} * height, value)};
}

// The black dots of row y.
std::vector<std::uint32_t> black_dots(const Bitmap& b, std::uint32_t y) {
  std::vector<std::uint32_t> out;
  // Runs over the padding bits too, not just up to the width, so a stray bit past the right edge
  // is reported as a dot. Dot 9, for example, is bit 0x40 of byte 1.
  for (std::uint32_t x = 0; x < b.row_bytes * 8; ++x) {
    if (b.data[y * b.row_bytes + x / 8] & (0x80 >> (x % 8))) out.push_back(x);
  }
  return out;
}

// A pixel equal to the threshold stays white: at 127 only 126 is black. At threshold 0 nothing can
// be darker, so the row is empty.
TEST(ThresholdToBitmap, StrictlyDarkerIsBlack) {
  const GrayImage img{4, 1, {126, 127, 128, 129}};
  EXPECT_THAT(black_dots(threshold_to_bitmap(img, 4, 128, 0, std::nullopt), 0), testing::ElementsAre(0, 1));
  EXPECT_THAT(black_dots(threshold_to_bitmap(img, 4, 127, 0, std::nullopt), 0), testing::ElementsAre(0));
  EXPECT_THAT(black_dots(threshold_to_bitmap(img, 4, 0, 0, std::nullopt), 0), testing::ElementsAre());
}

// The image's columns are black at `marks`; the bitmap must show which of
// them were kept and where they landed.
TEST(ThresholdToBitmap, CropAndMargin) {
  struct Case {
    std::uint32_t image_width;
    std::vector<std::uint32_t> marks;
    std::uint32_t width, margin;
    std::vector<std::uint32_t> dots;
  };
  // The room is the width less the margin. A wider image loses half the excess on the left,
  // rounded down; a narrower one starts at the margin. For 600 on 576 with margin 8 the excess
  // over 568 is 32, so column 16 lands on dot 8 and column 583 on 583 - 16 + 8 = 575.
  const Case cases[] = {
      // 600 on 576, no margin: 12 columns cut on each side.
      {600, {11, 12, 587, 588}, 576, 0, {0, 575}},
      // Margin 8 leaves 568: 16 cut on each side, the image starts at dot 8.
      {600, {15, 16, 583, 584}, 576, 8, {8, 575}},
      // 300 on 576 with margin 10 sits at dots 10 to 309, not centred.
      {300, {0, 299}, 576, 10, {10, 309}},
      // An odd difference cuts one column more on the right: 5 on 2 keeps 1 and 2.
      {5, {0, 1, 2, 3, 4}, 2, 0, {0, 1}},
      {5, {0, 3}, 2, 0, {}},
      // A short image inside one byte, and one spanning partial, whole and partial bytes.
      {2, {0, 1}, 16, 3, {3, 4}},
      {20, {0, 4, 5, 12, 19}, 32, 3, {3, 7, 8, 15, 22}},
      // A margin wider than the target leaves no room.
      {4, {0, 1, 2, 3}, 8, 20, {}},
      // Dots beyond the width stay white even when the image is wider.
      {16, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 10, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& c : cases) {
    GrayImage img = gray(c.image_width, 1);
    for (auto m : c.marks) img.pixels[m] = 0;
    const Bitmap b = threshold_to_bitmap(img, c.width, 128, c.margin, std::nullopt);
    EXPECT_EQ(b.width, c.width);
    // Rounds up to whole bytes: 576 dots take 72 bytes, 10 dots take 2.
    EXPECT_EQ(b.row_bytes, (c.width + 7) / 8);
    EXPECT_EQ(black_dots(b, 0), c.dots) << c.image_width << " on " << c.width << " margin " << c.margin;
  }
}

TEST(ThresholdToBitmap, HeightLimit) {
  // Eight black columns fill exactly one byte, so each row is a single 0xFF and the data length
  // equals the height.
  const GrayImage img = gray(8, 10, 0);
  EXPECT_EQ(threshold_to_bitmap(img, 8, 128, 0, std::nullopt).height, 10u);
  EXPECT_EQ(threshold_to_bitmap(img, 8, 128, 0, 4).height, 4u);
  const Bitmap tall = threshold_to_bitmap(img, 8, 128, 0, 50);  // a shorter image is not padded
  EXPECT_EQ(tall.height, 10u);
  EXPECT_EQ(tall.data, std::vector<std::uint8_t>(10, 0xFF));
}

// Ten dots need two bytes a row, and only the top two bits of the second byte (0xC0) belong to the
// image.
TEST(BitmapDrawing, ClippedToTheBitmap) {
  Bitmap b = bitmap_new(10, 3);
  EXPECT_EQ(b.row_bytes, 2u);
  EXPECT_EQ(b.data, std::vector<std::uint8_t>(6, 0));
  bitmap_fill_rect(b, 8, 1, 100, 100);           // clipped on the right and below
  bitmap_fill_rect(b, 0, 0, 0, 3);               // empty
  bitmap_fill_rect(b, 10, 0, 4, 4);              // fully outside
  bitmap_fill_rect(b, 0xFFFFFFF0u, 0, 0x20, 1);  // x + w would wrap
  bitmap_set_pixel(b, 0, 0);
  // Dot 10 would fall on a padding bit of the same row, while row 3 would start at byte 6, just
  // past the data.
  bitmap_set_pixel(b, 10, 0);  // outside
  bitmap_set_pixel(b, 0, 3);   // outside
  // 0x80 is the pixel at 0,0. The two 0xC0 bytes are dots 8 and 9 of rows 1 and 2, all that is
  // left of the 100 by 100 rectangle.
  EXPECT_EQ(b.data, (std::vector<std::uint8_t>{0x80, 0x00, 0x00, 0xC0, 0x00, 0xC0}));
}

}  // namespace
}  // namespace kv
