#include "app/assets.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace kv {

const EmbeddedAsset* find_asset(const AssetSet& set, std::string_view key) {
  for (const EmbeddedAsset& asset : set.files) {
    if (asset.key == key) return &asset;
  }
  return nullptr;
}

std::expected<std::string, std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t decoded = out.size();
  const BrotliDecoderResult r = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded,
                                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS) {
    return std::unexpected("el recurso " + std::string(asset.key) + " está dañado");
  }
  if (decoded != asset.size) {
    return std::unexpected("el recurso " + std::string(asset.key) + " no tiene el tamaño esperado");
  }
  return out;
}

std::string_view content_type_of(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTypes{{
      {".html", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".svg", "image/svg+xml"},
  }};
  // A dot counts only after the last slash: "/a.js/b" gives the name "b" and so the fallback type.
  const std::size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    for (const auto& [ext, type] : kTypes) {
      if (name.substr(dot) == ext) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace kv
