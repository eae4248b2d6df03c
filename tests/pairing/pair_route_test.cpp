// POST /v1/pair over loopback, with keys exported by WebCrypto, answered
// through the window's functions.
#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "config/config_file.h"
#include "pairing/pending_pair.h"
#include "pairing/webcrypto_keys.h"
#include "server/server_fixture.h"
#include "support/waiting_clock.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

// Plays both sides of a pairing: the browser that posts its key and the person at the window who
// allows or denies it. start_pair sends the request without reading, the server holds its reply
// while the request sits in pending_pair_slot, wait_for_prompt polls the slot for the id, and
// pair_respond settles it. Only then does read_reply have an answer to fetch, unless the time
// limit runs out first. Requests refused before any prompt, or already paired, go through exchange
// instead, since they are answered at once.
class PairRoute : public ServerFixture {
 protected:
  static void SetUpTestSuite() {
    // These static functions hide the ones of the base class, so they call them by name: the base
    // is set up first and torn down last.
    ServerFixture::SetUpTestSuite();
    // Indexes 0 to 10 are used; the limit test needs key 10 as a newcomer besides the keys it
    // stores.
    keys_ = new BrowserKeys(webcrypto_keys(11));
  }
  static void TearDownTestSuite() {
    delete keys_;
    ServerFixture::TearDownTestSuite();
  }
  // Starts at kNowMs, so tests can compare expiry and pairing times with exact numbers.
  std::shared_ptr<Clock> station_clock() override { return std::make_shared<WaitingClock>(kNowMs); }

  static const std::string& key(int i) { return keys_->p256.at(static_cast<std::size_t>(i)); }

