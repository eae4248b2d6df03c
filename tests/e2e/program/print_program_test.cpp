// The whole station: the real kavri-veveruv, paired with a key that Node's
// WebCrypto made and signs with, prints receipts on a raw TCP printer that
// the test listens as, on an address of the namespace's own loopback, and
// keeps its jobs across a kill -9.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/random.h"
#include "config/config_file.h"
#include "e2e/signed_page.h"
#include "e2e/station_program.h"
#include "jobs/job.h"
#include "print/png_fixture.h"
#include "server/http_client.h"
#include "server/webcrypto.h"
#include "support/command.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

constexpr char kPrinterIp[] = "192.168.77.10";
constexpr char kPrinterId[] = "net:192.168.77.10:9100";
constexpr char kListening[] = "Kavri Veveruv escucha en 127.0.0.1:17321";

// The printer: accepts on kPrinterIp:9100 and keeps what each connection
// sends. Held, it accepts and reads nothing, so a print cannot finish.
class PrinterCapture {
 public:
  PrinterCapture() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1, small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // a held print fills it soon
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9100);
    ::inet_pton(AF_INET, kPrinterIp, &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~PrinterCapture() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    release();
    ::close(fd_);
  }
  [[nodiscard]] bool ok() const { return ok_; }

  void hold() { held_mode_ = true; }
  // Closes the held connections unread and takes prints again.
  void release() {
    std::lock_guard lock(mu_);
    for (int fd : held_) ::close(fd);
    held_.clear();
    held_mode_ = false;
  }
  [[nodiscard]] std::vector<std::string> prints() const {
    std::lock_guard lock(mu_);
    return prints_;
  }
  bool wait_for_prints(std::size_t n, std::chrono::milliseconds limit = 20s) const {
    return eventually(limit, [&] { return prints().size() >= n; });
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (held_mode_) {
        std::lock_guard lock(mu_);
        held_.push_back(c);
        continue;
      }
      std::string bytes;
      char buf[65536];
      for (;;) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
      }
      ::close(c);
      if (bytes.empty()) continue;  // the device monitor's reachability probe
      std::lock_guard lock(mu_);
      prints_.push_back(std::move(bytes));
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_mode_{false};
  mutable std::mutex mu_;
  std::vector<int> held_;
  std::vector<std::string> prints_;
  std::thread thread_;
};

// A paired page whose settings have the printer as the receipt role.
Config printer_settings() {
  Config c = default_config();
  c.roles.receipt.device_id = kPrinterId;
  return c;
}

class Page : public SignedPage {
 public:
  explicit Page(const std::filesystem::path& home) : SignedPage(home, printer_settings()) {}

  // Asks for the job until it is in `state`; the last state seen.
  std::string wait_for_state(const std::string& id, std::string_view state, int tries = 100) const {
    std::string seen;
    for (const std::string& text : sign(std::vector<Request>(tries, {"GET", "/v1/jobs/" + id, ""}))) {
      const HttpReply r = send(text);
      if (r.status == 200) seen = Json::parse(r.body)["state"];
      if (seen == state) break;
      std::this_thread::sleep_for(100ms);
    }
    return seen;
  }

  // What veveruv-render writes for the job as stored, with the stored settings.
  std::string rendered(const std::string& id) const {
    const CommandRun r = run_command(std::string(KV_BINARY_DIR) + "/src/app/veveruv-render --job '" +
                                     job_json_path(data() / "jobs", id).string() + "' --config '" +
                                     (data() / "config.json").string() + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }
  void store(const JobMeta& job) const {
    std::ofstream(job_json_path(data() / "jobs", job.job_id)) << write_job_meta(job);
  }
  [[nodiscard]] Json stored(const std::string& id) const {
    std::ifstream f(job_json_path(data() / "jobs", id));
    std::stringstream s;
    s << f.rdbuf();
    return Json::parse(s.str());
  }
};

// A receipt of `rows` rows of grey, so that each job prints its own bytes.
std::string receipt(const std::string& id, std::uint32_t rows, std::uint32_t width_dots = 576) {
  const std::string png = gray_png(576, rows,
                                   std::vector<std::uint8_t>(576 * rows, static_cast<std::uint8_t>(rows)));
  return fmt::format(
      R"({{"jobId":"{}","png":"{}","widthDots":{},"copies":1,"cut":true,"openDrawer":false,"kind":"receipt"}})",
      id, base64_encode(png, Base64Alphabet::Standard, Base64Padding::Required), width_dots);
}

std::string new_id() { return uuid_text(new_uuid_v4()); }

// Puts the printer's address on the namespace's loopback: "net:" ids take
// private addresses only.
void add_printer_address() {
  ASSERT_EQ(std::system((std::string("ip addr add ") + kPrinterIp + "/32 dev lo").c_str()), 0);
}

// The printer received exactly these jobs, in this order, each once and
// byte for byte as veveruv-render writes it.
void expect_prints(const PrinterCapture& printer, const Page& page, const std::vector<std::string>& ids) {
  ASSERT_TRUE(printer.wait_for_prints(ids.size()));
  std::this_thread::sleep_for(500ms);  // room for a print too many
  const auto prints = printer.prints();
  ASSERT_EQ(prints.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(prints[i], page.rendered(ids[i])) << ids[i];
}

TEST(PrintProgram, ReceiptsPrintOnceWhatTheRendererWrites) {
  KV_RUN_IN_OWN_NETWORK_NAMESPACE();
  add_printer_address();
  PrinterCapture printer;
  ASSERT_TRUE(printer.ok());
  TempDir home;
  Page page(home.path());
  StationProgram program(home.path(), {"--hidden"});
  ASSERT_TRUE(program.wait_for(kListening)) << program.output();

  const std::string a = new_id(), b = new_id(), c = new_id();
  const auto first = page.sign({{"POST", "/v1/print/receipt", receipt(a, 40)}});
  ASSERT_EQ(first.size(), 1u);
  const HttpReply accepted = Page::send(first[0]);
  EXPECT_EQ(accepted.status, 202) << accepted.body;
  EXPECT_EQ(Json::parse(accepted.body)["jobId"], a);
  EXPECT_EQ(page.wait_for_state(a, "done"), "done");

  // A repeat, and one whose width is now refused, answer the job as it is.
  const auto repeats = page.sign(
      {{"POST", "/v1/print/receipt", receipt(a, 40)}, {"POST", "/v1/print/receipt", receipt(a, 40, 999)}});
  for (const std::string& text : repeats) {
    const HttpReply r = Page::send(text);
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body, fmt::format(R"({{"jobId":"{}","state":"done"}})", a));
  }

  // Four copies of one new request at once.
  const auto copies = page.sign(std::vector<Request>(4, {"POST", "/v1/print/receipt", receipt(b, 48)}));
  ASSERT_EQ(copies.size(), 4u);
  std::barrier start(4);
  std::vector<int> statuses(4);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&, i] {
        HttpConnection conn(17321);
        start.arrive_and_wait();
        if (conn.send(copies[i])) {
          if (auto r = conn.read_reply()) statuses[i] = r->status;
        }
      });
    }
  }
  EXPECT_EQ(statuses, std::vector<int>(4, 202));

  // A client that goes as soon as its request is out.
  const auto leaving = page.sign({{"POST", "/v1/print/receipt", receipt(c, 56)}});
  ASSERT_EQ(leaving.size(), 1u);
  {
    HttpConnection conn(17321);
    ASSERT_TRUE(conn.send(leaving[0]));
  }
  EXPECT_EQ(page.wait_for_state(b, "done"), "done");
  EXPECT_EQ(page.wait_for_state(c, "done"), "done");

  expect_prints(printer, page, {a, b, c});
}

