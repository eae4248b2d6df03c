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

#include "app/bus_peer.h"
#include "config/config_file.h"
#include "devices/loopback_printer.h"
#include "devices/test_cupsd.h"
#include "e2e/desktop_session.h"
#include "json/writer.h"
#include "print/png_fixture.h"
// Last: Xlib's macros would clash with the names above.
#include "e2e/x11_probe.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::spin_for;
using test::spin_until;

constexpr std::uint32_t kBrandBlue = 0x0a5cff;

bool exited_with(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

void save_png(const test::RgbImage& image, const fs::path& path) {
  const std::string png = test::encode_png(
      {.width = image.width, .height = image.height, .color_type = SPNG_COLOR_TYPE_TRUECOLOR, .data = image.rgb});
  std::ofstream(path, std::ios::binary) << png;
}

// The browser: driver.mjs entered into the program's namespaces, and the
// line channel to it.
class Browser {
 public:
  Browser(pid_t program, const std::map<std::string, std::string>& env, const fs::path& work)
      : log_(work / "browser.log") {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    auto browser_env = env;
    browser_env["KV_BROWSER_WORK"] = work.string();
    const std::string target = std::to_string(program);
    driver_ = test::Child::spawn({"nsenter", "--target", target, "--user", "--net", "--preserve-credentials",
                                  "node", KV_BROWSER_DRIVER},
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
  // A call whose answer waits on something the test does meanwhile: send it
  // now, take its answer with finish().
  bool begin(const std::string& fn, Json args) {
    return send({{"cmd", "call"}, {"fn", fn}, {"args", std::move(args)}});
  }
  Json finish(std::chrono::seconds limit) { return reply(limit); }

  [[nodiscard]] std::string log() const { return test::read_text(log_); }

 private:
  bool send(const Json& message) {
    const std::string line = message.dump() + "\n";
    return fd_ >= 0 && ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  }
  Json command(const Json& message, std::chrono::seconds limit = 30s) {
    if (!send(message)) return {{"ok", false}, {"error", "the driver is gone"}};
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
    // The main context turns meanwhile, so that a fake watcher answers.
    const bool listening = spin_until(30s, [&] {
      return test::read_text(output()).find("Kavri Veveruv escucha en 127.0.0.1:17321\n") != std::string::npos;
    });
    EXPECT_TRUE(listening) << test::read_text(output());
    if (!listening) program.stop();
    return program;
  }

  // xdotool on the test display, as a person's keyboard.
  bool xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    test::Child tool = test::Child::spawn(argv, env_, desktop_->root() / "xdotool.log");
    return exited_with(tool.wait_for(10s), 0);
  }

  // The text on the window as a reader sees it: its pixels read by OCR,
  // blanks and line breaks folded to single spaces; what went wrong, in
  // angle brackets, when there is no reading.
  std::string read_window(test::X11Probe& x, Window window) {
    const auto shot = x.capture(window);
    if (!shot) return "<no capture>";
    const fs::path image = desktop_->root() / "window.png";
    save_png(*shot, image);
    const fs::path base = desktop_->root() / "window";
    fs::remove(base.string() + ".txt");
    auto env = env_;
    env["OMP_THREAD_LIMIT"] = "1";  // one thread reads a window fastest beside other tests
    const fs::path log = desktop_->root() / "ocr.log";
    test::Child ocr = test::Child::spawn({"tesseract", image.string(), base.string(), "-l", "spa"}, env, log);
    if (!exited_with(ocr.wait_for(30s), 0)) return "<ocr failed: " + test::read_text(log) + ">";
    std::string folded;
    for (const char ch : test::read_text(base.string() + ".txt")) {
      const bool blank = std::isspace(static_cast<unsigned char>(ch)) != 0;
      if (blank && (folded.empty() || folded.back() == ' ')) continue;
      folded += blank ? ' ' : ch;
    }
    return folded;
  }

  // Reads the window until its text holds `wanted`; the last reading.
  std::string read_window_until(test::X11Probe& x, Window window, const std::string& wanted) {
    std::string text;
    spin_until(20s, [&] { return (text = read_window(x, window)).find(wanted) != std::string::npos; });
    return text;
  }

  // The window "main", once it is on the screen.
  std::optional<Window> window_shown(test::X11Probe& x, std::chrono::seconds limit) {
    std::optional<Window> window;
    if (!spin_until(limit, [&] {
          window = x.find_toplevel("Kavri Veveruv");
          return window && x.viewable(*window);
        })) {
      return std::nullopt;
    }
    return window;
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
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char ch) { return std::tolower(ch); });
      if (lower == "access-control-request-private-network" && value == "true") return true;
    }
  }
  return false;
}