  // The request of key `spki` (standard base64), its text sent as `sent_spki`.
  static Json pair_body(const std::string& spki, const std::string& origin = kOrigin,
                        std::string sent_spki = "") {
    // Only the text that is sent changes. The key id below still comes from spki, because it
    // belongs to the key's bytes and not to their spelling.
    if (sent_spki.empty()) sent_spki = spki;
    return Json{{"keyId", key_id_of_b64(spki)}, {"publicKeySpki", sent_spki}, {"storeName", "Tienda Centro"},
                {"storeId", " tienda-9 "},      {"terminalName", "Caja 2"},   {"origin", origin}};
  }
  [[nodiscard]] std::string pair_text(const std::string& body, const std::string& origin = kOrigin) const {
    // Carries no signature. The Origin header and the origin in the body are set separately, so a
    // test can make them disagree.
    return request_text(
        "POST", "/v1/pair",
        {{"Host", host()}, {"Origin", origin}, {"X-Kavri-Veveruv", "1"}, {"Content-Type", "application/json"}},
        body);
  }
  // A pairing request on a connection of its own, left waiting.
  std::unique_ptr<HttpConnection> start_pair(const Json& body, const std::string& origin = kOrigin) {
    // The caller owns the connection. Destroying it is how a test makes the browser go away.
    auto c = std::make_unique<HttpConnection>(port_);
    EXPECT_TRUE(c->send(pair_text(body.dump(), origin)));
    return c;
  }
  // The window's view once it shows a request other than `not_this`.
  Json wait_for_prompt(const std::string& not_this = "") {
    // Polls up to 2000 times with 5 ms between, so it gives up after ten seconds or a little more.
    // Passing an earlier id keeps a request that is already known from being taken for the new
    // one.
    for (int i = 0; i < 2000; ++i) {
      const OrderedJson p = pending_pair(v_->pending_pair_slot);
      // The view keeps its keys in order; going through text turns it into the plain Json the
      // tests use.
      if (!p.is_null() && p["requestId"] != not_this) return Json::parse(p.dump());
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no pairing request showed up";
    return nullptr;
  }
  bool wait_until_abandoned() {
    for (int i = 0; i < 2000; ++i) {
      if (pending_pair(v_->pending_pair_slot).is_null()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  [[nodiscard]] Config config_on_disk() const {
    auto text = read_whole_file(tmp_ / "config.json");
    // No file means nothing has been saved yet, which counts as the default config.
    if (!text) return default_config();
    return read_config_text(*text).value();
  }

  inline static BrowserKeys* keys_ = nullptr;
};

TEST_F(PairRoute, AllowStoresTheKey) {
  const std::string der = spki_der(key(0));
  // Sent as URL-safe text without padding, yet stored below as key(0) in the standard form.
  Json body = pair_body(key(0), kOrigin, base64_encode(der, Base64Alphabet::UrlSafe, Base64Padding::Forbidden));
  auto c = start_pair(body);
  const Json prompt = wait_for_prompt();
  const std::string id = prompt["requestId"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(prompt["storeName"], "Tienda Centro");
  EXPECT_EQ(prompt["terminalName"], "Caja 2");
  EXPECT_EQ(prompt["expiresAt"], kNowMs + 60'000);
  ASSERT_EQ(events_->pairs().size(), 1u);
  EXPECT_EQ(events_->pairs()[0].request_id, id);
  // Asking the window is not a config change; that event comes only after the key is saved.
  EXPECT_EQ(events_->changed_count(), 0);

  // True means the request was still waiting and took this answer.
  EXPECT_TRUE(pair_respond(v_->pending_pair_slot, id, true));
  const auto reply = c->read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"machineName":"PC-01","paired":true})");
  EXPECT_EQ(reply->header("access-control-allow-origin"), kOrigin);
  EXPECT_EQ(events_->changed_count(), 1);
  EXPECT_TRUE(pending_pair(v_->pending_pair_slot).is_null());

  const Config disk = config_on_disk();
  ASSERT_EQ(disk.paired_keys.size(), 2u);
  // Entry 0 is the fixture's key. The new one has its store id trimmed from " tienda-9 " and the
  // station clock's time.
  EXPECT_EQ(disk.paired_keys[1],
            (PairedKey{key_id_of(der), key(0), kOrigin, "tienda-9", "Tienda Centro", "Caja 2", kNowMs}));
  EXPECT_EQ(config_snapshot(v_->config), disk);

  // The same key from the same page again: paired at once, nothing asked or told.
  const auto again = exchange(pair_text(body.dump()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, R"({"machineName":"PC-01","paired":true})");
  // Still one prompt and one change after the second request, which exchange could read without
  // anybody answering.
  EXPECT_EQ(events_->pairs().size(), 1u);
  EXPECT_EQ(events_->changed_count(), 1);
}

TEST_F(PairRoute, DenyAndTimeOut) {
  {
    SCOPED_TRACE("denied");
    auto c = start_pair(pair_body(key(0)));
    const std::string id = wait_for_prompt()["requestId"];
    EXPECT_TRUE(pair_respond(v_->pending_pair_slot, id, false));
    const auto reply = c->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403);
    EXPECT_EQ(reply->code(), "PAIR_DENIED");
    EXPECT_EQ(reply->message(), "No se permitió el acceso a este equipo.");
  }
  {
    SCOPED_TRACE("nobody answers in time");
    // Set before the request goes out, so its expiry is 200 ms after kNowMs instead of the usual
    // 60 seconds.
    v_->pair_request_ttl = 200ms;
    auto c = start_pair(pair_body(key(1)));
    const Json prompt = wait_for_prompt();
    EXPECT_EQ(prompt["expiresAt"], kNowMs + 200);
    const auto reply = c->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 408);
    EXPECT_EQ(reply->code(), "PAIR_TIMEOUT");
    EXPECT_EQ(reply->message(),
              "Nadie respondió en Kavri Veveruv. Vuelve a intentarlo y toca «Permitir» en la PC.");
    // Once the timeout has been answered the id no longer counts, so a late permission cannot
    // store the key.
    EXPECT_FALSE(pair_respond(v_->pending_pair_slot, prompt["requestId"].get<std::string>(), true)) << "too late";
  }
  EXPECT_EQ(config_snapshot(v_->config).paired_keys.size(), 1u);
  // Neither a denial nor a timeout writes the config, so the file was never created.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "config.json"));
  EXPECT_EQ(events_->changed_count(), 0);
}

TEST_F(PairRoute, AllowedKeyThatCannotBeSaved) {
  std::filesystem::create_directories(tmp_ / "config.json" / "x");  // config.json cannot be replaced
  auto c = start_pair(pair_body(key(0)));
  // Still true: the permission was taken, and the failed save shows only in the browser's reply.
  EXPECT_TRUE(pair_respond(v_->pending_pair_slot, wait_for_prompt()["requestId"].get<std::string>(), true));
  const auto reply = c->read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->code(), "INTERNAL");
  EXPECT_EQ(reply->message(), "No se pudo guardar el permiso.");
  // A key that did not reach the disk must not stay in memory either, or it would work until the
  // next start.
  EXPECT_EQ(config_snapshot(v_->config).paired_keys.size(), 1u);
  EXPECT_EQ(events_->changed_count(), 0);
}

TEST_F(PairRoute, OneRequestWaitsAtATime) {
  auto first = start_pair(pair_body(key(0)));
  const std::string first_id = wait_for_prompt()["requestId"];

  // Another key asks while the first waits. It is refused at once, not queued, so exchange returns
  // without an answer from the window.
  const auto busy = exchange(pair_text(pair_body(key(1)).dump()));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(busy->code(), "PAIR_BUSY");
  EXPECT_EQ(busy->message(), "Ya hay una solicitud de permiso abierta en Kavri Veveruv.");

  first.reset();  // the browser goes away
  // The slot has to be free before the third request is sent, or that one would be refused as busy
  // too.
  ASSERT_TRUE(wait_until_abandoned()) << "the window still shows a request nobody waits for";
  auto third = start_pair(pair_body(key(2)));
  const std::string third_id = wait_for_prompt(first_id)["requestId"];
  // An answer carrying the old id must not settle the request that is now on show.
  EXPECT_FALSE(pair_respond(v_->pending_pair_slot, first_id, true));
  EXPECT_TRUE(pair_respond(v_->pending_pair_slot, third_id, true));
  const auto reply = third->read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  const Config c = config_snapshot(v_->config);
  ASSERT_EQ(c.paired_keys.size(), 2u);
  // Entry 1 is the third key, so the abandoned request left nothing behind.
  EXPECT_EQ(c.paired_keys[1].key_id, key_id_of_b64(key(2)));
}

TEST_F(PairRoute, WhatTheClientSendsWhileItWaitsIsItsNextRequest) {
  HttpConnection c(port_);
  ASSERT_TRUE(c.send(pair_text(pair_body(key(0)).dump())));
  const std::string id = wait_for_prompt()["requestId"];
  // Sent on the same connection before the first reply exists. The server has to keep these bytes
  // while it waits and answer them second.
  ASSERT_TRUE(c.send(request_text("GET", "/v1/hello", {{"Host", host()}})));
  std::this_thread::sleep_for(50ms);  // lets the waiting connection read it ahead
  EXPECT_TRUE(pair_respond(v_->pending_pair_slot, id, true));
  const auto paired = c.read_reply();
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->status, 200);
  // If the bytes that arrived during the wait were lost, there would be no second reply to read.
  const auto hello = c.read_reply();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200);
  EXPECT_EQ(Json::parse(hello->body)["machineName"], "PC-01");
}

