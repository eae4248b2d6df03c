/*
 * Checks how an image becomes a label job in either of two printer languages, TSPL or ZPL. The
 * tests go from the parts, which are millimetres to dots, the choice of language and the two
 * encoders, to whole jobs that join them, and end with the built-in test label. Both encoders take
 * the same bitmap, where a set bit is black, but TSPL sends it inverted as raw bytes and ZPL sends
 * it unchanged as hex text. The test label is compared dot by dot with a separate definition of
 * its shape.
 */
#include "print/label.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "print/hex.h"
#include "print/png_fixture.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using test::gray_png;
using test::hex_bytes;
using test::to_hex;

TEST(LabelDots, Table) {
  struct Case {
    std::uint32_t mm, dpi, dots;
  };
  // Dots are mm × dpi / 25.4, rounded to nearest: 40 mm at 203 dpi is 319.7, so 320, and 30 mm at
  // 300 dpi is 354.3, so 354.
  const Case cases[] = {
      {40, 203, 320},
      {30, 203, 240},
      {40, 300, 472},
      {30, 300, 354},
      {120, 300, 1417},
      {250, 300, 2953},
      {0, 203, 0},
      {1, 203, 8},                                       // 7.99
      {4'294'967'295u, 4'294'967'295u, 4'294'967'295u},  // clamped
  };
  for (const auto& c : cases) EXPECT_EQ(label_dots(c.mm, c.dpi), c.dots) << c.mm << " mm at " << c.dpi;
}

TEST(ChooseLabelLanguage, Table) {
  using L = LabelLanguageSetting;
  using C = LabelCommandLanguage;
  struct Case {
    L setting;
    const char* name;
    C want;
  };
  // With Auto the printer name decides: the TSC and XP names give TSPL, but a ZD in the name wins
  // over XP. An unknown or empty name falls back to ZPL, and an explicit setting ignores the name.
  const Case cases[] = {
      {L::Auto, "TSC TE200", C::Tspl},   {L::Auto, "Xprinter XP-365B", C::Tspl},
      {L::Auto, "XP-58", C::Tspl},       {L::Auto, "ZDesigner GK420t", C::Zpl},
      {L::Auto, "Zebra ZD220", C::Zpl},  {L::Auto, "Puerto COM3", C::Zpl},
      {L::Auto, "XP-420B (ZD)", C::Zpl}, {L::Auto, "", C::Zpl},
      {L::Zpl, "TSC TE200", C::Zpl},     {L::Tspl, "Zebra ZD220", C::Tspl},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_label_language(c.setting, c.name), c.want) << c.name;
}

Bitmap bitmap_rows(std::uint32_t width, std::vector<std::uint8_t> data) {
  Bitmap b = bitmap_new(width, 0);
  // The height follows from the data, so the bytes must make up whole rows and the width must not
  // be 0, which would divide by zero.
  b.height = static_cast<std::uint32_t>(data.size() / b.row_bytes);
  b.data = std::move(data);
  return b;
}

TEST(RenderTspl, InvertedData) {
  // In TSPL a 0 bit prints black, hence FF 00 80 01 turns into 00 FF 7F FE. BITMAP takes the width
  // in bytes and the height in dots, and 0 copies print as 1.
  EXPECT_EQ(render_tspl(bitmap_rows(16, {0xFF, 0x00, 0x80, 0x01}), 40, 30, 0),
            "SIZE 40 mm,30 mm\r\nGAP 2 mm,0 mm\r\nCLS\r\nBITMAP 0,0,2,2,0," + hex_bytes("00 FF 7F FE") +
                "\r\nPRINT 1,1\r\n");
  // The padding bits past dot 9 are white in the bitmap and so set once inverted.
  EXPECT_EQ(render_tspl(bitmap_rows(10, {0x80, 0x40}), 10, 250, 3),
            "SIZE 10 mm,250 mm\r\nGAP 2 mm,0 mm\r\nCLS\r\nBITMAP 0,0,2,1,0," + hex_bytes("7F BF") +
                "\r\nPRINT 1,3\r\n");
}

TEST(RenderZpl, HexData) {
  const Bitmap ten = bitmap_rows(10, {0x80, 0x40});
  // The width is sent in dots, 10, but the data counts are in bytes: 2 in total and 2 a row. Zero
  // copies become one here too.
  EXPECT_EQ(render_zpl(ten, 0), "^XA^PW10^LL1^FO0,0^GFA,2,2,2,8040^FS^PQ1^XZ");
  EXPECT_EQ(render_zpl(ten, 1), "^XA^PW10^LL1^FO0,0^GFA,2,2,2,8040^FS^PQ1^XZ");
  EXPECT_EQ(render_zpl(bitmap_rows(16, {0xFF, 0x0A, 0x5C, 0x01}), 7),
            "^XA^PW16^LL2^FO0,0^GFA,4,4,2,FF0A5C01^FS^PQ7^XZ");
}

LabelParams label(std::string printer, LabelLanguageSetting language = LabelLanguageSetting::Auto) {
  return {.width_mm = 40,
          .height_mm = 30,
          .dpi = 203,
          .copies = 2,
          .language = language,
          .printer_name = std::move(printer)};
}

TEST(RenderLabel, CutAtTheLabelHeight) {
  const std::string tall = gray_png(320, 400, std::vector<std::uint8_t>(320 * 400, 0));
  const auto zpl = render_label_job(tall, label("Zebra ZD220"));
  ASSERT_TRUE(zpl.has_value());
  // The label is 320 × 240 dots, so the 400 rows are cut to 240, and 240 × 40 bytes a row makes
  // 9600.
  EXPECT_TRUE(zpl->starts_with("^XA^PW320^LL240^FO0,0^GFA,9600,9600,40,FFFF")) << zpl->substr(0, 60);
  EXPECT_TRUE(zpl->ends_with("FF^FS^PQ2^XZ"));

  const std::string short_img = gray_png(320, 100, std::vector<std::uint8_t>(320 * 100, 255));
  const auto zpl_short = render_label_job(short_img, label("Zebra ZD220"));
  ASSERT_TRUE(zpl_short.has_value());
  // An image shorter than the label is not padded: the length is its own 100 rows.
  EXPECT_TRUE(zpl_short->starts_with("^XA^PW320^LL100^")) << zpl_short->substr(0, 30);

  const auto tspl = render_label_job(short_img, label("TSC TE200"));
  ASSERT_TRUE(tspl.has_value());
  const std::string head = "SIZE 40 mm,30 mm\r\nGAP 2 mm,0 mm\r\nCLS\r\nBITMAP 0,0,40,100,0,";
  // 100 rows of 40 bytes are 4000, and white is FF once inverted. SIZE still gives the full 30 mm
  // of the label.
  EXPECT_EQ(*tspl, head + std::string(4000, '\xff') + "\r\nPRINT 1,2\r\n");
  // The role's setting wins over the name.
  EXPECT_TRUE(render_label_job(short_img, label("TSC TE200", LabelLanguageSetting::Zpl))->starts_with("^XA"));
}

TEST(RenderLabel, ThresholdAt128WithoutMargin) {
  const auto got = render_label_job(gray_png(3, 1, {127, 128, 0}),
                                    {.width_mm = 1, .height_mm = 1, .dpi = 203, .printer_name = "Zebra"});
  ASSERT_TRUE(got.has_value());
  // 127 and 0 are black and 128 is white, giving the bits 101, or A0. The image starts at dot 0 of
  // the 8-dot label and the rest stays white.
  EXPECT_EQ(*got, "^XA^PW8^LL1^FO0,0^GFA,1,1,1,A0^FS^PQ1^XZ");
}

TEST(RenderLabel, Failures) {
  test::TempDir dir;
  EXPECT_EQ(render_label_file(dir / "missing.png", label("Zebra")).error(), "Se perdió la imagen del trabajo.");
  ASSERT_TRUE(write_file_atomic(dir / "bad.png", "\xFF\xD8\xFF\xE0").has_value());
  EXPECT_EQ(render_label_file(dir / "bad.png", label("Zebra")).error(), "La imagen no es un PNG válido.");
  ASSERT_TRUE(write_file_atomic(dir / "ok.png", gray_png(8, 1, std::vector<std::uint8_t>(8, 0))).has_value());
  EXPECT_EQ(*render_label_file(dir / "ok.png", label("Zebra")).value().data(), '^');
  // A damaged job asking for a label no printer has is refused, not allocated.
  LabelParams huge = label("Zebra");
  huge.width_mm = 4'000'000'000u;
  // The image is a single pixel, so the refusal can only come from the label's size; the test
  // label, which has no image, must refuse it as well.
  EXPECT_EQ(render_label_job(gray_png(1, 1, {0}), huge).error(), "La imagen es demasiado grande.");
  EXPECT_EQ(render_test_label(huge).error(), "La imagen es demasiado grande.");
}

// Dots of the test label from its definition: a 4-dot border and, on row i
// below min(w, h), three dots from floor(i × w / h).
bool test_label_black(std::uint32_t w, std::uint32_t h, std::uint32_t x, std::uint32_t y) {
  // Sums instead of w - 4 and h - 4, which would wrap around for the 3 × 2 case.
  const bool border = x < 4 || y < 4 || x + 4 >= w || y + 4 >= h;
  // Widened before multiplying so the product cannot overflow 32 bits. h must not be 0; the 9 × 0
  // case has no rows and never gets here.
  const std::uint64_t start = std::uint64_t{y} * w / h;
  const bool diagonal = y < std::min(w, h) && x >= start && x < start + 3;
  return border || diagonal;
}

TEST(TestLabel, BorderAndDiagonal) {
  struct Case {
    std::uint32_t w, h;
  };
  for (const Case c : {Case{24, 24}, Case{40, 16}, Case{16, 40}, Case{3, 2}, Case{9, 0}}) {
    const Bitmap b = test_label_bitmap(c.w, c.h);
    ASSERT_EQ(b.width, c.w);
    ASSERT_EQ(b.height, c.h);
    for (std::uint32_t y = 0; y < c.h; ++y) {
      // Runs over the padding bits too, past the label's width, which must stay white.
      for (std::uint32_t x = 0; x < b.row_bytes * 8; ++x) {
        const bool got = b.data[y * b.row_bytes + x / 8] & (0x80 >> (x % 8));
        const bool want = x < c.w && test_label_black(c.w, c.h, x, y);
        ASSERT_EQ(got, want) << c.w << "x" << c.h << " at " << x << "," << y;
      }
    }
  }
  // Taller than wide: the line stops at row w − 1.
  const Bitmap tall = test_label_bitmap(16, 40);
  // Row 15 starts its diagonal at 15 × 16 / 40 = 6, so dots 6 to 8 join the borders: F3 and 8F,
  // together FF. Row 16 has only the borders, F0 and 0F.
  EXPECT_EQ(tall.data[15 * 2 + 0] | tall.data[15 * 2 + 1], 0xFF);
  EXPECT_EQ(tall.data[16 * 2 + 0], 0xF0);
  EXPECT_EQ(tall.data[16 * 2 + 1], 0x0F);
}

TEST(TestLabel, OneCopyInThePrintersLanguage) {
  LabelParams p = label("Xprinter XP-365B");
  p.width_mm = 3;  // 24 dots
  p.height_mm = 3;
  p.copies = 9;  // not read: a test label is one copy
  const auto tspl = render_test_label(p);
  ASSERT_TRUE(tspl.has_value());
  const Bitmap b = test_label_bitmap(24, 24);
  std::string inverted;
  // ~ works on an int, so the cast is needed to get back to the one inverted byte.
  for (auto byte : b.data) inverted += static_cast<char>(~byte);
  EXPECT_EQ(*tspl,
            "SIZE 3 mm,3 mm\r\nGAP 2 mm,0 mm\r\nCLS\r\nBITMAP 0,0,3,24,0," + inverted + "\r\nPRINT 1,1\r\n");
  p.printer_name = "ZDesigner GK420t";
  // The same label in the other language: the bitmap is the one above, sent without inverting, and
  // again as one copy despite the 9.
  EXPECT_EQ(render_test_label(p).value(), render_zpl(b, 1));
}

}  // namespace
}  // namespace kv
