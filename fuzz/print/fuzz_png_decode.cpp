// Any bytes through the PNG decoder and, when they decode, through the
// receipt and label rasterising: no crash, no overrun, and the bitmap keeps
// its shape and its clear padding bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "print/escpos.h"
#include "print/label.h"
#include "print/raster.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view png(reinterpret_cast<const char*>(data), size);
  auto gray = kv::decode_png_gray(png);
  if (!gray) {
    if (gray.error() != kv::kMsgImageTooLarge && gray.error() != kv::kMsgImageInvalid) std::abort();
    return 0;
  }
  if (gray->pixels.size() != std::size_t{gray->width} * gray->height) std::abort();

  // The trailing bytes choose the target, so crops and margins both get hit.
  const std::uint32_t width = size > 0 ? 8 + data[size - 1] * 3 : 576;
  const std::uint32_t margin = size > 1 ? data[size - 2] % 80 : 0;
  const kv::Bitmap receipt = kv::threshold_to_bitmap(*gray, width, 128, margin, std::nullopt);
  if (receipt.height != gray->height || receipt.data.size() != receipt.row_bytes * receipt.height) std::abort();
  if (width % 8 != 0) {
    const auto pad = static_cast<std::uint8_t>(0xFFu >> (width % 8));
    for (std::uint32_t y = 0; y < receipt.height; ++y) {
      if (receipt.data[(y + 1) * receipt.row_bytes - 1] & pad) std::abort();
    }
  }
  const std::string raster = kv::escpos_raster(receipt);
  if (raster.size() != receipt.data.size() + 8 * ((receipt.height + 254) / 255)) std::abort();

  const kv::Bitmap label = kv::threshold_to_bitmap(*gray, 320, 128, 0, 240);
  if (label.height > 240) std::abort();
  (void)kv::render_zpl(label, 1);
  return 0;
}
