// The check every request passes before the router: the Host is the
// station's own address, the Origin one of the point of sale's pages, and,
// for every route but the public greeting, the marker header, a JSON
// content type, a bounded body and (signed routes) a valid signature within
// the key's rate. It answers CORS preflights itself.
//
// The steps run in a fixed order and the first refusal is the answer; the
// connection calls check_head on the header, collects the body under
// body_limit, then calls check_signed for the signed class.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/api_error.h"
#include "server/http.h"

namespace kv {

struct Veveruv;

// The pages the point of sale runs from, compared byte for byte.
inline constexpr std::array<std::string_view, 3> kAllowedOrigins = {"https://kavri.app", "https://www.kavri.app",
                                                                    "https://caja.kavri.app"};

enum class RouteClass : std::uint8_t {
  Public,    // GET /v1/hello
  Unsigned,  // POST /v1/pair
  Signed,    // everything else, unknown paths and other methods included
};

// From the method as sent and the path (see request_path).
[[nodiscard]] RouteClass route_class(std::string_view method, std::string_view path);

inline constexpr std::size_t kPublicBodyLimit = 1024;
inline constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;
[[nodiscard]] std::size_t body_limit(RouteClass c);

// The request target up to its first "?", "/" when that is empty.
[[nodiscard]] std::string_view request_path(std::string_view target);

// The header passed: go on with the body. `origin` is the allowed Origin
// when the request carried one (always for the unsigned and signed classes).
struct HeadPassed {
  RouteClass route_class;
  std::optional<std::string_view> origin;
};
// An OPTIONS request from an allowed Origin: answer the preflight.
struct HeadPreflight {
  std::string_view origin;
};
// Refused. `cors_origin` is the Origin to name on the answer: the allowed
// Origin for refusals after the Origin step, nothing before it.
struct HeadRefused {
  ApiError error;
  std::optional<std::string_view> cors_origin;
};
using HeadVerdict = std::variant<HeadPassed, HeadPreflight, HeadRefused>;

// The steps that need only the header: Host (421 HOST_NOT_ALLOWED), Origin
// (403 ORIGIN_NOT_ALLOWED; a preflight for OPTIONS), and for the unsigned
// and signed classes the Origin's presence (403), the marker header
// X-Kavri-Veveruv: 1 (400 VEVERUV_HEADER_REQUIRED) and, for POST and PUT,
// the JSON content type (415 CONTENT_TYPE_JSON). Reads the bound port. The
// views point into `headers`.
[[nodiscard]] HeadVerdict check_head(const Veveruv& v, std::string_view method, std::string_view path,
                                     const Headers& headers);

// The signed class after its body: verify_signature, then the key's rate
// (429 VEVERUV_RATE_LIMIT). Returns the key id (the request's SignedBy).
[[nodiscard]] std::expected<std::string, ApiError> check_signed(Veveruv& v, std::string_view method,
                                                                std::string_view path, const Headers& headers,
                                                                std::string_view body, std::string_view origin);

// 413 BODY_TOO_LARGE: a body over its limit, or one that could not be read.
[[nodiscard]] ApiError body_too_large();

// The 204 preflight answer, its headers in their fixed order.
[[nodiscard]] Response preflight_response(std::string_view origin, unsigned http_version);

// access-control-allow-origin and vary on an answer of an allowed Origin.
void add_cors_headers(Response& response, std::string_view origin);

}  // namespace kv
