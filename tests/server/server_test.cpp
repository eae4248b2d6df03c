// The server start, its ports and the holder lookup, and the bounds of the
// serving loop.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>
#include <thread>

#include "base/log.h"
#include "server/port_holder.h"
#include "server/request_check.h"
#include "server/server_fixture.h"
#include "server/server_start.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

// Checks how the server takes a port, how it names the program that holds one, and how the serving
// loop treats too many, too large or too slow clients. The start tests run `start_local_server` on
// a station with chosen ports and compare the returned state with the one kept in AppState. The
// owner lookup reads a made-up /proc tree first and the real one after. The bounds tests use real
// sockets and real time, so they retry where the server reacts a little later. LogCapture shows
// which events are logged and which stay silent.
std::vector<std::string> lines_of(const LogCapture& capture, std::string_view target) {
  std::vector<std::string> out;
  for (const LogLine& l : capture.lines()) {
    if (l.target == target) out.push_back(l.text);
  }
  return out;
}

// Builds stations without ServerFixture, because that one binds the port itself and here binding
// is what `start_local_server` is tested for.
class ServerStartTest : public ::testing::Test {
 protected:
  std::shared_ptr<Veveruv> station(std::vector<std::uint16_t> ports) {
    auto v = std::make_shared<Veveruv>(tmp_.path(), std::make_shared<NullEvents>(),
                                       std::make_shared<FakeBackend>(), default_config(), JobTable{}, "PC-01");
    // Replaces the station's own port list. A 0 in it asks the system for any free port, which
    // keeps tests off fixed numbers.
    v->server_ports = std::move(ports);
    return v;
  }
  TempDir tmp_;
};

TEST_F(ServerStartTest, FirstPortHeldGivesTheNext) {
  boost::asio::io_context io;
  const std::uint16_t any[] = {0};
  // `held` lives to the end of the test, so the first port in the list stays taken while the
  // server starts.
  auto held = bind_local_port(io, any);
  ASSERT_TRUE(held);
  AppState app(station({held->port, 0}));
  EXPECT_EQ(app.server(), ServerState(ServerStarting{}));
  LogCapture capture;
  Runtime rt(1, 1);
  int shown = 0;
  // The state is known before `rt.start()`, so binding does not depend on the runtime's threads.
  // The callback is counted because it runs when all ports are busy and must not run here.
  const ServerState state = start_local_server(rt, app, [&] { ++shown; });
  rt.start();
  ASSERT_TRUE(std::holds_alternative<ServerListening>(state));
  const std::uint16_t port = std::get<ServerListening>(state).port;
  EXPECT_NE(port, held->port);
  EXPECT_EQ(app.server(), state);
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(lines_of(capture, kLogApp),
            std::vector<std::string>{"Kavri Veveruv escucha en 127.0.0.1:" + std::to_string(port)});

  const std::string host = "127.0.0.1:" + std::to_string(port);
  const auto hello = http_exchange(port, request_text("GET", "/v1/hello", {{"Host", host}}));
  ASSERT_TRUE(hello);
  EXPECT_EQ(Json::parse(hello->body)["port"], port);
  // The Host check follows the port really bound: naming the first port of the list, which the
  // server did not get, is answered with 421.
  const auto old_host = http_exchange(port, request_text("GET", "/v1/hello",
                                                         {{"Host", "127.0.0.1:" + std::to_string(held->port)}}));
  ASSERT_TRUE(old_host);
  EXPECT_EQ(old_host->status, 421);
}

TEST_F(ServerStartTest, AllPortsBusyNamesTheFirstHolder) {
  // The first port has a holder of its own, so the expected name proves which port is looked up.
  // The quote in the name shows the difference between the raw name in the state and the escaped
  // one in the log.
  PortHolder first(tmp_ / "a\"b", {0});
  PortHolder others(tmp_ / "other", {0, 0});
  // The ports are indexed below, so a holder that failed to start must end the test here.
  ASSERT_EQ(first.ports().size(), 1u);
  ASSERT_EQ(others.ports().size(), 2u);
  AppState app(station({first.ports()[0], others.ports()[0], others.ports()[1]}));
  LogCapture capture;
  Runtime rt(1, 1);
  int shown = 0;
  const ServerState state = start_local_server(rt, app, [&] { ++shown; });
  EXPECT_EQ(state, ServerState(ServerPortsBusy{"a\"b"}));
  EXPECT_EQ(app.server(), state);
  EXPECT_EQ(server_state_name(state), "portsBusy");
  EXPECT_EQ(shown, 1);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, kLogApp);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  // The literal is split after `\x93` because a hexadecimal escape takes every hex digit that
  // follows, and would swallow the 17323.
  EXPECT_EQ(lines[0].text,
            "los puertos 17321\xE2\x80\x93"
            "17323 est\xC3\xA1n ocupados (Some(\"a\\\"b\"))");
}

