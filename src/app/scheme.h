// The answers of the window's own URI scheme, kavri://localhost/{key}: the
// asset under the key, with the content type of its extension. The WebKit
// glue sends every answer, found or not, with the window's policy as its
// Content-Security-Policy header.
#pragma once

#include <string>
#include <string_view>

#include "app/assets.h"

namespace kv {

inline constexpr std::string_view kSchemeName = "kavri";
inline constexpr std::string_view kSchemeHost = "localhost";

struct SchemeAnswer {
  int status = 200;
  std::string_view reason = "OK";
  std::string_view content_type;
  std::string body;
};

// 200 with the decompressed asset when `host` is "localhost" and `path` is a
// key of the set; 404 with an empty text/plain body for any other host or
// key; 500 when the stored asset is damaged (logged).
[[nodiscard]] SchemeAnswer answer_scheme_request(const AssetSet& assets, std::string_view host,
                                                 std::string_view path);

}  // namespace kv
