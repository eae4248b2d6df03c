// kavri-veveruv-testhost: the web UI outside the window, for tests in a real
// browser. The real station (on the fake device backend and the fake
// updater, in a temporary data folder), its command dispatcher and its local
// server on a free loopback port; beside them, on another free loopback
// port, the built page under the window's policy (connect-src 'self'), the
// commands as POST /cmd/{name} and the page's events as the EventSource
// /events. The /test/ routes set the fakes, make `overview` fail or wait, and
// send the tray's events:
//
//   POST /test/info      {apiPort, dataDir, eventStreams (opened so far), calls: {name: count}}
//   POST /test/overview  {"mode": "normal" | "fail" | "wait", "text"?}
//   POST /test/event     {"name": "toast" | "open-detect", "payload"?}
//   POST /test/printers  {"printers": [{"name", "isDefault"?}]}
//   POST /test/update    {"offer": {"version", "url"?, "signature"?} | null, "failCheck": text | null}
//
//   kavri-veveruv-testhost --dist build/release/ui/dist
//   → ready http://127.0.0.1:PORT/?token=TOKEN
//
// Every route needs the run's random token: the query's `token`, or the
// cookie that the page's own answer sets. Ends on SIGTERM, SIGINT or when
// stdin closes, and removes its data folder.
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/app_context.h"
#include "app/commands/dispatch.h"
#include "app/hash_source.h"
#include "app/page_reply.h"
#include "app/ui_events.h"
#include "base/files.h"
#include "base/mutex.h"
#include "base/random.h"
#include "devices/fake_backend.h"
#include "json/writer.h"
#include "server/ports.h"
#include "server/server_start.h"
#include "update/fake_updater.h"
#include "update/update_state.h"
#include "veveruv/startup.h"
#include "veveruv/veveruv.h"

namespace kv {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
// Makes co_await hand back the error code in a tuple instead of throwing, so the loops below can
// end a connection with a plain co_return when the other side goes away.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The page's events as EventSource messages, kept for the connections that
// read them (each from where it joined).
class EventLog {
 public:
  // Callers may be on any thread. A payload {"a":1} is sent as a JSON string inside the message,
  // so the page parses it a second time.
  void add(std::string_view event, std::string_view payload_json) EXCLUDES(mu_) {
    // The payload stays JSON text, as the window hands it to the page.
    std::string data = write_json_ordered(OrderedJson{{"name", event}, {"payload", payload_json}});
    MutexLock lock(mu_);
    // An EventSource message ends at the blank line. Line breaks inside the payload are escaped by
    // JSON, so they cannot end it early.
    lines_.push_back("data: " + data + "\n\n");
  }
  [[nodiscard]] std::size_t size() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return lines_.size();
  }
  [[nodiscard]] std::string since(std::size_t& next) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    std::string out;
    for (; next < lines_.size(); ++next) out += lines_[next];
    return out;
  }

 private:
  mutable Mutex mu_;
  // Only ever appended to: a reader's position is an index into this vector, so removing or
  // reordering lines would make readers skip or repeat events.
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// The window as the shell sees it: its events go to the EventSource.
class HostWindow final : public MainWindow {
 public:
  explicit HostWindow(EventLog& log) : log_(log) {}
  void show() override {}
  void hide() override {}
  void set_keep_above(bool) override {}
  void emit(std::string_view event, std::string_view payload_json) override { log_.add(event, payload_json); }
  void set_startup_id(std::string_view) override {}

 private:
  // Not owned. The log is a member of Host, which run() declares before the window and so destroys
  // after it.
  EventLog& log_;
};

// How `overview` answers: as the station says, with a failure text, or
// not before the mode changes again.
class OverviewMode {
 public:
  enum class Kind { Normal, Fail, Wait };
  // Kind and text change under one lock, so a reader cannot see Fail together with the text of an
  // earlier call.
  void set(Kind kind, std::string text) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    kind_ = kind;
    text_ = std::move(text);
  }
  // Returns a copy, so command_route can wait between two looks without holding the lock.
  [[nodiscard]] std::pair<Kind, std::string> get() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return {kind_, text_};
  }

 private:
  mutable Mutex mu_;
  Kind kind_ GUARDED_BY(mu_) = Kind::Normal;
  std::string text_ GUARDED_BY(mu_);
};

