// The CUPS side of the Linux backend against a private cupsd (see
// test_cupsd.h). Printers are queues whose test backend forwards the job to a
// loopback listener, or reports printer states the way real backends do.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>

#include "base/clock.h"
#include "devices/linux/linux_backend.h"
#include "devices/loopback_printer.h"
#include "devices/printer_status_bits.h"
#include "devices/test_cupsd.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::LoopbackPrinter;
using test::TestCupsd;

// Asks every 50 ms until the condition holds or the time is up. The last call after the loop
// catches a change that came during the final sleep.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

DeviceId win(const std::string& name) { return DeviceId{DeviceId::Win{name}}; }

// No LPDEST, PRINTER or HOME: the server's default printer is the default.
std::optional<std::string> no_environment(const char*) { return std::nullopt; }

// One cupsd serves all tests of a suite, since starting it for each test would be slow. Queues
// stay in it from test to test, so each test adds queues under names of its own. The parameterised
// suite derived from this one runs the same start and stop again.
class CupsBackend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!TestCupsd::available()) return;
    // release() hands the server to the raw static pointer, and TearDownTestSuite deletes it. If
    // the start fails the pointer stays null, and SetUp then reports start_failure_ in each test.
    cupsd_ = TestCupsd::start(start_failure_).release();
  }
  static void TearDownTestSuite() {
    delete cupsd_;
    // Reset because a later suite shares this static member and must not see a deleted server.
    cupsd_ = nullptr;
  }
  void SetUp() override {
    if (!TestCupsd::available()) GTEST_SKIP() << "cupsd no está instalado";
    ASSERT_NE(cupsd_, nullptr) << start_failure_;
    // A new backend for each test, so nothing one of them may hold is carried over; only the
    // server is shared.
    backend_ = std::make_unique<LinuxBackend>(
        LinuxBackendOptions{.cups_server = cupsd_->socket_path(), .env = no_environment});
  }
  void TearDown() override {
    // The pointer can be null here, because TearDown also runs after SetUp has failed for want of
    // a server.
    if (HasFailure() && cupsd_) {
      const std::string log = cupsd_->error_log();
      // Prints at most the last 8000 characters: a log of 9000 is shown from position 1000. The
      // size test also keeps the unsigned subtraction from wrapping on a short log.
      std::cerr << "--- cupsd error_log (tail) ---\n" << log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
    }
  }
  // Clean-up only, so failures are ignored: a job may have ended by itself between the listing and
  // the delete.
  void cancel_all(const std::string& queue) {
    if (auto jobs = backend_->list_spool_jobs(queue)) {
      for (const auto& j : *jobs) (void)backend_->delete_spool_job(queue, j.job_id);
    }
  }

  static inline TestCupsd* cupsd_ = nullptr;
  static inline std::string start_failure_;
  std::unique_ptr<LinuxBackend> backend_;
};

