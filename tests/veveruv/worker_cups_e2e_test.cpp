// The print worker through the real CUPS layer: a private cupsd whose queues
// deliver to a capture listener on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/base64.h"
#include "devices/linux/linux_backend.h"
#include "devices/loopback_printer.h"
#include "devices/test_cupsd.h"
#include "print/png_fixture.h"
#include "support/temp_dir.h"
#include "veveruv/print_worker.h"
#include "veveruv/queues.h"
#include "veveruv/render_job.h"
#include "veveruv/status.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Starting cupsd once serves the whole suite, so each test adds a queue under its own name. The
// data folder, the clock and the station are new for each test, which lets all of them use the
// same job id.
class WorkerThroughCups : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite owns the server through a plain pointer from here until TearDownTestSuite deletes
    // it. If the start fails, the pointer stays null and why_ holds the reason.
    if (test::TestCupsd::available()) cupsd_ = test::TestCupsd::start(why_).release();
  }
  static void TearDownTestSuite() {
    delete cupsd_;
    cupsd_ = nullptr;
  }
  void SetUp() override {
    // A machine without cupsd skips these tests, but one where it is installed and does not start
    // fails them.
    if (!test::TestCupsd::available()) GTEST_SKIP() << "cupsd no está instalado";
    ASSERT_NE(cupsd_, nullptr) << why_;
  }
  void TearDown() override {
    // The pointer can be null here, as this also runs after SetUp has failed for lack of a server.
    if (HasFailure() && cupsd_) std::cerr << cupsd_->error_log().substr(0, 6000);
  }

  std::shared_ptr<Veveruv> station(const std::string& queue) {
    Config c = default_config();
    // Queues of CUPS go by the same "win:" ids as Windows printers.
    c.roles.receipt.device_id = "win:" + queue;
    auto backend = std::make_shared<LinuxBackend>(
        LinuxBackendOptions{.cups_server = cupsd_->socket_path(), .com_port_paths = {}});
    return std::make_shared<Veveruv>(tmp_.path(), std::make_shared<NullEvents>(), backend, c, JobTable{}, "PC-01",
                                     clock_);
  }

  // Enqueues a receipt with a small real image and runs the worker to its end.
  JobMeta print_receipt(Veveruv& v) {
    // 16 by 4 pixels, one byte each, make the 64 values.
    const std::string png = test::gray_png(16, 4, std::vector<std::uint8_t>(64, 0x20));
    ReceiptRequest req{"0e3f5a4b-1c2d-4e5f-8a9b-0c1d2e3f4a5b",
                       base64_encode(png, Base64Alphabet::Standard, Base64Padding::Required),
                       384,
                       1,
                       true,
                       false,
                       ReceiptKind::Receipt};
    // Creating the job also puts its id in the channel, so this must come before the close. The
    // worker then serves that id, sees the channel closed and ends, which lets io.run() return.
    EXPECT_TRUE(create_receipt_job(v.job_context(), req).has_value());
    v.job_tx.close();
    boost::asio::io_context io;
    boost::asio::thread_pool pool(2);
    // A pointer that owns nothing: its deleter does nothing, because the caller holds the station.
    // That works as the worker has finished before this function returns.
    auto shared = std::shared_ptr<Veveruv>(&v, [](Veveruv*) {});
    boost::asio::co_spawn(boost::asio::make_strand(io), print_worker(shared, WorkerDeps{pool}),
                          boost::asio::detached);
    io.run();
    pool.join();
    return *find_job(v.jobs, req.job_id);
  }

  test::TempDir tmp_;
  // Fixed time for the rendered stamp, and instant waits between attempts.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // Static because the suite's set-up and tear-down run without a test object.
  static inline test::TestCupsd* cupsd_ = nullptr;
  static inline std::string why_;
};

TEST_F(WorkerThroughCups, ReceiptArrivesExactlyAndEndsDone) {
  test::LoopbackPrinter printer;
  ASSERT_TRUE(cupsd_->add_queue("Caja", "kvtest://capture/" + std::to_string(printer.port())));
  auto v = station("Caja");
  const JobMeta job = print_receipt(*v);
  EXPECT_EQ(job.state, JobState::Done);
  EXPECT_EQ(job.attempts, 1u);
  const Config settings = config_snapshot(v->config);
  // The renderer gets the bare queue name, without the "win:" of the device id.
  const auto want = render_job(job, RenderInputs{settings, v->jobs.jobs_dir(), "Caja", "PC-01",
                                                 clock_->now_unix_ms()});
  // Done means that the spooler took the document. The bytes reach the listener later, hence the
  // wait.
  const auto got = printer.wait_for_bytes(20s);
  EXPECT_EQ(std::string(got.begin(), got.end()), want.value());
  EXPECT_EQ(device_health(*v, "win:Caja").value().state, RoleState::Ready);
}

TEST_F(WorkerThroughCups, RejectingQueueEndsFailedWithHealthUntouched) {
  const test::RefusingPort nowhere;
  ASSERT_TRUE(cupsd_->add_queue("Cerrada", "kvtest://capture/" + std::to_string(nowhere.port())));
  // The queue exists but takes no new jobs, so each send is refused outright and not merely
  // unconfirmed. That is why the job ends failed and the device gets no health entry.
  ASSERT_TRUE(cupsd_->admin({"/usr/sbin/cupsreject", "Cerrada"}));
  auto v = station("Cerrada");
  const JobMeta job = print_receipt(*v);
  EXPECT_EQ(job.state, JobState::Failed);
  EXPECT_EQ(job.attempts, 4u);
  EXPECT_EQ(job.error, "Windows no aceptó el trabajo de impresión.");
  // The clock is new for this test, so these are just the three waits between four attempts.
  EXPECT_EQ(clock_->sleeps().size(), 3u);
  EXPECT_FALSE(device_health(*v, "win:Cerrada"));
}

TEST_F(WorkerThroughCups, DisabledQueueHoldsTheJobAndThePurgeRemovesIt) {
  const test::RefusingPort nowhere;
  ASSERT_TRUE(cupsd_->add_queue("Parada", "kvtest://capture/" + std::to_string(nowhere.port())));
  // Unlike the rejecting queue above, a disabled one still accepts jobs and holds them without
  // printing.
  ASSERT_TRUE(cupsd_->admin({"/usr/sbin/cupsdisable", "Parada"}));
  auto v = station("Parada");
  const JobMeta job = print_receipt(*v);
  // The spooler took the document: the job is done here, and waits paused in
  // the spooler, where the queue view marks it stuck and the purge removes it.
  EXPECT_EQ(job.state, JobState::Done);
  const auto queues = role_printer_queues(*v);
  ASSERT_EQ(queues.size(), 1u);
  ASSERT_EQ(queues[0].jobs.size(), 1u);
  EXPECT_EQ(queues[0].jobs[0].document, "Kavri Factura");
  EXPECT_EQ(queues[0].jobs[0].status, QueueJobStatus::Stuck);
  EXPECT_EQ(purge_stuck_spool_jobs(*v, "win:Parada").value(), 1u);
  // Read again after the purge: the job must be gone from the spooler itself, not only counted as
  // removed.
  EXPECT_TRUE(role_printer_queues(*v)[0].jobs.empty());
}

}  // namespace
}  // namespace kv
