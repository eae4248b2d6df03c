#include "app/scheme.h"

#include "base/log.h"

namespace kv {

SchemeAnswer answer_scheme_request(const AssetSet& assets, std::string_view host, std::string_view path) {
  const EmbeddedAsset* asset = host == kSchemeHost ? find_asset(assets, path) : nullptr;
  if (asset == nullptr) return {404, "Not Found", "text/plain", {}};
  auto bytes = decompress_asset(*asset);
  if (!bytes) {
    log_error(kLogApp, "no se pudo servir {}: {}", asset->key, bytes.error());
    return {500, "Internal Server Error", "text/plain", {}};
  }
  return {200, "OK", content_type_of(asset->key), std::move(*bytes)};
}

}  // namespace kv
