/*
 * Builds complete label programs, either from a job's PNG or from a drawn test pattern. Both
 * routes convert millimetres to dots, refuse sizes over the limits, produce a one-bit bitmap and
 * hand it to one shared step that picks the printer language and encodes it. TSPL carries the
 * bitmap as raw bytes and ZPL as hexadecimal text, so the two encoders differ in bit polarity and
 * output size. No state is kept between calls.
 */
#include "print/label.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/files.h"

namespace kv {

std::uint32_t label_dots(std::uint32_t mm, std::uint32_t dpi) {
  const double dots = std::round(static_cast<double>(mm) * static_cast<double>(dpi) / 25.4);
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  // Clamped while still a double, because converting a value outside the target's range is
  // undefined behaviour. For example, 50 mm at 203 dpi is 399.6, which rounds to 400.
  return static_cast<std::uint32_t>(std::clamp(dots, 0.0, kMax));
}

LabelCommandLanguage choose_label_language(LabelLanguageSetting language, std::string_view printer_name) {
  if (language == LabelLanguageSetting::Zpl) return LabelCommandLanguage::Zpl;
  if (language == LabelLanguageSetting::Tspl) return LabelCommandLanguage::Tspl;
  // The markers are ASCII, so ASCII lower-casing finds every one of them.
  std::string name(printer_name);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  const auto has = [&](std::string_view token) { return name.find(token) != std::string::npos; };
  // The order matters: a name holding markers of both groups, such as "zd-tsc", gives ZPL. The
  // markers match anywhere in the name, not just at its start.
  if (has("zebra") || has("zd")) return LabelCommandLanguage::Zpl;
  if (has("tsc") || has("xprinter") || has("xp-")) return LabelCommandLanguage::Tspl;
  return LabelCommandLanguage::Zpl;
}

std::string render_tspl(const Bitmap& bitmap, std::uint32_t width_mm, std::uint32_t height_mm,
                        std::uint32_t copies) {
  std::string out = fmt::format("SIZE {} mm,{} mm\r\nGAP 2 mm,0 mm\r\nCLS\r\nBITMAP 0,0,{},{},0,", width_mm,
                                height_mm, bitmap.row_bytes, bitmap.height);
  // The 24 spare bytes cover the closing PRINT line, which takes 22 with a ten-digit copy count.
  out.reserve(out.size() + bitmap.data.size() + 24);
  // The cast keeps the low eight bits of the inverted int, so 0xF0 is sent as 0x0F. Padding bits
  // past the width are 0 in the bitmap and go out as 1, which leaves them unprinted.
  for (std::uint8_t b : bitmap.data) out += static_cast<char>(~b);
  out += fmt::format("\r\nPRINT 1,{}\r\n", copies == 0 ? 1 : copies);
  return out;
}

std::string render_zpl(const Bitmap& bitmap, std::uint32_t copies) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::size_t n = bitmap.data.size();
  // The count is in bitmap bytes, not hex digits: 320 × 240 dots are 40 bytes a row and 9,600 in
  // total, sent as 19,200 digits.
  std::string out = fmt::format("^XA^PW{}^LL{}^FO0,0^GFA,{},{},{},", bitmap.width, bitmap.height, n, n,
                                bitmap.row_bytes);
  out.reserve(out.size() + 2 * n + 32);
  for (std::uint8_t b : bitmap.data) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  out += fmt::format("^FS^PQ{}^XZ", copies == 0 ? 1 : copies);
  return out;
}

namespace {

// Copies is a separate argument so that the test label can force one whatever the params say. Only
// TSPL needs the size in millimetres; ZPL takes its dimensions from the bitmap.
std::string label_program(const Bitmap& bitmap, const LabelParams& params, std::uint32_t copies) {
  if (choose_label_language(params.language, params.printer_name) == LabelCommandLanguage::Tspl) {
    return render_tspl(bitmap, params.width_mm, params.height_mm, copies);
  }
  return render_zpl(bitmap, copies);
}

bool label_too_large(std::uint32_t w, std::uint32_t h) {
  return w > kMaxLabelWidthDots || h > kMaxLabelHeightDots;
}

}  // namespace

std::expected<std::string, std::string> render_label_job(std::string_view png, const LabelParams& params) {
  auto image = decode_png_gray(png);
  if (!image) return std::unexpected(std::move(image.error()));
  const std::uint32_t w = label_dots(params.width_mm, params.dpi);
  const std::uint32_t h = label_dots(params.height_mm, params.dpi);
  // Checked before the bitmap is allocated, since its width comes from the job and not from the
  // decoded image.
  if (label_too_large(w, h)) return std::unexpected(std::string(kMsgImageTooLarge));
  // The height only caps the rows, so an image shorter than the label gives a shorter bitmap.
  const Bitmap bitmap = threshold_to_bitmap(*image, w, 128, 0, h);
  return label_program(bitmap, params, params.copies);
}

std::expected<std::string, std::string> render_label_file(const std::filesystem::path& png_file,
                                                          const LabelParams& params) {
  auto png = read_whole_file(png_file, kMaxJobImageFileBytes);
  if (!png) return std::unexpected(std::string(kMsgJobImageLost));
  return render_label_job(*png, params);
}

Bitmap test_label_bitmap(std::uint32_t w, std::uint32_t h) {
  Bitmap b = bitmap_new(w, h);
  // Sizes under 4 dots fall back to 0 instead of wrapping; the fills are clipped to the bitmap
  // anyway.
  const std::uint32_t right = w >= 4 ? w - 4 : 0;
  const std::uint32_t bottom = h >= 4 ? h - 4 : 0;
  bitmap_fill_rect(b, 0, 0, w, 4);
  bitmap_fill_rect(b, 0, bottom, w, 4);
  bitmap_fill_rect(b, 0, 0, 4, h);
  bitmap_fill_rect(b, right, 0, 4, h);
  // Zero when either side is zero, so the division by h below is never reached with h at 0.
  const std::uint32_t steps = std::min(w, h);
  for (std::uint32_t i = 0; i < steps; ++i) {
    // The product is taken in 64 bits so it cannot overflow. On a 320 × 240 label, row 120 starts
    // at dot 160.
    const auto x = static_cast<std::uint32_t>(std::uint64_t{i} * w / h);
    bitmap_fill_rect(b, x, i, 3, 1);
  }
  return b;
}

std::expected<std::string, std::string> render_test_label(const LabelParams& params) {
  const std::uint32_t w = label_dots(params.width_mm, params.dpi);
  const std::uint32_t h = label_dots(params.height_mm, params.dpi);
  // With no image to decode, this is the only failure. It also bounds the bitmap to 512 × 40,000
  // bytes.
  if (label_too_large(w, h)) return std::unexpected(std::string(kMsgImageTooLarge));
  return label_program(test_label_bitmap(w, h), params, 1);
}

}  // namespace kv