// The job's state once it has left "queued" and "printing", as the page
// reads it; the last answer when it did not within 30 s.
std::string follow_job(Browser& browser, const std::string& job_id) {
  Json job;
  for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    job = browser.call("job", {job_id});
    const Json state = job["value"]["body"]["state"];
    if (job["ok"] != true || job["value"]["status"] != 200) return job.dump();
    if (state != "queued" && state != "printing") return state.get<std::string>();
    std::this_thread::sleep_for(200ms);
  }
  return job.dump();
}

// The printer got one receipt of the page's 576-dot image: initialise, a
// raster band 72 bytes wide with the drawn text in it, feed and cut.
void expect_receipt(const std::vector<std::uint8_t>& got) {
  const std::string bytes(got.begin(), got.end());
  ASSERT_GT(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(0, 2), "\x1b\x40");
  EXPECT_EQ(bytes.substr(2, 6), std::string("\x1d\x76\x30\x00\x48\x00", 6));
  const std::string tail("\x1b\x64\x04\x1d\x56\x42\x00", 7);
  ASSERT_GE(bytes.size(), tail.size());
  EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
  const auto black = std::count_if(bytes.begin() + 10, bytes.end() - static_cast<long>(tail.size()),
                                   [](char b) { return b != 0; });
  EXPECT_GT(black, 100) << "the text drawn on the page";
}

// The browser's rules for a public page that reaches the PC's own address,
// for real: the app's server counts as public, so the station's loopback
// address is reached either after the private-network preflight that the
// station answers, or, where this Chromium asks a local-network permission
// instead, only once the profile holds it. Then the greeting, and a pairing
// request that the station refuses at once: the page reads both answers
// because their CORS headers name its origin.
TEST_F(BrowserProgram, ThePageReachesTheStationUnderTheBrowsersLocalNetworkRules) {
  test::Child program = start_program();
  ASSERT_TRUE(program);
  Browser browser(program.pid(), env_, desktop_->root());
  ASSERT_EQ(browser.ready()["ok"], true) << browser.log();
  std::cout << "browser: " << browser.ready()["value"]["browser"] << "\n";

  // A profile without the permission.
  ASSERT_EQ(browser.open(false)["ok"], true) << browser.log();
  const Json plain = browser.call("hello");
  const LocalNetworkRule rule = plain["ok"] == false ? LocalNetworkRule::Permission
                                                     : LocalNetworkRule::PrivateNetworkPreflight;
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

  // The profile that may reach the PC.
  ASSERT_EQ(browser.open(rule == LocalNetworkRule::Permission)["ok"], true) << browser.log();
  const Json hello = browser.call("hello");
  ASSERT_EQ(hello["ok"], true) << hello.dump() << browser.log();
  EXPECT_EQ(hello["value"]["status"], 200);
  EXPECT_EQ(hello["value"]["body"]["port"], 17321);
  EXPECT_EQ(hello["value"]["body"]["product"], "kavri-station");
  EXPECT_EQ(hello["value"]["body"]["paired"], false);

  // The JSON pairing request takes a preflight; a blank store name is
  // refused before anything is asked in the window.
  const Json refused = browser.call("pair", {"  ", "tienda-1", "Caja 1"});
  ASSERT_EQ(refused["ok"], true) << refused.dump();
  EXPECT_EQ(refused["value"]["status"], 400) << refused.dump();
  EXPECT_EQ(refused["value"]["body"]["code"], "INVALID_FIELD") << refused.dump();
  EXPECT_EQ(refused["value"]["body"]["message"], "Falta el nombre de la tienda.") << refused.dump();
  const Json preflights = browser.preflights();
  ASSERT_EQ(preflights["value"].size(), 1u) << preflights.dump();
  EXPECT_EQ(preflights["value"][0]["url"], "http://127.0.0.1:17321/v1/pair");
  EXPECT_EQ(preflight_asked_private_network(preflights), rule == LocalNetworkRule::PrivateNetworkPreflight);

  EXPECT_TRUE(exited_with(program.stop(), 0)) << test::read_text(output());
}

std::size_t count_pixels(const test::RgbImage& image, std::uint32_t colour) {
  std::size_t n = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) n += image.pixel(x, y) == colour;
  }
  return n;
}

// The id of the tray menu's item with `label`, from the layout that a tray
// host reads; -1 when there is none.
int menu_item_id(test::BusPeer& peer, const std::string& name, const std::string& menu,
                 const std::string& label) {
  GVariant* reply = peer.call(name, menu, "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (reply == nullptr) return -1;
  int found = -1;
  GVariant* root = nullptr;
  guint32 revision = 0;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children) && found < 0; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text) && text == label) found = id;
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return found;
}

