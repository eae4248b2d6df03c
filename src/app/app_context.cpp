/*
 * Builds the context a window's page starts from: the content security policy with the script hash
 * set into it, the asset set, and the window icons decoded to RGBA with libspng. Two stateless
 * checks beside it decide, from the permissions passed in, which addresses the page may open and
 * which events it may get. An icon that fails to decode is logged and does not stop the build.
 */
#include "app/app_context.h"

#include <spng.h>

#include <expected>
#include <memory>
#include <string>

#include "base/log.h"

namespace kv {
namespace {

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// The icons are our own files; the limits only keep a damaged one from
// asking for a huge buffer.
constexpr std::uint32_t kIconMaxSide = 1024;

std::expected<RgbaImage, std::string> decode_icon(const IconFile& file) {
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  if (!ctx) return std::unexpected(std::string("out of memory"));
  // Set before the header is read, so an image over 1024 pixels on a side fails before its pixel
  // buffer is allocated.
  spng_set_image_limits(ctx.get(), kIconMaxSide, kIconMaxSide);
  const auto failed = [&](int rc) { return std::unexpected(std::string(file.name) + ": " + spng_strerror(rc)); };
  // libspng only reads from the buffer; its signature just lacks the const.
  if (int rc = spng_set_png_buffer(ctx.get(), const_cast<unsigned char*>(file.png.data()), file.png.size());
      rc != 0) {
    return failed(rc);
  }
  // RGBA8 takes four bytes a pixel, so a 32 by 32 icon needs 4096; spng_decode_image refuses a
  // smaller buffer.
  std::size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size); rc != 0) return failed(rc);
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr); rc != 0) return failed(rc);
  RgbaImage image{ihdr.width, ihdr.height, std::vector<std::uint8_t>(size)};
  // SPNG_DECODE_TRNS applies a tRNS chunk to the alpha channel; without it those pixels would come
  // out opaque.
  if (int rc = spng_decode_image(ctx.get(), image.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS); rc != 0) {
    return failed(rc);
  }
  return image;
}

}  // namespace

bool page_may_navigate(const PagePermissions& permissions, std::string_view uri) {
  return uri.starts_with(permissions.origin) && uri.size() > permissions.origin.size() &&
         uri[permissions.origin.size()] == '/';
}

bool page_may_receive(const PagePermissions& permissions, std::string_view event) {
  for (std::string_view name : permissions.events) {
    if (name == event) return true;
  }
  return false;
}

// The hash goes in verbatim as a script-src source, so the caller supplies it with its single
// quotes.
std::string content_security_policy(std::string_view script_hash) {
  std::string csp =
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
      "script-src 'self' ";
  csp += script_hash;
  csp +=
      "; connect-src ipc: ipc://localhost; object-src 'none'; base-uri 'none'; "
      "frame-ancestors 'none'";
  return csp;
}

AppContext build_app_context(const AssetSet& assets) { return build_app_context(assets, window_icon_files()); }

AppContext build_app_context(const AssetSet& assets, std::span<const IconFile> icons) {
  AppContext context;
  context.content_security_policy = content_security_policy(assets.script_hash);
  context.assets = assets;
  for (const IconFile& file : icons) {
    auto image = decode_icon(file);
    if (!image) {
      log_warn(kLogApp, "failed to load the default window icon from the application icon resource: {}",
               image.error());
      // Drops the icons already decoded too, so the list holds every size or none.
      context.icon.clear();
      break;
    }
    context.icon.push_back(std::move(*image));
  }
  return context;
}

}  // namespace kv
