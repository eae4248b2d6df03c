// The whole station with scales: the real kavri-veveruv, in a network
// namespace of its own, with two scale emulators on pseudo-terminals behind
// COM names, read, searched for and listened to by a paired page.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "e2e/signed_page.h"
#include "e2e/station_program.h"
#include "scale/emulator_program.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

constexpr char kListening[] = "Kavri Veveruv escucha en 127.0.0.1:17321";

Config scale_settings() {
  Config c = default_config();
  c.roles.scale.device_id = "com:COM3";
  c.roles.scale.protocol = ScaleProtocol::CommandP;
  return c;
}

HttpReply ask(const SignedPage& page, Request request) {
  const auto texts = page.sign({std::move(request)});
  return texts.empty() ? HttpReply{} : SignedPage::send(texts[0], 30s);
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Whether process `pid` has `path` open.
bool holds_open(pid_t pid, const std::string& path) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code gone;  // a descriptor may close while we look
    if (std::filesystem::read_symlink(fd.path(), gone) == path) return true;
  }
  return false;
}

TEST(ScaleProgram, APageReadsSearchesAndListens) {
  KV_RUN_IN_OWN_NETWORK_NAMESPACE();
  EmulatorProgram command_p({"commandP", "ST,GS,+  0.750kg"});
  EmulatorProgram print_key({"printKey", "US,GS,  1.500kg"});
  TempDir home;
  SignedPage page(home.path(), scale_settings());
  const std::string settings_before = file_text(page.data() / "config.json");
  StationProgram program(home.path(), {"--hidden"},
                         {"KAVRI_VEVERUV_SERIAL_PORTS=COM3=" + command_p.path() + ";COM4=" + print_key.path()});
  ASSERT_TRUE(program.wait_for(kListening)) << program.output();

  const HttpReply read = ask(page, {"GET", "/v1/scale/read", ""});
  ASSERT_EQ(read.status, 200) << read.body;
  const Json weight = Json::parse(read.body);
  EXPECT_EQ(weight["weight"], 0.75);
  EXPECT_EQ(weight["unit"], "kg");
  EXPECT_EQ(weight["stable"], true);
  EXPECT_EQ(weight["mode"], "live");

  // The PRINT-key scale on COM4 speaks once, while the page listens there:
  // the key is pressed once the program holds the port open, as a line sent
  // to a closed port is lost.
  const auto listen = page.sign({{"POST", "/v1/scale/listen", R"({"seconds":5,"deviceId":"com:COM4"})"}});
  ASSERT_EQ(listen.size(), 1U);
  HttpConnection listening(17321);
  ASSERT_TRUE(listening.send(listen[0]));
  ASSERT_TRUE(eventually(30s, [&] { return holds_open(program.pid(), print_key.path()); })) << program.output();
  print_key.command("print");
  const HttpReply heard = listening.read_reply(30s).value_or(HttpReply{});
  EXPECT_EQ(heard.status, 200);
  EXPECT_EQ(heard.body,
            R"({"found":[{"baud":9600,"dataBits":8,"deviceId":"com:COM4","parity":"none","protocol":"printKey",)"
            R"("sample":"1.500 kg","stopBits":1}],"garbled":[]})");

  // COM3 answers "P" at the first setting; the silent COM4 is offered as a
  // port tried without result.
  const HttpReply found = ask(page, {"POST", "/v1/scale/detect", ""});
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body,
            R"({"candidates":[{"deviceId":"com:COM4"}],"found":[{"baud":9600,"dataBits":7,"deviceId":"com:COM3",)"
            R"("parity":"even","protocol":"commandP","sample":"0.750 kg","stopBits":1}]})");
  EXPECT_EQ(file_text(page.data() / "config.json"), settings_before);

  // The search dropped the link; the next read opens the port again.
  const HttpReply again = ask(page, {"GET", "/v1/scale/read", ""});
  EXPECT_EQ(again.status, 200) << again.body;
}

}  // namespace
}  // namespace kv::test
