// Any bytes through the PNG decoder and, when they decode, through the
// receipt and label rasterising: no crash, no overrun, and the bitmap keeps
// its shape and its clear padding bits.
//
// Mutated chunks would nearly always fail their CRC before the decoder looks
// at them, so the mutator fixes the CRC of every whole chunk after the
// signature (all but one mutation in eight): mutated headers, palettes and
// transparency chunks then reach the decoder.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "print/escpos.h"
#include "print/label.h"
#include "print/raster.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}();

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) c = kCrcTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Each chunk is length (4 bytes, big-endian), type (4), data, CRC (4) over
// type and data. Stops at the first chunk that does not fit.
void fix_chunk_crcs(std::uint8_t* data, std::size_t size) {
  std::size_t at = 8;
  while (size - at >= 12) {
    const std::uint32_t length = read_be32(data + at);
    if (length > size - at - 12) return;
    const std::uint32_t crc = crc32(data + at + 4, std::size_t{length} + 4);
    std::uint8_t* out = data + at + 8 + length;
    out[0] = static_cast<std::uint8_t>(crc >> 24);
    out[1] = static_cast<std::uint8_t>(crc >> 16);
    out[2] = static_cast<std::uint8_t>(crc >> 8);
    out[3] = static_cast<std::uint8_t>(crc);
    at += std::size_t{length} + 12;
  }
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, max_size);
  if (seed % 8 != 0 && size >= 8) fix_chunk_crcs(data, size);
  return size;
}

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
