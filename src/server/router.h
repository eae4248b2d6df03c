// The router: exact matching of the raw path (percent-encoded, no query)
// against a table of routes, one path parameter {job_id} for one segment, and
// the two fallbacks (404 for an unknown path, 405 for a known path asked
// with another method).
//
// A handler is a plain function or a coroutine, registered by one line of the
// route table (server/routes.cpp):
//
//   {"GET", "/v1/jobs/{job_id}", route<handle_get_job>},
//
// It takes `const RouteCall&` (or just `Veveruv&`) and returns an HttpAnswer
// or a std::expected<HttpAnswer, ApiError> (the error is written by
// api_error_into_response), or an asio::awaitable of either. Work that
// blocks (files, devices, the spooler, the scale link) goes through
// call.run_blocking, so that no handler holds a task thread. An exception
// from a handler or from its blocking work is answered 500 INTERNAL.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "error/api_error.h"
#include "server/http.h"
#include "server/raw_body.h"
#include "veveruv/runtime.h"

namespace kv {

struct Veveruv;

// Completes once the client has closed or reset its connection; see
// RouteCall::client_gone.
using ClientWatch = std::function<asio::awaitable<void>()>;

// What a handler receives.
struct RouteCall {
  std::shared_ptr<Veveruv> veveruv;
  const Headers& headers;
  std::string param;  // the {job_id} segment, percent-decoded; empty on routes without one
  RawBody body;       // the collected body; empty when none was sent
  asio::thread_pool& blocking;
  asio::thread_pool& long_work;
  ClientWatch watch_client;  // empty: the client is never seen to go

  // For a handler that waits on something else than its own work: completes
  // when the client closes or resets the connection meanwhile (what it sends
  // in the meantime is kept for its next request), and the connection is
  // then closed without an answer. It never completes while the client
  // stays; race it against the wait and the loser is cancelled:
  //
  //   auto answer = wait_for_answer(…);
  //   auto gone = call.client_gone();
  //   auto first = co_await (std::move(answer) || std::move(gone));
  [[nodiscard]] asio::awaitable<void> client_gone() const;

  // Runs `f` on the blocking pool and resumes the handler with its result.
  // Give `f` its own copy of `veveruv`: a client that goes away drops the
  // handler, not the work already started. Name the lambda before the
  // co_await: g++ 12 destroys a capturing lambda made inside a co_await
  // expression twice.
  //
  //   auto work = [v = call.veveruv] { return …; };
  //   co_return co_await call.run_blocking(std::move(work));
  template <class F>
  [[nodiscard]] asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) const {
    return kv::run_blocking(blocking, std::move(f));
  }
  // The same on the pool of long device work (a scale search, listening, a
  // network scan), so that no print waits behind it.
  template <class F>
  [[nodiscard]] asio::awaitable<std::invoke_result_t<F>> run_long_work(F f) const {
    return kv::run_blocking(long_work, std::move(f));
  }
};

[[nodiscard]] inline const RawBody& raw_body_of(const RouteCall& call) { return call.body; }

using Handler = asio::awaitable<HttpAnswer> (*)(const RouteCall&);

struct Route {
  std::string_view method;
  std::string_view path;  // exact, or with one "{job_id}" segment
  Handler handler;
};

namespace router_detail {
template <class T>
struct is_awaitable : std::false_type {};
template <class T>
struct is_awaitable<asio::awaitable<T>> : std::true_type {};

inline HttpAnswer into_answer(HttpAnswer a) { return a; }
inline HttpAnswer into_answer(std::expected<HttpAnswer, ApiError> a) {
  return a ? std::move(*a) : api_error_into_response(a.error());
}

template <auto F>
decltype(auto) invoke(const RouteCall& call) {
  if constexpr (std::is_invocable_v<decltype(F), const RouteCall&>) {
    return F(call);
  } else {
    return F(*call.veveruv);
  }
}
}  // namespace router_detail

// The Handler of a plain or coroutine handler function (see above).
template <auto F>
asio::awaitable<HttpAnswer> route(const RouteCall& call) {
  using Result = decltype(router_detail::invoke<F>(call));
  if constexpr (router_detail::is_awaitable<Result>::value) {
    co_return router_detail::into_answer(co_await router_detail::invoke<F>(call));
  } else {
    co_return router_detail::into_answer(router_detail::invoke<F>(call));
  }
}

// Where a request goes. `param` is the raw {job_id} segment.
struct RouteFound {
  const Route* route;
  std::string_view param;
};
struct RouteNotFound {};
struct RouteMethodNotAllowed {};
using RouteMatch = std::variant<RouteFound, RouteNotFound, RouteMethodNotAllowed>;

[[nodiscard]] RouteMatch match_route(std::span<const Route> routes, std::string_view method,
                                     std::string_view path);

// Percent-decodes a path segment ("%" not followed by two hexadecimal
// digits stays as it is); nullopt when the result is not valid UTF-8.
[[nodiscard]] std::optional<std::string> decode_path_param(std::string_view segment);

// 404 NOT_FOUND and 405 METHOD_NOT_ALLOWED.
[[nodiscard]] HttpAnswer handle_not_found();
[[nodiscard]] HttpAnswer handle_method_not_allowed();

// Routes the request and runs its handler; the fallbacks answer the rest. A
// {job_id} that is not UTF-8 once decoded is answered 400 in plain text
// before the handler runs.
[[nodiscard]] asio::awaitable<HttpAnswer> dispatch(std::span<const Route> routes, std::string_view method,
                                                   std::string_view path, std::shared_ptr<Veveruv> v,
                                                   const Headers& headers, RawBody body,
                                                   asio::thread_pool& blocking, asio::thread_pool& long_work,
                                                   ClientWatch watch_client = {});

}  // namespace kv