TEST_F(PairRoute, TenOtherKeysAreTheLimit) {
  // The fixture's key, eight more, and key 0 paired from another page.
  auto stored = change_config(v_->config, [](Config& c) {
    // With the fixture's key and the entry added after the loop this makes 1 + 8 + 1 = 10 stored
    // keys.
    for (int i = 1; i <= 8; ++i) {
      c.paired_keys.push_back(PairedKey{key_id_of_b64(key(i)), key(i), kOrigin, "t", "Tienda", "", kNowMs});
    }
    c.paired_keys.push_back(
        PairedKey{key_id_of_b64(key(0)), key(0), "https://caja.kavri.app", "t", "Tienda", "", kNowMs});
  });
  ASSERT_TRUE(stored);

  // Key 10 is not among the ten stored, so it would be the eleventh and is turned away.
  const auto limit = exchange(pair_text(pair_body(key(10)).dump()));
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->status, 409);
  EXPECT_EQ(limit->code(), "PAIR_LIMIT");
  EXPECT_EQ(limit->message(),
            "Este equipo ya tiene 10 navegadores emparejados. Quita uno en Ajustes de Kavri Veveruv.");
  EXPECT_TRUE(events_->pairs().empty()) << "refused before any prompt";

  // Key 0 is one of the ten, which leaves nine others, so the limit does not stop it. It was
  // paired from another origin, though, so the window is asked again.
  auto c = start_pair(pair_body(key(0)));
  EXPECT_TRUE(pair_respond(v_->pending_pair_slot, wait_for_prompt()["requestId"].get<std::string>(), true));
  const auto reply = c->read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  const Config after = config_on_disk();
  // Still ten: the old entry of key 0 is gone and the new one stands at the end.
  ASSERT_EQ(after.paired_keys.size(), 10u);
  EXPECT_EQ(after.paired_keys.back().key_id, key_id_of_b64(key(0)));
  EXPECT_EQ(after.paired_keys.back().origin, kOrigin) << "the entry is replaced";
  EXPECT_EQ(std::ranges::count(after.paired_keys, key_id_of_b64(key(0)), &PairedKey::key_id), 1);
}

TEST_F(PairRoute, AttemptsSpendThePairingBucket) {
  // Six bodies cut short, one more than the five attempts allowed, so any cost would already show
  // in this loop or the next.
  for (int i = 0; i < 6; ++i) {
    const auto r = exchange(pair_text("{\"keyId\":"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code(), "INVALID_BODY") << "a body that cannot be read spends nothing";
  }
  // These can be read but fail the origin check, as the header still says kOrigin. Each spends one
  // attempt, so the limit counts refused requests too.
  for (int i = 0; i < 5; ++i) {
    const auto r = exchange(pair_text(pair_body(key(0), "https://www.kavri.app").dump()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->code(), "INVALID_FIELD");
    EXPECT_EQ(r->body.find(R"("details":{"field":"origin"})") != std::string::npos, true) << r->body;
  }
  // Valid in itself, and let through it would wait for the window. With the five attempts spent it
  // is refused before any prompt.
  const auto sixth = exchange(pair_text(pair_body(key(0)).dump()));
  ASSERT_TRUE(sixth);
  EXPECT_EQ(sixth->status, 429);
  EXPECT_EQ(sixth->code(), "PAIR_RATE_LIMIT");
  EXPECT_EQ(sixth->message(), "Demasiados intentos de emparejar. Espera un minuto.");
}

}  // namespace
}  // namespace kv::test
