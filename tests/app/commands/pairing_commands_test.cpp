// The pairing and key commands against the real local server over
// loopback: a browser's pairing request as the window sees and answers it,
// and a paired browser taken off the station.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "app/app.h"
#include "app/commands/dispatch.h"
#include "pairing/webcrypto_keys.h"
#include "server/server_fixture.h"
#include "support/waiting_clock.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

class PairingCommands : public ServerFixture {
 protected:
  static void SetUpTestSuite() {
    ServerFixture::SetUpTestSuite();
    keys_ = new BrowserKeys(webcrypto_keys(2));
  }
  static void TearDownTestSuite() {
    delete keys_;
    ServerFixture::TearDownTestSuite();
  }
  std::shared_ptr<Clock> station_clock() override { return std::make_shared<WaitingClock>(kNowMs); }

  void SetUp() override {
    ServerFixture::SetUp();
    ::setenv("APPDATA", (tmp_.path() / "appdata").c_str(), 1);
    app_ = std::make_unique<App>(nullptr, autostart_, UpdateApp{}, *runtime_);
    app_->manage(std::make_shared<AppState>(v_));
  }
  void TearDown() override {
    runtime_.reset();
    app_.reset();
  }

  // A synchronous command: answered inside the call.
  std::string call(const std::string& name, const Json& args = Json::object()) {
    std::string answer = "<no answer>";
    handle_page_message(*app_, Json{{"cmd", name}, {"args", args}}.dump(),
                        [&answer](bool ok, std::string text) { answer = ok ? text : "failed: " + text; });
    return answer;
  }

  static Json pair_body(int i) {
    const std::string& spki = keys_->p256.at(static_cast<std::size_t>(i));
    return Json{{"keyId", key_id_of_b64(spki)}, {"publicKeySpki", spki}, {"storeName", "Tienda Centro"},
                {"storeId", "tienda-9"},        {"terminalName", ""},    {"origin", kOrigin}};
  }
  std::unique_ptr<HttpConnection> start_pair(int i) {
    auto c = std::make_unique<HttpConnection>(port_);
    EXPECT_TRUE(c->send(request_text(
        "POST", "/v1/pair",
        {{"Host", host()}, {"Origin", kOrigin}, {"X-Kavri-Veveruv", "1"}, {"Content-Type", "application/json"}},
        pair_body(i).dump())));
    return c;
  }
  // The pending_pair answer once it is not `than`.
  std::string wait_for_other(const std::string& than) {
    for (int i = 0; i < 2000; ++i) {
      const std::string now = call("pending_pair");
      if (now != than) return now;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "pending_pair stayed " << than;
    return than;
  }
  std::string store() { return Json::parse(call("overview"))["store"].dump(); }

  inline static BrowserKeys* keys_ = nullptr;
  Autostart autostart_{tmp_.path() / "autostart" / "kavri-veveruv.desktop", std::string("/opt/kv"),
                       "Kavri Veveruv"};
  std::unique_ptr<App> app_;
};

TEST_F(PairingCommands, TheWindowSeesAndAnswersTheRequest) {
  EXPECT_EQ(call("pending_pair"), "null");

  auto browser = start_pair(0);
  const std::string shown = wait_for_other("null");
  const OrderedJson request = OrderedJson::parse(shown);
  const std::string id = request["requestId"];
  EXPECT_EQ(shown, R"({"requestId":")" + id +
                       R"(","storeName":"Tienda Centro","terminalName":"","origin":"https://kavri.app",)"
                       R"("expiresAt":1750000060000})");

  // Another id: false, and the request still waits.
  EXPECT_EQ(call("pair_respond", {{"requestId", "00000000-0000-4000-8000-000000000000"}, {"allow", true}}),
            "false");
  EXPECT_EQ(call("pending_pair"), shown);

  // The browser goes away: nothing to show, though the slot still holds it.
  browser.reset();
  EXPECT_EQ(wait_for_other(shown), "null");
  EXPECT_EQ(call("pair_respond", {{"requestId", id}, {"allow", true}}), "false");

  // The right id twice: true, then false.
  browser = start_pair(1);
  const std::string next_id = OrderedJson::parse(wait_for_other("null"))["requestId"];
  EXPECT_EQ(call("pair_respond", {{"requestId", next_id}, {"allow", true}}), "true");
  EXPECT_EQ(call("pair_respond", {{"requestId", next_id}, {"allow", true}}), "false");
  const auto reply = browser->read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(call("pending_pair"), "null");

  // After the time-out, false.
  v_->pair_request_ttl = 200ms;
  browser = start_pair(0);
  const std::string late_id = OrderedJson::parse(wait_for_other("null"))["requestId"];
  const auto timed_out = browser->read_reply();
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(timed_out->status, 408);
  EXPECT_EQ(call("pair_respond", {{"requestId", late_id}, {"allow", true}}), "false");
}

TEST_F(PairingCommands, RemovingKeys) {
  // Both keys paired in the same millisecond: the later in the list names the store.
  auto browser = start_pair(1);
  const std::string id = OrderedJson::parse(wait_for_other("null"))["requestId"];
  ASSERT_EQ(call("pair_respond", {{"requestId", id}, {"allow", true}}), "true");
  ASSERT_TRUE(browser->read_reply());
  EXPECT_EQ(store(), R"("Tienda Centro")");

  const int changed = events_->changed_count();
  EXPECT_EQ(call("remove_key", {{"keyId", key_id_of_b64(keys_->p256.at(1))}}), "true");
  EXPECT_EQ(store(), R"("Tienda")");
  // The last key has used up its rate-limit bucket; taken off, it is forgotten.
  const MonoInstant now = v_->clock->now_mono();
  while (rate_limit_check(v_->rate, kKeyId, now)) {
  }
  EXPECT_EQ(call("remove_key", {{"keyId", kKeyId}}), "true");
  EXPECT_EQ(store(), "null");
  // Paired again under the same id, it starts with a full bucket.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(rate_limit_check(v_->rate, kKeyId, now)) << i;
  EXPECT_FALSE(rate_limit_check(v_->rate, kKeyId, now));
  EXPECT_EQ(events_->changed_count(), changed + 2);

  // The removed key's requests are refused as not paired.
  const auto refused = exchange(sign_all({{"GET", "/v1/status"}}).at(0));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->code(), "VEVERUV_NOT_PAIRED");
}

}  // namespace
}  // namespace kv::test
