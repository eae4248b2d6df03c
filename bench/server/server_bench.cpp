// Signed GET /v1/status over loopback against one server thread, next to
// OpenSSL's P-256 verify rate on one core in the same run.
//
// Prints: the verify rate, the signed requests per second on persistent
// connections (pre-signed requests, distinct nonces), their ratio, and the
// p50/p99 latency at a steady 1,000 requests per second. The goal: at least
// 70% of the verify rate, and a p99 under 1 ms.
//
// Both rates are given per second of the measuring thread's own CPU time
// (what one core does) and per second of wall time; on a machine busy with
// other work only the first pair is steady.
//
// The station's monotonic clock runs 10,000 times faster than real time here,
// so that the key's rate bucket (30 per second) refills as fast as the client
// sends: every request still takes its token and passes every check.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/random.h"
#include "devices/fake_backend.h"
#include "server/http_server.h"
#include "server/ports.h"
#include "server/routes.h"
#include "server/signature.h"
#include "veveruv/veveruv.h"

namespace kv {
namespace {

using Clock_ = std::chrono::steady_clock;
constexpr char kKeyId[] = "bench-key-000000000000";
constexpr char kOrigin[] = "https://kavri.app";

class FastMonoClock final : public Clock {
 public:
  [[nodiscard]] std::uint64_t now_unix_ms() const override { return system_.now_unix_ms(); }
  [[nodiscard]] MonoInstant now_mono() const override {
    return MonoInstant(system_.now_mono().time_since_epoch() * 10'000);
  }
  [[nodiscard]] Duration begin_sleep(Duration d) override { return d; }

 private:
  SystemClock system_;
};

struct Key {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ~Key() { EVP_PKEY_free(pkey); }
  [[nodiscard]] std::string spki_base64() const {
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(pkey, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return base64_encode(out, Base64Alphabet::Standard, Base64Padding::Required);
  }
  // r‖s, as a browser sends it.
  [[nodiscard]] std::string sign(std::string_view text) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey);
    unsigned char der[80];
    std::size_t len = sizeof der;
    EVP_DigestSign(ctx, der, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EVP_MD_CTX_free(ctx);
    const unsigned char* p = der;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
    unsigned char rs[64];
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32);
    ECDSA_SIG_free(sig);
    return std::string(reinterpret_cast<char*>(rs), 64);
  }
};

std::string new_nonce() {
  const Uuid u = new_uuid_v4();
  return base64_encode(std::string_view(reinterpret_cast<const char*>(u.data()), u.size()),
                       Base64Alphabet::UrlSafe, Base64Padding::Forbidden);
}

std::vector<std::string> presign(const Key& key, std::uint16_t port, std::size_t count) {
  std::vector<std::string> out(count);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (std::size_t i = t; i < count; i += threads) {
        const std::string ts = std::to_string(SystemClock().now_unix_ms());
        const std::string nonce = new_nonce();
        const std::string sig = base64_encode(
            key.sign(canonical_request_text("GET", "/v1/status", ts, nonce, "")), Base64Alphabet::UrlSafe,
            Base64Padding::Forbidden);
        out[i] = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + kOrigin +
                 "\r\nX-Kavri-Veveruv: 1\r\nX-Veveruv-Key-Id: " + kKeyId + "\r\nX-Veveruv-Ts: " + ts +
                 "\r\nX-Veveruv-Nonce: " + nonce + "\r\nX-Veveruv-Sig: " + sig + "\r\n\r\n";
      }
    });
  }
  for (auto& t : pool) t.join();
  return out;
}

// One persistent connection: send a request, read its answer.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("connect");
  }
  ~Client() { ::close(fd_); }
  // The status of the answer, 0 when the connection failed.
  int exchange(const std::string& request) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return 0;
    for (;;) {
      const std::size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::size_t cl = buf_.find("content-length: ");
        const std::size_t length = cl < end ? std::stoul(buf_.substr(cl + 16)) : 0;
        if (buf_.size() >= end + 4 + length) {
          const int status = std::atoi(buf_.c_str() + 9);
          last_body = buf_.substr(end + 4, length);
          buf_.erase(0, end + 4 + length);
          return status;
        }
      }
      char tmp[8192];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return 0;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  std::string last_body;

 private:
  int fd_;
  std::string buf_;
};

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The CPU time of the runtime's one task thread.
double server_cpu_seconds(Runtime& rt) {
  std::promise<double> cpu;
  boost::asio::post(rt.io(), [&] { cpu.set_value(thread_cpu_seconds()); });
  return cpu.get_future().get();
}

