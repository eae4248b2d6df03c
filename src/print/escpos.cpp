/*
 * Turns images, text and settings into the byte strings a receipt printer executes. A receipt
 * starts as PNG bytes, is decoded to grey and thresholded to one bit per dot, then cut into raster
 * bands that are repeated for each copy between an initialise command and the feed and cut. The
 * test receipt skips the decoder: it draws its own bitmaps and sends them through the same band
 * encoder, next to text converted to code page 850. Errors come back as text in std::expected, and
 * the functions share only constants, so they can be called in any order.
 */
#include "print/escpos.h"

#include <algorithm>

#include "base/files.h"
#include "base/text.h"

namespace kv {

namespace {

constexpr std::string_view kInit = "\x1b\x40";
constexpr std::string_view kFeed4 = "\x1b\x64\x04";
// The length is given because the command ends in a zero byte, which a view built from the bare
// literal would drop.
constexpr std::string_view kCut{"\x1d\x56\x42\x00", 4};
// The largest row count that fits the header's low byte, so its high byte can stay zero.
constexpr std::uint32_t kBandRows = 255;

struct Cp850Entry {
  char32_t code_point;
  unsigned char byte;
};
// The characters of Spanish text that the printer's code page 850 holds;
// every other character prints as '?'.
constexpr Cp850Entry kCp850[] = {
    {U'¡', 0xAD}, {U'¿', 0xA8}, {U'Á', 0xB5}, {U'É', 0x90}, {U'Í', 0xD6},
    {U'Ñ', 0xA5}, {U'Ó', 0xE0}, {U'Ú', 0xE9}, {U'á', 0xA0}, {U'é', 0x82},
    {U'í', 0xA1}, {U'ñ', 0xA4}, {U'ó', 0xA2}, {U'ú', 0xA3}, {U'ü', 0x81},
};

// The table's bytes all lie above 0x7F, so they are stored unsigned and cast to char only on
// return.
char cp850_byte(char32_t c) {
  if (c == U'\n' || (c >= 0x20 && c <= 0x7E)) return static_cast<char>(c);
  for (const auto& e : kCp850) {
    if (e.code_point == c) return static_cast<char>(e.byte);
  }
  return '?';
}

}  // namespace

std::string escpos_raster(const Bitmap& bitmap) {
  std::string out;
  // Rounds up so that a last, shorter band is counted: 600 rows give (600 + 254) / 255 = 3 bands,
  // of 255, 255 and 90 rows.
  const std::size_t bands = (std::size_t{bitmap.height} + kBandRows - 1) / kBandRows;
  out.reserve(bitmap.data.size() + bands * 8);
  const auto* data = reinterpret_cast<const char*>(bitmap.data.data());
  for (std::uint32_t top = 0; top < bitmap.height; top += kBandRows) {
    const std::uint32_t rows = std::min(kBandRows, bitmap.height - top);
    const char header[8] = {'\x1d',
                            '\x76',
                            '\x30',
                            '\x00',
                            static_cast<char>(bitmap.row_bytes & 0xFF),
                            static_cast<char>((bitmap.row_bytes >> 8) & 0xFF),
                            static_cast<char>(rows),
                            '\x00'};
    // Appended by size, since the header holds zero bytes that would end a C string early.
    out.append(header, sizeof header);
    out.append(data + std::size_t{top} * bitmap.row_bytes, std::size_t{rows} * bitmap.row_bytes);
  }
  return out;
}

std::string drawer_pulse(std::uint8_t pin) {
  // The braces build the string from a list of characters, so the zero byte for pins other than 5
  // is kept and the length is always 5.
  return {'\x1b', '\x70', pin == 5 ? '\x01' : '\x00', '\x19', '\xfa'};
}

std::string to_cp850(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // The index is stepped here only on failure, so the loop relies on next_code_point to move it
    // past a character it returns. Skipping one byte at a time lets decoding resume at the next
    // valid character.
    if (auto c = next_code_point(text, i)) {
      out += cp850_byte(*c);
    } else {
      out += '?';
      ++i;
    }
  }
  return out;
}

bool drawer_pulse_due(bool open_drawer, std::uint64_t created_at_ms, std::uint64_t now_unix_ms) {
  // The comparison keeps the unsigned subtraction from wrapping to a huge age when the clock is
  // behind created_at. The limit is exclusive: an age of 599,999 ms is due, 600,000 is not.
  const std::uint64_t age = now_unix_ms > created_at_ms ? now_unix_ms - created_at_ms : 0;
  return open_drawer && age < kDrawerPulseMaxAgeMs;
}

