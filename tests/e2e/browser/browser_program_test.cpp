// The whole program as the point of sale meets it: the real kavri-veveruv
// (a copy in a temporary folder) in a network namespace of its own under a
// private desktop, a receipt printer behind a private cupsd, and a web app at
// https://caja.kavri.app in Debian's chromium, driven by Playwright inside
// the program's namespace (driver.mjs), that reaches the station at
// http://127.0.0.1:17321 with requests signed by WebCrypto.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "config/config_file.h"
#include "devices/loopback_printer.h"
#include "devices/test_cupsd.h"
#include "e2e/desktop_session.h"
#include "json/writer.h"
#include "pairing/spki.h"
#include "base/base64.h"
#include "server/webcrypto.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

constexpr const char* kOrigin = "https://caja.kavri.app";

bool exited_with(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// The browser: driver.mjs entered into the program's namespaces, and the
// line channel to it.
class Browser {
 public:
  Browser(pid_t program, const std::map<std::string, std::string>& env, const fs::path& work) : log_(work / "browser.log") {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    auto browser_env = env;
    browser_env["KV_BROWSER_WORK"] = work.string();
    const std::string target = std::to_string(program);
    driver_ = test::Child::spawn({"nsenter", "--target", target, "--user", "--net", "--preserve-credentials", "node",
                                  KV_BROWSER_DRIVER},
                                 browser_env, log_, fds[1]);
    ::close(fds[1]);
    fd_ = fds[0];
    ready_ = reply(60s);
  }
  ~Browser() {
    if (fd_ >= 0) ::close(fd_);  // the driver closes the browser and ends
    if (driver_ && !driver_.wait_for(15s)) driver_.stop();
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // The driver's first line: {"ok": true, "value": {"browser": version}}.
  [[nodiscard]] const Json& ready() const { return ready_; }

  // A fresh profile on the app's page.
  Json open(bool grant_local_network) { return command({{"cmd", "open"}, {"grant", grant_local_network}}); }
  // window.kavri[fn](...args) in the page.
  Json call(const std::string& fn, Json args = Json::array(), std::chrono::seconds limit = 30s) {
    return command({{"cmd", "call"}, {"fn", fn}, {"args", std::move(args)}}, limit);
  }
  Json preflights() { return command({{"cmd", "preflights"}}); }

  [[nodiscard]] std::string log() const { return test::read_text(log_); }

 private:
  Json command(const Json& message, std::chrono::seconds limit = 30s) {
    const std::string line = message.dump() + "\n";
    if (fd_ < 0 || ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      return {{"ok", false}, {"error", "the driver is gone"}};
    }
    return reply(limit);
  }
  Json reply(std::chrono::seconds limit) {
    const auto text = fd_ >= 0 ? test::read_line(fd_, limit) : std::nullopt;
    if (!text) return {{"ok", false}, {"error", "no answer from the driver"}};
    return Json::parse(*text, nullptr, false);
  }

  fs::path log_;
  test::Child driver_;
  int fd_ = -1;
  Json ready_;
};

class BrowserProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::TestCupsd::available()) GTEST_SKIP() << "cupsd no está instalado";
    std::string why;
    desktop_ = test::DesktopSession::start(why);
    ASSERT_TRUE(desktop_) << why;
    cupsd_ = test::TestCupsd::start(why);
    ASSERT_TRUE(cupsd_) << why;
    ASSERT_TRUE(cupsd_->add_queue("Caja", "kvtest://capture/" + std::to_string(printer_.port())))
        << cupsd_->error_log();
    env_ = desktop_->environment();
    env_["CUPS_SERVER"] = cupsd_->socket_path();
    // The program as it is installed: a copy of its own, in a folder of the test.
    fs::create_directories(desktop_->root() / "bin");
    fs::copy_file(KV_BINARY_DIR "/src/app/kavri-veveruv", program_path());
  }
  void TearDown() override {
    if (HasFailure() && desktop_) std::cerr << "program:\n" << test::read_text(output()) << "\n";
    if (HasFailure() && cupsd_) std::cerr << cupsd_->error_log().substr(0, 4000);
  }

  [[nodiscard]] fs::path program_path() const { return desktop_->root() / "bin" / "kavri-veveruv"; }
  [[nodiscard]] fs::path output() const { return desktop_->root() / "program.out"; }
  [[nodiscard]] fs::path data_folder() const { return desktop_->home() / ".local/share/Kavri Veveruv"; }

  void write_config(const Config& c) const {
    fs::create_directories(data_folder());
    std::ofstream(data_folder() / "config.json") << write_config_json(c);
  }

  // The program in its own network namespace, once it listens; an empty
  // Child when it did not come up.
  test::Child start_program(std::vector<std::string> args = {}) {
    args.insert(args.begin(), program_path().string());
    test::Child program = test::Child::spawn(test::in_own_network(args), env_, output());
    const bool listening = eventually(30s, [&] {
      return test::read_text(output()).find("Kavri Veveruv escucha en 127.0.0.1:17321\n") != std::string::npos;
    });
    EXPECT_TRUE(listening) << test::read_text(output());
    if (!listening) program.stop();
    return program;
  }

  std::unique_ptr<test::DesktopSession> desktop_;
  std::unique_ptr<test::TestCupsd> cupsd_;
  test::LoopbackPrinter printer_;
  std::map<std::string, std::string> env_;
};