// The queue's address ends in the port of the loopback listener, so what the listener receives is
// what came out of the spooler. Comparing it with what was sent shows that no filter changed the
// raw data on the way.
TEST_F(CupsBackend, RawJobArrivesByteForByteAndQueueIsListed) {
  LoopbackPrinter printer;
  ASSERT_TRUE(cupsd_->add_queue("Recibos", "kvtest://capture/" + std::to_string(printer.port())));
  // Makes this queue the server's default, which the is_default check below depends on.
  ASSERT_TRUE(cupsd_->admin({test::kLpadmin, "-d", "Recibos"}));

  const auto printers = backend_->list_printers();
  const auto it = std::ranges::find(printers, std::string("Recibos"), &InstalledPrinter::name);
  ASSERT_NE(it, printers.end());
  EXPECT_TRUE(it->is_default);
  EXPECT_TRUE(it->online);
  EXPECT_TRUE(backend_->printer_status("Recibos").ok());

  // Every byte value, ESC/POS-like control bytes included, and a long tail.
  std::vector<std::uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  const auto tail = test::pattern_bytes(300'000);
  // Brings the job to 300,256 bytes: each byte value once in order, then the pattern.
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  const auto sent = backend_->send_raw(win("Recibos"), bytes, "Kavri Factura");
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(printer.wait_for_bytes(20s), bytes);
}

// Names that cupsd takes but that are no plain URI segment.
TEST_F(CupsBackend, AccentsAndPunctuationInQueueNames) {
  for (const std::string name : {"Térmica", "a,b"}) {
    SCOPED_TRACE(name);
    LoopbackPrinter printer;
    // The name goes through each operation in turn (listing, status, jobs and sending), because
    // each one has to address the queue by it.
    ASSERT_TRUE(cupsd_->add_queue(name, "kvtest://capture/" + std::to_string(printer.port())));
    const auto printers = backend_->list_printers();
    const auto it = std::ranges::find(printers, name, &InstalledPrinter::name);
    ASSERT_NE(it, printers.end());
    EXPECT_TRUE(it->online);
    EXPECT_TRUE(backend_->printer_status(name).ok());
    EXPECT_TRUE(backend_->list_spool_jobs(name).has_value());
    const auto bytes = test::pattern_bytes(1000);
    const auto sent = backend_->send_raw(win(name), bytes, "Kavri Factura");
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(printer.wait_for_bytes(20s), bytes);
  }
}

TEST_F(CupsBackend, UserDefaultComesBeforeTheServers) {
  // No job is sent in this test, so the queues only need an address, and a port that refuses
  // connections will do.
  const test::RefusingPort nowhere;
  ASSERT_TRUE(cupsd_->add_queue("Primera", "kvtest://capture/" + std::to_string(nowhere.port())));
  ASSERT_TRUE(cupsd_->add_queue("Segunda", "kvtest://capture/" + std::to_string(nowhere.port())));
  ASSERT_TRUE(cupsd_->admin({test::kLpadmin, "-d", "Primera"}));
  const auto defaults = [](LinuxBackend& backend) {
    std::vector<std::string> names;
    for (const auto& p : backend.list_printers()) {
      if (p.is_default) names.push_back(p.name);
    }
    return names;
  };
  EXPECT_EQ(defaults(*backend_), std::vector<std::string>{"Primera"});
  LinuxBackend with_lpdest(LinuxBackendOptions{.cups_server = cupsd_->socket_path(),
                                               .env = [](const char* name) -> std::optional<std::string> {
                                                 // Written in lower case on purpose: the queue is
                                                 // called Segunda, so the name from the environment
                                                 // must be matched without regard to case.
                                                 if (std::string_view(name) == "LPDEST") return "segunda";
                                                 return std::nullopt;
                                               }});
  // The server's default is still Primera at this point. The list must hold exactly one name, so
  // the user's choice replaces the server's and is not added to it.
  EXPECT_EQ(defaults(with_lpdest), std::vector<std::string>{"Segunda"});
}

TEST_F(CupsBackend, QueueThatRejectsJobsIsOfflineAndRefusesTheSend) {
  const test::RefusingPort nowhere;
  ASSERT_TRUE(cupsd_->add_queue("Cerrada", "kvtest://capture/" + std::to_string(nowhere.port())));
  // cupsreject makes the queue turn away new jobs while it stays listed. The send must then report
  // "refused", which tells the caller that nothing will print.
  ASSERT_TRUE(cupsd_->admin({"/usr/sbin/cupsreject", "Cerrada"}));
  EXPECT_EQ(backend_->printer_status("Cerrada"), PrinterProblem::offline("La impresora está fuera de línea."));
  EXPECT_EQ(backend_->send_raw(win("Cerrada"), std::vector<std::uint8_t>{1, 2, 3}, "Kavri Factura"),
            std::unexpected(SendError::refused("Windows no aceptó el trabajo de impresión.")));
  const auto printers = backend_->list_printers();
  const auto it = std::ranges::find(printers, std::string("Cerrada"), &InstalledPrinter::name);
  ASSERT_NE(it, printers.end());
  EXPECT_FALSE(it->online);
}

TEST_F(CupsBackend, PausedQueueHoldsJobsThatCanBeCancelled) {
  const test::RefusingPort nowhere;
  ASSERT_TRUE(cupsd_->add_queue("Pausada", "kvtest://capture/" + std::to_string(nowhere.port())));
  ASSERT_TRUE(cupsd_->add_queue("Vecina", "kvtest://capture/" + std::to_string(nowhere.port())));
  // cupsdisable stops the printing but not the accepting of jobs, so what is sent below stays in
  // the queue to be listed and deleted.
  ASSERT_TRUE(cupsd_->admin({"/usr/sbin/cupsdisable", "Pausada"}));
  EXPECT_EQ(backend_->printer_status("Pausada"), PrinterProblem::fault("La impresora está en pausa en Windows."));

  const std::uint64_t before = SystemClock().now_unix_ms();
  ASSERT_TRUE(backend_->send_raw(win("Pausada"), std::vector<std::uint8_t>{0x1B, 0x40}, "Kavri Factura"));
  ASSERT_TRUE(backend_->send_raw(win("Pausada"), std::vector<std::uint8_t>{0x1B, 0x40}, "Kavri Comanda"));
  const std::uint64_t after = SystemClock().now_unix_ms();

  auto jobs = backend_->list_spool_jobs("Pausada");
  ASSERT_TRUE(jobs) << jobs.error();
  // Exactly these two jobs, in the order they were sent; the checks by index rely on that order.
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].document, "Kavri Factura");
  EXPECT_EQ((*jobs)[1].document, "Kavri Comanda");
  for (const auto& j : *jobs) {
    EXPECT_NE(j.status & kJobStatusPaused, 0u);
    // CUPS keeps job times in whole seconds, so a job sent at 5400 ms may be stamped 5000. The
    // extra second allows for that: 5000 + 1000 is not less than 5400.
    EXPECT_GE(j.submitted_ms + 1000, before);
    EXPECT_LE(j.submitted_ms, after + 1000);
  }

  // Copied out because jobs is assigned a new list further down, while the id is still used in
  // between.
  const std::uint32_t first = (*jobs)[0].job_id;
  const std::string refused = "Windows no dejó borrar el trabajo " + std::to_string(first) + ".";
  // A job id from another queue is not deleted through this one.
  EXPECT_EQ(backend_->delete_spool_job("Vecina", first), std::unexpected(refused));
  EXPECT_TRUE(backend_->delete_spool_job("Pausada", first));
  // Deleting the same job again is refused with the same text as a job of another queue, and does
  // not count as success.
  EXPECT_EQ(backend_->delete_spool_job("Pausada", first), std::unexpected(refused));
  jobs = backend_->list_spool_jobs("Pausada");
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].document, "Kavri Comanda");
  cancel_all("Pausada");
}

