// The real updater against a release channel on 127.0.0.1 over HTTPS, with
// a CA, a certificate and a signing key that the test makes.
#include <gtest/gtest.h>

#include "update/curl_updater.h"
#include "update/https_server.h"
#include "update/signing.h"
#include "update/update_fixture.h"

namespace kv {
namespace {

constexpr const char* kManifestPath = "/veveruv/latest.json";
constexpr const char* kPackagePath = "/paquetes/kavri-veveruv";

// Joins the update fixture to a local channel that has its own CA and signing key. Tests publish a
// release, then run a check through the fixture or call the transfer function directly.
class Channel : public test::UpdateFixture {
 protected:
  // The lookup finds no variable, so the settings come from the arguments and the tester's
  // environment cannot change them. The CA file makes the client accept the test server's
  // certificate.
  CurlUpdaterSettings settings() const {
    auto s = curl_updater_settings([](const char*) { return std::nullopt; }, server_.url(kManifestPath),
                                   key_.public_key(), "1.0.0");
    s.ca_file = ca_.pem_path();
    return s;
  }
  std::string manifest(const std::string& version, const std::string& signature,
                       const std::string& url = "") const {
    return R"({"version":")" + version + R"(","platforms":{"linux-x86_64":{"url":")" +
           (url.empty() ? server_.url(kPackagePath) : url) + R"(","signature":")" + signature + R"("}}})";
  }
  // Replaces both routes, so a test can publish repeatedly. The package served is always
  // `package_`; a signature made over other bytes is how a test gets a mismatch.
  void publish(const std::string& version, const std::string& signature) {
    server_.route(kManifestPath, {.body = manifest(version, signature)});
    server_.route(kPackagePath, {.body = package_});
  }

  // The order of these members matters: the CA writes into the fixture's folder, and the server
  // takes its certificate from the CA while it is constructed.
  test::TestCa ca_{tmp_ / "ca.pem"};
  test::TestCa other_ca_{tmp_ / "other-ca.pem"};
  test::HttpsServer server_{ca_};
  test::SigningKey key_;
  std::string package_ = std::string(5000, 'p') + "#!/bin/sh\n";
};

TEST_F(Channel, ANewerSignedReleaseWaitsAndOlderOnesDoNot) {
  struct Case {
    const char* version;
    bool ready;
  };
  for (const auto& c : {Case{"1.0.1", true}, Case{"1.0.0", false}, Case{"0.9.9", false}}) {
    SCOPED_TRACE(c.version);
    use_updater(curl_updater_factory(settings()));
    v_ = station();
    // The events are compared as a difference, so each round counts only its own.
    const int events_before = events_->changed_count();
    publish(c.version, key_.sign(package_));
    const UpdateStatus status = check();
    EXPECT_EQ(status.state, c.ready ? "ready" : "upToDate");
    EXPECT_EQ(status.version, c.ready ? std::optional<std::string>(c.version) : std::nullopt);
    EXPECT_EQ(v_->update_pending.load(), c.ready);
    EXPECT_EQ(events_->changed_count() - events_before, c.ready ? 1 : 0);
  }
  // Three checks but one download: the package is fetched only when the manifest offers a newer
  // version.
  EXPECT_EQ(server_.hits(kPackagePath), 1);
  EXPECT_TRUE(update_lines().empty());
}

