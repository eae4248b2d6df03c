/*
 * Puts settings text on disk as a real file, loads it, and checks three results together: the
 * settings, the logged warning and whether the file was moved away. Accepted text must give the
 * defaults plus the changes a row names, with no warning and the file left in place. Rejected text
 * must give the plain defaults, a warning with the reason, and the file renamed with the time of a
 * fake clock. The fixture's load helper clears the folder before each text, so the rows of a table
 * do not affect one another. The last test feeds the writer's output back through the same path.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "config/config_file.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

// The clock is fixed so that the name of a file set aside is known beforehand: the time
// 1700000000123 gives config.invalid-1700000000123.json.
class LoadConfig : public ::testing::Test {
 protected:
  // Writes the text as config.json, loads it, and reports the settings, the
  // warning (if any) and whether the file was set aside.
  struct Outcome {
    Config config;
    std::optional<std::string> warning;
    bool set_aside = false;
  };
  Outcome load(std::string_view text) {
    // The fixed clock gives the same set-aside name for every row, so a file left from the row
    // before would look like this row's result.
    std::filesystem::remove_all(tmp_.path());
    std::filesystem::create_directories(tmp_.path());
    EXPECT_TRUE(write_file_atomic(path(), text).has_value());
    // The capture has to be in place before the next line, where load_config runs as part of
    // building the outcome.
    LogCapture capture;
    Outcome o{load_config(path(), *clock_), std::nullopt, false};
    for (const auto& l : capture.lines()) {
      EXPECT_EQ(l.target, "kavri_veveruv_lib::config");
      EXPECT_EQ(l.level, spdlog::level::warn);
      // Keeps the last line if there are several; the target and level are checked for each one.
      o.warning = l.text;
    }
    o.set_aside = std::filesystem::exists(tmp_ / "config.invalid-1700000000123.json");
    // Exactly one of the two names may exist: the file was either moved or left where it was, not
    // copied and not deleted.
    EXPECT_EQ(o.set_aside, !std::filesystem::exists(path()));
    return o;
  }
  std::filesystem::path path() const { return tmp_ / "config.json"; }

  test::TempDir tmp_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(1'700'000'000'123ULL);
};

// Builds the full log line around a reason, so the table rows hold only the part in parentheses.
std::string warning(std::string_view reason) {
  return "config.json no válido (" + std::string(reason) + "); se aparta y se usa la de fábrica";
}

// Loading must not write the defaults to disk either: the path is still empty afterwards.
TEST_F(LoadConfig, MissingFileGivesDefaultsSilently) {
  LogCapture capture;
  EXPECT_EQ(load_config(path(), *clock_), default_config());
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(LoadConfig, Table) {
  struct Case {
    std::string text;
    // "*" accepts whatever reason is given, and "* " followed by text fixes only how the reason
    // ends. Other strings must match the whole reason.
    std::optional<std::string> reason;  // none: accepted
    // Does nothing by default, so an accepted row without it must load as exactly the factory
    // settings. That is how the rows with "version": 0 and an extra top-level key are checked.
    std::function<void(Config&)> expect = [](Config&) {};
  };
  // clang-format off
  const Case cases[] = {
      {"{}", std::nullopt},
      {"[]", "no es un objeto JSON"},
      {"5", "no es un objeto JSON"},
      {R"({"version": 2})", "versión 2 es más nueva que esta app"},
      {R"({"version": "1", "roles": {"drawer": {"pin": 5}}})", std::nullopt,
       [](Config& c) { c.roles.drawer.pin = 5; }},
      {R"({"version": 0})", std::nullopt},
      {"\xEF\xBB\xBF{}", "*"},
      {"{\n  \"version\": 1,\n  oops\n}", "* at line 3 column 3"},
      {R"({"version": 1, "roles": {"receipt": {"color": 1}}})", "*"},
      {R"({"version": 1, "extra": [1, {"a": null}], "roles": {}})", std::nullopt},
      {R"({"version": 1, "roles": {"printer": {}}})", "*"},
      {R"({"roles": {"receipt": {"darkness": 200}}})",
       R"({"roles.receipt.darkness": "La oscuridad va de 96 a 176."})"},
      {R"({"roles": {"receipt": {"darkness": 150, "darkness": 140}}})", std::nullopt,
       [](Config& c) { c.roles.receipt.darkness = 140; }},
      {R"({"pairedKeys": [{"keyId": "k", "publicKey": "p", "origin": "o", "storeId": "s", "storeName": "n"}]})",
       "*"},
      {R"({"pairedKeys": [{"keyId": "k", "publicKey": "p", "origin": "o", "storeId": "s", "storeName": "n", "pairedAt": 7, "x": 1}]})",
       std::nullopt,
       [](Config& c) { c.paired_keys.push_back({"k", "p", "o", "s", "n", "", 7}); }},
      {R"({"roles": {"drawer": {"pin": 256}}})", "*"},
      {R"({"roles": {"drawer": {"pin": -1}}})", "*"},
      {R"({"roles": {"receipt": {"widthDots": 1.0}}})", "*"},
      {R"({"roles": {"receipt": {"widthDots": 1e2}}})", "*"},
      {R"({"roles": {"receipt": {"widthDots": 4294967296}}})", "*"},
      {R"({"roles": {"receipt": {"deviceId": 5}}})", "*"},
      {R"({"roles": {"label": {"language": "ZPL"}}})", "*"},
      // An enumeration in the file is its name alone, not the one-key object
      // that request bodies may use.
      {R"({"roles": {"label": {"language": {"zpl": null}}}})", "* at line 1 column 34"},
      {R"({"roles": {"scale": {"deviceId": "com:COM3", "protocol": "casPd2", "parity": "none"}}})", std::nullopt,
       [](Config& c) {
         c.roles.scale.device_id = "com:COM3";
         c.roles.scale.protocol = ScaleProtocol::CasPd2;
         c.roles.scale.parity = Parity::None;
       }},
  };
  // clang-format on
  for (const auto& c : cases) {
    const Outcome o = load(c.text);
    if (!c.reason) {
      Config want = default_config();
      c.expect(want);
      EXPECT_EQ(o.config, want) << c.text;
      // The message after << is evaluated only when the check fails, which means a warning is
      // there to dereference.
      EXPECT_FALSE(o.warning) << c.text << ": " << *o.warning;
      EXPECT_FALSE(o.set_aside) << c.text;
      continue;
    }
    EXPECT_EQ(o.config, default_config()) << c.text;
    ASSERT_TRUE(o.warning) << c.text;
    EXPECT_TRUE(o.set_aside) << c.text;
    if (*c.reason == "*") continue;
    if (c.reason->starts_with("* ")) {
      EXPECT_TRUE(o.warning->ends_with(c.reason->substr(1) + "); se aparta y se usa la de fábrica"))
          << *o.warning;
    } else {
      EXPECT_EQ(*o.warning, warning(*c.reason));
    }
  }
}

TEST_F(LoadConfig, UnreadableFileIsSetAside) {
  // Things that exist but cannot be read as settings: a folder, a FIFO
  // (nothing waits for a writer), a file far larger than any settings.
  const std::function<void()> makers[] = {
      [&] { std::filesystem::create_directories(path() / "x"); },
      [&] { ASSERT_EQ(mkfifo(path().c_str(), 0600), 0); },
      [&] {
        std::ofstream(path()) << "{}";
        // Growing the file to one byte over the limit avoids writing that much data. It starts as
        // valid "{}", and the size is what the limit is tested with.
        std::filesystem::resize_file(path(), kMaxConfigFileBytes + 1);
      },
  };
  for (const auto& make : makers) {
    std::filesystem::remove_all(tmp_.path());
    std::filesystem::create_directories(tmp_.path());
    make();
    LogCapture capture;
    EXPECT_EQ(load_config(path(), *clock_), default_config());
    // One warning for each attempt, whatever kind of thing was found at the path.
    EXPECT_EQ(capture.lines().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(path()));
    EXPECT_TRUE(std::filesystem::exists(tmp_ / "config.invalid-1700000000123.json"));
  }
}

// The label and scale values all differ from the defaults, for example 300 dpi against 203 and
// parity odd against even. A field lost in writing or reading would come back as its default and
// fail the comparison. The names carry quotes, backslashes, a control byte and accents to test the
// escaping both ways.
TEST_F(LoadConfig, RoundTrip) {
  Config c = default_config();
  c.roles.receipt.device_id = "win:EPSON \"TM\" \\ 1";
  c.roles.label = LabelRole{"net:192.168.1.60:9100", LabelLanguage::Zpl, 300, 100, 150};
  c.roles.scale = ScaleRole{"hid:0eb8:f000", ScaleProtocol::Hid, 2400, 8, Parity::Odd, 2, ScaleMode::Amount};
  c.paired_keys.push_back({"k1", "MFkw", "https://pos", "s-1", "Panadería \"Sol\" \\", "Caja\x1f ñ", 17});
  const Outcome o = load(write_config_json(c));
  EXPECT_EQ(o.config, c);
  EXPECT_FALSE(o.warning);
}

}  // namespace
}  // namespace kv