// Shared by reference between the connection coroutines. The paths, token, policy and pointers are
// set in run() before the accept loop starts and are then read without a lock; what changes later
// (events, calls, overview, event_streams) has its own mutex or is atomic. A new field that
// changes while serving needs the same.
struct Host {
  std::filesystem::path dist;
  std::filesystem::path data_dir;
  std::string token;
  std::string policy;
  // Points to an App on the stack of run(), valid only inside the scope that holds the runtime.
  App* app = nullptr;
  std::shared_ptr<AppState> state;
  std::shared_ptr<FakeBackend> devices;
  std::shared_ptr<FakeChannel> channel;
  EventLog events;
  std::atomic<int> event_streams{0};  // EventSource connections opened so far
  // How many times the page called each command.
  Mutex calls_mu;
  Json calls GUARDED_BY(calls_mu) = Json::object();
  OverviewMode overview;
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Leaves out the length and the connection header: serve() adds both just before it writes the
// reply.
Response text_answer(const Request& req, http::status status, std::string body,
                     std::string_view type = "text/plain; charset=utf-8") {
  Response res{status, req.version()};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  return res;
}

Response json_answer(const Request& req, std::string body) {
  return text_answer(req, http::status::ok, std::move(body), "application/json");
}

// The value of `key` in a query or a cookie header ("a=1&b=2", "a=1; b=2").
std::optional<std::string_view> find_pair(std::string_view text, std::string_view key, char sep) {
  // For key "b" and separator ';' in "a=1; b=2", the first item "a=1" does not match, the second
  // loses its leading space and yields "2". The first match wins, and nothing is percent-decoded.
  // The result is a view into `text`, which must outlive it.
  while (!text.empty()) {
    const auto end = text.find(sep);
    std::string_view item = text.substr(0, end);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    // The size check must come before the index. Asking for '=' right after the key keeps "token"
    // from matching "token2=x".
    if (item.starts_with(key) && item.size() > key.size() && item[key.size()] == '=') {
      return item.substr(key.size() + 1);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Looks at every character even after a difference, so the time taken does not tell how much of a
// guess was right. Only a wrong length returns early.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A wrong or missing query token is not final: the cookie is tried next. The page's first request
// brings the token in the query, its later ones in the cookie.
bool has_token(const Request& req, std::string_view query, const Host& host) {
  if (auto q = find_pair(query, "token", '&'); q && same_secret(*q, host.token)) return true;
  const auto cookie = req.find(http::field::cookie);
  if (cookie == req.end()) return false;
  auto c = find_pair(std::string_view(cookie->value().data(), cookie->value().size()), "kv_token", ';');
  return c && same_secret(*c, host.token);
}

// An empty result means that the file is not served: page_file answers 404 for any extension not
// listed here, even if the file exists.
std::string_view type_of(const std::filesystem::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  return {};
}

Response page_file(const Request& req, std::string_view path, const Host& host) {
  const std::string rel = path == "/" ? "index.html" : std::string(path.substr(1));
  const auto file = (host.dist / rel).lexically_normal();
  // The final slash matters: without it, a neighbour such as /x/dist-old/a.js would pass as being
  // inside /x/dist.
  const std::string inside = host.dist.string() + "/";
  const std::string_view type = type_of(file);
  std::optional<std::string> body;
  // The prefix is compared after normalisation, which works on the text of the path only and does
  // not follow symbolic links. A name with ".." anywhere is refused as well, even if it would end
  // up inside the folder.
  if (file.string().starts_with(inside) && !type.empty() && rel.find("..") == std::string::npos) {
    if (auto bytes = read_whole_file(file, 16 << 20)) body = std::move(*bytes);
  }
  Response res = body ? text_answer(req, http::status::ok, std::move(*body), type)
                      : text_answer(req, http::status::not_found, "");
  res.set("Content-Security-Policy", host.policy);
  // The page's own requests (its files, /cmd, /events) carry the token from here.
  if (path == "/")
    res.set(http::field::set_cookie, "kv_token=" + host.token + "; Path=/; HttpOnly; SameSite=Strict");
  return res;
}

// Runs one command on the main thread, as the window's bridge would, and
// waits for its one answer.
asio::awaitable<std::pair<bool, std::string>> run_command(Host& host, std::string message) {
  // Owned jointly by this coroutine and the callback, because the answer comes from another thread
  // and must have somewhere to go even if the coroutine has already ended.
  struct Slot {
    Mutex mu;
    std::optional<std::pair<bool, std::string>> answer GUARDED_BY(mu);
  };
  auto slot = std::make_shared<Slot>();
  App& app = *host.app;
  app.run_on_main([&app, slot, message = std::move(message)] {
    handle_page_message(app, message, [slot](bool ok, std::string text) {
      MutexLock lock(slot->mu);
      // The first answer is kept and later ones are dropped, as the coroutine may be moving the
      // first one out.
      if (!slot->answer) slot->answer.emplace(ok, std::move(text));
    });
  });
  // The answer is polled for every 2 ms instead of blocking, so the io thread stays free for other
  // connections. There is no time limit: a command that never answers keeps its request open.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      // The lock's scope closes before the co_await below. A coroutine may resume on another
      // thread, and a mutex has to be released by the thread that took it.
      MutexLock lock(slot->mu);
      if (slot->answer) co_return std::move(*slot->answer);
    }
    timer.expires_after(2ms);
    co_await timer.async_wait(kTuple);
  }
}

asio::awaitable<Response> command_route(const Request& req, std::string name, Host& host) {
  {
    // Counted before the body is looked at, so calls with bad arguments and calls to a failing or
    // waiting `overview` show up in /test/info too.
    MutexLock lock(host.calls_mu);
    host.calls[name] = host.calls.value(name, 0) + 1;
  }
  // The last argument turns exceptions off: bad JSON gives a discarded value. An empty body stands
  // for a command without arguments.
  auto args = OrderedJson::parse(req.body().empty() ? std::string("{}") : req.body(), nullptr, false);
  if (args.is_discarded()) {
    // Command failures travel inside the reply text with HTTP status 200, the same way as
    // successes.
    co_return json_answer(req, page_reply_text(false, kMsgBadMessage));
  }
  if (name == "overview") {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      // Read again on each round, so a waiting call takes up whatever mode comes next: Fail
      // answers with the new text, Normal goes on to the station.
      auto [kind, text] = host.overview.get();
      if (kind == OverviewMode::Kind::Fail) {
        co_return json_answer(req, page_reply_text(false, text));
      }
      if (kind == OverviewMode::Kind::Normal) break;
      timer.expires_after(10ms);
      co_await timer.async_wait(kTuple);
    }
  }
  auto message = write_json_ordered(OrderedJson{{"cmd", name}, {"args", std::move(args)}});
  auto [ok, text] = co_await run_command(host, std::move(message));
  co_return json_answer(req, page_reply_text(ok, text));
}

Response test_route(const Request& req, std::string_view what, Host& host) {
  const auto body = OrderedJson::parse(req.body().empty() ? std::string("{}") : req.body(), nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return text_answer(req, http::status::bad_request, "not a JSON object");
  // at() and get() throw on a missing key or a wrong type; the catch below turns that into a 400
  // with the library's message, so a mistake in a test is seen at once.
  try {
    if (what == "info") {
      const ServerState server = host.state->server();
      // Stays 0 until the station's server is listening, so a test that needs the port has to ask
      // again while it reads 0.
      std::uint16_t port = 0;
      if (auto* l = std::get_if<ServerListening>(&server)) port = l->port;
      MutexLock lock(host.calls_mu);
      return json_answer(req, write_json_ordered(OrderedJson{{"apiPort", port},
                                                             {"dataDir", host.data_dir.string()},
                                                             {"eventStreams", host.event_streams.load()},
                                                             {"calls", host.calls}}));
    }
    if (what == "overview") {
      const std::string mode = body.value("mode", "normal");
      // A mode other than "fail" or "wait", misspelt ones included, counts as normal.
      const auto kind = mode == "fail"   ? OverviewMode::Kind::Fail
                        : mode == "wait" ? OverviewMode::Kind::Wait
                                         : OverviewMode::Kind::Normal;
      host.overview.set(kind, body.value("text", std::string("overview falló")));
      return json_answer(req, "null");
    }
    if (what == "event") {
      // The tray's events; the station sends its own.
      const auto name = body.at("name").get<std::string>();
      if (name != "toast" && name != "open-detect") {
        return text_answer(req, http::status::bad_request, "only toast and open-detect");
      }
      // Without a payload the event carries the JSON text null.
      emit_event(*host.app, name, write_json_ordered(body.value("payload", OrderedJson())));
      return json_answer(req, "null");
    }
    if (what == "printers") {
      std::vector<FakeBackend::Printer> printers;
      for (const auto& p : body.at("printers")) {
        printers.push_back({p.at("name").get<std::string>(), p.value("isDefault", false), {}});
      }
      // Set only once the whole list has been read: an entry without a name throws before this and
      // leaves the earlier printers in place.
      host.devices->set_printers(std::move(printers));
      return json_answer(req, "null");
    }
    if (what == "update") {
      // Each call sets both the offer and the failure. A key left out counts as null, so
      // {"failCheck":"x"} also withdraws an earlier offer.
      const auto& offer = body.value("offer", OrderedJson());
      if (offer.is_null()) {
        host.channel->offer(std::nullopt);
      } else {
        host.channel->offer(Release{offer.at("version").get<std::string>(),
                                    offer.value("url", "https://kavri.app/u"),
                                    offer.value("signature", "firma")});
      }
      const auto& fail = body.value("failCheck", OrderedJson());
      host.channel->fail_check(fail.is_string() ? std::optional<std::string>(fail.get<std::string>())
                                                : std::nullopt);
      return json_answer(req, "null");
    }
  } catch (const std::exception& e) {
    return text_answer(req, http::status::bad_request, e.what());
  }
  return text_answer(req, http::status::not_found, "");
}

// Writes the events from now on until the browser goes.
asio::awaitable<void> serve_events(tcp::socket& socket, Host& host) {
  // Written by hand because the reply has no length and no end. The ": joined" comment gives the
  // browser some bytes at once and is ignored by EventSource.
  std::string out =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n: joined\n\n";
  // Taken before the first write, so an event added while the header is being sent is still
  // delivered. Earlier events are not replayed.
  std::size_t next = host.events.size();
  // Counts the rounds without events and is not reset by one. Every 100th, at 10 ms a round about
  // a second of quiet, sends an empty comment.
  unsigned idle_ticks = 0;
  asio::steady_timer timer(socket.get_executor());
  for (;;) {
    if (!out.empty()) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), kTuple);
      if (ec) co_return;
      out.clear();
    }
    timer.expires_after(10ms);
    co_await timer.async_wait(kTuple);
    out = host.events.since(next);
    // A comment now and then, so that a browser that went is noticed.
    if (out.empty() && ++idle_ticks % 100 == 0) out = ":\n\n";
  }
}

