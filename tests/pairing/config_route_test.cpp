// GET and PUT /v1/config over loopback, signed by WebCrypto.
#include <gtest/gtest.h>

#include "base/files.h"
#include "config/config_api.h"
#include "config/config_file.h"
#include "server/server_fixture.h"

namespace kv::test {
namespace {

// Checks that a configuration update keeps its effects in step: the reply, the snapshot in memory,
// config.json, the cached scale link and the count of change events. Tests sign their requests as
// one batch and then send them in order, so the state left by one request is the starting point of
// the next. open_scale_link_marker plants a value before a request, and scale_link_open tells
// afterwards whether the server dropped it. Accepted and refused bodies run through the same
// server, which shows that a refusal leaves earlier saves alone.
class ConfigRoute : public ServerFixture {
 protected:
  // A cached scale link that a reset would drop.
  void open_scale_link_marker() {
    auto link = v_->scale.link.lock();
    // A fatal assertion leaves only this helper. The calling test goes on, with the failure
    // recorded.
    ASSERT_TRUE(link);
    **link = ScaleLink{.key = "marker"};
  }
  bool scale_link_open() {
    auto link = v_->scale.link.lock();
    // A lock that fails reads as closed, just like an empty optional.
    return link && (*link)->has_value();
  }
  std::optional<HttpReply> put(const std::string& body) {
    // sign_all takes a list, so the single request is wrapped in one. No text back becomes
    // nullopt, and the caller's one check on the reply then covers signing and sending.
    const auto texts = sign_all({{.method = "PUT", .path = "/v1/config", .body = body}});
    if (texts.empty()) return std::nullopt;
    return exchange(texts[0]);
  }
  [[nodiscard]] std::string view() const { return write_json(config_to_json(config_snapshot(v_->config))); }
};

TEST_F(ConfigRoute, Answers) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string code;
    std::string details;  // the answer's "details", compact
  };
  // clang-format off
  const Case cases[] = {
      {"version 1", R"({"version": 1, "roles": {"receipt": {"paperMm": 58, "widthDots": 384}}})", 200, "", ""},
      {"version null", R"({"version": null, "roles": {}})", 200, "", ""},
      {"pairedKeys read and dropped", R"({"roles": {}, "pairedKeys": [{"keyId": "x"}]})", 200, "", ""},
      {"version 0", R"({"version": 0, "roles": {}})", 400, "CONFIG_INVALID",
       R"({"version":"Versión de configuración desconocida."})"},
      {"version 2", R"({"version": 2, "roles": {}})", 400, "CONFIG_INVALID",
       R"({"version":"Versión de configuración desconocida."})"},
      {"version -1", R"({"version": -1, "roles": {}})", 400, "INVALID_BODY",
       R"({"reason":"invalid value: integer `-1`, expected u32 at line 1 column 13"})"},
      {"version 1.0", R"({"version": 1.0, "roles": {}})", 400, "INVALID_BODY",
       R"({"reason":"invalid type: floating point `1.0`, expected u32 at line 1 column 13"})"},
      {"refused by validation", R"({"roles": {"drawer": {"pin": 3}, "receipt": {"marginDots": 65}}})", 400,
       "CONFIG_INVALID",
       R"({"roles.drawer.pin":"El pin del cajón debe ser 2 o 5.","roles.receipt.marginDots":"El margen va de 0 a 64 puntos."})"},
      {"no body", "", 400, "INVALID_BODY", R"({"reason":"EOF while parsing a value at line 1 column 1"})"},
  };
  // clang-format on
  std::vector<SignedRequest> requests;
  // Signed in table order, so texts[i] belongs to cases[i]; the size check below guards that
  // indexing.
  for (const Case& c : cases) requests.push_back({.method = "PUT", .path = "/v1/config", .body = c.body});
  const auto texts = sign_all(requests);
  ASSERT_EQ(texts.size(), std::size(cases));
  const Config before = config_snapshot(v_->config);
  // Counts accepted rows. The first three are saved, so the change count climbs to 3 and must stay
  // there through the six refused rows.
  int saved = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto reply = exchange(texts[i]);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << reply->body;
    EXPECT_EQ(reply->code(), c.code);
    if (c.status == 200) {
      ++saved;
      EXPECT_EQ(reply->body, view());
      EXPECT_EQ(config_snapshot(v_->config).paired_keys, before.paired_keys);
      // Reading the file back through the parser and comparing whole Config values covers the
      // paired keys too, not only the roles that were sent.
      EXPECT_EQ(read_config_text(read_whole_file(tmp_ / "config.json").value()).value(),
                config_snapshot(v_->config));
    } else {
      const Json body = Json::parse(reply->body);
      // For a body starting {"version": -1 the reason names column 13: eleven characters up to the
      // colon, one space, then the number.
      EXPECT_EQ(write_json(body["details"]), c.details);
      if (c.code == "CONFIG_INVALID" && c.details.starts_with(R"({"version")")) {
        EXPECT_EQ(reply->message(), "Versión de configuración desconocida.");
      } else if (c.code == "CONFIG_INVALID") {
        EXPECT_EQ(reply->message(), "Hay ajustes inválidos.");
      }
    }
    EXPECT_EQ(events_->changed_count(), saved);
  }
  // A save replaces all roles instead of merging them: the empty object of the third row, the last
  // one accepted, undoes what the first row set for the receipt.
  EXPECT_EQ(config_snapshot(v_->config).roles, Roles{}) << "the last saved body left every role at its default";
}

