/*
 * Checks the exact bytes sent to a receipt printer, from single commands up to whole jobs. Small
 * helpers build the expected output independently: packed_rows draws dots from a predicate,
 * band_header writes the raster prefix, and receipt and small_png supply a tiny job whose raster
 * is known by hand. Render tests join these pieces in print order and compare them, mostly as hex
 * so that a mismatch is readable. Time is passed in as a number, so the age rule for the drawer
 * pulse is tested without a clock.
 */
#include "print/escpos.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/files.h"
#include "print/hex.h"
#include "print/png_fixture.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using test::gray_png;
using test::hex_bytes;
using test::to_hex;

// Packs rows of dots given by a predicate, bit 0x80 leftmost.
std::string packed_rows(std::uint32_t width, std::uint32_t height,
                        const std::function<bool(std::uint32_t, std::uint32_t)>& black) {
  // Rounds up to whole bytes: 10 dots need (10 + 7) / 8 = 2 bytes, and the unused low bits of the
  // last byte stay 0, which is white.
  const std::uint32_t row_bytes = (width + 7) / 8;
  std::string out(std::size_t{row_bytes} * height, '\0');
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Dot 9, for example, lands in byte 9 / 8 = 1 under the mask 0x80 >> 1 = 0x40.
      if (black(x, y))
        out[y * row_bytes + x / 8] = static_cast<char>(out[y * row_bytes + x / 8] | (0x80 >> (x % 8)));
    }
  }
  return out;
}

std::string band_header(std::uint32_t row_bytes, std::uint32_t rows) {
  // The braces build the string from a list of characters, so the zero bytes are kept. The width
  // is in bytes, low byte first: 512 gives 00 02. The high byte of the row count is fixed at 0, so
  // rows must not exceed 255.
  return std::string{'\x1d',
                     '\x76',
                     '\x30',
                     '\x00',
                     static_cast<char>(row_bytes & 0xFF),
                     static_cast<char>(row_bytes >> 8),
                     static_cast<char>(rows),
                     '\x00'};
}

TEST(EscposRaster, BandsOfAtMost255Rows) {
  Bitmap b = bitmap_new(8, 600);
  // One byte a row, and neighbouring rows differ because 7 is odd, so a row lost or repeated where
  // two bands meet would change the output.
  for (std::uint32_t y = 0; y < 600; ++y) b.data[y] = static_cast<std::uint8_t>(y * 7);
  const std::string rows(b.data.begin(), b.data.end());
  // 600 rows split as 255 + 255 + 90, each band with a header of its own and the data running on
  // without a gap.
  const std::string want = band_header(1, 255) + rows.substr(0, 255) + band_header(1, 255) +
                           rows.substr(255, 255) + band_header(1, 90) + rows.substr(510, 90);
  EXPECT_EQ(to_hex(escpos_raster(b)), to_hex(want));
  // Exactly 255 rows must fit one band with no empty band after it; one row more, below, opens a
  // second band of a single row.
  EXPECT_EQ(to_hex(escpos_raster(bitmap_new(8, 255))).size(),
            to_hex(band_header(1, 255) + std::string(255, '\0')).size());
  EXPECT_EQ(escpos_raster(bitmap_new(8, 256)),
            band_header(1, 255) + std::string(255, '\0') + band_header(1, 1) + std::string(1, '\0'));
}

TEST(EscposRaster, Widths) {
  Bitmap ten = bitmap_new(10, 1);  // not a multiple of 8: two bytes a row
  bitmap_set_pixel(ten, 0, 0);
  bitmap_set_pixel(ten, 9, 0);
  // Dot 0 is 80 in the first byte and dot 9 is 40 in the second; 02 00 is the row width in bytes
  // and 01 00 the row count.
  EXPECT_EQ(to_hex(escpos_raster(ten)), "1D 76 30 00 02 00 01 00 80 40");
  // Bytes per row above 255 use the high byte.
  const std::string wide = escpos_raster(bitmap_new(4096, 1));
  EXPECT_EQ(to_hex(wide.substr(0, 8)), "1D 76 30 00 00 02 01 00");
  // 4096 dots are 512 bytes, 0x0200, after the 8 header bytes.
  EXPECT_EQ(wide.size(), 8u + 512u);
  // No rows means no output at all, not a header with a zero count.
  EXPECT_EQ(escpos_raster(bitmap_new(576, 0)), "");
}