asio::awaitable<void> serve(tcp::socket socket, Host& host) {
  // Lives as long as the connection, since a read may take in the start of the next request. The
  // parser is made anew each time because it serves for one message only.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // 1 << 20 is 1 MiB. A larger body makes the read fail, which closes the connection without a
    // reply.
    parser.body_limit(1 << 20);
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, kTuple);
    if (ec) co_return;
    Request req = parser.release();
    const std::string_view target(req.target().data(), req.target().size());
    // "/?token=ab" splits into path "/" and query "token=ab"; without a '?' the path is the whole
    // target. Both are views into `req`, which must stay in place until the reply is made.
    const auto q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
    Response res;
    if (!has_token(req, query, host)) {
      res = text_answer(req, http::status::forbidden, "token");
    } else if (path == "/events" && req.method() == http::verb::get) {
      // Never lowered, so a browser that reconnects raises it again.
      ++host.event_streams;
      // The stream takes over the connection for good: no further request is read from it, and
      // returning closes the socket.
      co_await serve_events(socket, host);
      co_return;
    } else if (path.starts_with("/cmd/") && req.method() == http::verb::post) {
      res = co_await command_route(req, std::string(path.substr(5)), host);
    } else if (path.starts_with("/test/")) {
      res = test_route(req, path.substr(6), host);
    } else if (req.method() == http::verb::get) {
      res = page_file(req, path, host);
    } else {
      res = text_answer(req, http::status::method_not_allowed, "");
    }
    res.keep_alive(req.keep_alive());
    // Sets Content-Length from the body, so it must come after the body is final.
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(socket, res, kTuple);
    if (wec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, Host& host) {
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(kTuple);
    if (ec) co_return;
    // Each connection runs by itself, and `detached` drops its result, so an exception in one ends
    // that connection and not the accept loop.
    asio::co_spawn(listener.get_executor(), serve(std::move(socket), host), asio::detached);
  }
}

