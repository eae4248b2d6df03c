// The real program, run from a temporary copy under a private desktop, with
// a signed release on a loopback channel and a slow receipt printer behind
// a pseudo-terminal: while its test prints keep the station busy (so the
// installer loop waits), the tray's "Salir" installs the release at once and
// the program ends with 0.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/bus_peer.h"
#include "base/files.h"
#include "config/config_file.h"
#include "e2e/desktop_session.h"
#include "e2e/signed_page.h"
#include "support/netns.h"
#include "support/temp_dir.h"
#include "update/https_server.h"
#include "update/signing.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kProgram = fs::path(KV_BINARY_DIR) / "src/app/kavri-veveruv";

std::string read_text(const fs::path& p) { return read_whole_file(p).value_or(""); }

// Records each start in `record`; given --finish-update it moves itself over
// the target and starts that.
std::string stub_program(const fs::path& record) {
  return "#!/bin/sh\n"
         "echo \"start $#${1:+ $1}\" >> '" +
         record.string() +
         "'\n"
         "if [ \"$1\" = --finish-update ]; then mv \"$0\" \"$2\" && rmdir \"$(dirname \"$0\")\" && exec \"$2\" 3>&-; fi\n"
         "exit 0\n";
}

// The receipt printer: a pseudo-terminal whose far end takes 256 bytes every
// quarter of a second, so that a few test prints keep it busy for a while
// without ever stalling a write for long.
class SlowPrinter {
 public:
  SlowPrinter() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    path_ = ::ptsname(master_);
    // Every byte is readable as it comes: no lines, no echo.
    termios raw{};
    ::tcgetattr(master_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(master_, TCSANOW, &raw);
    reader_ = std::thread([this] {
      char buffer[256];
      while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
          const ssize_t n = ::read(master_, buffer, sizeof buffer);
          if (n > 0) received_ += n;
        }
        std::this_thread::sleep_for(250ms);
      }
    });
  }
  ~SlowPrinter() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
  }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] long received() const { return received_; }

 private:
  int master_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<long> received_{0};
  std::thread reader_;
};

// Each job file's text, for a failure's message.
std::string job_files(const fs::path& jobs) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(jobs, ec)) {
    if (e.path().extension() == ".json") all += read_text(e.path()) + "\n";
  }
  return all;
}

// Jobs whose file says queued or printing.
int busy_jobs(const fs::path& jobs) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(jobs, ec)) {
    if (e.path().extension() != ".json") continue;
    const std::string text = read_text(e.path());
    n += text.find(R"("state":"queued")") != std::string::npos ||
         text.find(R"("state":"printing")") != std::string::npos;
  }
  return n;
}

// Whether the program's status says a verified release waits.
bool update_pending(const test::SignedPage& page) {
  const auto texts = page.sign({{"GET", "/v1/status", ""}});
  if (texts.empty()) return false;
  const test::HttpReply reply = test::SignedPage::send(texts[0]);
  return reply.status == 200 && reply.body.find(R"("updatePending":true)") != std::string::npos;
}

TEST(QuitWithARelease, SalirInstallsAtOnceWhileAJobPrints) {
  KV_RUN_IN_OWN_NETWORK_NAMESPACE();
  test::TempDir tmp;
  const fs::path target = tmp / "bin/kavri-veveruv";
  fs::create_directories(target.parent_path());
  fs::copy_file(kProgram, target);
  const fs::path record = tmp / "starts.txt";
  const std::string stub = stub_program(record);

  test::TestCa ca(tmp / "ca.pem");
  test::HttpsServer server(ca);
  const test::SigningKey key;
  server.route("/veveruv/latest.json", {.body = R"({"version":"1.0.1","url":")" + server.url("/kavri-veveruv") +
                                                R"(","signature":")" + key.sign(stub) + R"("})"});
  server.route("/kavri-veveruv", {.body = stub});

  SlowPrinter printer;
  ASSERT_FALSE(printer.path().empty());
  std::string why;
  auto desktop = test::DesktopSession::start(why);
  ASSERT_TRUE(desktop) << why;
  Config config = default_config();
  config.roles.receipt.device_id = "com:COM1";
  // A paired page asks the program's status for the waiting release.
  const test::SignedPage page(desktop->home() / ".local/share", config);
  const fs::path data = page.data();

  auto env = desktop->environment();
  env["CUPS_SERVER"] = (desktop->root() / "no-cups.sock").string();
  env["KAVRI_VEVERUV_SERIAL_PORTS"] = "COM1=" + printer.path();
  env["KAVRI_VEVERUV_UPDATE_ENDPOINT"] = server.url("/veveruv/latest.json");
  env["KAVRI_VEVERUV_UPDATE_PUBKEY"] = key.public_key();
  env["KAVRI_VEVERUV_UPDATE_CA"] = ca.pem_path().string();
  const fs::path out = tmp / "program.out";
  test::Child program = test::Child::spawn({target.string()}, env, out);
  ASSERT_TRUE(program);

  // Thirty test prints from the tray: about 160 KB for a printer that takes
  // about 1 KB a second, which keeps it busy well past the check.
  test::BusPeer peer(desktop->bus_address());
  const std::string tray = "org.kde.StatusNotifierItem-" + std::to_string(program.pid()) + "-1";
  const auto click = [&](int item) {
    return peer.call(tray, "/MenuBar", "com.canonical.dbusmenu", "Event",
                     g_variant_new("(is@vu)", item, "clicked", g_variant_new_variant(g_variant_new_int32(0)),
                                   0U));
  };
  GVariant* reply = nullptr;
  ASSERT_TRUE(test::eventually(90s, [&] { return (reply = click(2)) != nullptr; })) << read_text(out);
  g_variant_unref(reply);
  for (int i = 1; i < 30; ++i) {
    reply = click(2);
    ASSERT_NE(reply, nullptr) << peer.last_error();
    g_variant_unref(reply);
  }

  // The check runs 20 s after the start; the release then waits, verified.
  ASSERT_TRUE(test::eventually(90s, [&] { return server.hits("/kavri-veveruv") == 1; })) << read_text(out);
  ASSERT_TRUE(test::eventually(60s, [&] { return update_pending(page); })) << read_text(out);
  ASSERT_GT(busy_jobs(data / "jobs"), 0) << "the prints ended before the release was ready:\n"
                                         << job_files(data / "jobs");
  EXPECT_GT(printer.received(), 0);
  EXPECT_FALSE(fs::exists(data / "actualizando"));

  if (GVariant* r = click(4)) g_variant_unref(r);  // the program may end before it answers
  const auto status = program.wait_for(60s);
  ASSERT_TRUE(status) << read_text(out) << job_files(data / "jobs");
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(test::eventually(60s, [&] { return read_text(record).find("start 0") != std::string::npos; }))
      << read_text(record);
  EXPECT_EQ(read_text(record), "start 2 --finish-update\nstart 0\n");
  EXPECT_EQ(read_text(target), stub);
  EXPECT_EQ(read_text(data / "actualizando"), "1");
}

}  // namespace
}  // namespace kv