TEST(DrawerPulse, Pins) {
  EXPECT_EQ(to_hex(drawer_pulse(2)), "1B 70 00 19 FA");
  EXPECT_EQ(to_hex(drawer_pulse(5)), "1B 70 01 19 FA");
  // The third byte selects the pin, 00 for pin 2 and 01 for pin 5; a pin of 0 is treated as pin 2.
  EXPECT_EQ(to_hex(drawer_pulse(0)), "1B 70 00 19 FA");
  EXPECT_EQ(to_hex(render_drawer_kick(2)), "1B 70 00 19 FA");
  EXPECT_EQ(to_hex(render_drawer_kick(5)), "1B 70 01 19 FA");
}

TEST(ToCp850, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Valid text yields one byte per character, while malformed UTF-8 yields one ? per bad byte. The
  // newline passes, but tab, carriage return and DEL become ?, and so do Ü, ß and ç. The embedded
  // zero needs the explicit length 3, since a plain literal would end at it.
  const Case cases[] = {
      {"Kavri Veveruv 1.0 ~{}\n", "Kavri Veveruv 1.0 ~{}\n"},
      {"¡¿ÁÉÍÑÓÚáéíñóúü", hex_bytes("AD A8 B5 90 D6 A5 E0 E9 A0 82 A1 A4 A2 A3 81")},
      {"Ü\t\r\x7f", "????"},
      {std::string("a\0b", 3), "a?b"},
      {"PC 😀 Ü", "PC ? ?"},  // an emoji is one character
      {"e\u0301", "e?"},     // a combining accent is a character of its own
      {"€ ß ç", "? ? ?"},
      {"caf\xc3", "caf?"},  // cut UTF-8
      {"\xff\xfe", "??"},
      {"\xed\xa0\x80", "???"},  // a surrogate is malformed, byte by byte
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(to_cp850(c.in)), to_hex(c.out)) << c.in;
}

