// The image pipeline shared by receipts and labels: a PNG decoded under size
// and memory limits into 8-bit grey flattened on white, thresholded into a
// 1-bit `Bitmap`, and two drawing primitives for the test prints.
//
//   auto gray = decode_png_gray(png_bytes);            // or a Spanish text
//   if (!gray) return std::unexpected(gray.error());
//   Bitmap bm = threshold_to_bitmap(*gray, 576, 128, 0, std::nullopt);
//
// Nothing here throws except std::bad_alloc, and the decoder refuses any image
// whose buffers would pass its memory limit before allocating them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/api_error.h"

namespace kv {

// Width × height grey pixels, row by row from the top; 0 black, 255 white;
// transparency already flattened on white.
struct GrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// A 1-bit raster. Row y starts at byte y × row_bytes; dot x of a row is bit
// 0x80 >> (x % 8) of byte x / 8; a set bit is black. Bits beyond the width in
// the last byte of a row are always 0.
struct Bitmap {
  std::vector<std::uint8_t> data;
  std::size_t row_bytes = 0;  // width / 8 rounded up
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const Bitmap&, const Bitmap&) = default;
};

// An all-white bitmap of the given size.
[[nodiscard]] Bitmap bitmap_new(std::uint32_t width, std::uint32_t height);

// Makes dot (x, y) black; a dot outside the bitmap is ignored.
void bitmap_set_pixel(Bitmap& bitmap, std::uint32_t x, std::uint32_t y);
// Makes every dot of the rectangle black, clipped to the bitmap; an empty or
// fully outside rectangle changes nothing.
void bitmap_fill_rect(Bitmap& bitmap, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h);

// Decoder limits.
inline constexpr std::uint32_t kPngMaxWidth = 4096;
inline constexpr std::uint32_t kPngMaxHeight = 40'000;
inline constexpr std::uint64_t kPngMaxDecodeBytes = 268'435'456;  // 256 MiB

// kMsgImageTooLarge (error/api_error.h) is shared with job creation.
inline constexpr std::string_view kMsgImageInvalid = "La imagen no es un PNG válido.";
// A job whose image file cannot be read.
inline constexpr std::string_view kMsgJobImageLost = "Se perdió la imagen del trabajo.";
// A job's image file is read only as a regular file of at most this size;
// job creation stores images of at most 6 MiB.
inline constexpr std::size_t kMaxJobImageFileBytes = 33'554'432;

// Why an image cannot be printed: beyond the decoder's limits, or no usable PNG.
enum class ImageFault : std::uint8_t { kTooLarge, kInvalid };

// kMsgImageTooLarge or kMsgImageInvalid.
[[nodiscard]] std::string_view image_error_text(ImageFault fault);

// Decodes PNG bytes (no other format is tried) of any colour type and bit
// depth, with tRNS applied, into grey flattened on white. Colour samples give
// the Rec. 709 luma of the stored values (0.2126 R + 0.7152 G + 0.0722 B in
// single precision, rounded to nearest); 16-bit samples keep their high byte.
// Then each pixel is (g × a + (255 − a) × 255) / 255, truncated.
// Fails with kMsgImageTooLarge when the width passes 4096, the height 40,000,
// or the buffers needed (the grey image, plus the whole RGBA image when the
// PNG is interlaced) or the ancillary chunks pass 256 MiB; with
// kMsgImageInvalid on any other decoding failure (truncated data included).
[[nodiscard]] std::expected<GrayImage, std::string> decode_png_gray(std::string_view png);

// A bitmap `width` dots wide: the image placed at the margin (the margin is
// at most the width), cropped evenly on both sides when wider than the room
// left (one column more on the right when odd), never scaled or centred;
// as high as the image, or at most `height_limit` rows. A dot is black when
// its pixel is strictly darker than `threshold`.
[[nodiscard]] Bitmap threshold_to_bitmap(const GrayImage& image, std::uint32_t width, std::uint8_t threshold,
                                         std::uint32_t margin, std::optional<std::uint32_t> height_limit);

}  // namespace kv
