// A full receipt render (decode, grey, threshold, ESC/POS) next to libspng's
// decode of the same PNG alone. The render may cost at most 1.5 × the decode.
#include <benchmark/benchmark.h>
#include <spng.h>

#include <cstdint>
#include <vector>

#include "print/escpos.h"
#include "print/png_fixture.h"

namespace {

constexpr std::uint32_t kWidth = 576;
constexpr std::uint32_t kHeight = 4000;

// A receipt-like RGBA image: white paper, lines of dark "glyphs" with grey
// anti-aliased edges, a few grey boxes and a transparent strip at the foot.
const std::string& receipt_png() {
  static const std::string png = [] {
    std::vector<std::uint8_t> px(std::size_t{kWidth} * kHeight * 4, 255);
    std::uint32_t seed = 12345;
    auto next = [&seed] {
      seed = seed * 1664525u + 1013904223u;
      return seed >> 16;
    };
    for (std::uint32_t line = 0; line + 32 < kHeight; line += 36) {
      for (std::uint32_t x = 8; x + 12 < kWidth; x += 12) {
        if (next() % 5 == 0) continue;  // a space
        const std::uint32_t glyph = next();
        for (std::uint32_t y = line + 6; y < line + 30; ++y) {
          for (std::uint32_t k = 0; k < 10; ++k) {
            if (!((glyph >> ((y + k) % 16)) & 1)) continue;
            std::uint8_t* p = &px[(std::size_t{y} * kWidth + x + k) * 4];
            const std::uint8_t v = (k == 0 || k == 9) ? 140 : 20;
            p[0] = v;
            p[1] = static_cast<std::uint8_t>(v + 5);
            p[2] = v;
          }
        }
      }
    }
    for (std::uint32_t y = 3900; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) px[(std::size_t{y} * kWidth + x) * 4 + 3] = 0;
    }
    return kv::test::encode_png({.width = kWidth, .height = kHeight,
                                 .color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, .data = std::move(px)});
  }();
  return png;
}

void BM_SpngDecodeAlone(benchmark::State& state) {
  const std::string& png = receipt_png();
  for (auto _ : state) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    std::size_t size = 0;
    spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
    std::vector<std::uint8_t> out(size);
    const int rc = spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
    spng_ctx_free(ctx);
    if (rc != 0) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["png_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_SpngDecodeAlone)->Unit(benchmark::kMillisecond);

// The first step of the render on its own, to show where the time goes.
void BM_DecodePngGray(benchmark::State& state) {
  const std::string& png = receipt_png();
  for (auto _ : state) {
    auto gray = kv::decode_png_gray(png);
    if (!gray) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(gray->pixels.data());
  }
}
BENCHMARK(BM_DecodePngGray)->Unit(benchmark::kMillisecond);

void BM_RenderReceipt(benchmark::State& state) {
  const std::string& png = receipt_png();
  const kv::ReceiptParams params{.width_dots = kWidth, .copies = 1, .cut = true, .open_drawer = true,
                                 .created_at = 1'700'000'000'000};
  for (auto _ : state) {
    auto bytes = kv::render_receipt_job(png, params, 1'700'000'001'000);
    if (!bytes) state.SkipWithError("render failed");
    benchmark::DoNotOptimize(bytes->data());
  }
}
BENCHMARK(BM_RenderReceipt)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
