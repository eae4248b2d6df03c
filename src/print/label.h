// Label programs: the label size in dots, the label language a printer
// speaks (TSPL or ZPL, set in the label role or picked by the printer's
// name), the two languages' bitmap programs, and the label and test label
// renderers that the print worker calls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "print/raster.h"

namespace kv {

// mm × dpi / 25.4 in double precision, rounded half away from zero, clamped
// to 0..4,294,967,295. 40 × 30 mm at 203 dpi is 320 × 240 dots.
[[nodiscard]] std::uint32_t label_dots(std::uint32_t mm, std::uint32_t dpi);

// The label role's language setting, in the settings' own order.
enum class LabelLanguageSetting : std::uint8_t { Auto, Zpl, Tspl };
// The language a label program is written in.
enum class LabelCommandLanguage : std::uint8_t { Tspl, Zpl };

// zpl and tspl as set; auto by the printer's name in lower case: ZPL when it
// holds "zebra" or "zd", else TSPL when it holds "tsc", "xprinter" or "xp-",
// else ZPL.
[[nodiscard]] LabelCommandLanguage choose_label_language(LabelLanguageSetting language,
                                                         std::string_view printer_name);

// "SIZE {w} mm,{h} mm\r\nGAP 2 mm,0 mm\r\nCLS\r\nBITMAP 0,0,{rowBytes},{height},0,"
// then every data byte inverted (TSPL prints the 0 bits), then
// "\r\nPRINT 1,{copies}\r\n"; copies 0 counts as 1.
[[nodiscard]] std::string render_tspl(const Bitmap& bitmap, std::uint32_t width_mm, std::uint32_t height_mm,
                                      std::uint32_t copies);

// "^XA^PW{w}^LL{h}^FO0,0^GFA,{n},{n},{rowBytes},{hex}^FS^PQ{copies}^XZ" on one
// line: n = rowBytes × height, the data in upper-case hexadecimal, not
// inverted; copies 0 counts as 1.
[[nodiscard]] std::string render_zpl(const Bitmap& bitmap, std::uint32_t copies);

// Largest label, in dots, that the renderers draw: the decoder's own limits,
// far above any label the settings allow (120 × 250 mm at 300 dpi).
inline constexpr std::uint32_t kMaxLabelWidthDots = kPngMaxWidth;
inline constexpr std::uint32_t kMaxLabelHeightDots = kPngMaxHeight;

// What a label job reads: the job's fields, the label role's language and
// the display name of the job's printer.
struct LabelParams {
  std::uint32_t width_mm = 0;
  std::uint32_t height_mm = 0;
  std::uint32_t dpi = 0;
  std::uint32_t copies = 0;  // 0 prints one
  LabelLanguageSetting language = LabelLanguageSetting::Auto;
  std::string printer_name;
};

// A label from the job's PNG bytes: the image thresholded at 128 with no
// margin onto label_dots(width_mm, dpi) dots, cut at label_dots(height_mm,
// dpi) rows, in the printer's language. Fails with the texts of
// decode_png_gray, and with kMsgImageTooLarge when the label itself passes
// kMaxLabelWidthDots × kMaxLabelHeightDots (only a damaged job asks that).
[[nodiscard]] std::expected<std::string, std::string> render_label_job(std::string_view png,
                                                                       const LabelParams& params);

// The same, reading the job's image file whole first; a file that cannot be
// read fails with kMsgJobImageLost.
[[nodiscard]] std::expected<std::string, std::string> render_label_file(const std::filesystem::path& png_file,
                                                                        const LabelParams& params);

// The test label's bitmap: a 4-dot border and a 3-dot diagonal from the top
// left, on a w × h blank.
[[nodiscard]] Bitmap test_label_bitmap(std::uint32_t width_dots, std::uint32_t height_dots);

// The test label at the given size, one copy, in the printer's language
// (params.copies is not read). Fails only with kMsgImageTooLarge when the
// label passes kMaxLabelWidthDots × kMaxLabelHeightDots.
[[nodiscard]] std::expected<std::string, std::string> render_test_label(const LabelParams& params);

}  // namespace kv