TEST(PrintProgram, AfterAKillEveryJobIsRecoveredAndNoneIsLostOrPrintedTwice) {
  KV_RUN_IN_OWN_NETWORK_NAMESPACE();
  add_printer_address();
  PrinterCapture printer;
  ASSERT_TRUE(printer.ok());
  TempDir home;
  Page page(home.path());
  const std::string done = new_id(), printing = new_id(), queued1 = new_id(), queued2 = new_id();
  {
    StationProgram program(home.path(), {"--hidden"});
    ASSERT_TRUE(program.wait_for(kListening)) << program.output();
    const auto d = page.sign({{"POST", "/v1/print/receipt", receipt(done, 40)}});
    ASSERT_EQ(Page::send(d.at(0)).status, 202);
    ASSERT_EQ(page.wait_for_state(done, "done"), "done");
    ASSERT_TRUE(printer.wait_for_prints(1));

    // A receipt far larger than what the held printer takes in stays printing.
    printer.hold();
    const auto more = page.sign({{"POST", "/v1/print/receipt", receipt(printing, 2000)},
                                 {"POST", "/v1/print/receipt", receipt(queued1, 48)},
                                 {"POST", "/v1/print/receipt", receipt(queued2, 56)}});
    ASSERT_EQ(more.size(), 3u);
    ASSERT_EQ(Page::send(more[0]).status, 202);
    ASSERT_EQ(page.wait_for_state(printing, "printing"), "printing");
    ASSERT_EQ(Page::send(more[1]).status, 202);
    std::this_thread::sleep_for(10ms);  // a later createdAt
    ASSERT_EQ(Page::send(more[2]).status, 202);
    EXPECT_EQ(page.wait_for_state(queued2, "queued", 1), "queued");
    program.kill_hard();
  }
  std::this_thread::sleep_for(200ms);  // what the killed program had open is gone
  printer.release();
  EXPECT_EQ(page.stored(printing)["state"], "printing");
  // One that a run long before left printing: too old to print now.
  const std::string old = new_id();
  const auto long_ago = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::system_clock::now().time_since_epoch())
                                                       .count()) -
                        600'001 - 5'000;
  page.store(JobMeta{old, JobSpec{JobSpec::Drawer{2}}, JobState::Printing, std::nullopt, 1, long_ago, long_ago,
                     kPrinterId, false});

  StationProgram again(home.path(), {"--hidden"});
  ASSERT_TRUE(again.wait_for(kListening)) << again.output();
  for (const std::string& id : {printing, queued1, queued2}) {
    EXPECT_EQ(page.wait_for_state(id, "done"), "done") << id;
  }
  EXPECT_EQ(page.wait_for_state(done, "done", 1), "done");
  const auto view = page.sign({{"GET", "/v1/jobs/" + old, ""}});
  EXPECT_EQ(
      Page::send(view.at(0)).body,
      fmt::format(
          R"({{"error":"No se imprimió porque el equipo se apagó; toca Reintentar.","jobId":"{}","state":"failed"}})",
          old));

  // The recovered ones queued again oldest first.
  expect_prints(printer, page, {done, printing, queued1, queued2});

  const auto history = page.sign({{"GET", "/v1/history", ""}});
  const HttpReply h = Page::send(history.at(0));
  ASSERT_EQ(h.status, 200);
  EXPECT_EQ(Json::parse(h.body)["jobs"].size(), 5u);
}

}  // namespace
}  // namespace kv::test
