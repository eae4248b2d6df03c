// The web assets that the window shows: the five files of the UI build,
// carried inside the program Brotli-compressed under their keys ("/index.html",
// "/assets/index-….js", …) by veveruv-embed, and decompressed only when the
// page asks for one. The set also carries the script hash that the window's
// content security policy names.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kv {

struct EmbeddedAsset {
  std::string_view key;                   // "/index.html"
  std::span<const unsigned char> brotli;  // the compressed bytes
  std::size_t size = 0;                   // the original size
};

struct AssetSet {
  std::span<const EmbeddedAsset> files;
  // "'sha256-" + the base64 SHA-256 of the script bundle + "'": 53 characters.
  std::string_view script_hash;
};

// The program's own page, compiled in from the UI build.
[[nodiscard]] const AssetSet& ui_assets();

// The asset stored under exactly this key, or nullptr.
[[nodiscard]] const EmbeddedAsset* find_asset(const AssetSet& set, std::string_view key);

// The original bytes. Fails (with the decoder's reason) only when the stored
// bytes are damaged or do not give the recorded size.
[[nodiscard]] std::expected<std::string, std::string> decompress_asset(const EmbeddedAsset& asset);

// The content type of a key's extension: "text/html", "text/css",
// "text/javascript", "image/svg+xml"; else "application/octet-stream".
[[nodiscard]] std::string_view content_type_of(std::string_view key);

}  // namespace kv