// Whether a request was refused by the browser's rules for the PC's own
// addresses, and which rule this Chromium follows.
enum class LocalNetworkRule { PrivateNetworkPreflight, Permission };

bool preflight_asked_private_network(const Json& preflights) {
  for (const Json& p : preflights["value"]) {
    for (const auto& [name, value] : p["headers"].items()) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
      if (lower == "access-control-request-private-network" && value == "true") return true;
    }
  }
  return false;
}

// The browser's rules for a public page that reaches the PC's own address,
// for real: the app's server counts as public, so the station's loopback
// address is reached either after the private-network preflight that the
// station answers, or, where this Chromium asks a local-network permission
// instead, only once the profile holds it. Then the greeting, and a signed
// request with a key that the page kept from an earlier pairing.
TEST_F(BrowserProgram, TheAppGreetsTheStationAndSignsWithItsKey) {
  const test::Signed key = test::webcrypto_sign({});
  ASSERT_FALSE(key.public_key.empty());
  const std::string key_id =
      key_id_of(*base64_decode(key.public_key, Base64Alphabet::Standard, Base64Padding::Required));
  Config c = default_config();
  c.roles.receipt.device_id = "win:Caja";
  c.paired_keys.push_back(PairedKey{key_id, key.public_key, kOrigin, "tienda-1", "Colmado Ana", "Caja 1", 1});
  write_config(c);
  test::Child program = start_program();
  ASSERT_TRUE(program);

  Browser browser(program.pid(), env_, desktop_->root());
  ASSERT_EQ(browser.ready()["ok"], true) << browser.log();
  std::cout << "browser: " << browser.ready()["value"]["browser"] << "\n";

  // A profile without the permission.
  ASSERT_EQ(browser.open(false)["ok"], true) << browser.log();
  const Json plain = browser.call("hello");
  const LocalNetworkRule rule =
      plain["ok"] == false ? LocalNetworkRule::Permission : LocalNetworkRule::PrivateNetworkPreflight;
  if (rule == LocalNetworkRule::Permission) {
    // Refused by the browser for the address space, not by the station.
    EXPECT_NE(plain.dump().find("address space"), std::string::npos) << plain.dump();
  } else {
    EXPECT_EQ(plain["value"]["status"], 200) << plain.dump();
    EXPECT_TRUE(preflight_asked_private_network(browser.preflights())) << browser.preflights().dump();
  }
  RecordProperty("local_network_rule", rule == LocalNetworkRule::Permission ? "permission" : "preflight");
  std::cout << "local network rule: "
            << (rule == LocalNetworkRule::Permission
                    ? "a local-network permission, granted to the test profile"
                    : "the preflight with Access-Control-Request-Private-Network, answered by the station")
            << "\n";

  // The profile that may reach the PC; the page reads the station's answers
  // only because their CORS headers name its origin.
  ASSERT_EQ(browser.open(rule == LocalNetworkRule::Permission)["ok"], true) << browser.log();
  const Json hello = browser.call("hello");
  ASSERT_EQ(hello["ok"], true) << hello.dump() << browser.log();
  EXPECT_EQ(hello["value"]["status"], 200);
  EXPECT_EQ(hello["value"]["body"]["port"], 17321);
  EXPECT_EQ(hello["value"]["body"]["product"], "kavri-station");
  EXPECT_EQ(hello["value"]["body"]["paired"], false);

  // The kept key: the greeting knows it (its key id header takes a
  // preflight), and the status is read with its signature.
  ASSERT_EQ(browser.call("useKey", {key.private_key, key_id})["ok"], true);
  const Json known = browser.call("hello");
  ASSERT_EQ(known["ok"], true) << known.dump();
  EXPECT_EQ(known["value"]["body"]["paired"], true);
  const Json status = browser.call("signed", {"GET", "/v1/status"});
  ASSERT_EQ(status["ok"], true) << status.dump();
  EXPECT_EQ(status["value"]["status"], 200) << status.dump();
  EXPECT_EQ(status["value"]["body"]["roles"]["receipt"]["deviceId"], "win:Caja") << status.dump();
  const Json replies = browser.preflights();
  EXPECT_FALSE(replies["value"].empty()) << replies.dump();
  EXPECT_EQ(preflight_asked_private_network(replies), rule == LocalNetworkRule::PrivateNetworkPreflight);

  EXPECT_TRUE(exited_with(program.stop(), 0)) << test::read_text(output());
}

}  // namespace
}  // namespace kv