TEST_F(ConfigRoute, ScaleLinkDroppedOnlyWhenTheScaleRoleChanged) {
  const auto get = sign_all({{.method = "GET", .path = "/v1/config"}});
  ASSERT_EQ(get.size(), 1u);
  const auto shown = exchange(get[0]);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, 200);
  EXPECT_EQ(shown->body, view());
  // The search text ends in a quote, so it finds a JSON key ending in publicKey but not a longer
  // one.
  EXPECT_EQ(shown->body.find("publicKey\""), std::string::npos);

  struct Step {
    const char* name;
    std::string body;
    bool dropped;
  };
  // The order matters, as each step is judged against the config the previous one saved. Step
  // three sets the mode to amount, step four omits the scale and so resets it, which is a change;
  // step five omits it again and changes nothing.
  const Step steps[] = {
      {"the view sent back as it is", shown->body, false},
      {"only the label role", R"({"roles": {"label": {"dpi": 300}}})", false},
      {"only the scale's mode", R"({"roles": {"scale": {"mode": "amount"}}})", true},
      {"the scale left out goes back to its default", R"({"roles": {"label": {"dpi": 300}}})", true},
      {"all defaults, the scale already at its default", R"({"roles": {}})", false},
      {"the scale's device", R"({"roles": {"scale": {"deviceId": "com:COM3"}}})", true},
  };
  std::vector<SignedRequest> requests;
  for (const Step& s : steps) requests.push_back({.method = "PUT", .path = "/v1/config", .body = s.body});
  const auto texts = sign_all(requests);
  ASSERT_EQ(texts.size(), std::size(steps));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    // Planted anew each time, because the step before may have dropped it.
    open_scale_link_marker();
    const auto reply = exchange(texts[i]);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(scale_link_open(), !steps[i].dropped);
    EXPECT_EQ(events_->changed_count(), static_cast<int>(i) + 1) << "told after every saved change";
  }
  EXPECT_EQ(config_snapshot(v_->config).paired_keys.size(), 1u);
}

TEST_F(ConfigRoute, FailedSaveChangesNothing) {
  // config.json cannot be replaced: a folder with something in it stands there.
  std::filesystem::create_directories(tmp_ / "config.json" / "x");
  // The device change below would drop this link if it were saved, as the last step of the
  // previous test shows.
  open_scale_link_marker();
  const Config before = config_snapshot(v_->config);
  const auto reply = put(R"({"roles": {"scale": {"deviceId": "com:COM3"}}})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->code(), "CONFIG_INVALID");
  EXPECT_EQ(reply->message(), "Hay ajustes inválidos.");
  const Json details = Json::parse(reply->body)["details"];
  ASSERT_EQ(details.size(), 1u);
  EXPECT_TRUE(details["config"].get<std::string>().starts_with("No se pudo guardar la configuración: "))
      << details;

  EXPECT_EQ(config_snapshot(v_->config), before);
  EXPECT_TRUE(scale_link_open());
  EXPECT_EQ(events_->changed_count(), 0);
  std::vector<std::string> left;
  // The listing does not descend, so the folder inside config.json does not appear in it.
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"config.json"}) << "no temporary file left behind";
}

}  // namespace
}  // namespace kv::test
