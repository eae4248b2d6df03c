#include "server/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "server/request_check.h"
#include "veveruv/veveruv.h"

namespace kv {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// The bytes of request bodies held at once, over all connections.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t cap) : cap_(cap) {}
  [[nodiscard]] bool charge(std::size_t n) {
    std::size_t used = used_.load();
    do {
      if (n > cap_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
  }
  void release(std::size_t n) { used_.fetch_sub(n); }

 private:
  const std::size_t cap_;
  std::atomic<std::size_t> used_{0};
};

// A request body collected under the class's limit and the shared budget,
// both checked before each frame is added (and against a Content-Length
// before anything is read). What it charged goes back when it is destroyed.
struct CollectBody {
  struct value_type {
    std::string bytes;
    std::size_t limit = 0;
    BodyBudget* budget = nullptr;
    std::size_t charged = 0;

    value_type() = default;
    value_type(const value_type&) = delete;
    value_type& operator=(const value_type&) = delete;
    ~value_type() {
      if (budget) budget->release(charged);
    }
    // Room for `total` bytes in all.
    [[nodiscard]] bool reserve(std::uint64_t total) {
      if (total > limit) return false;
      if (total <= charged) return true;
      const auto more = static_cast<std::size_t>(total) - charged;
      if (!budget || !budget->charge(more)) return false;
      charged += more;
      return true;
    }
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (!length) return;
      if (!body_.reserve(*length)) {
        ec = http::error::body_limit;
        return;
      }
      body_.bytes.reserve(static_cast<std::size_t>(*length));
    }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      const std::size_t n = beast::buffer_bytes(buffers);
      if (!body_.reserve(std::uint64_t{body_.bytes.size()} + n)) {
        ec = http::error::body_limit;
        return 0;
      }
      for (const auto b : beast::buffers_range_ref(buffers)) {
        body_.bytes.append(static_cast<const char*>(b.data()), b.size());
      }
      ec = {};
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using RequestParser = http::request_parser<CollectBody>;

struct Shared {
  Shared(std::shared_ptr<Veveruv> v, Runtime& rt, std::span<const Route> r, const ServerLimits& l)
      : veveruv(std::move(v)),
        blocking(rt.blocking()),
        long_work(rt.long_work()),
        routes(r),
        limits(l),
        budget(l.max_body_bytes_in_flight) {}
  std::shared_ptr<Veveruv> veveruv;
  asio::thread_pool& blocking;
  asio::thread_pool& long_work;
  std::span<const Route> routes;
  ServerLimits limits;
  BodyBudget budget;
  std::atomic<std::size_t> connections{0};
};

struct ConnectionSlot {
  explicit ConnectionSlot(Shared& s) : shared(s) {}
  ~ConnectionSlot() { shared.connections.fetch_sub(1); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  Shared& shared;
};

Response to_response(HttpAnswer answer, unsigned version, std::optional<std::string_view> cors_origin) {
  Response res(static_cast<http::status>(answer.status), version);
  res.set("content-type", answer.content_type);
  if (cors_origin) add_cors_headers(res, *cors_origin);
  res.set("content-length", std::to_string(answer.body.size()));
  res.body() = std::move(answer.body);
  return res;
}

// The answer to one request, and whether the connection can take another.
// `client_gone`: the client left while its handler ran; nothing is written.
struct Reply {
  Response response;
  bool keep_alive = true;
  bool client_gone = false;
};

// One connection: its socket, what it has read ahead, and the deadline of
// what it waits for. A watchdog on the connection's strand closes the socket
// once the deadline has passed; setting a deadline is a plain store, so a
// request costs no timer operations.
struct Connection {
  using Time = std::chrono::steady_clock::time_point;
  explicit Connection(tcp::socket s) : socket(std::move(s)), watchdog(socket.get_executor()) {}
  void expires_after(std::chrono::milliseconds d) { deadline = std::chrono::steady_clock::now() + d; }
  void expires_never() { deadline = Time::max(); }

  tcp::socket socket;
  beast::flat_buffer buffer;
  asio::steady_timer watchdog;
  Time deadline = Time::max();
  bool done = false;
  bool client_gone = false;  // the client closed or reset the connection during a handler
};

// What a connection reads ahead for its next request while a handler waits.
constexpr std::size_t kReadAheadWhileWaiting = 64 * 1024;

// While a handler waits: reads what the client sends into the connection's
// buffer, where the next request finds it, until the client closes or
// resets the connection. Cancellation (the handler's wait ended first) ends
// the read and leaves the connection as it is. Beyond the read-ahead bound
// it stops reading and only waits to be cancelled.
asio::awaitable<void> watch_client(Connection& c) {
  beast::error_code ec;
  while (c.buffer.size() < kReadAheadWhileWaiting) {
    const std::size_t n = co_await c.socket.async_read_some(
        c.buffer.prepare(kReadAheadWhileWaiting - c.buffer.size()),
        asio::redirect_error(asio::use_awaitable, ec));
    c.buffer.commit(n);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      c.client_gone = true;
      co_return;
    }
  }
  asio::steady_timer never(c.socket.get_executor(), asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> watch(std::shared_ptr<Connection> c, std::chrono::milliseconds tick) {
  for (;;) {
    beast::error_code ec;
    c->watchdog.expires_after(tick);
    co_await c->watchdog.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (c->done) co_return;
    if (std::chrono::steady_clock::now() >= c->deadline) {
      c->socket.close(ec);  // the pending read or write ends with operation_aborted
      co_return;
    }
  }
}

// How often the watchdog looks: a tenth of the shortest limit, 10 ms to 1 s.
std::chrono::milliseconds watchdog_tick(const ServerLimits& l) {
  const auto shortest = std::min({l.header_timeout, l.body_timeout, l.idle_timeout, l.write_timeout});
  return std::clamp(shortest / 10, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

// Reads and answers one request whose header is in the parser.
asio::awaitable<Reply> answer(Shared& shared, Connection& c, RequestParser& parser) {
  auto& req = parser.get();
  const std::string_view method(req.method_string().data(), req.method_string().size());
  const std::string_view path = request_path(std::string_view(req.target().data(), req.target().size()));
  const unsigned version = req.version();
  Veveruv& v = *shared.veveruv;

  // A refusal before the body leaves it unread: the connection then closes,
  // so that no next request is read from the middle of it.
  const HeadVerdict verdict = check_head(v, method, path, req.base());
  if (const auto* refused = std::get_if<HeadRefused>(&verdict)) {
    co_return Reply{to_response(api_error_into_response(refused->error), version, refused->cors_origin),
                    parser.is_done()};
  }
  if (const auto* preflight = std::get_if<HeadPreflight>(&verdict)) {
    co_return Reply{preflight_response(preflight->origin, version), parser.is_done()};
  }
  const auto& passed = std::get<HeadPassed>(verdict);

  // CollectBody checks each frame; Beast checks each chunk's announced size.
  req.body().limit = body_limit(passed.route_class);
  req.body().budget = &shared.budget;
  parser.body_limit(body_limit(passed.route_class));
  if (!parser.is_done()) {
    beast::error_code ec;
    c.expires_after(shared.limits.body_timeout);
    co_await http::async_read(c.socket, c.buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return Reply{to_response(api_error_into_response(body_too_large()), version, passed.origin), false};
  }
  c.expires_never();  // the handler's time is its own
  RawBody body(std::move(req.body().bytes));

  if (passed.route_class == RouteClass::Signed) {
    auto signed_by = check_signed(v, method, path, req.base(), body.bytes(), passed.origin.value_or(""));
    if (!signed_by) {
      co_return Reply{to_response(api_error_into_response(signed_by.error()), version, passed.origin), true};
    }
  }
  HttpAnswer result = co_await dispatch(shared.routes, method, path, shared.veveruv, req.base(), std::move(body),
                                        shared.blocking, shared.long_work, [&c] { return watch_client(c); });
  co_return Reply{to_response(std::move(result), version, passed.origin), !c.client_gone, c.client_gone};
}

// Half-closes, then reads what the client still sends for a moment, so that
// closing with unread bytes does not reset the connection before the client
// has read the answer.
asio::awaitable<void> close_gently(Connection& c) {
  beast::error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_send, ec);
  c.expires_after(std::chrono::seconds(1));
  char scratch[16 * 1024];
  while (!ec) {
    co_await c.socket.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
  }
  c.socket.close(ec);
}

asio::awaitable<void> serve(Shared& shared, Connection& c) {
  const ServerLimits& limits = shared.limits;
  beast::error_code ec;
  for (bool first = true;; first = false) {
    if (!first && c.buffer.size() == 0) {
      // Idle between requests: wait for the next one's first bytes.
      c.expires_after(limits.idle_timeout);
      const std::size_t n = co_await c.socket.async_read_some(c.buffer.prepare(8 * 1024),
                                                              asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      c.buffer.commit(n);
    }
    RequestParser parser;
    parser.body_limit(boost::none);  // the class's limit is checked by CollectBody
    c.expires_after(limits.header_timeout);
    co_await http::async_read_header(c.socket, c.buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;

    const bool is_head = parser.get().method_string() == "HEAD";
    Reply reply = co_await answer(shared, c, parser);
    if (reply.client_gone) {
      c.socket.close(ec);
      co_return;
    }
    reply.keep_alive = reply.keep_alive && parser.get().keep_alive();
    if (!reply.keep_alive) {
      reply.response.set("connection", "close");
    } else if (reply.response.version() < 11) {
      reply.response.set("connection", "keep-alive");
    }

    c.expires_after(limits.write_timeout);
    http::response_serializer<http::string_body> serializer(reply.response);
    if (is_head) {
      co_await http::async_write_header(c.socket, serializer, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await http::async_write(c.socket, serializer, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return;
    if (!reply.keep_alive) break;
  }
  if (ec != asio::error::operation_aborted) co_await close_gently(c);
}

asio::awaitable<void> serve_connection(std::shared_ptr<Shared> shared, std::shared_ptr<Connection> c) {
  const ConnectionSlot slot(*shared);
  co_await serve(*shared, *c);
  c->done = true;
  c->watchdog.cancel();
}

bool is_transient_accept_error(const beast::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED: return true;
    default: return false;
  }
}

}  // namespace

asio::awaitable<void> run_http_server(tcp::acceptor listener, std::shared_ptr<Veveruv> v, std::uint16_t port,
                                      Runtime& rt, std::span<const Route> routes, ServerLimits limits) {
  v->port.store(port);
  auto shared = std::make_shared<Shared>(v, rt, routes, limits);
  asio::steady_timer backoff_timer(listener.get_executor());
  std::chrono::milliseconds backoff{0};
  for (;;) {
    tcp::socket socket(asio::make_strand(listener.get_executor()));
    beast::error_code ec;
    co_await listener.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!is_transient_accept_error(ec)) {
        log_error(kLogServer, "el servidor local se detuvo: {}", ec.message());
        co_return;
      }
      backoff = std::clamp(backoff * 2, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
      backoff_timer.expires_after(backoff);
      co_await backoff_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    if (shared->connections.fetch_add(1) >= limits.max_connections) {
      shared->connections.fetch_sub(1);
      socket.close(ec);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);  // an answer goes out whole, at once
    auto connection = std::make_shared<Connection>(std::move(socket));
    auto executor = connection->socket.get_executor();
    asio::co_spawn(executor, watch(connection, watchdog_tick(limits)), asio::detached);
    asio::co_spawn(executor, serve_connection(shared, connection), asio::detached);
  }
}

}  // namespace kv