// All the cases offer 1.0.1, which is newer, so only the signature can keep the release from
// becoming ready.
TEST_F(Channel, ABadSignatureLeavesNothingWaiting) {
  auto changed_byte = package_;
  changed_byte[10] ^= 1;
  auto trusted = key_.sign_parts(package_);
  trusted.trusted_comment = "timestamp:1";
  auto key_id = key_.sign_parts(package_);
  key_id.key_id[7] ^= 0x80;
  const test::SigningKey other;
  auto other_key = other.sign_parts(package_);
  // With the expected id on it, the signature gets past the id comparison and must fail against
  // the public key.
  other_key.key_id = key_.key_id();
  struct Case {
    const char* name;
    std::string signature;
  };
  const Case cases[] = {
      {"a changed package byte", key_.sign(changed_byte)},
      {"a changed trusted comment", trusted.encode()},
      {"another key id", key_id.encode()},
      {"another key", other_key.encode()},
  };
  use_updater(curl_updater_factory(settings()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines_before = update_lines().size();
    publish("1.0.1", c.signature);
    const UpdateStatus status = check();
    EXPECT_EQ(status.state, "error");
    // The status carries the same general message whatever part was wrong.
    EXPECT_EQ(status.message, std::string(kMsgUpdateCheckFailed));
    EXPECT_FALSE(has_pending_update(*state_));
    EXPECT_FALSE(v_->update_pending.load());
    // Each failed check adds exactly one line; the successful checks of the test above add none.
    EXPECT_EQ(update_lines().size() - lines_before, 1u);
  }
  // Failures raise no change event. This is read before the next check, whose ready state does
  // raise one.
  EXPECT_EQ(events_->changed_count(), 0);
  // The legacy form of the signature passes.
  publish("1.0.1", key_.sign(package_, /*legacy=*/true));
  // The same updater succeeds after four failures, so an error does not block later checks.
  EXPECT_EQ(check().state, "ready");
}

// The check has already accepted the package, so this calls install directly with the genuine
// release and altered bytes. It must verify what it is given rather than rely on the earlier
// result.
TEST_F(Channel, TheInstallationVerifiesThePackageAgain) {
  use_updater(curl_updater_factory(settings()));
  publish("1.0.1", key_.sign(package_));
  ASSERT_EQ(check().state, "ready");
  auto pending = state_->take_pending();
  ASSERT_TRUE(pending);
  auto changed = pending->package;
  // Flips a bit of the last byte and keeps the length, so a comparison of sizes would not notice.
  changed.back() ^= 1;
  const auto installed = pending->updater->install(pending->release, changed);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(), "la firma del paquete no es válida");
}