TEST(DrawerPulseDue, AgeRule) {
  const std::uint64_t t = 1'700'000'000'000;
  EXPECT_TRUE(drawer_pulse_due(true, t, t));
  EXPECT_TRUE(drawer_pulse_due(true, t, t + 599'999));
  // The limit is exclusive: an age of 599'999 ms still pulses and 600'000 ms, ten minutes, does
  // not.
  EXPECT_FALSE(drawer_pulse_due(true, t, t + 600'000));
  EXPECT_TRUE(drawer_pulse_due(true, t + 5'000'000, t));  // created in the future: age 0
  // Age does not matter when the job did not ask for the drawer.
  EXPECT_FALSE(drawer_pulse_due(false, t, t));
}

// A 16 × 2 image whose raster rows are FF 00 and 80 01.
std::string small_png() {
  // Two rows of 16 white pixels. Pixels 0 to 7 turn black for FF 00; pixel 16 is dot 0 of the
  // second row, 80 00, and pixel 31 its dot 15, 00 01.
  std::vector<std::uint8_t> px(32, 255);
  for (int x = 0; x < 8; ++x) px[x] = 0;
  px[16] = 0;
  px[31] = 0;
  return gray_png(16, 2, px);
}
const std::string kSmallRaster = hex_bytes("1D 76 30 00 02 00 02 00 FF 00 80 01");
constexpr std::uint64_t kNow = 1'700'000'000'000;

// Named values at the call sites keep cut and pulse from being swapped unnoticed, as two plain
// bools could be.
enum class Pulse : std::uint8_t { kNo, kYes };

// A 16-dot receipt job made a second ago.
ReceiptParams receipt(std::uint8_t copies, PaperCut cut, Pulse pulse) {
  // Fields not named here keep their defaults, and the tests rely on two of them: the role allows
  // cutting and the drawer is on pin 2.
  return {.width_dots = 16,
          .copies = copies,
          .cut = cut == PaperCut::kYes,
          .open_drawer = pulse == Pulse::kYes,
          .created_at = kNow - 1000};
}

TEST(RenderReceipt, TwoCopiesWithCutAndDrawer) {
  const auto got = render_receipt_job(small_png(), receipt(2, PaperCut::kYes, Pulse::kYes), kNow);
  ASSERT_TRUE(got.has_value()) << got.error();
  // Each copy starts with its own 1B 40 and runs raster, feed, cut. The drawer pulse follows the
  // first copy's cut and is absent from the second.
  EXPECT_EQ(to_hex(*got),
            "1B 40 1D 76 30 00 02 00 02 00 FF 00 80 01 1B 64 04 1D 56 42 00 1B 70 00 19 FA "
            "1B 40 1D 76 30 00 02 00 02 00 FF 00 80 01 1B 64 04 1D 56 42 00");
}

TEST(RenderReceipt, CopiesCutAndPulse) {
  const std::string init = hex_bytes("1B 40"), feed = hex_bytes("1B 64 04"), cut = hex_bytes("1D 56 42 00");
  const std::string pin2 = hex_bytes("1B 70 00 19 FA"), pin5 = hex_bytes("1B 70 01 19 FA");
  const std::string copy = init + kSmallRaster + feed;
  struct Case {
    const char* name;
    ReceiptParams params;
    std::uint64_t now;
    std::string want;
  };
  // Takes the parameters by value, so a case can change one field without touching those of
  // another.
  auto with = [](ReceiptParams p, auto change) {
    change(p);
    return p;
  };
  // A cut needs both the job and the role to want it. The age cases start from the creation time,
  // kNow - 1000, so the last accepted moment is that plus 599'999; kNow - 50'000 lies before the
  // creation and still pulses.
  const Case cases[] = {
      {"copies 0 prints one", receipt(0, PaperCut::kNo, Pulse::kNo), kNow, copy},
      {"three copies cut", receipt(3, PaperCut::kYes, Pulse::kNo), kNow, copy + cut + copy + cut + copy + cut},
      {"job cut, role does not",
       with(receipt(1, PaperCut::kYes, Pulse::kNo), [](auto& p) { p.role_cut = false; }), kNow, copy},
      {"role cuts, job does not", receipt(1, PaperCut::kNo, Pulse::kNo), kNow, copy},
      {"pulse after the first copy only", receipt(2, PaperCut::kNo, Pulse::kYes), kNow, copy + pin2 + copy},
      {"pin 5", with(receipt(1, PaperCut::kYes, Pulse::kYes), [](auto& p) { p.drawer_pin = 5; }), kNow,
       copy + cut + pin5},
      {"age just below the limit", receipt(1, PaperCut::kNo, Pulse::kYes), kNow - 1000 + 599'999, copy + pin2},
      {"age at the limit: no pulse", receipt(1, PaperCut::kNo, Pulse::kYes), kNow - 1000 + 600'000, copy},
      {"created in the future", receipt(1, PaperCut::kNo, Pulse::kYes), kNow - 50'000, copy + pin2},
  };
  for (const auto& c : cases) {
    const auto got = render_receipt_job(small_png(), c.params, c.now);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(to_hex(*got), to_hex(c.want)) << c.name;
  }
}

// The raster part of a one-copy receipt without cut or pulse.
std::string receipt_raster(const std::string& png, const ReceiptParams& p) {
  auto got = render_receipt_job(png, p, kNow);
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void; the empty return then lets the caller's comparison fail.
  EXPECT_TRUE(got.has_value());
  if (!got) return {};
  // Drops the 2 bytes of 1B 40 in front and the 3 bytes of 1B 64 04 at the end. A cut or a pulse
  // would leave extra bytes behind, so callers must turn both off.
  return got->substr(2, got->size() - 5);
}

TEST(RenderReceipt, WidthMarginAndDarkness) {
  // A 576-dot job on a 384-dot role: 96 columns cut away on each side.
  std::vector<std::uint8_t> px(576, 255);
  // (576 - 384) / 2 = 96, so columns 96 to 479 are kept. Those two become the first and last dots
  // of the row, 80 and 01, while 95 and 480 fall just outside and must vanish.
  for (int x : {95, 96, 479, 480}) px[x] = 0;
  ReceiptParams p = receipt(1, PaperCut::kNo, Pulse::kNo);
  p.width_dots = 576;
  p.role_width_dots = 384;
  std::string row(48, '\0');
  row.front() = '\x80';
  row.back() = '\x01';
  EXPECT_EQ(to_hex(receipt_raster(gray_png(576, 1, px), p)), to_hex(band_header(48, 1) + row));
  // The job's width when it is the smaller one, and the role's margin.
  p.width_dots = 16;
  p.margin_dots = 4;
  // The role still allows 384 dots, so the job's 16 decide the width: 2 bytes. The margin moves
  // the two black pixels to dots 4 and 5, which is 08 + 04 = 0C.
  EXPECT_EQ(to_hex(receipt_raster(gray_png(2, 1, {0, 0}), p)), "1D 76 30 00 02 00 01 00 0C 00");

  // Darkness is the threshold, clamped to 96..176.
  const std::string levels = gray_png(4, 1, {95, 96, 175, 176});
  struct Case {
    std::uint32_t darkness;
    const char* row;
  };
  // A pixel is black when its level is below the threshold: 128 takes 95 and 96, giving C0, and
  // 176 leaves out the pixel at 176 itself. Without the clamp, 50 would print nothing and 200
  // would give F0.
  for (const Case& c : {Case{50, "80"}, Case{96, "80"}, Case{128, "C0"}, Case{176, "E0"}, Case{200, "E0"}}) {
    ReceiptParams q = receipt(1, PaperCut::kNo, Pulse::kNo);
    q.width_dots = 8;
    q.darkness = c.darkness;
    EXPECT_EQ(to_hex(receipt_raster(levels, q)), std::string("1D 76 30 00 01 00 01 00 ") + c.row) << c.darkness;
  }
}

TEST(RenderReceipt, Failures) {
  test::TempDir dir;
  const auto params = receipt(1, PaperCut::kYes, Pulse::kYes);
  EXPECT_EQ(render_receipt_file(dir / "missing.png", params, kNow).error(), "Se perdió la imagen del trabajo.");
  // A directory exists but cannot be read as an image, and is reported like a missing file.
  EXPECT_EQ(render_receipt_file(dir.path(), params, kNow).error(), "Se perdió la imagen del trabajo.");
  ASSERT_TRUE(write_file_atomic(dir / "bad.png", "hola").has_value());
  EXPECT_EQ(render_receipt_file(dir / "bad.png", params, kNow).error(), "La imagen no es un PNG válido.");
  const std::string wide = gray_png(4097, 1, std::vector<std::uint8_t>(4097, 255));
  // The job is only 16 dots wide, so it is the source image's own width that is refused.
  EXPECT_EQ(render_receipt_job(wide, params, kNow).error(), "La imagen es demasiado grande.");
  ASSERT_TRUE(write_file_atomic(dir / "ok.png", small_png()).has_value());
  const auto ok = render_receipt_file(dir / "ok.png", params, kNow);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, *render_receipt_job(small_png(), params, kNow));
}

std::string test_receipt_text(std::string_view machine) {
  // The code page is chosen after the 1B 40 reset, which would otherwise undo it. The title is
  // centred and double size, the remaining text goes back to normal size, and left alignment
  // returns before the rasters. Accented letters are written as code page 850 bytes: A2 is ó and
  // A0 is á.
  return hex_bytes("1B 40 1B 74 02 1B 61 01 1D 21 11") + "Kavri Veveruv\n" + hex_bytes("1D 21 00") +
         "Prueba de impresi\xA2n\n" + "Equipo: " + std::string(machine) + "\n" + "Sin datos fiscales\n\n" +
         "Si ves las dos barras de los lados,\nel ancho est\xA0 bien.\n\n" + hex_bytes("1B 61 00");
}

std::string expected_test_receipt(std::uint32_t w, std::string_view machine, PaperCut cut) {
  const std::uint32_t rb = (w + 7) / 8;
  const auto frame = packed_rows(w, 48, [w](std::uint32_t x, std::uint32_t y) {
    // Ticks are 2 dots wide, every 64 dots, on rows 4 to 23. x - x % 64 is where the tick starts,
    // so both of its dots are kept or dropped together; at 576 the last one starts at 512.
    const bool tick = y >= 4 && y < 24 && x >= 64 && x % 64 < 2 && x - x % 64 < w - 8;
    return x < 8 || x >= w - 8 || y < 4 || y >= 44 || tick;
  });
  const auto checker = packed_rows(w, 24, [w](std::uint32_t x, std::uint32_t y) {
    // Written as x + 16 < w because w - 16 would wrap around for a width below 16. At 576 the
    // pattern covers dots 16 to 559.
    return x >= 16 && x + 16 < w && (x + y) % 2 == 0;
  });
  return test_receipt_text(machine) + band_header(rb, 48) + frame + "\n" + band_header(rb, 24) + checker +
         hex_bytes("1B 64 04") + (cut == PaperCut::kYes ? hex_bytes("1D 56 42 00") : "");
}

TEST(RenderTestReceipt, Widths) {
  EXPECT_EQ(to_hex(render_test_receipt(576, PaperCut::kYes, "PC-01")),
            to_hex(expected_test_receipt(576, "PC-01", PaperCut::kYes)));
  // 100 dots take 13 bytes a row, so this also checks that the 4 padding bits stay white beside
  // the right-hand bar.
  EXPECT_EQ(to_hex(render_test_receipt(100, PaperCut::kNo, "PC-01")),
            to_hex(expected_test_receipt(100, "PC-01", PaperCut::kNo)));
  // A damaged job asking for more than any receipt is drawn at the widest.
  EXPECT_EQ(render_test_receipt(4'000'000'000u, PaperCut::kYes, "PC-01"),
            render_test_receipt(576, PaperCut::kYes, "PC-01"));
}

TEST(RenderTestReceipt, NarrowWidthDrawsEightDots) {
  // Eight dots: the side bars fill the frame and the checkerboard is empty.
  const std::string want = test_receipt_text("PC-01") + band_header(1, 48) + std::string(48, '\xff') + "\n" +
                           band_header(1, 24) + std::string(24, '\0') + hex_bytes("1B 64 04");
  EXPECT_EQ(to_hex(render_test_receipt(0, PaperCut::kNo, "PC-01")), to_hex(want));
  // 0 and 7 both end up as 8 dots, one byte a row, so no raster of zero width is sent.
  EXPECT_EQ(render_test_receipt(7, PaperCut::kNo, "PC-01"), want);
}

TEST(RenderTestReceipt, FrameTicksAndCheckerSpan) {
  const Bitmap frame = test_receipt_frame(576);
  std::vector<std::uint32_t> ticks;
  // Skips the 8-dot bars on both sides. Row 10 lies below the top border and within the ticks'
  // rows, so only ticks can be black there.
  for (std::uint32_t x = 8; x < 568; ++x) {
    if (frame.data[10 * frame.row_bytes + x / 8] & (0x80 >> (x % 8))) ticks.push_back(x);
  }
  EXPECT_EQ(ticks, (std::vector<std::uint32_t>{64, 65, 128, 129, 192, 193, 256, 257, 320, 321, 384, 385, 448, 449,
                                               512, 513}));
  const Bitmap checker = test_receipt_checkerboard(576);
  // 72 is the row size in bytes, 576 / 8.
  EXPECT_EQ(checker.data[0 * 72 + 1], 0x00);   // x = 8..15
  EXPECT_EQ(checker.data[0 * 72 + 2], 0xAA);   // x = 16..23, even dots on row 0
  EXPECT_EQ(checker.data[1 * 72 + 2], 0x55);   // odd dots on row 1
  EXPECT_EQ(checker.data[0 * 72 + 69], 0xAA);  // x = 552..559
  EXPECT_EQ(checker.data[0 * 72 + 70], 0x00);  // x = 560..567
}

TEST(RenderTestReceipt, MachineNameInCodePage850) {
  const std::string out = render_test_receipt(576, PaperCut::kYes, "Caja Ñandú Ü 😀");
  // The literal is split because a is a hex digit and would be read as part of the \xA5 escape. Ñ
  // and ú have codes here, while Ü and the emoji each become one ?.
  EXPECT_NE(out.find("Equipo: Caja \xA5"
                     "and\xA3 ? ?\n"),
            std::string::npos);
}

}  // namespace
}  // namespace kv
