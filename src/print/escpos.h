// Everything sent to a receipt printer, in ESC/POS: receipt jobs (a PNG
// printed as raster bands, with feed, optional cut and optional drawer pulse),
// drawer jobs (the pulse alone) and the test receipt.
//
// The renderers take plain values (the job's fields and the role settings
// they read), so the print worker and developer tools call them alike:
//
//   ReceiptParams p{.width_dots = 576, .copies = 1, .cut = true, ...};
//   auto bytes = render_receipt_file(jobs_dir / (job_id + ".png"), p, clock.now_unix_ms());
//
// Nothing here keeps state: the drawer-pulse age rule depends only on the
// job's created_at and the time the caller passes in.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "print/raster.h"

namespace kv {

// GS v 0 raster bands of at most 255 rows from the top, each 1D 76 30 00,
// row_bytes as 16-bit little-endian, the band's rows, 00, then the rows as the
// bitmap stores them. A bitmap without rows gives no bytes.
// REQUIRES: row_bytes ≤ 65535 (any receipt is at most 576 dots wide).
[[nodiscard]] std::string escpos_raster(const Bitmap& bitmap);

// ESC p: 1B 70 m 19 FA with m = 1 for pin 5 and m = 0 for any other pin.
[[nodiscard]] std::string drawer_pulse(std::uint8_t pin);

// One byte per character of the UTF-8 text: line feed and U+0020 to U+007E as
// themselves, ¡¿ÁÉÍÑÓÚáéíñóúü as their code page 850 bytes, anything else
// (Ü, tab and carriage return included, and each malformed byte) as '?'.
[[nodiscard]] std::string to_cp850(std::string_view text);

// A receipt asks for a drawer pulse only while it is younger than this.
inline constexpr std::uint64_t kDrawerPulseMaxAgeMs = 600'000;

// open_drawer and an age below kDrawerPulseMaxAgeMs, the age being
// now − created_at, or 0 when created_at lies in the future. Keeps a stuck
// receipt that is queued again much later from opening the drawer.
[[nodiscard]] bool drawer_pulse_due(bool open_drawer, std::uint64_t created_at_ms, std::uint64_t now_unix_ms);

// What a receipt job reads: the job's fields, then the receipt and drawer
// role settings.
struct ReceiptParams {
  // The job.
  std::uint32_t width_dots = 0;  // raster width the job asks for
  std::uint8_t copies = 0;       // 0 prints one copy
  bool cut = false;
  bool open_drawer = false;
  std::uint64_t created_at = 0;  // Unix ms
  // Receipt role.
  std::uint32_t role_width_dots = 576;
  std::uint32_t darkness = 128;  // clamped to 96..176 as the threshold
  std::uint32_t margin_dots = 0;
  bool role_cut = true;
  // Drawer role.
  std::uint8_t drawer_pin = 2;
};

// A receipt from the job's PNG bytes: width the smaller of the job's and the
// role's width, threshold the clamped darkness, the role's margin, no height
// limit; per copy ESC @, raster, ESC d 4, GS V 66 0 when both cuts are on,
// and after the first copy only the drawer pulse when drawer_pulse_due.
// Fails only with the texts of decode_png_gray.
[[nodiscard]] std::expected<std::string, std::string> render_receipt_job(std::string_view png,
                                                                         const ReceiptParams& params,
                                                                         std::uint64_t now_unix_ms);

// The same, reading the job's image file whole first; a file that cannot be
// read fails with kMsgJobImageLost.
[[nodiscard]] std::expected<std::string, std::string> render_receipt_file(const std::filesystem::path& png_file,
                                                                          const ReceiptParams& params,
                                                                          std::uint64_t now_unix_ms);

// A drawer job: exactly drawer_pulse(pin), with no initialise before it.
[[nodiscard]] std::string render_drawer_kick(std::uint8_t pin);

// The widest receipt the settings allow.
inline constexpr std::uint32_t kMaxReceiptWidthDots = 576;

// The test receipt's two bitmaps, W = width_dots raised to 8 and capped at
// kMaxReceiptWidthDots: a 48-row frame (side bars 8 wide, top and bottom bars
// 4 high, ticks 2 × 20 at x = 64, 128, … below W − 8) and a 24-row
// checkerboard (x + y even, 16 ≤ x < W − 16).
[[nodiscard]] Bitmap test_receipt_frame(std::uint32_t width_dots);
[[nodiscard]] Bitmap test_receipt_checkerboard(std::uint32_t width_dots);

// Whether the paper is cut at the end (the receipt role's "cut").
enum class PaperCut : std::uint8_t { kNo, kYes };

// The test receipt: title, machine name and the width check in code page
// 850, the frame, a line feed, the checkerboard, ESC d 4, and GS V 66 0 when
// the receipt role cuts. Cannot fail.
[[nodiscard]] std::string render_test_receipt(std::uint32_t width_dots, PaperCut cut,
                                              std::string_view machine_name);

}  // namespace kv