// 24 random bytes become 48 hex digits, which need no escaping in the URL or the cookie.
std::string new_token() {
  unsigned char bytes[24];
  random_bytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa7 gives "a7".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The window's policy with the page's own origin for its requests.
std::string host_policy(const std::filesystem::path& dist) {
  std::string script_hash;
  for (const auto& entry : std::filesystem::directory_iterator(dist / "assets")) {
    if (entry.path().extension() != ".js") continue;
    auto bytes = read_whole_file(entry.path(), 16 << 20);
    // The policy takes a single hash and each .js file overwrites the one before, so this relies
    // on the build putting one script in assets.
    if (bytes) script_hash = test::sha256_source(*bytes);
  }
  std::string policy = content_security_policy(script_hash);
  // Has to match the text in content_security_policy() exactly. If it is not found, the policy
  // stays as it is and does not gain 'self' for /cmd and /events.
  const std::string window_connect = "connect-src ipc: ipc://localhost";
  if (auto at = policy.find(window_connect); at != std::string::npos) {
    policy.replace(at, window_connect.size(), "connect-src 'self'");
  }
  return policy;
}

// Removing the source means that each signal or the closing of stdin is handled once.
gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

gboolean stdin_closed(gint, GIOCondition, gpointer loop) { return quit_loop(loop); }

int run(int argc, char** argv) {
  Host host;
  // Arguments are read in pairs: an unknown name is skipped with its value, and a last name
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--dist")
      host.dist = std::filesystem::absolute(argv[i + 1]).lexically_normal();
  }
  if (host.dist.empty() || !std::filesystem::exists(host.dist / "index.html")) {
    std::cerr << "usage: kavri-veveruv-testhost --dist DIR (the built page)\n";
    return 2;
  }
  // A writable array, because mkdtemp puts the final name in place of the X's.
  char tmpl[] = "/tmp/kv-testhost-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path tmp = tmpl;
  ::setenv("APPDATA", tmp.c_str(), 1);
  // Asked for only after APPDATA points to the temporary folder, so that the station does not work
  // on the user's own data.
  host.data_dir = veveruv_data_dir();
  host.token = new_token();
  host.policy = host_policy(host.dist);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  {
    // Held by pointer so that it can be ended by hand. As the first object of this scope it would
    // otherwise be destroyed last, after the app and window that its tasks use.
    auto runtime = std::make_unique<Runtime>(2, 2);
    HostWindow window(host.events);
    Autostart autostart{tmp / "autostart" / "kavri-veveruv.desktop", std::string("/opt/kavri/kavri-veveruv"),
                        "Kavri Veveruv"};
    host.channel = std::make_shared<FakeChannel>();
    App app(&window, autostart, UpdateApp{host.channel->factory(), update_marker_path()}, *runtime);
    host.app = &app;
    auto events = std::make_shared<UiEvents>(app);
    host.devices = std::make_shared<FakeBackend>();
    auto station = build_veveruv(host.data_dir, events, host.devices);
    // Port 0 lets the system pick a free one, so several runs can share a machine. It must be set
    // before start_veveruv; /test/info tells which port it became.
    station->server_ports = {0};
    host.state = std::make_shared<AppState>(station, std::make_shared<UpdateState>(app.updater()));
    app.manage(host.state);
    runtime->start();
    // The callback refers to objects of this scope. The local server starts from it, so the API
    // port may still be unknown when the ready line is printed.
    start_veveruv(*runtime, station, {},
                  [&] { (void)start_local_server(*runtime, *host.state, [&app] { show_main_window(app); }); });

    const std::uint16_t any[] = {0};
    auto bound = bind_local_port(runtime->io(), any);
    if (!bound) {
      std::cerr << "no free loopback port\n";
      return 1;
    }
    const std::uint16_t port = bound->port;
    // Comes after all of Host is filled in, as a request may arrive at once and use any of it.
    asio::co_spawn(runtime->io(), accept_loop(std::move(bound->listener), host), asio::detached);

    // GLib runs these handlers from the main loop and not in signal context, where quitting the
    // loop would not be allowed.
    g_unix_signal_add(SIGTERM, quit_loop, loop);
    g_unix_signal_add(SIGINT, quit_loop, loop);
    // Watches for hang-up and errors only, not for input. When the test that holds the other end
    // of the pipe dies, this process ends too.
    g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR), stdin_closed, loop);
    // std::endl flushes: into a pipe the line would otherwise stay in the buffer while the test
    // waits for it. The port is already bound by now.
    std::cout << "ready http://127.0.0.1:" << port << "/?token=" << host.token << std::endl;
    g_main_loop_run(loop);
    // Ended while the window, app and station still exist, since its tasks refer to them.
    runtime.reset();
  }
  std::error_code ec;
  // Done by hand before _Exit, which runs no destructors. With the error code, a file that cannot
  // be removed does not throw.
  std::filesystem::remove_all(tmp, ec);
  // The station's own threads and tasks end with the process.
  std::_Exit(0);
}

}  // namespace
}  // namespace kv

// run() returns only when the start fails: 2 for a missing page folder, 1 for no temporary folder
// or port. A normal end leaves through _Exit with 0.
int main(int argc, char** argv) { return kv::run(argc, argv); }