std::expected<std::string, std::string> render_receipt_job(std::string_view png, const ReceiptParams& params,
                                                           std::uint64_t now_unix_ms) {
  auto image = decode_png_gray(png);
  if (!image) return std::unexpected(std::move(image.error()));
  const std::uint32_t width = std::min(params.width_dots, params.role_width_dots);
  // Clamped before narrowing: a darkness of 300 becomes 176, whereas a bare cast to eight bits
  // would give 44.
  const auto threshold = static_cast<std::uint8_t>(std::clamp<std::uint32_t>(params.darkness, 96, 176));
  const std::string raster = escpos_raster(
      threshold_to_bitmap(*image, width, threshold, params.margin_dots, std::nullopt));
  image->pixels = {};

  const int copies = params.copies == 0 ? 1 : params.copies;
  const bool cut = params.cut && params.role_cut;
  const bool pulse = drawer_pulse_due(params.open_drawer, params.created_at, now_unix_ms);
  std::string out;
  // Initialise, feed and cut take 2 + 3 + 4 = 9 bytes per copy, within the 16 allowed; the final 5
  // hold the single drawer pulse.
  out.reserve(copies * (raster.size() + 16) + 5);
  for (int copy = 0; copy < copies; ++copy) {
    out += kInit;
    out += raster;
    out += kFeed4;
    if (cut) out += kCut;
    if (copy == 0 && pulse) out += drawer_pulse(params.drawer_pin);
  }
  return out;
}

std::expected<std::string, std::string> render_receipt_file(const std::filesystem::path& png_file,
                                                            const ReceiptParams& params,
                                                            std::uint64_t now_unix_ms) {
  auto png = read_whole_file(png_file, kMaxJobImageFileBytes);
  // The reader's own error is dropped: a missing file and one above the size limit give the same
  // message.
  if (!png) return std::unexpected(std::string(kMsgJobImageLost));
  return render_receipt_job(*png, params, now_unix_ms);
}

// No age check applies here, unlike the pulse inside a receipt.
std::string render_drawer_kick(std::uint8_t pin) { return drawer_pulse(pin); }

namespace {

std::uint32_t test_width(std::uint32_t width_dots) {
  // The lower bound of 8 keeps w - 8 in the frame from wrapping below zero.
  return std::clamp<std::uint32_t>(width_dots, 8, kMaxReceiptWidthDots);
}

}  // namespace

Bitmap test_receipt_frame(std::uint32_t width_dots) {
  const std::uint32_t w = test_width(width_dots);
  Bitmap b = bitmap_new(w, 48);
  bitmap_fill_rect(b, 0, 0, 8, 48);
  bitmap_fill_rect(b, w - 8, 0, 8, 48);
  bitmap_fill_rect(b, 0, 0, w, 4);
  bitmap_fill_rect(b, 0, 44, w, 4);
  // At 576 dots the ticks stand at 64, 128 and so on to 512; the next, 576, would fall beyond the
  // right bar's start at 568.
  for (std::uint32_t x = 64; x < w - 8; x += 64) bitmap_fill_rect(b, x, 4, 2, 20);
  return b;
}

Bitmap test_receipt_checkerboard(std::uint32_t width_dots) {
  const std::uint32_t w = test_width(width_dots);
  Bitmap b = bitmap_new(w, 24);
  // w ≥ 8, so the right end is computed signed: a narrow bitmap stays empty.
  const std::int64_t x_end = std::int64_t{w} - 16;
  for (std::uint32_t y = 0; y < 24; ++y) {
    for (std::int64_t x = 16; x < x_end; ++x) {
      if ((x + y) % 2 == 0) bitmap_set_pixel(b, static_cast<std::uint32_t>(x), y);
    }
  }
  return b;
}

std::string render_test_receipt(std::uint32_t width_dots, PaperCut cut, std::string_view machine_name) {
  std::string out;
  out += kInit;
  // Must come before any accented text, because to_cp850 emits bytes that only mean the right
  // letters under this code page.
  out += "\x1b\x74\x02";  // code page 850
  out += "\x1b\x61\x01";  // centre
  out += "\x1d\x21\x11";  // double size
  out += to_cp850("Kavri Veveruv\n");
  out += std::string_view("\x1d\x21\x00", 3);  // normal size
  out += to_cp850("Prueba de impresión\n");
  // Converting the name turns control bytes such as ESC into '?', so they are not read as
  // commands; a line feed still passes and breaks the line.
  out += to_cp850("Equipo: " + std::string(machine_name) + "\n");
  out += to_cp850("Sin datos fiscales\n\n");
  out += to_cp850("Si ves las dos barras de los lados,\nel ancho está bien.\n\n");
  out += std::string_view("\x1b\x61\x00", 3);  // left
  out += escpos_raster(test_receipt_frame(width_dots));
  out += '\n';
  out += escpos_raster(test_receipt_checkerboard(width_dots));
  out += kFeed4;
  if (cut == PaperCut::kYes) out += kCut;
  return out;
}

}  // namespace kv
