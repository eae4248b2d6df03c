// A full receipt render (decode, grey, threshold, ESC/POS) against its
// floor: libspng's own decode of the same PNG, row by row into one row
// buffer in the format the renderer asks for, as the renderer decodes. The
// three (floor, the grey decode alone, the render) run in turns in one loop;
// the report gives their medians and the ratios to the floor. Goal: render_x
// at most 1.5.
#include <benchmark/benchmark.h>
#include <spng.h>

#include <cstdint>
#include <vector>

#include "alternating.h"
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
    return kv::test::encode_png({.width = kWidth,
                                 .height = kHeight,
                                 .color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA,
                                 .data = std::move(px)});
  }();
  return png;
}

// libspng alone: the image decoded progressively, each row into the same
// buffer, tRNS applied. False when it fails.
bool spng_rows(const std::string& png) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_ihdr ihdr{};
  bool ok = spng_get_ihdr(ctx, &ihdr) == 0 &&
            spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE) == 0;
  std::vector<std::uint8_t> row(std::size_t{ihdr.width} * 4);
  for (std::uint32_t y = 0; ok && y < ihdr.height; ++y) {
    const int rc = spng_decode_row(ctx, row.data(), row.size());
    ok = rc == 0 || (rc == SPNG_EOI && y + 1 == ihdr.height);
    benchmark::DoNotOptimize(row.data());
  }
  spng_ctx_free(ctx);
  return ok;
}

void BM_RenderReceiptAgainstSpngRows(benchmark::State& state) {
  const std::string& png = receipt_png();
  const kv::ReceiptParams params{
      .width_dots = kWidth, .copies = 1, .cut = true, .open_drawer = true, .created_at = 1'700'000'000'000};
  kv::bench::Alternating alt({
      {"spng_rows",
       [&] {
         if (!spng_rows(png)) state.SkipWithError("decode failed");
       }},
      {"gray",
       [&] {
         auto gray = kv::decode_png_gray(png);
         if (!gray) state.SkipWithError("decode failed");
         benchmark::DoNotOptimize(gray);
       }},
      {"render",
       [&] {
         auto bytes = kv::render_receipt_job(png, params, 1'700'000'001'000);
         if (!bytes) state.SkipWithError("render failed");
         benchmark::DoNotOptimize(bytes);
       }},
  });
  for (auto _ : state) alt.round();
  alt.report(state);
  state.counters["png_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_RenderReceiptAgainstSpngRows)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
