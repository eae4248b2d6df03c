// The bridge's rules: names, argument errors, the answers' form, and
// asynchronous calls each answered once.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "app/commands/commands_fixture.h"
#include "base/files.h"

namespace kv::test {
namespace {

class Dispatch : public CommandsFixture {};

// Pins the table itself: adding, renaming or moving a command means changing this list, and an
// asynchronous one must also join the set below.
TEST_F(Dispatch, TableHoldsTheEighteenNamesInOrder) {
  std::vector<std::string_view> names;
  for (const CommandEntry& e : command_table()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"overview", "settings", "list_devices", "detect_devices",
                                                  "assign_role", "assign_scale", "scale_detect", "test_role",
                                                  "queue_view", "purge_queue", "retry_job", "save_roles",
                                                  "remove_key", "set_autostart", "check_update", "pending_pair",
                                                  "pair_respond", "prepare_printer"}));
  // Gathered in a set, since the order is already checked above and just the choice of kind
  // matters here.
  std::set<std::string_view> async;
  for (const CommandEntry& e : command_table()) {
    if (e.kind == CommandKind::Async) async.insert(e.name);
  }
  EXPECT_EQ(async, (std::set<std::string_view>{"list_devices", "detect_devices", "scale_detect", "test_role",
                                               "queue_view", "purge_queue", "check_update"}));
}

// What a call answers before any body changes something.
TEST_F(Dispatch, NamesArgumentsAndPayloads) {
  // The final 1 in the expected replies is the number of answers, so a command that has answered
  // twice by the time send() returns fails as well.
  struct Case {
    std::string message;
    Reply expected;
  };
  // clang-format off
  const Case cases[] = {
      {R"({"cmd":"Overview","args":{}})", {false, "No existe el comando «Overview».", 1}},
      {R"({"cmd":"set_size","args":{"w":1}})", {false, "No existe el comando «set_size».", 1}},
      {R"({"cmd":"retry_job","args":{}})",
       {false, "Argumento «jobId» no válido en «retry_job»: falta la clave", 1}},
      {R"({"cmd":"retry_job"})", {false, "Argumento «jobId» no válido en «retry_job»: falta la clave", 1}},
      {R"({"cmd":"retry_job","args":{"jobId":7}})",
       {false,
        "Argumento «jobId» no válido en «retry_job»: invalid type: integer `7`, expected a string at line 1 column 1",
        1}},
      // A key the command does not read is ignored; the body runs.
      {R"({"cmd":"retry_job","args":{"jobId":"x","copies":3}})", {false, "El jobId debe ser un UUID.", 1}},
      {R"({"cmd":"retry_job","args":"jobId"})",
       {false, "Argumento «jobId» no válido en «retry_job»: los argumentos no son un objeto JSON", 1}},
      {R"({"cmd":"set_autostart","args":{"enabled":"true"}})",
       {false,
        "Argumento «enabled» no válido en «set_autostart»: invalid type: string \"true\", expected a boolean at "
        "line 1 column 1",
        1}},
      // Read in table order: the first failure ends the call.
      {R"({"cmd":"pair_respond","args":{}})",
       {false, "Argumento «requestId» no válido en «pair_respond»: falta la clave", 1}},
      {R"({"cmd":"pair_respond","args":{"requestId":"r1"}})",
       {false, "Argumento «allow» no válido en «pair_respond»: falta la clave", 1}},
      {R"({"cmd":"pair_respond","args":{"requestId":"r1","allow":null}})",
       {false,
        "Argumento «allow» no válido en «pair_respond»: invalid type: null, expected a boolean at line 1 column 1",
        1}},
      {R"({"cmd":"pair_respond","args":{"requestId":"r1","allow":true}})", {true, "false", 1}},
      {R"({"cmd":"remove_key","args":{"keyId":null}})",
       {false,
        "Argumento «keyId» no válido en «remove_key»: invalid type: null, expected a string at line 1 column 1",
        1}},
      {R"("overview")", {false, std::string(kMsgBadMessage), 1}},
      {R"({"args":{}})", {false, std::string(kMsgBadMessage), 1}},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Names the message in a failure, as the rows share one expectation.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(send(c.message), c.expected);
  }
  // The bad "enabled" wrote nothing.
  EXPECT_FALSE(std::filesystem::exists(autostart_settings_path()));
  EXPECT_FALSE(std::filesystem::exists(autostart_.entry()));
  // Some rows do reach their body, such as retry_job with "x" and pair_respond with an id nobody
  // asked for, and these must not announce a change either.
  EXPECT_EQ(events_->changed_count(), 0);
}

