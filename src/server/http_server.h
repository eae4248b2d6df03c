// The serving loop of the local API: accepts connections on the bound
// listener and serves each one on a coroutine of its own (HTTP/1.1 and 1.0,
// persistent connections), every request through the request check and the
// router.
//
// Bounds that a local program cannot push past: at most 64 connections at
// once (the next is accepted and closed at once), at most 64 MiB of request
// bodies held at once (beyond it, 413), a request header within 30 s, its
// body within 60 s, an idle persistent connection closed after 120 s, an
// answer written within 30 s. A handler's own time is not bounded here; a
// handler that waits may watch its client (RouteCall::client_gone), and a
// client that leaves meanwhile has its connection closed without an answer.
// Accept failures from exhausted resources (EMFILE, ENFILE, ENOBUFS, ENOMEM)
// and aborted connections back off (50 ms doubling to 1 s) and the loop goes
// on; any other accept failure ends it with the error logged.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "server/router.h"

namespace kv {

struct Veveruv;

struct ServerLimits {
  std::size_t max_connections = 64;
  std::size_t max_body_bytes_in_flight = 64 * 1024 * 1024;
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
};

// Stores the port in `v.port`, then serves the listener until a fatal accept
// failure ("el servidor local se detuvo: …" on the server log target).
// Handlers' work runs on the runtime's pools (RouteCall::run_blocking and
// run_long_work).
[[nodiscard]] asio::awaitable<void> run_http_server(asio::ip::tcp::acceptor listener, std::shared_ptr<Veveruv> v,
                                                    std::uint16_t port, Runtime& rt,
                                                    std::span<const Route> routes, ServerLimits limits = {});

}  // namespace kv
