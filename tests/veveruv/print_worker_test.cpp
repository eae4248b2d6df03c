/*
 * Puts jobs on a station with a fake backend and a fake clock, runs the print worker to its end,
 * and compares the job left in memory with its file, the sends, the sleeps, the device health and
 * the announced changes. A run needs its steps in order: put the job, write its image if it has
 * one, script the failing sends, send the id, then run the worker, which closes the channel. A
 * station therefore serves one run, and the tables build a new one for each row that runs the
 * worker. The test of refused values calls the renderer directly instead.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "print/png_fixture.h"
#include "veveruv/device_monitor.h"
#include "veveruv/render_job.h"
#include "worker_fixture.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::id_of;
using test::StationFixture;
using SendResult = FakeBackend::SendResult;

const JobSpec kReceipt{JobSpec::Receipt{576, 1, true, false, ReceiptKind::Kitchen}};
const JobSpec kDrawer{JobSpec::Drawer{2}};
// The two kinds of error end differently. After the last attempt an unconfirmed send leaves a
// receipt stuck and its device offline, while a refused one fails the job and writes no health.
const SendResult kLost = std::unexpected(
    SendError::unconfirmed("Se cortó la conexión con la impresora 192.168.1.50."));
const SendResult kRefused = std::unexpected(SendError::refused("La impresora no aceptó el trabajo."));

class PrintWorker : public StationFixture {
 protected:
  // Writes an 8 by 2 image, 16 pixels of one byte each, where the renderer looks for job n's
  // picture. A failed ASSERT here leaves only this helper, so the calling test goes on.
  void add_png(int n) {
    ASSERT_TRUE(write_file_atomic(job_png_path(v_->jobs.jobs_dir(), id_of(n)),
                                  test::gray_png(8, 2, std::vector<std::uint8_t>(16, 0)))
                    .has_value());
  }
};

TEST_F(PrintWorker, Outcomes) {
  // Members with a default may be left out of a row.
  struct Case {
    const char* what;
    JobSpec spec = kReceipt;
    std::string device = kNet;
    bool recovered = false;
    bool png = true;
    std::vector<SendResult> sends{};  // scripted results; success after them
    JobState state;
    std::uint32_t attempts;
    std::optional<std::string> error{};
    std::vector<std::chrono::milliseconds> sleeps{};
    std::optional<RoleState> health{};  // none: no entry written
  };
  const std::string lost = kLost.error().text;
  const std::string refused = kRefused.error().text;
  // Waits fall between attempts and triple each time. Four attempts have three gaps, so no wait
  // follows the last failure.
  const std::vector<std::chrono::milliseconds> three_waits = {1000ms, 3000ms, 9000ms};
  // The last two rows stop before anything is sent, so their attempts stay at 0 and their device
  // gets no health entry.
  const Case cases[] = {
      {.what = "first attempt prints", .state = JobState::Done, .attempts = 1, .health = RoleState::Ready},
      {.what = "second attempt prints",
       .sends = {kLost},
       .state = JobState::Done,
       .attempts = 2,
       .sleeps = {1000ms},
       .health = RoleState::Ready},
      {.what = "unreachable: stuck after four",
       .sends = {kLost, kLost, kLost, kLost},
       .state = JobState::Stuck,
       .attempts = 4,
       .error = lost,
       .sleeps = three_waits,
       .health = RoleState::Offline},
      {.what = "drawer pulse is never stuck",
       .spec = kDrawer,
       .png = false,
       .sends = {kLost, kLost, kLost, kLost},
       .state = JobState::Failed,
       .attempts = 4,
       .error = lost,
       .sleeps = three_waits,
       .health = RoleState::Offline},
      {.what = "refused: failed, health untouched",
       .device = "win:Caja",
       .sends = {kRefused, kRefused, kRefused, kRefused},
       .state = JobState::Failed,
       .attempts = 4,
       .error = refused,
       .sleeps = three_waits},
      {.what = "recovered: one attempt",
       .recovered = true,
       .sends = {kLost},
       .state = JobState::Stuck,
       .attempts = 1,
       .error = lost,
       .health = RoleState::Offline},
      {.what = "image lost",
       .png = false,
       .state = JobState::Failed,
       .attempts = 0,
       .error = "Se perdió la imagen del trabajo."},
      {.what = "bad device id",
       .device = "win:",
       .state = JobState::Failed,
       .attempts = 0,
       .error = "El equipo del trabajo no es válido."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous run closed its channel, and its sends and health would leak into this row. The
    // data folder is kept, though, so each row also takes a new id: an image written for an
    // earlier row must not be found by the row that expects it lost.
    reset_station();
    ++n;
    JobMeta j = put(n, c.spec, c.device);
    if (c.recovered) {
      j.recovered = true;
      // Replaces only the copy in memory; the file written by put still says the job was not
      // recovered. The worker goes by the copy in memory, which is why this row stops after one
      // attempt.
      JobStoreTestPeer::put(v_->jobs, j);
    }
    if (c.png) add_png(n);
    fake_->script_sends(c.device, c.sends);
    // The id has to be in the channel before run_worker closes it.
    send_job_id(v_->job_tx, j.job_id);
    run_worker();

    const JobMeta after = job(n);
    EXPECT_EQ(after.state, c.state);
    EXPECT_EQ(after.attempts, c.attempts);
    EXPECT_EQ(after.error, c.error);
    // An attempt clears the recovered mark. A job that ended without one may keep it.
    EXPECT_FALSE(after.recovered && c.attempts > 0);
    EXPECT_EQ(sleeps(), c.sleeps);
    // Every job here starts with 0 attempts, so the count must match the sends that reached the
    // backend.
    EXPECT_EQ(fake_->sends().size(), c.attempts);
    // The final state must be on disk too, field for field, not only in memory.
    EXPECT_EQ(read_job_meta(read_whole_file(job_json_path(v_->jobs.jobs_dir(), j.job_id)).value()).value(),
              after);
    const auto health = device_health(*v_, c.device);
    EXPECT_EQ(health ? std::optional(health->state) : std::nullopt, c.health);
    if (c.health == RoleState::Offline) {
      EXPECT_EQ(health->detail, c.error);
    }
    if (c.state == JobState::Done) {
      // The bytes are exactly what the renderer makes, with the document name.
      const Config settings = config_snapshot(v_->config);
      // Rendered from the job as it was put, before the run changed its state and attempts:
      // neither may alter the bytes.
      const auto want = render_job(j, RenderInputs{settings, v_->jobs.jobs_dir(), "", "PC-01",
                                                   clock_->now_unix_ms()});
      // The last send is the one that succeeded; in the row with two attempts the first was lost.
      const auto sent = fake_->sends().back();
      EXPECT_EQ(std::string(sent.bytes.begin(), sent.bytes.end()), want.value());
      EXPECT_EQ(sent.document, "Kavri Comanda");
    }
  }
}

// A job file may hold values that creation never accepts; rendering refuses
// them with the creation's own message, so nothing absurd reaches a printer.
TEST_F(PrintWorker, RenderingRefusesWhatCreationWouldRefuse) {
  struct Case {
    JobSpec spec;
    std::optional<std::string_view> error;  // none: renders
  };
  // Accepted rows sit on the limits, such as 5 copies or 120 by 250 mm, and each refused row
  // breaks a single field, so the message shows which check caught it. 4'294'967'295 is the
  // largest 32-bit value: arithmetic done on it before the check could wrap round to something
  // acceptable.
  const Case cases[] = {
      {JobSpec{JobSpec::Receipt{576, 5, true, false, ReceiptKind::Receipt}}, std::nullopt},
      {JobSpec{JobSpec::Receipt{576, 0, true, false, ReceiptKind::Receipt}}, std::nullopt},  // one copy
      {JobSpec{JobSpec::Receipt{576, 6, true, false, ReceiptKind::Receipt}}, kMsgFieldCopiesReceipt},
      {JobSpec{JobSpec::Receipt{577, 1, true, false, ReceiptKind::Receipt}}, kMsgFieldWidthDots},
      {JobSpec{JobSpec::TestReceipt{577}}, kMsgFieldWidthDots},
      {JobSpec{JobSpec::Label{120, 250, 300, 100}}, std::nullopt},
      {JobSpec{JobSpec::Label{40, 30, 203, 4'294'967'295u}}, kMsgFieldCopiesLabel},
      {JobSpec{JobSpec::Label{121, 30, 203, 1}}, kMsgFieldWidthMm},
      {JobSpec{JobSpec::Label{40, 251, 203, 1}}, kMsgFieldHeightMm},
      {JobSpec{JobSpec::Label{40, 30, 301, 1}}, kMsgFieldDpi},
      {JobSpec{JobSpec::TestLabel{120, 250, 300}}, std::nullopt},
      {JobSpec{JobSpec::TestLabel{4'294'967'295u, 30, 203}}, kMsgFieldWidthMm},
      {JobSpec{JobSpec::TestLabel{40, 30, 4'294'967'295u}}, kMsgFieldDpi},
  };
  // One image is enough, since every row below reuses id 1.
  add_png(1);
  const Config settings = config_snapshot(v_->config);
  for (const auto& c : cases) {
    JobMeta j = put(1, c.spec, kWin);
    const auto r = render_job(j, RenderInputs{settings, v_->jobs.jobs_dir(), "Zebra", "PC-01", 0});
    SCOPED_TRACE(write_job_meta(j));
    if (c.error) {
      EXPECT_EQ(r, std::unexpected(std::string(*c.error)));
    } else {
      EXPECT_TRUE(r.has_value()) << r.error();
    }
  }
}

TEST_F(PrintWorker, AttemptsStopAtTheirLargestValue) {
  JobMeta j = put(1, kDrawer, kNet);
  // One more attempt would wrap this count to 0; it has to stay at the top instead. The job still
  // prints, so the limit of four attempts applies to the run and not to the stored count.
  j.attempts = 4'294'967'295u;
  // put stored the job with 0 attempts, so the changed copy has to replace it.
  JobStoreTestPeer::put(v_->jobs, j);
  send_job_id(v_->job_tx, id_of(1));
  run_worker();
  EXPECT_EQ(job(1).state, JobState::Done);
  EXPECT_EQ(job(1).attempts, 4'294'967'295u);
}

// Whatever throws inside a run, the run still ends: its job is not left
// printing (it fails, as its output is unknown), old jobs are pruned and the
// end is announced.
TEST_F(PrintWorker, ARunThatThrowsStillEnds) {
  // A clock whose sleeps throw: the wait before the second attempt fails.
  struct ThrowingSleeps final : Clock {
    std::shared_ptr<FakeClock> time;
    explicit ThrowingSleeps(std::shared_ptr<FakeClock> t) : time(std::move(t)) {}
    [[nodiscard]] std::uint64_t now_unix_ms() const override { return time->now_unix_ms(); }
    [[nodiscard]] MonoInstant now_mono() const override { return time->now_mono(); }
    [[nodiscard]] Duration begin_sleep(Duration) override { throw std::runtime_error("timer"); }
  };
  // The clock is given at construction, so the station is built again around the throwing one. It
  // shares the events and the fake backend with the fixture, whose checks still see everything.
  // Its job table starts empty, so the jobs must be put after this line.
  v_ = std::make_shared<Veveruv>(tmp_.path(), events_, fake_, config_snapshot(v_->config), JobTable{}, "PC-01",
                                 std::make_shared<ThrowingSleeps>(clock_));
  // Fifty finished jobs, each created 1 ms after the one before and all older than job 1. When job
  // 1 fails there are 51, and the oldest, 101, has to go.
  for (int i = 1; i <= 50; ++i) put(100 + i, kDrawer, kNet, JobState::Done, 1'600'000'000'000ULL + i);
  put(1, JobSpec{JobSpec::TestReceipt{576}}, kNet);
  // One lost send is enough to make the worker ask for the wait that throws.
  fake_->script_sends(kNet, {kLost});
  send_job_id(v_->job_tx, id_of(1));
  run_worker();
  EXPECT_EQ(job(1).state, JobState::Failed);
  EXPECT_EQ(job(1).error, "Error interno al imprimir.");
  EXPECT_FALSE(find_job(v_->jobs, id_of(101)));
  EXPECT_EQ(events_->changed_count(), 2);  // printing, end of the run
}

// A full disk: the job file cannot be written. The state is kept in memory
// and the monitor's pass saves it once the disk takes it; nothing is sent
// before the file says the job is printing.
TEST_F(PrintWorker, StatesTheDiskRefusesAreKeptAndSavedLater) {
  struct Case {
    const char* what;
    // Decides which write fails. From the start, the printing state cannot be saved; from the send
    // on, that state is already on disk and only the final one is refused.
    bool full_from_the_send;  // else from the start
    std::size_t sends;
    JobState state;
    std::optional<std::string> error;
  };
  // Only the beginning is compared, because the text after it tells the cause.
  const std::string refused_save = "No se pudo guardar el trabajo en el disco: ";
  const Case cases[] = {
      {"full before printing: nothing is sent", false, 0, JobState::Failed, refused_save},
      {"full once it was sent: done, saved later", true, 1, JobState::Done, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_station();
    const JobMeta j = put(++n, JobSpec{JobSpec::TestReceipt{576}}, kNet);
    const auto file = job_json_path(v_->jobs.jobs_dir(), j.job_id);
    // A folder where the file goes: every write of it fails.
    auto fill_disk = [file] {
      std::filesystem::remove(file);
      // The inner folder keeps this one from being empty, so a plain remove cannot clear it out of
      // the way.
      std::filesystem::create_directories(file / "x");
    };
    if (c.full_from_the_send) {
      // The hook refers to a lambda local to this pass of the loop. It is called during run_worker
      // below, and the next row starts with a new backend that has no hook.
      fake_->set_send_hook([&](const FakeBackend::Sent&) { fill_disk(); });
    } else {
      fill_disk();
    }
    send_job_id(v_->job_tx, j.job_id);
    run_worker();
    const JobMeta after = job(n);
    EXPECT_EQ(fake_->sends().size(), c.sends);
    EXPECT_EQ(after.state, c.state);
    EXPECT_EQ(after.error.has_value(), c.error.has_value());
    if (c.error && after.error) {
      EXPECT_TRUE(after.error->starts_with(*c.error)) << *after.error;
    }

    check_devices(*v_);  // still full: nothing changes
    EXPECT_EQ(job(n), after);
    // Takes away the folder and what it holds, so the next pass can write the file again.
    std::filesystem::remove_all(file);
    check_devices(*v_);
    EXPECT_EQ(read_job_meta(read_whole_file(file).value()).value(), after);
  }
}

// The repeated id is not dropped on the way in. Its run finds the job already done, sends nothing
// and still announces its end.
TEST_F(PrintWorker, SameIdTwiceRunsOnceAndBothAnnounce) {
  put(1, kDrawer, kNet);
  send_job_id(v_->job_tx, id_of(1));
  send_job_id(v_->job_tx, id_of(1));
  run_worker();
  EXPECT_EQ(fake_->sends().size(), 1u);
  EXPECT_EQ(job(1).state, JobState::Done);
  EXPECT_EQ(events_->changed_count(), 3);  // printing, end of run, end of the skipped run
}

TEST_F(PrintWorker, PrunesToFiftyFinishedJobs) {
  // Ids 101 to 150 get rising creation times, so 101 is the oldest. Job 1 is the 51st to finish,
  // which pushes out 101, with its file, and leaves 102.
  for (int i = 1; i <= 50; ++i) put(100 + i, kDrawer, kNet, JobState::Done, 1'600'000'000'000ULL + i);
  put(1, kDrawer, kNet);
  send_job_id(v_->job_tx, id_of(1));
  run_worker();
  EXPECT_FALSE(find_job(v_->jobs, id_of(101)));
  EXPECT_FALSE(std::filesystem::exists(job_json_path(v_->jobs.jobs_dir(), id_of(101))));
  EXPECT_TRUE(find_job(v_->jobs, id_of(102)));
  EXPECT_EQ(job(1).state, JobState::Done);
}

}  // namespace
}  // namespace kv