// The address chooses how the test backend behaves: "state/" is followed by the condition to
// report, while "hang" and "disconnected" stand for a printer that cannot be reached.
struct ReasonCase {
  const char* queue;
  const char* uri;
  PrinterProblem expected;
};

class CupsPrinterReasons : public CupsBackend, public ::testing::WithParamInterface<ReasonCase> {};

// Backends report the printer's condition with STATE: lines (or only with a
// message, for an unreachable socket printer) while a job runs.
TEST_P(CupsPrinterReasons, BackendReportsBecomeProblems) {
  const ReasonCase& c = GetParam();
  ASSERT_TRUE(cupsd_->add_queue(c.queue, c.uri));
  // One byte is enough: the job is there to make the backend run, since that is when it reports a
  // condition.
  ASSERT_TRUE(backend_->send_raw(win(c.queue), std::vector<std::uint8_t>{'x'}, "Kavri Factura"));
  // The send returns before the backend has reported, so the status is asked repeatedly, up to the
  // default 15 seconds. The whole problem is compared, its kind as well as its text.
  EXPECT_TRUE(eventually([&] { return backend_->printer_status(c.queue) == c.expected; }))
      << backend_->printer_status(c.queue).text;
  // Reached after a failed check too, since EXPECT does not end the test. A job left behind could
  // otherwise keep the backend busy.
  cancel_all(c.queue);
}

