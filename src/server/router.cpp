/*
 * Turns a method and a raw path into an answer. Matching works on the path as sent; the parameter
 * is decoded only once a route is found, so handlers get plain text. dispatch then builds the
 * RouteCall, which lives in its coroutine until the handler ends, and turns whatever the handler
 * throws into a 500.
 */
#include "server/router.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/text.h"
#include "veveruv/veveruv.h"

namespace kv {

namespace {

constexpr std::string_view kParam = "{job_id}";

// The raw segment in place of {job_id}, or nullopt when the path does not
// fit the pattern.
std::optional<std::string_view> fit(std::string_view pattern, std::string_view path) {
  const std::size_t at = pattern.find(kParam);
  if (at == std::string_view::npos) {
    // A match without a parameter gives an empty view, which must stay distinct from nullopt, the
    // sign of no match.
    return pattern == path ? std::optional<std::string_view>(std::string_view()) : std::nullopt;
  }
  const std::string_view prefix = pattern.substr(0, at);
  const std::string_view suffix = pattern.substr(at + kParam.size());
  // The "<=" refuses an empty segment and keeps prefix and suffix from overlapping. For
  // "/v1/jobs/{job_id}" the prefix has 9 characters and the suffix none, so "/v1/jobs/" itself, 9
  // long, does not fit.
  if (path.size() <= prefix.size() + suffix.size() || !path.starts_with(prefix) || !path.ends_with(suffix)) {
    return std::nullopt;
  }
  const std::string_view segment = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  // Only a literal slash is refused here. "%2F" passes, and is a slash in the decoded parameter.
  if (segment.find('/') != std::string_view::npos) return std::nullopt;
  return segment;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

HttpAnswer internal_error() { return api_error_into_response(api_error_new(500, kCodeInternal, kMsgInternal)); }

}  // namespace

// The result points into `routes` and views `path`, so both must outlive it.
RouteMatch match_route(std::span<const Route> routes, std::string_view method, std::string_view path) {
  bool path_known = false;
  for (const Route& r : routes) {
    const auto segment = fit(r.path, path);
    if (!segment) continue;
    if (r.method == method) return RouteFound{&r, *segment};
    // The search goes on, because a later row may hold the same path with the right method; 405 is
    // settled only after the whole table.
    path_known = true;
  }
  if (path_known) return RouteMethodNotAllowed{};
  return RouteNotFound{};
}

std::optional<std::string> decode_path_param(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // "%41" gives 4 * 16 + 1 = 65, the letter A. Decoding is done once: "%2541" becomes "%41" and
    // stays so.
    if (segment[i] == '%' && i + 2 < segment.size() && hex_value(segment[i + 1]) >= 0 &&
        hex_value(segment[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(segment[i + 1]) * 16 + hex_value(segment[i + 2])));
      i += 2;
    } else {
      out.push_back(segment[i]);
    }
  }
  // Checked after decoding, since escapes can form bytes that are not UTF-8, such as a lone "%FF".
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

asio::awaitable<void> RouteCall::client_gone() const {
  if (watch_client) {
    co_await watch_client();
    co_return;
  }
  // Without a watch, a timer set to the latest possible time keeps this side of a race from
  // winning.
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));  // ends only when cancelled
}

HttpAnswer handle_not_found() { return api_error_into_response(api_error_new(404, kCodeNotFound, kMsgNotFound)); }

HttpAnswer handle_method_not_allowed() {
  return api_error_into_response(api_error_new(405, kCodeMethodNotAllowed, kMsgMethodNotAllowed));
}

asio::awaitable<HttpAnswer> dispatch(std::span<const Route> routes, std::string_view method,
                                     std::string_view path, std::shared_ptr<Veveruv> v, const Headers& headers,
                                     RawBody body, asio::thread_pool& blocking, asio::thread_pool& long_work,
                                     ClientWatch watch_client) {
  const RouteMatch match = match_route(routes, method, path);
  if (std::holds_alternative<RouteNotFound>(match)) co_return handle_not_found();
  if (std::holds_alternative<RouteMethodNotAllowed>(match)) co_return handle_method_not_allowed();
  const auto& found = std::get<RouteFound>(match);
  std::optional<std::string> param = decode_path_param(found.param);
  if (!param) {
    co_return HttpAnswer{400, "text/plain; charset=utf-8", "Invalid URL: Invalid UTF-8 in `job_id`"};
  }
  const RouteCall call{std::move(v), headers,   std::move(*param),      std::move(body),
                       blocking,     long_work, std::move(watch_client)};
  try {
    // Awaited inside the try, so that an exception thrown after the handler has suspended is
    // caught here too.
    co_return co_await found.route->handler(call);
  } catch (...) {
  }
  co_return internal_error();
}

}  // namespace kv