// The promise end to end. Started with "--hidden", the program maps no
// window and registers its tray. The app asks to pair; the window maps with
// the prompt, and the person answers it with the keyboard once "Permitir"
// has come alive (Shift+Tab from "No permitir", Enter). The app gets its
// key id, prints a receipt that reaches the printer, and reads its job done;
// the window then names the store. "Salir" in the tray's menu, as the tray
// host sends it, ends the program with 0.
TEST_F(BrowserProgram, PairsThroughTheWindowPrintsAndQuitsFromTheTray) {
  Config c = default_config();
  c.roles.receipt.device_id = "win:Caja";
  write_config(c);
  test::FakeWatcher watcher(desktop_->bus_address());
  test::Child program = start_program({"--hidden"});
  ASSERT_TRUE(program);
  ASSERT_TRUE(spin_until(20s, [&] { return !watcher.registered().empty(); })) << "no tray item registered";
  test::X11Probe x(desktop_->display());
  ASSERT_TRUE(x);
  {
    const auto hidden = x.find_toplevel("Kavri Veveruv");
    EXPECT_FALSE(hidden && x.viewable(*hidden)) << "a hidden start mapped the window";
  }

  Browser browser(program.pid(), env_, desktop_->root());
  ASSERT_EQ(browser.ready()["ok"], true) << browser.log();
  ASSERT_EQ(browser.open(true)["ok"], true) << browser.log();
  ASSERT_TRUE(browser.begin("pair", {"Colmado Ana", "tienda-1", "Caja 1"}));

  const auto window = window_shown(x, 20s);
  ASSERT_TRUE(window) << "the pairing request did not bring the window";
  // "Permitir" is alive 1.5 s after the prompt appeared: the page then paints
  // it in the full brand blue (about 12,000 pixels beside the logo's 4,600),
  // no longer faded.
  spin_for(1500ms);
  std::optional<test::RgbImage> shot;
  EXPECT_TRUE(spin_until(10s, [&] {
    shot = x.capture(*window);
    return shot && count_pixels(*shot, kBrandBlue) > 12000;
  })) << "Permitir never came alive";
  const std::string prompt = read_window_until(x, *window, "Permitir que Colmado Ana use las impresoras");
  EXPECT_NE(prompt.find("Permitir que Colmado Ana use las impresoras"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("Caja 1"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("https://caja.kavri.app"), std::string::npos) << prompt;
  ASSERT_TRUE(xdotool({"windowfocus", std::to_string(*window)}));
  ASSERT_TRUE(xdotool({"key", "--delay", "100", "shift+Tab", "Return"}));

  const Json paired = browser.finish(30s);
  ASSERT_EQ(paired["ok"], true) << paired.dump() << browser.log();
  ASSERT_EQ(paired["value"]["status"], 200) << paired.dump();
  EXPECT_EQ(paired["value"]["body"]["paired"], true);
  const std::string key_id = paired["value"]["keyId"];
  EXPECT_EQ(key_id.size(), 22u);
  const Json hello = browser.call("hello");
  EXPECT_EQ(hello["value"]["body"]["paired"], true) << hello.dump();
  EXPECT_EQ(paired["value"]["body"]["machineName"], hello["value"]["body"]["machineName"]);

  const Json accepted = browser.call("printReceipt", {"Gracias"});
  ASSERT_EQ(accepted["ok"], true) << accepted.dump();
  ASSERT_EQ(accepted["value"]["status"], 202) << accepted.dump();
  EXPECT_EQ(follow_job(browser, accepted["value"]["body"]["jobId"]), "done") << test::read_text(output());
  expect_receipt(printer_.wait_for_bytes(20s));

  // The prompt has gone from the window, whose home screen names the store
  // it now serves; the window is kept for a person to look at.
  std::string after;
  EXPECT_TRUE(spin_until(20s, [&] {
    after = read_window(x, *window);
    return after.find("Conectado con Colmado Ana") != std::string::npos &&
           after.find("Permitir") == std::string::npos;
  })) << after;
  fs::copy_file(desktop_->root() / "window.png", fs::path(KV_BINARY_DIR) / "paired-window.png",
                fs::copy_options::overwrite_existing);

  // "Salir", as the tray host clicks it.
  test::BusPeer host(desktop_->bus_address());
  const std::string item = watcher.registered().front();
  GVariant* menu_path = host.property(item, "Menu");
  ASSERT_NE(menu_path, nullptr) << host.last_error();
  const std::string menu = g_variant_get_string(menu_path, nullptr);
  g_variant_unref(menu_path);
  const int quit = menu_item_id(host, item, menu, "Salir");
  ASSERT_GT(quit, 0) << host.last_error();
  GVariant* clicked = host.call(item, menu, "com.canonical.dbusmenu", "Event",
                                g_variant_new("(is@vu)", quit, "clicked",
                                              g_variant_new_variant(g_variant_new_int32(0)), 0U));
  if (clicked != nullptr) g_variant_unref(clicked);
  std::optional<int> status;
  EXPECT_TRUE(spin_until(15s, [&] { return (status = program.wait_for(0ms)).has_value(); }));
  EXPECT_TRUE(exited_with(status, 0)) << test::read_text(output());
}

}  // namespace
}  // namespace kv