TEST(DebugFormTest, Names) {
  EXPECT_EQ(debug_form(std::nullopt), "None");
  EXPECT_EQ(debug_form("kavri-veveruv"), "Some(\"kavri-veveruv\")");
  EXPECT_EQ(debug_form("a\\b\"c\td\ne\x01"
                       "f\x7F\xC2\x85ñ"),
            "Some(\"a\\\\b\\\"c\\td\\ne\\u{1}f\\u{7f}\\u{85}ñ\")");
}

// Closing the serving side first leaves its end of a connection in
// TIME_WAIT; the next start must still get the same port.
TEST_F(ServerStartTest, RestartAfterServingBindsTheSamePort) {
  std::uint16_t port = 0;
  {
    AppState app(station({0}));
    // Held by pointer so the runtime can be destroyed while `kept` is still open.
    auto rt = std::make_unique<Runtime>(1, 1);
    const ServerState state = start_local_server(*rt, app, {});
    rt->start();
    port = std::get<ServerListening>(state).port;
    HttpConnection kept(port);
    ASSERT_TRUE(kept.send(request_text("GET", "/v1/hello", {{"Host", "127.0.0.1:" + std::to_string(port)}})));
    // A full reply proves that the server had accepted the connection, so it has an end of its own
    // to close.
    ASSERT_TRUE(kept.read_reply());
    rt.reset();  // the station's side closes while the browser still holds on
    // Leaves time for the server's close to go out before `kept` closes at the end of the block.
    // The order decides which side is left in TIME_WAIT.
    std::this_thread::sleep_for(50ms);
  }
  // The TIME_WAIT row is there…
  std::ifstream tcp("/proc/net/tcp");
  std::string all((std::istreambuf_iterator<char>(tcp)), std::istreambuf_iterator<char>());
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  bool time_wait = false;
  for (std::size_t at = all.find(local); at != std::string::npos; at = all.find(local, at + 1)) {
    // From the start of the local address, 13 characters, a space, the 13 of the remote address
    // and another space lead to the state, where 06 is TIME_WAIT. The browser's row has the port
    // in its remote column; from there the same offset falls among the queue figures. Hence the
    // search goes through all matches.
    time_wait = time_wait || all.compare(at + 13 + 1 + 13 + 1, 2, "06") == 0;
  }
  EXPECT_TRUE(time_wait);
  // …and the port binds again.
  AppState again(station({port}));
  Runtime rt(1, 1);
  // The list holds just this port, with no 0 to fall back on, so listening at all means it was
  // bound again.
  EXPECT_EQ(start_local_server(rt, again, {}), ServerState(ServerListening{port}));
}

// A small /proc: net/tcp, net/tcp6, and processes with their sockets and
// executables.
class ProcFixture {
 public:
  ProcFixture() { std::filesystem::create_directories(dir_ / "net"); }
  // Each row is written with state 0A, so a case varies only address and inode. The TIME_WAIT case
  // is therefore expressed by inode 0, a socket that belongs to no process.
  void table(const char* name, std::vector<std::pair<std::string, std::string>> rows) {  // local address, inode
    std::ofstream f(dir_ / "net" / name);
    f << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    int i = 0;
    for (const auto& [local, inode] : rows) {
      f << "   " << i++ << ": " << local
        << " 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 " << inode
        << " 1 0000000000000000 100 0 0 10 0\n";
    }
  }
  // The links may point at nothing: only their text matters, as with the kernel's own
  // `socket:[11]` links. Descriptors are numbered from 0 in the order given.
  void process(int pid, std::string exe, std::vector<std::string> fds) {
    const auto p = dir_ / std::to_string(pid);
    std::filesystem::create_directories(p / "fd");
    std::filesystem::create_symlink(exe, p / "exe");
    int n = 0;
    for (const auto& target : fds) std::filesystem::create_symlink(target, p / "fd" / std::to_string(n++));
  }
  [[nodiscard]] const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// The lookup goes from port to inode to process to program name. In "only IPv6", port 43A9 gives
// inode 12, process 200 holds `socket:[12]`, and its executable loses the folder and the `
// (deleted)` mark. The tcp table comes before tcp6, and the first row with the port decides: if it
// leads nowhere, later rows are not tried.
TEST(FindPortOwnerTest, FirstRowOfThePort) {
  // 17321 is 43A9 in hexadecimal.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> tcp, tcp6;
    std::optional<std::string> owner;
  };
  // clang-format off
  const Case cases[] = {
      {"the listener", {{"0100007F:1F90", "10"}, {"0100007F:43A9", "11"}}, {}, "kavri-pos"},
      {"any local address", {{"00000000:43A9", "11"}}, {}, "kavri-pos"},
      {"a first row in TIME_WAIT", {{"0100007F:43A9", "0"}, {"0100007F:43A9", "11"}}, {}, std::nullopt},
      {"only IPv6", {}, {{"00000000000000000000000000000000:43A9", "12"}}, "deleted-program"},
      {"IPv4 first", {{"0100007F:43A9", "11"}}, {{"00000000000000000000000000000000:43A9", "12"}}, "kavri-pos"},
      {"no process holds the socket", {{"0100007F:43A9", "99"}}, {}, std::nullopt},
      {"the first row failing ends the search", {{"0100007F:43A9", "99"}, {"0100007F:43A9", "11"}}, {}, std::nullopt},
      {"a path without a folder", {{"0100007F:43A9", "13"}}, {}, "bare"},
      {"not UTF-8", {{"0100007F:43A9", "14"}}, {}, "caja\xEF\xBF\xBD.exe"},
      {"another port", {{"0100007F:43AA", "11"}}, {}, std::nullopt},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, since creating a link that already exists would throw.
    ProcFixture proc;
    proc.table("tcp", c.tcp);
    proc.table("tcp6", c.tcp6);
    proc.process(100, "/usr/bin/kavri-pos", {"/dev/null", "socket:[11]"});
    proc.process(200, "/opt/x/deleted-program (deleted)", {"socket:[12]"});
    proc.process(300, "bare", {"pipe:[5]", "socket:[13]"});
    // A lone FF byte is not valid UTF-8; the expected name has the replacement character, EF BF
    // BD, in its place.
    proc.process(400, "/c/caja\xFF.exe", {"socket:[14]"});
    EXPECT_EQ(find_port_owner(17321, proc.root()), c.owner);
  }
  // A /proc that cannot be read gives no owner rather than an exception.
  EXPECT_EQ(find_port_owner(17321, "/nonexistent"), std::nullopt);
}

