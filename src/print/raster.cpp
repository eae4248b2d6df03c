#include "print/raster.h"

#include <spng.h>

#include <algorithm>
#include <memory>

namespace kv {

namespace {

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using SpngCtx = std::unique_ptr<spng_ctx, SpngFree>;

std::unexpected<std::string> image_failure(ImageFault fault) {
  return std::unexpected(std::string(image_error_text(fault)));
}

// The decoder's own limit and memory errors; every other code means the
// bytes are not a usable PNG.
ImageFault fault_of(int rc) {
  const bool limit = rc == SPNG_EUSER_WIDTH || rc == SPNG_EUSER_HEIGHT || rc == SPNG_ECHUNK_LIMITS ||
                     rc == SPNG_EMEM;
  return limit ? ImageFault::kTooLarge : ImageFault::kInvalid;
}

std::uint8_t flatten_on_white(std::uint32_t g, std::uint32_t a) {
  return static_cast<std::uint8_t>((g * a + (255 - a) * 255) / 255);
}

// Rec. 709 luma of stored 8-bit samples, in single precision, rounded to the
// nearest integer (halves up; the value is never negative) and clamped.
std::uint32_t luma(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  const float l = 0.2126f * static_cast<float>(r) + 0.7152f * static_cast<float>(g) +
                  0.0722f * static_cast<float>(b);
  auto v = static_cast<std::uint32_t>(l);
  v += (l - static_cast<float>(v)) >= 0.5f ? 1 : 0;
  return std::min<std::uint32_t>(v, 255);
}

// One row of RGBA8 into flattened grey. Kept branch-free so that it
// vectorises: this loop and the decoder are all the per-pixel work there is.
void rgba_row_to_gray(const std::uint8_t* rgba, std::uint8_t* out, std::uint32_t width) {
  for (std::uint32_t i = 0; i < width; ++i) {
    const std::uint8_t* p = rgba + std::size_t{i} * 4;
    out[i] = flatten_on_white(luma(p[0], p[1], p[2]), p[3]);
  }
}

void ga_row_to_gray(const std::uint8_t* ga, std::uint8_t* out, std::uint32_t width) {
  for (std::uint32_t i = 0; i < width; ++i) {
    out[i] = flatten_on_white(ga[std::size_t{i} * 2], ga[std::size_t{i} * 2 + 1]);
  }
}

}  // namespace

Bitmap bitmap_new(std::uint32_t width, std::uint32_t height) {
  Bitmap b;
  b.width = width;
  b.height = height;
  b.row_bytes = (std::size_t{width} + 7) / 8;
  b.data.assign(b.row_bytes * height, 0);
  return b;
}

void bitmap_set_pixel(Bitmap& bitmap, std::uint32_t x, std::uint32_t y) {
  if (x >= bitmap.width || y >= bitmap.height) return;
  bitmap.data[std::size_t{y} * bitmap.row_bytes + x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
}

void bitmap_fill_rect(Bitmap& bitmap, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  // 64-bit ends so that x + w cannot wrap.
  const std::uint64_t x_end = std::min<std::uint64_t>(std::uint64_t{x} + w, bitmap.width);
  const std::uint64_t y_end = std::min<std::uint64_t>(std::uint64_t{y} + h, bitmap.height);
  for (std::uint64_t yy = y; yy < y_end; ++yy) {
    std::uint8_t* row = bitmap.data.data() + yy * bitmap.row_bytes;
    for (std::uint64_t xx = x; xx < x_end; ++xx) {
      row[xx / 8] |= static_cast<std::uint8_t>(0x80u >> (xx % 8));
    }
  }
}

std::string_view image_error_text(ImageFault fault) {
  return fault == ImageFault::kTooLarge ? kMsgImageTooLarge : kMsgImageInvalid;
}

std::expected<GrayImage, std::string> decode_png_gray(std::string_view png) {
  SpngCtx ctx(spng_ctx_new(0));
  if (!ctx) return image_failure(ImageFault::kTooLarge);
  spng_set_image_limits(ctx.get(), kPngMaxWidth, kPngMaxHeight);
  spng_set_chunk_limits(ctx.get(), kPngMaxDecodeBytes, kPngMaxDecodeBytes);
  // libspng only reads from the buffer; its signature just lacks the const.
  if (int rc = spng_set_png_buffer(ctx.get(), const_cast<char*>(png.data()), png.size()); rc != 0) {
    return image_failure(fault_of(rc));
  }
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr); rc != 0) return image_failure(fault_of(rc));

