/*
 * Decides from the header whether a request may go on, and builds the CORS answers that go with
 * the decision. check_head returns one of three verdicts, and the class it passes along selects
 * the body limit and whether check_signed has to follow. Nothing is stored between the calls: the
 * bound port, the clock and the rate table belong to the station, and the views in a verdict last
 * only as long as the headers.
 */
#include "server/request_check.h"

#include <algorithm>
#include <charconv>

#include "server/signature.h"
#include "veveruv/veveruv.h"

namespace kv {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Different lengths compare unequal. Only A to Z are folded, so the result doesn't depend on the
// locale.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Parameters are cut off first: "Application/JSON; charset=utf-8" is accepted. A missing header
// becomes an empty type and is refused.
bool is_json_content_type(std::optional<std::string_view> header) {
  std::string_view type = header.value_or("");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && is_blank(type.front())) type.remove_prefix(1);
  while (!type.empty() && is_blank(type.back())) type.remove_suffix(1);
  return equals_ignoring_ascii_case(type, "application/json");
}

bool host_is_ours(std::optional<std::string_view> host, std::uint16_t port) {
  constexpr std::string_view kPrefix = "127.0.0.1:";
  if (!host || !host->starts_with(kPrefix)) return false;
  // Enough for any port, as 65535 has five digits, so ec needs no check.
  char digits[8];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
  return host->substr(kPrefix.size()) == std::string_view(digits, static_cast<std::size_t>(end - digits));
}

HeadRefused refused(std::uint16_t status, std::string_view code, std::string_view message,
                    std::optional<std::string_view> cors_origin) {
  return HeadRefused{api_error_new(status, code, message), cors_origin};
}

}  // namespace

RouteClass route_class(std::string_view method, std::string_view path) {
  if (method == "GET" && path == "/v1/hello") return RouteClass::Public;
  if (method == "POST" && path == "/v1/pair") return RouteClass::Unsigned;
  // The strictest class is the fallback, so a route added to the table needs a signature unless it
  // is named above. POST /v1/hello lands here too.
  return RouteClass::Signed;
}

std::size_t body_limit(RouteClass c) { return c == RouteClass::Public ? kPublicBodyLimit : kBodyLimit; }

std::string_view request_path(std::string_view target) {
  // Without a "?" find gives npos and the whole target stays. "/v1/hello?x=1" becomes "/v1/hello",
  // and "?x=1" becomes "/".
  target = target.substr(0, target.find('?'));
  return target.empty() ? std::string_view("/") : target;
}

HeadVerdict check_head(const Veveruv& v, std::string_view method, std::string_view path, const Headers& headers) {
  if (!host_is_ours(header_str(headers, "Host"), v.port.load())) {
    return refused(421, kCodeHostNotAllowed, kMsgHostNotAllowed, std::nullopt);
  }

  const std::optional<std::string_view> origin = header_str(headers, "Origin");
  if (origin) {
    if (std::ranges::find(kAllowedOrigins, *origin) == kAllowedOrigins.end()) {
      return refused(403, kCodeOriginNotAllowed, kMsgOriginNotAllowed, std::nullopt);
    }
    // Must come before the marker header test: a browser's preflight only announces custom headers
    // and doesn't carry them.
    if (method == "OPTIONS") return HeadPreflight{*origin};
  } else if (method == "OPTIONS") {
    return refused(403, kCodeOriginNotAllowed, kMsgOriginNotAllowed, std::nullopt);
  }

  const RouteClass cls = route_class(method, path);
  // A public request may come without an Origin, but one that carries a foreign Origin was already
  // refused above.
  if (cls == RouteClass::Public) return HeadPassed{cls, origin};

  if (!origin) return refused(403, kCodeOriginNotAllowed, kMsgOriginNotAllowed, std::nullopt);
  // An absent header is an empty optional, which compares unequal to "1" and is refused like a
  // wrong value.
  if (header_str(headers, "X-Kavri-Veveruv") != "1") {
    return refused(400, kCodeHeaderRequired, kMsgHeaderRequired, origin);
  }
  if ((method == "POST" || method == "PUT") && !is_json_content_type(header_str(headers, "Content-Type"))) {
    return refused(415, kCodeContentTypeJson, kMsgContentTypeJson, origin);
  }
  return HeadPassed{cls, origin};
}

std::expected<std::string, ApiError> check_signed(Veveruv& v, std::string_view method, std::string_view path,
                                                  const Headers& headers, std::string_view body,
                                                  std::string_view origin) {
  auto key_id = verify_signature(v, method, path, headers, body, origin);
  if (!key_id) return key_id;
  // The rate is counted under the id that verify_signature returned, so a request that fails there
  // takes nothing from a key's allowance.
  if (!rate_limit_check(v.rate, *key_id, v.clock->now_mono())) {
    return std::unexpected(api_error_new(429, kCodeRateLimit, kMsgRateLimit));
  }
  return key_id;
}

ApiError body_too_large() { return api_error_new(413, kCodeBodyTooLarge, kMsgBodyTooLarge); }

Response preflight_response(std::string_view origin, unsigned http_version) {
  Response res(http::status::no_content, http_version);
  res.set("access-control-allow-origin", origin);
  res.set("access-control-allow-methods", "GET, POST, PUT, DELETE");
  res.set("access-control-allow-headers",
          "Content-Type, X-Kavri-Veveruv, X-Veveruv-Key-Id, X-Veveruv-Ts, X-Veveruv-Nonce, X-Veveruv-Sig");
  // Lets a browser that guards private networks call this loopback address from a public page.
  res.set("access-control-allow-private-network", "true");
  res.set("access-control-max-age", "600");
  // The allowed origin differs between callers, so a cache must not reuse the answer of one for
  // another.
  res.set("vary", "Origin");
  return res;
}

void add_cors_headers(Response& response, std::string_view origin) {
  response.set("access-control-allow-origin", origin);
  response.set("vary", "Origin");
}

}  // namespace kv