TEST(FindPortOwnerTest, RealProcess) {
  TempDir dir;
  PortHolder holder(dir / "holder-program", {0});
  ASSERT_EQ(holder.ports().size(), 1u);
  EXPECT_EQ(find_port_owner(holder.ports()[0]), "holder-program");
}

// The bounds of the serving loop, on a server with short times.
class ServingBoundsTest : public ServerFixture {
 protected:
  // Keeps the base class from starting a server, so each test can choose its limits or build the
  // station itself.
  void SetUp() override {}
  std::string hello() const { return request_text("GET", "/v1/hello", {{"Host", host()}}); }
};

TEST_F(ServingBoundsTest, SixtyFourConnectionsAtOnce) {
  start_server();
  std::vector<std::unique_ptr<HttpConnection>> open;
  for (int i = 0; i < 64; ++i) {
    // Waiting for each reply makes sure that this connection is counted before the next one opens.
    // All of them stay open in the vector.
    open.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_TRUE(open.back()->send(hello()));
    ASSERT_TRUE(open.back()->read_reply());  // accepted and served, and kept open
  }
  HttpConnection extra(port_);
  EXPECT_TRUE(extra.closed_by_server(5s));
  open.pop_back();
  bool served = false;
  // The server notices the closed connection in its own time, so a new one may still be turned
  // away at first.
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    HttpConnection next(port_);
    served = next.send(hello()) && next.read_reply(1s).has_value();
  }
  EXPECT_TRUE(served);
}

