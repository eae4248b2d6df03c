// The settings view and the body of a settings change.
#include <gtest/gtest.h>

#include "config/config_api.h"

namespace kv {
namespace {

// The depth counts arrays inside one another, so nested(3) is "[[[]]]". Reading refuses too many
// open levels even in a value it drops, which is why one row uses 100 levels and passes while
// another uses 130 and fails.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each row is one request body with either a check on the result or a piece of the error text.
// Fields left out are filled with defaults instead of being merged with stored settings: the row
// that sends only paperMm 58 still expects widthDots 576.
TEST(ConfigUpdate, Reading) {
  struct Case {
    const char* name;
    std::string body;
    // Where a row gives a position, columns count from 1. In {"version": -1, ...} the minus sign
    // is the 13th character, hence "column 13"; in {"version": 1} the missing field is noticed at
    // the closing brace, column 14.
    std::string error;  // empty: read
    // Empty by default, so refused rows and the pairedKeys row can leave it out. The loop has to
    // test it first, because calling an empty std::function throws.
    std::function<void(const ConfigUpdate&)> check = {};
  };
  // clang-format off
  const Case cases[] = {
      {"empty roles take every default", R"({"roles": {}})", "",
       [](const ConfigUpdate& u) { EXPECT_EQ(u.roles, Roles{}); EXPECT_FALSE(u.version); }},
      {"a left-out field takes its default, not a kept value", R"({"roles": {"receipt": {"paperMm": 58}}})", "",
       [](const ConfigUpdate& u) { EXPECT_EQ(u.roles.receipt.paper_mm, 58u); EXPECT_EQ(u.roles.receipt.width_dots, 576u); }},
      {"version 1 and null", R"({"version": null, "roles": {"receipt": {"deviceId": null}}})", "",
       [](const ConfigUpdate& u) { EXPECT_FALSE(u.version); EXPECT_FALSE(u.roles.receipt.device_id); }},
      {"any version number is read", R"({"version": 2, "roles": {}})", "",
       [](const ConfigUpdate& u) { EXPECT_EQ(u.version, 2u); }},
      {"a device id kept exactly", R"({"roles": {"label": {"deviceId": " win:Zebra "}}})", "",
       [](const ConfigUpdate& u) { EXPECT_EQ(u.roles.label.device_id, " win:Zebra "); }},
      {"an enumerated value as a one-key object", R"({"roles": {"scale": {"parity": {"odd": null}, "mode": "amount"}}})", "",
       [](const ConfigUpdate& u) { EXPECT_EQ(u.roles.scale.parity, Parity::Odd); EXPECT_EQ(u.roles.scale.mode, ScaleMode::Amount); }},
      {"pairedKeys read and dropped, 100 levels deep", R"({"roles": {}, "pairedKeys": )" + nested(100) + "}", ""},
      {"array form", R"( [1, {"receipt": {}}] )" "\n", "",
       [](const ConfigUpdate& u) { EXPECT_EQ(u.version, 1u); }},
      {"-1", R"({"version": -1, "roles": {}})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {"1.0", R"({"version": 1.0, "roles": {}})", "invalid type: floating point `1.0`, expected u32 at line 1 column 13"},
      {"roles left out", R"({"version": 1})", "missing field `roles` at line 1 column 14"},
      {"roles null", R"({"roles": null})", "invalid type: null, expected struct Roles at line 1 column 11"},
      {"a role null", R"({"roles": {"receipt": null}})", "invalid type: null, expected struct ReceiptRole"},
      {"a pin beyond 8 bits", R"({"roles": {"drawer": {"pin": 256}}})", "invalid value: integer `256`, expected u8"},
      {"a variant in another case", R"({"roles": {"scale": {"parity": "EVEN"}}})",
       "unknown variant `EVEN`, expected one of `none`, `even`, `odd`"},
      {"an unknown top-level key", R"({"roles": {}, "paired": []})", "unknown field `paired`"},
      {"an unknown role key", R"({"roles": {"label": {"dpi": 203, "speed": 2}}})", "unknown field `speed`"},
      {"a key twice, the first null", R"({"version": null, "version": 1, "roles": {}})", "duplicate field `version`"},
      {"130 levels in pairedKeys", R"({"roles": {}, "pairedKeys": )" + nested(130) + "}", "recursion limit exceeded"},
      {"one value", "[1]", "invalid length 1, expected struct ConfigUpdate with 3 elements at line 1 column 3"},
      {"four values", R"([1, {}, null, 5])", "invalid length 4, expected struct ConfigUpdate with 3 elements"},
      {"a second object after it", R"({"roles": {}} {"roles": {}})", "trailing characters at line 1 column 15"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto u = read_config_update(c.body);
    if (c.error.empty()) {
      // ASSERT ends the test at the first body that is wrongly refused, so the check below does
      // not dereference a result that holds an error.
      ASSERT_TRUE(u) << u.error().text();
      if (c.check) c.check(*u);
    } else {
      ASSERT_FALSE(u);
      // A substring search lets a row leave out the position when only the reason matters, as the
      // unknown field rows do.
      EXPECT_NE(u.error().text().find(c.error), std::string::npos) << u.error().text();
    }
  }
}

// The paired key is given a public key on purpose: the exact comparison then fails if the view
// ever shows it.
TEST(ConfigView, KeysSortedAndNoPublicKey) {
  Config c = default_config();
  c.roles.receipt.device_id = "win:EPSON TM-T20";
  c.paired_keys.push_back(
      PairedKey{"k1k1k1k1k1k1k1k1k1k1k1", "MFkw…", "https://kavri.app", "t-1", "Tienda", "", 1750000000000});
  // Keys come out in alphabetical order at each level, unlike the saved file. A new field in the
  // view has to be added here at its sorted place. Empty and missing values are still written:
  // terminalName as "" and an unset deviceId as null.
  EXPECT_EQ(
      write_json(config_to_json(c)),
      R"({"pairedKeys":[{"keyId":"k1k1k1k1k1k1k1k1k1k1k1","origin":"https://kavri.app","pairedAt":1750000000000,)"
      R"("storeId":"t-1","storeName":"Tienda","terminalName":""}],)"
      R"("roles":{"drawer":{"pin":2,"via":"receipt"},)"
      R"("label":{"deviceId":null,"dpi":203,"heightMm":30,"language":"auto","widthMm":40},)"
      R"("receipt":{"cut":true,"darkness":128,"deviceId":"win:EPSON TM-T20","marginDots":0,"paperMm":80,"widthDots":576},)"
      R"("scale":{"baud":9600,"dataBits":7,"deviceId":null,"mode":"weight","parity":"even","protocol":"toledo8217","stopBits":1}},)"
      R"("version":1})");
}

}  // namespace
}  // namespace kv