TEST_F(Dispatch, StateNeverRegistered) {
  // Replaces the application made in SetUp with one on which manage() is never called, so commands
  // that need the AppState cannot find it.
  app_ = std::make_unique<App>(nullptr, autostart_, UpdateApp{}, *runtime_);
  const Reply r = call("overview");
  EXPECT_FALSE(r.ok);
  // The state is looked up per call, so its absence gives a failed answer that names the command
  // and does not end the program.
  EXPECT_EQ(r.text, state_not_registered_text("overview"));
  // set_autostart takes no AppState.
  EXPECT_TRUE(call("set_autostart", R"({"enabled":false})").ok);
}

TEST_F(Dispatch, ManyAsynchronousCallsAtOnceAreEachAnsweredOnce) {
  constexpr int kCalls = 50;
  // Keyed by call number, with a list for each, so a second answer to one call shows up as a
  // longer list and is not mistaken for the answer to another. An entry appears when its first
  // answer arrives.
  std::map<int, std::vector<Reply>> replies;
  for (int i = 0; i < kCalls; ++i) {
    // Even numbers list devices and odd ones view the queue, 25 calls of each, so two different
    // commands compete for the same threads.
    const std::string name = i % 2 == 0 ? "list_devices" : "queue_view";
    handle_page_message(*app_, R"({"cmd":")" + name + R"(","args":{}})",
                        [&replies, i](bool ok, std::string text) {
                          // The number is captured by value because the answers may arrive after
                          // the loop has moved on.
                          replies[i].push_back({ok, std::move(text), 1});
                        });
  }
  // The map's size counts calls answered at least once, so this wait alone would not notice a
  // double answer. The lists are checked after the extra turn of the main context.
  ASSERT_TRUE(spin_until([&] { return replies.size() == kCalls; }));
  // Nothing more arrives later.
  spin_for(std::chrono::milliseconds(200));
  for (const auto& [i, got] : replies) EXPECT_EQ(got.size(), 1U) << i;
}

// Each call runs in a task of its own: the second check waits for the
// first, then answers the release it found, without a second download.
TEST_F(Dispatch, TwoUpdateChecksAtOnceEachGetTheirAnswer) {
  // Offered before the first check, so both checks have the same release to find.
  channel_->offer(Release{"1.0.1", "https://descargas.example/kv", "firma"});
  std::vector<Reply> replies;
  for (int i = 0; i < 2; ++i) {
    handle_page_message(*app_, R"({"cmd":"check_update","args":{}})", [&replies](bool ok, std::string text) {
      replies.push_back({ok, std::move(text), 1});
    });
  }
  // Both messages are already sent before the main context is turned here, so the two checks
  // overlap.
  ASSERT_TRUE(spin_until([&] { return replies.size() == 2; }));
  // checkedAt is kNowMs, the fake clock's time, which nothing in this test advances; both answers
  // can therefore be compared as exact text.
  const std::string ready = R"({"state":"ready","version":"1.0.1","message":null,"checkedAt":1750000000000})";
  EXPECT_EQ(replies, (std::vector<Reply>{{true, ready, 1}, {true, ready, 1}}));
  // Two answers but one download: the second check reuses what the first one fetched.
  EXPECT_EQ(channel_->downloads(), 1);
}

TEST_F(Dispatch, AnswersAreCompactJson) {
  // Nothing is waiting to be paired, and that is a successful null, not a failure. prepare_printer
  // also answers null, so its effect has to be read from the backend's counter below.
  EXPECT_EQ(call("pending_pair"), (Reply{true, "null", 1}));
  EXPECT_EQ(call("prepare_printer"), (Reply{true, "null", 1}));
  EXPECT_EQ(fake_->printer_settings_opened(), 1);
  const Reply overview = call("overview");
  ASSERT_TRUE(overview.ok);
  EXPECT_TRUE(overview.text.starts_with(R"({"machineName":"PC-01","now":)")) << overview.text;
  // Searches the whole text, string values included, so it holds just while no value in the
  // overview has a blank: a printer named "Mi Caja" would fail it although the JSON were compact.
  EXPECT_EQ(overview.text.find_first_of(" \n"), std::string::npos);
  const Reply settings = call("settings");
  ASSERT_TRUE(settings.ok);
  // Only the start is compared. autostart is false because the entry's temporary folder is new and
  // this test never turns it on.
  EXPECT_TRUE(settings.text.starts_with(R"({"appVersion":"1.0.0","autostart":false,"pairedKeys":[])"))
      << settings.text;
}

}  // namespace
}  // namespace kv::test