TEST_F(ServingBoundsTest, BodiesInFlightAreBounded) {
  start_server();
  // Eight bodies of 8 MiB announced and begun: the 64 MiB are taken.
  const std::string big =
      request_text("GET", "/v1/status", page_headers({{"Content-Length", std::to_string(kBodyLimit)}})) + "x";
  std::vector<std::unique_ptr<HttpConnection>> slow;
  // Each client sends a single byte of its body, so the room is taken by the announced length: 8 ×
  // 8 MiB = 64 MiB. With that gone, even a body of 10 bytes is refused.
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_TRUE(slow.back()->send(big));
  }
  // The server takes them in its own time: ask until the ninth is refused.
  std::optional<HttpReply> refused;
  for (int attempt = 0; attempt < 50 && !(refused && refused->status == 413); ++attempt) {
    HttpConnection ninth(port_);
    ninth.send(request_text("GET", "/v1/status", page_headers({{"Content-Length", "10"}})) + "x");
    // While the eight are not all counted, the ninth is let in and waits for its missing 9 bytes.
    // No reply comes within 200 ms, and the loop tries again on a new connection.
    refused = ninth.read_reply(200ms);
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code(), "BODY_TOO_LARGE");
  // A client that goes away gives its share back.
  slow.pop_back();
  bool passed = false;
  for (int attempt = 0; attempt < 50 && !passed; ++attempt) {
    const auto r = exchange(request_text("GET", "/v1/status", page_headers(), "0123456789"));
    // The request is unsigned, so the pairing error is the sign of success: it got past the limit
    // on bodies and was stopped by a later check.
    passed = r && r->code() == "VEVERUV_NOT_PAIRED";
    if (!passed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(passed);
}

TEST_F(ServingBoundsTest, SlowClientsAreClosed) {
  ServerLimits limits;
  // The times differ on purpose: the idle time is well above the header time, so the last part of
  // the test can tell them apart.
  limits.header_timeout = 300ms;
  limits.body_timeout = 300ms;
  limits.idle_timeout = 1500ms;
  start_server(limits);

  HttpConnection silent(port_);
  EXPECT_TRUE(silent.closed_by_server(5s));

  HttpConnection half_header(port_);
  half_header.send("GET /v1/hello HTTP/1.1\r\nHost: ");
  EXPECT_TRUE(half_header.closed_by_server(5s));

  HttpConnection half_body(port_);
  // Announces 10 bytes and sends 3, so the header is complete and the body is what keeps the
  // server waiting.
  half_body.send(request_text("GET", "/v1/hello", {{"Host", host()}, {"Content-Length", "10"}}) + "abc");
  EXPECT_TRUE(half_body.closed_by_server(5s));

  // Idle between requests: longer than a header may take, then closed.
  HttpConnection idle(port_);
  idle.send(hello());
  ASSERT_TRUE(idle.read_reply());
  // 700 ms is more than the 300 ms for a header and less than the 1500 ms of idling. The second
  // reply shows that the header time does not run between requests.
  std::this_thread::sleep_for(700ms);
  idle.send(hello());
  ASSERT_TRUE(idle.read_reply());
  EXPECT_TRUE(idle.closed_by_server(5s));
}

// The sanitizers' runtimes need descriptors of their own for their checks.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports its sanitizers through `__has_feature`. The test for it stands in an inner `#if`
// because a compiler without it could not parse the expression.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST_F(ServingBoundsTest, AcceptGoesOnAfterRunningOutOfDescriptors) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer runtime cannot run with every descriptor taken";
  LogCapture capture;
  start_server();
  HttpConnection client;  // its descriptor made before they run out
  // Leave the process no descriptor for the server to accept into.
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  // Only the soft limit is lowered, so the old value can be put back without privileges. A low
  // number also keeps the loop that fills the table short.
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  // The kernel completes the connection into the listening queue by itself, so this succeeds even
  // though the server cannot accept it yet.
  const bool connected = client.connect(port_);
  std::this_thread::sleep_for(300ms);  // accept fails with EMFILE meanwhile
  // Descriptors and limit are restored before any assertion, or a failed one would leave the
  // process without descriptors for the tests that follow.
  for (const int fd : filler) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(client.send(hello()));
  const auto reply = client.read_reply(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // Running out of descriptors is passing trouble: the loop keeps accepting and writes nothing to
  // the server's log, unlike the fatal failure in the next test.
  EXPECT_TRUE(lines_of(capture, kLogServer).empty());
  runtime_.reset();
}

TEST_F(ServingBoundsTest, FatalAcceptFailureIsLogged) {
  LogCapture capture;
  // The steps of `start_server` are repeated by hand because it gives no access to the listening
  // socket, which this test has to break.
  v_ = std::make_shared<Veveruv>(tmp_.path(), std::make_shared<NullEvents>(), nullptr, default_config(),
                                 JobTable{}, "PC-01", clock_);
  runtime_ = std::make_unique<Runtime>(1, 1);
  const std::uint16_t any[] = {0};
  auto bound = bind_local_port(runtime_->io(), any);
  ASSERT_TRUE(bound);
  // The descriptor is read before the listener is moved into the coroutine; afterwards `bound` no
  // longer holds the socket.
  const int fd = bound->listener.native_handle();
  boost::asio::co_spawn(runtime_->io(),
                        run_http_server(std::move(bound->listener), v_, bound->port, *runtime_, api_routes()),
                        boost::asio::detached);
  runtime_->start();
  // Gives the serving loop time to be waiting in accept when the socket is shut down.
  std::this_thread::sleep_for(50ms);
  ::shutdown(fd, SHUT_RDWR);  // a listening socket shut down fails its accept with EINVAL
  std::vector<std::string> lines;
  // Polls for up to 100 × 20 ms, about two seconds, and stops at the first line logged.
  for (int i = 0; i < 100 && lines.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    lines = lines_of(capture, kLogServer);
  }
  EXPECT_EQ(lines, std::vector<std::string>{"el servidor local se detuvo: Invalid argument"});
  runtime_.reset();  // no logging thread left when the capture ends
}

}  // namespace
}  // namespace kv::test
