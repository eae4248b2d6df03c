// Builds PNG files in memory with libspng's encoder, so that the image tests
// need no stored files.
#pragma once

#include <spng.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv::test {

struct PngSpec {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint8_t color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  std::uint8_t bit_depth = 8;
  bool interlaced = false;
  // The image in the PNG's own layout (rows packed, 16-bit samples in host
  // order), as spng_encode_image takes it with SPNG_FMT_PNG.
  std::vector<std::uint8_t> data;
  std::vector<spng_plte_entry> palette;
  std::optional<spng_trns> trns;
};

inline std::string encode_png(const PngSpec& spec) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (!ctx) throw std::runtime_error("spng_ctx_new");
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = spec.width;
  ihdr.height = spec.height;
  ihdr.color_type = spec.color_type;
  ihdr.bit_depth = spec.bit_depth;
  ihdr.interlace_method = spec.interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
  spng_set_ihdr(ctx, &ihdr);
  if (!spec.palette.empty()) {
    spng_plte plte{};
    plte.n_entries = static_cast<std::uint32_t>(spec.palette.size());
    for (std::size_t i = 0; i < spec.palette.size(); ++i) plte.entries[i] = spec.palette[i];
    spng_set_plte(ctx, &plte);
  }
  if (spec.trns) {
    spng_trns trns = *spec.trns;
    spng_set_trns(ctx, &trns);
  }
  int rc = spng_encode_image(ctx, spec.data.data(), spec.data.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  if (rc != 0) {
    spng_ctx_free(ctx);
    throw std::runtime_error(std::string("spng_encode_image: ") + spng_strerror(rc));
  }
  std::size_t len = 0;
  void* buf = spng_get_png_buffer(ctx, &len, &rc);
  spng_ctx_free(ctx);
  if (!buf) throw std::runtime_error("spng_get_png_buffer");
  std::string out(static_cast<const char*>(buf), len);
  free(buf);
  return out;
}

// An 8-bit grey PNG from its pixels, row by row.
inline std::string gray_png(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels) {
  return encode_png({.width = width, .height = height, .data = std::move(pixels)});
}

// A 16-bit PNG from its samples, row by row.
inline std::string png16(std::uint32_t width, std::uint32_t height, std::uint8_t color_type,
                         const std::vector<std::uint16_t>& samples,
                         std::optional<spng_trns> trns = std::nullopt) {
  std::vector<std::uint8_t> data(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::memcpy(data.data() + 2 * i, &samples[i], 2);
  }
  return encode_png({.width = width,
                     .height = height,
                     .color_type = color_type,
                     .bit_depth = 16,
                     .data = std::move(data),
                     .trns = trns});
}

}  // namespace kv::test