  const std::uint32_t w = ihdr.width;
  const std::uint32_t h = ihdr.height;
  const bool interlaced = ihdr.interlace_method != SPNG_INTERLACE_NONE;
  // Grey without alpha of at most 8 bits has its own grey-alpha format
  // (libspng offers it for no other type); everything else goes through RGBA8.
  const bool gray_fmt = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && ihdr.bit_depth <= 8;
  const int fmt = gray_fmt ? SPNG_FMT_GA8 : SPNG_FMT_RGBA8;
  const std::uint64_t px_bytes = gray_fmt ? 2 : 4;
  const std::uint64_t pixels = std::uint64_t{w} * h;
  // An interlaced image is only whole after its last pass, so it is decoded
  // into one buffer; any other is decoded row by row into one row buffer.
  const std::uint64_t need = pixels + (interlaced ? pixels * px_bytes : w * px_bytes);
  if (need > kPngMaxDecodeBytes) return image_failure(ImageFault::kTooLarge);

  GrayImage out;
  out.width = w;
  out.height = h;
  // Reserved, not filled: rows are appended as they are decoded, so damaged
  // data fails before the image's pages are ever touched.
  out.pixels.reserve(pixels);
  const auto append_row = [&out, w](auto to_gray, const std::uint8_t* src) {
    const std::size_t at = out.pixels.size();
    out.pixels.resize(at + w);
    to_gray(src, out.pixels.data() + at, w);
  };
  auto to_gray = gray_fmt ? ga_row_to_gray : rgba_row_to_gray;
  const std::size_t row_len = w * px_bytes;

  if (interlaced) {
    const std::size_t whole_len = pixels * px_bytes;
    const auto whole = std::make_unique_for_overwrite<std::uint8_t[]>(whole_len);
    if (int rc = spng_decode_image(ctx.get(), whole.get(), whole_len, fmt, SPNG_DECODE_TRNS); rc != 0) {
      return image_failure(fault_of(rc));
    }
    for (std::uint32_t y = 0; y < h; ++y) {
      append_row(to_gray, whole.get() + y * row_len);
    }
    return out;
  }

  if (int rc = spng_decode_image(ctx.get(), nullptr, 0, fmt, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
      rc != 0) {
    return image_failure(fault_of(rc));
  }
  std::vector<std::uint8_t> row(row_len);
  for (std::uint32_t y = 0; y < h; ++y) {
    const int rc = spng_decode_row(ctx.get(), row.data(), row.size());
    // SPNG_EOI comes with the last row, once the rest of the file was read.
    if (rc != 0 && !(rc == SPNG_EOI && y + 1 == h)) return image_failure(fault_of(rc));
    append_row(to_gray, row.data());
  }
  return out;
}

Bitmap threshold_to_bitmap(const GrayImage& image, std::uint32_t width, std::uint8_t threshold,
                           std::uint32_t margin, std::optional<std::uint32_t> height_limit) {
  const std::uint32_t m = std::min(margin, width);
  const std::uint32_t room = width - m;
  const std::uint32_t n = std::min(image.width, room);
  const std::uint32_t first = image.width > room ? (image.width - room) / 2 : 0;
  const std::uint32_t height = height_limit ? std::min(image.height, *height_limit) : image.height;

  Bitmap bitmap = bitmap_new(width, height);
  // Dots m .. m + n − 1 are drawn. Whole bytes inside that span are packed
  // eight pixels at a time; the partial bytes at its two ends dot by dot.
  const std::uint32_t end = m + n;
  const std::uint32_t full_begin = std::min((m + 7) / 8 * 8, end);
  const std::uint32_t full_end = std::max(end / 8 * 8, full_begin);
  const auto dot = [&](const std::uint8_t* src, std::uint8_t* dst, std::uint32_t x) {
    dst[x / 8] |= static_cast<std::uint8_t>((src[x - m] < threshold ? 0x80u : 0u) >> (x % 8));
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* src = image.pixels.data() + std::size_t{y} * image.width + first;
    std::uint8_t* dst = bitmap.data.data() + std::size_t{y} * bitmap.row_bytes;
    for (std::uint32_t x = m; x < full_begin; ++x) dot(src, dst, x);
    for (std::uint32_t x = full_begin; x < full_end; x += 8) {
      const std::uint8_t* p = src + (x - m);
      unsigned byte = 0;
      for (unsigned b = 0; b < 8; ++b) byte |= (p[b] < threshold ? 0x80u : 0u) >> b;
      dst[x / 8] = static_cast<std::uint8_t>(byte);
    }
    for (std::uint32_t x = full_end; x < end; ++x) dot(src, dst, x);
  }
  return bitmap;
}

}  // namespace kv
