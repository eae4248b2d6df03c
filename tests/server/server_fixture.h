// An in-process station serving the local API on a free loopback port, with
// one paired key whose requests a test signs through WebCrypto.
//
//   auto r = signed_exchange({"GET", "/v1/status"});   // 200
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/random.h"
#include "devices/fake_backend.h"
#include "server/http_client.h"
#include "server/http_server.h"
#include "server/ports.h"
#include "server/routes.h"
#include "server/webcrypto.h"
#include "support/temp_dir.h"
#include "veveruv/veveruv.h"

namespace kv::test {

inline constexpr std::uint64_t kNowMs = 1'750'000'000'000ULL;
inline constexpr char kKeyId[] = "k1k1k1k1k1k1k1k1k1k1k1";
inline constexpr char kOrigin[] = "https://kavri.app";

// A fresh 16-byte nonce in base64url without padding.
inline std::string new_nonce() {
  Uuid bytes = new_uuid_v4();
  return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                       Base64Alphabet::UrlSafe, Base64Padding::Forbidden);
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request to sign and send. `sent_target` and `sent_body` default to
// what is signed; setting them sends something else under the signature.
struct SignedRequest {
  std::string method;
  std::string path;
  std::string body;
  HeaderList extra_headers;
  std::string ts;     // default: the station's clock now
  std::string nonce;  // default: a fresh one
  std::optional<std::string> sent_target;
  std::optional<std::string> sent_body;
  std::string origin = kOrigin;
};

class ServerFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = std::make_unique<Signed>(webcrypto_sign({})); }
  static void TearDownTestSuite() { key_.reset(); }

  void SetUp() override { start_server(); }
  void TearDown() override { runtime_.reset(); }

  void start_server(ServerLimits limits = {}, std::span<const Route> routes = api_routes()) {
    Config c = default_config();
    c.paired_keys.push_back(PairedKey{kKeyId, key_->public_key, kOrigin, "tienda-1", "Tienda", "Caja 1", kNowMs});
    v_ = std::make_shared<Veveruv>(tmp_.path(), events_, fake_, c, JobTable{}, "PC-01", station_clock());
    runtime_ = std::make_unique<Runtime>(1, 2);
    const std::uint16_t any[] = {0};
    auto bound = bind_local_port(runtime_->io(), any);
    ASSERT_TRUE(bound);
    port_ = bound->port;
    boost::asio::co_spawn(runtime_->io(),
                          run_http_server(std::move(bound->listener), v_, port_, *runtime_, routes, limits),
                          boost::asio::detached);
    runtime_->start();
  }

  // The station's clock. A suite whose handlers really wait gives one whose
  // sleeps take real time.
  virtual std::shared_ptr<Clock> station_clock() { return clock_; }

  [[nodiscard]] std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Host, an allowed Origin and the marker header, then `more`.
  [[nodiscard]] HeaderList page_headers(HeaderList more = {}) const {
    HeaderList h{{"Host", host()}, {"Origin", kOrigin}, {"X-Kavri-Veveruv", "1"}};
    h.insert(h.end(), more.begin(), more.end());
    return h;
  }

  // The text of signed requests, signed in one run of the signer.
  std::vector<std::string> sign_all(std::vector<SignedRequest> requests) {
    std::vector<SignInput> inputs;
    for (SignedRequest& r : requests) {
      if (r.ts.empty()) r.ts = std::to_string(v_->clock->now_unix_ms());
      if (r.nonce.empty()) r.nonce = new_nonce();
      inputs.push_back({r.method, r.path, r.ts, r.nonce, r.body});
    }
    const Signed s = webcrypto_sign(inputs, key_->private_key);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < requests.size() && i < s.signatures.size(); ++i) {
      const SignedRequest& r = requests[i];
      HeaderList h{{"Host", host()}, {"Origin", r.origin}, {"X-Kavri-Veveruv", "1"}};
      if (r.method == "POST" || r.method == "PUT") h.emplace_back("Content-Type", "application/json");
      h.insert(h.end(), {{"X-Veveruv-Key-Id", kKeyId},
                         {"X-Veveruv-Ts", r.ts},
                         {"X-Veveruv-Nonce", r.nonce},
                         {"X-Veveruv-Sig", s.signatures[i]}});
      h.insert(h.end(), r.extra_headers.begin(), r.extra_headers.end());
      texts.push_back(request_text(r.method, r.sent_target.value_or(r.path), h, r.sent_body.value_or(r.body)));
    }
    return texts;
  }

  std::optional<HttpReply> exchange(const std::string& text) { return http_exchange(port_, text); }

  inline static std::unique_ptr<Signed> key_;
  TempDir tmp_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kNowMs);
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  std::shared_ptr<FakeBackend> fake_ = std::make_shared<FakeBackend>(clock_);  // its ports wait on clock_
  std::shared_ptr<Veveruv> v_;
  std::unique_ptr<Runtime> runtime_;
  std::uint16_t port_ = 0;
};

}  // namespace kv::test