// The fuser row stands for errors without a text of their own and expects the general one. The
// queue name also becomes the test's name, where GoogleTest allows no spaces or punctuation, so
// these names are plain letters.
INSTANTIATE_TEST_SUITE_P(
    Reasons, CupsPrinterReasons,
    ::testing::Values(ReasonCase{"SinPapel", "kvtest://state/media-empty",
                                 PrinterProblem::fault("La impresora no tiene papel.")},
                      ReasonCase{"Atasco", "kvtest://state/media-jam",
                                 PrinterProblem::fault("El papel está trabado.")},
                      ReasonCase{"Tapa", "kvtest://state/cover-open",
                                 PrinterProblem::fault("La tapa de la impresora está abierta.")},
                      ReasonCase{"Apagada", "kvtest://state/offline",
                                 PrinterProblem::offline("La impresora está fuera de línea.")},
                      ReasonCase{"Averiada", "kvtest://state/fuser-over-temp-error",
                                 PrinterProblem::fault("La impresora tiene un error.")},
                      ReasonCase{"Inalcanzable", "kvtest://hang/x",
                                 PrinterProblem::offline("La impresora está fuera de línea.")},
                      ReasonCase{"Desconectada", "kvtest://disconnected/x",
                                 PrinterProblem::offline("La impresora está fuera de línea.")}),
    [](const auto& info) { return std::string(info.param.queue); });

// Each operation reports the missing queue in its own error type. For a send this is "unconfirmed"
// and not "refused", unlike the queue that rejects jobs.
TEST_F(CupsBackend, UnknownQueueIsNotFound) {
  EXPECT_EQ(backend_->send_raw(win("NoExiste"), std::vector<std::uint8_t>{1}, "Kavri Factura"),
            std::unexpected(SendError::unconfirmed("No se encontró la impresora «NoExiste» en Windows.")));
  EXPECT_EQ(backend_->printer_status("NoExiste"),
            PrinterProblem::offline("No se encontró la impresora «NoExiste»."));
  EXPECT_EQ(backend_->list_spool_jobs("NoExiste"),
            std::unexpected(std::string("No se encontró la impresora «NoExiste».")));
  EXPECT_EQ(backend_->delete_spool_job("NoExiste", 1),
            std::unexpected(std::string("No se encontró la impresora «NoExiste».")));
  // Unsafe names never reach cupsd.
  EXPECT_EQ(backend_->printer_status("../admin"),
            PrinterProblem::offline("No se encontró la impresora «../admin»."));
  // "#" starts a fragment in a URI, so the part after it would be cut off. Such a name gets the
  // same answer as a queue that does not exist.
  EXPECT_EQ(backend_->list_spool_jobs("a#b"), std::unexpected(std::string("No se encontró la impresora «a#b».")));
}

// A server that cannot be reached looks like one without queues: the list is empty, and status and
// send give the same texts as for an unknown name. Callers need no separate case for it.
TEST_F(CupsBackend, NoCupsdMeansNoPrinters) {
  LinuxBackend nowhere(LinuxBackendOptions{.cups_server = "/nonexistent/cups.sock"});
  EXPECT_TRUE(nowhere.list_printers().empty());
  EXPECT_EQ(nowhere.printer_status("Recibos"), PrinterProblem::offline("No se encontró la impresora «Recibos»."));
  EXPECT_EQ(nowhere.send_raw(win("Recibos"), std::vector<std::uint8_t>{1}, "x"),
            std::unexpected(SendError::unconfirmed("No se encontró la impresora «Recibos» en Windows.")));
}

}  // namespace
}  // namespace kv