struct Rate {
  double per_cpu_second;
  double per_wall_second;
};

Rate verify_rate(const Key& key) {
  const std::string text = canonical_request_text("GET", "/v1/status", "1", "n", "");
  const std::string der = *p1363_to_der(key.sign(text));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t n = 0;
  const double cpu = thread_cpu_seconds();
  const auto start = Clock_::now();
  while (Clock_::now() - start < std::chrono::seconds(2)) {
    for (int i = 0; i < 100; ++i, ++n) {
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.pkey);
      if (EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                           reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
        std::fprintf(stderr, "verify failed\n");
      }
    }
  }
  EVP_MD_CTX_free(ctx);
  return Rate{static_cast<double>(n) / (thread_cpu_seconds() - cpu),
              static_cast<double>(n) / std::chrono::duration<double>(Clock_::now() - start).count()};
}

}  // namespace
}  // namespace kv

int main() {
  using namespace kv;
  const Key key;
  const Rate verifies = verify_rate(key);

  Config c = default_config();
  c.paired_keys.push_back(PairedKey{kKeyId, key.spki_base64(), kOrigin, "t", "Tienda", "Caja", 1});
  const auto dir = std::filesystem::temp_directory_path() / "kv-bench-server";
  std::filesystem::create_directories(dir);
  auto v = std::make_shared<Veveruv>(dir, std::make_shared<NullEvents>(), std::make_shared<FakeBackend>(), c,
                                     JobTable{}, "PC", std::make_shared<FastMonoClock>());
  Runtime rt(1, 2);  // one server thread
  const std::uint16_t any[] = {0};
  auto bound = bind_local_port(rt.io(), any);
  const std::uint16_t port = bound->port;
  boost::asio::co_spawn(rt.io(), run_http_server(std::move(bound->listener), v, port, rt, api_routes()),
                        boost::asio::detached);
  rt.start();

  // Throughput: closed loops on persistent connections.
  constexpr int kConnections = 3;
  constexpr std::size_t kPerConnection = 6'000;
  auto requests = presign(key, port, kConnections * kPerConnection);
  std::atomic<std::size_t> failures{0};
  std::vector<std::thread> clients;
  const double cpu_before = server_cpu_seconds(rt);
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < kConnections; ++t) {
    clients.emplace_back([&, t] {
      Client client(port);
      for (std::size_t i = 0; i < kPerConnection; ++i) {
        const int status = client.exchange(requests[t * kPerConnection + i]);
        if (status != 200 && failures.fetch_add(1) == 0)
          std::fprintf(stderr, "first failure: %d %s\n", status, client.last_body.c_str());
      }
    });
  }
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu_seconds = server_cpu_seconds(rt) - cpu_before;
  const Rate served{kConnections * kPerConnection / cpu_seconds, kConnections * kPerConnection / seconds};

  // Latency at a steady 1,000 requests per second, measured from each
  // request's planned send time.
  std::vector<double> latencies_us;
  requests = presign(key, port, 4'000);
  {
    Client client(port);
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < 4'000; ++i) {
      const auto planned = t0 + std::chrono::milliseconds(i);
      // The client's own wake-up is not the server's latency: sleep most of
      // the way, then wait on the clock.
      std::this_thread::sleep_until(planned - std::chrono::microseconds(300));
      while (std::chrono::steady_clock::now() < planned) {
      }
      if (client.exchange(requests[i]) != 200) failures.fetch_add(1);
      latencies_us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - planned).count());
    }
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  const double p50 = latencies_us[latencies_us.size() / 2];
  const double p99 = latencies_us[latencies_us.size() * 99 / 100];

  std::printf("                                          per CPU second   per wall second\n");
  std::printf("OpenSSL P-256 verify, one core           %14.0f   %15.0f\n", verifies.per_cpu_second,
              verifies.per_wall_second);
  std::printf("signed GET /v1/status, one server thread %14.0f   %15.0f   (%d connections)\n",
              served.per_cpu_second, served.per_wall_second, kConnections);
  std::printf("ratio (goal: at least 70 %%)              %13.1f%%   %14.1f%%\n",
              100.0 * served.per_cpu_second / verifies.per_cpu_second,
              100.0 * served.per_wall_second / verifies.per_wall_second);
  std::printf("at 1,000 /s: p50 %.0f us, p99 %.0f us (goal: p99 under 1,000 us)\n", p50, p99);
  if (failures.load() != 0) std::printf("answers other than 200: %zu\n", failures.load());
  rt.stop();
  std::filesystem::remove_all(dir);
  return failures.load() == 0 ? 0 : 1;
}