TEST_F(Channel, TransferRules) {
  const std::string ok_body = "contenido";
  server_.route("/ok", {.body = ok_body});
  server_.route("/404", {.status = 404, .body = "no"});
  server_.route("/500", {.status = 500, .body = "mal"});
  server_.route("/to-ok", {.status = 302, .location = server_.url("/ok")});
  server_.route("/to-http",
                {.status = 302, .location = "http://127.0.0.1:" + std::to_string(server_.port()) + "/ok"});
  // The chain is /six-redirects, /five, /4, /3, /2, /1, /ok: six hops, one more than the limit of
  // five.
  server_.route("/six-redirects", {.status = 302, .location = server_.url("/five")});
  for (int i = 5; i > 0; --i) {
    const std::string to = i == 1 ? "/ok" : "/" + std::to_string(i - 1);
    server_.route(i == 5 ? "/five" : "/" + std::to_string(i), {.status = 302, .location = server_.url(to)});
  }
  // One byte over the cap of 65536. Announced, the size is known from the header; unannounced, it
  // shows only by counting what arrives. /cap has exactly 65536 and must pass.
  server_.route("/big", {.body = std::string(64 * 1024 + 1, 'x')});
  server_.route("/big-unannounced", {.body = std::string(64 * 1024 + 1, 'x'), .announce_length = false});
  server_.route("/cap", {.body = std::string(64 * 1024, 'x'), .announce_length = false});
  // Well below the cap, so only the time limit can end this transfer.
  server_.route("/stall", {.body = std::string(10'000, 'x'), .stall = true});

  struct Case {
    const char* name;
    std::string url;
    bool other_ca;
    const char* failure;  // a part of the error text; none: the body comes back
  };
  // clang-format off
  const Case cases[] = {
      {"a plain answer", server_.url("/ok"), false, nullptr},
      {"404", server_.url("/404"), false, "404"},
      {"500", server_.url("/500"), false, "500"},
      {"https to https is followed", server_.url("/to-ok"), false, nullptr},
      {"a redirect to http is refused", server_.url("/to-http"), false, "\"http\" not supported"},
      {"more than five redirects", server_.url("/six-redirects"), false, "(5) redirects"},
      {"an http url", "http://127.0.0.1:" + std::to_string(server_.port()) + "/ok", false, "\"http\" not supported"},
      {"a certificate of another CA", server_.url("/ok"), true, "certificate"},
      {"past the cap, announced", server_.url("/big"), false, "pasa de 65536 bytes"},
      {"past the cap, unannounced", server_.url("/big-unannounced"), false, "pasa de 65536 bytes"},
      {"exactly the cap", server_.url("/cap"), false, nullptr},
      {"a stalled server", server_.url("/stall"), false, "timed out"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings();
    // The server keeps its certificate; only the CA that the client trusts changes.
    if (c.other_ca) s.ca_file = other_ca_.pem_path();
    // Short, so that the stalled case ends soon; the other cases must finish within it too.
    s.manifest_timeout = std::chrono::milliseconds(1500);
    const auto body = https_get(s, c.url, TransferKind::Manifest);
    if (c.failure == nullptr) {
      ASSERT_TRUE(body.has_value()) << body.error();
      // Matches /ok and /to-ok, so the body is also compared after a redirect. /cap has another
      // body and only has to succeed.
      if (c.url.ends_with("ok")) {
        EXPECT_EQ(*body, ok_body);
      }
    } else {
      ASSERT_FALSE(body.has_value());
      // Several of the expected parts, such as "(5) redirects" and "timed out", are libcurl's own
      // wording, so these cases depend on it.
      EXPECT_NE(body.error().find(c.failure), std::string::npos) << body.error();
    }
  }
}

TEST_F(Channel, APackageThatStallsOrGrowsPastItsCapIsGivenUp) {
  server_.route("/stall", {.body = std::string(10'000, 'x'), .stall = true});
  server_.route("/big", {.body = std::string(20'001, 'x'), .announce_length = false});
  auto s = settings();
  // A package is given up for being slow, not for its total time: the stalled route sends 100
  // bytes and then nothing, which stays under 1024 bytes per second for this one second.
  s.slow_package_time = std::chrono::seconds(1);
  // The body of /big is 20,001 bytes, one more than this, and is sent without a length.
  s.max_package_bytes = 20'000;
  const auto stalled = https_get(s, server_.url("/stall"), TransferKind::Package);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_NE(stalled.error().find("Less than 1024 bytes/sec"), std::string::npos) << stalled.error();
  const auto big = https_get(s, server_.url("/big"), TransferKind::Package);
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().find("20000"), std::string::npos) << big.error();
}

TEST_F(Channel, SettingsComeFromTheEnvironmentOverTheBuiltInOnes) {
  // Builds a lookup in place of the real environment. The map is captured by value because the
  // returned function outlives the call.
  const auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
      const auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  auto built_in = curl_updater_settings(env({}), "https://a/latest.json", "clave", "1.0.0");
  EXPECT_EQ(built_in.endpoint, "https://a/latest.json");
  EXPECT_EQ(built_in.public_key, "clave");
  EXPECT_FALSE(built_in.ca_file);
  // A variable that is set but empty counts as not set: the built-in endpoint stays and no CA file
  // is taken, not even an empty path.
  auto empty = curl_updater_settings(
      env({{kEnvUpdateEndpoint, ""}, {kEnvUpdatePublicKey, ""}, {kEnvUpdateCa, ""}}), "https://a", "k", "1.0.0");
  EXPECT_EQ(empty.endpoint, "https://a");
  EXPECT_FALSE(empty.ca_file);
  auto set = curl_updater_settings(
      env({{kEnvUpdateEndpoint, "https://b"}, {kEnvUpdatePublicKey, "otra"}, {kEnvUpdateCa, "/tmp/ca.pem"}}),
      "https://a", "k", "1.0.0");
  EXPECT_EQ(set.endpoint, "https://b");
  EXPECT_EQ(set.public_key, "otra");
  EXPECT_EQ(set.ca_file, std::filesystem::path("/tmp/ca.pem"));
  // A key that does not read makes the updater fail to build, which the
  // check reports as an error.
  EXPECT_FALSE(curl_updater_factory(set)().has_value());
}

}  // namespace
}  // namespace kv
