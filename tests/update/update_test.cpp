// The update check, the installation and the two tasks, over a release
// channel in memory.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <latch>

#include "base/files.h"
#include "update/fake_updater.h"
#include "update/update_fixture.h"

namespace kv {
namespace {

using test::kStartMs;

const Release kRelease{"1.0.1", "https://descargas.example/kavri-veveruv", "firma"};

// The base fixture leaves state_ empty, so it is the use_updater call that makes checks possible
// here. channel_ has its initializer run before the constructor body, so the factory already has a
// channel to hand out.
class UpdateCheck : public test::UpdateFixture {
 protected:
  UpdateCheck() { use_updater(channel_->factory()); }
  std::shared_ptr<FakeChannel> channel_ = std::make_shared<FakeChannel>();
};

// Each row pins the returned status, the stored status, the waiting flag on both the state and the
// station, the changed events and the warnings, so that no two of them can drift apart.
TEST_F(UpdateCheck, OutcomesOfOneCheck) {
  struct Case {
    const char* name;
    std::function<void(FakeChannel&)> setup;
    UpdateStatus expected;
    bool waits;
    int warnings;
  };
  // All three failures end in this one status: the user sees a general message and no version,
  // while the cause goes to the log. The time is still filled in, and it is kStartMs because the
  // clock does not move.
  const UpdateStatus error{"error", std::nullopt, std::string(kMsgUpdateCheckFailed), kStartMs};
  const Case cases[] = {
      {"a newer release",
       [](FakeChannel& c) { c.offer(kRelease); },
       {"ready", "1.0.1", std::nullopt, kStartMs},
       true,
       0},
      {"nothing newer",
       [](FakeChannel& c) { c.offer(std::nullopt); },
       {"upToDate", std::nullopt, std::nullopt, kStartMs},
       false,
       0},
      {"no updater", [](FakeChannel& c) { c.fail_build("clave"); }, error, false, 1},
      {"no manifest", [](FakeChannel& c) { c.fail_check("sin red"); }, error, false, 1},
      {"a failed download",
       [](FakeChannel& c) {
         // The release has to be offered first or the check would end before the download.
         // Although it was found, its version is absent from the status and it is not kept
         // waiting.
         c.offer(kRelease);
         c.fail_download("firma mala");
       },
       error, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A release left waiting by the first row would make the later rows answer "ready" without
    // asking their channel, so each row gets a new channel, state and station.
    channel_ = std::make_shared<FakeChannel>();
    use_updater(channel_->factory());
    v_ = station();
    // events_ and log_ live through all the rows, so only the growth since these two counts
    // belongs to the current one.
    const int events_before = events_->changed_count();
    const auto lines_before = update_lines().size();
    c.setup(*channel_);

    const UpdateStatus status = check();
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(state_->last_status(), c.expected);
    EXPECT_EQ(has_pending_update(*state_), c.waits);
    EXPECT_EQ(v_->update_pending.load(), c.waits);
    // Only a release that starts waiting is announced; "upToDate" and the errors change nothing
    // the station shows, so they raise no event.
    EXPECT_EQ(events_->changed_count() - events_before, c.waits ? 1 : 0);
    const auto lines = update_lines();
    // This must be an ASSERT: the lines.back() calls below need at least one line.
    ASSERT_EQ(lines.size() - lines_before, static_cast<std::size_t>(c.warnings));
    if (c.warnings > 0) {
      EXPECT_EQ(lines.back().level, spdlog::level::warn);
      EXPECT_TRUE(lines.back().text.starts_with("no se pudo buscar actualización: ")) << lines.back().text;
    }
  }
}

// The hook runs inside the check, so it sees the status as it stands halfway. It also moves the
// clock by 3 s, which shows that checked_at is read after the channel has answered: kStartMs +
// 3000, not kStartMs.
TEST_F(UpdateCheck, RecordsCheckingWhileItRunsAndTheOutcomeTime) {
  EXPECT_EQ(state_->last_status(), UpdateStatus{});
  UpdateStatus during;
  channel_->during_check([&] {
    during = state_->last_status();
    clock_->advance(std::chrono::seconds(3));
  });
  channel_->offer(std::nullopt);
  const UpdateStatus status = check();
  EXPECT_EQ(during, (UpdateStatus{"checking", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(status.checked_at, kStartMs + 3000);
}

// The newer 1.0.2 is bait: if the channel were asked again, the version or one of the counters
// would change. The answer carries the new time, five minutes or 300,000 ms later, but the stored
// status keeps the old one and no second event is raised.
TEST_F(UpdateCheck, AWaitingReleaseAnswersReadyWithoutTheChannel) {
  channel_->offer(kRelease);
  ASSERT_EQ(check().state, "ready");
  const UpdateStatus recorded = state_->last_status();
  channel_->offer(Release{"1.0.2", "u", "s"});
  clock_->advance(std::chrono::minutes(5));

  const UpdateStatus again = check();
  EXPECT_EQ(again, (UpdateStatus{"ready", "1.0.1", std::nullopt, kStartMs + 300'000}));
  EXPECT_EQ(channel_->builds(), 1);
  EXPECT_EQ(channel_->checks(), 1);
  EXPECT_EQ(channel_->downloads(), 1);
  EXPECT_EQ(state_->last_status(), recorded);
  EXPECT_EQ(events_->changed_count(), 1);
}

TEST_F(UpdateCheck, ASecondCheckWaitsForTheFirst) {
  struct Case {
    std::optional<Release> offered;
    int checks;  // how often the channel was asked in all
  };
  // When the first stored a release the second answers from it; otherwise
  // it asks the channel again.
  for (const auto& c : {Case{kRelease, 1}, Case{std::nullopt, 2}}) {
    channel_ = std::make_shared<FakeChannel>();
    use_updater(channel_->factory());
    channel_->offer(c.offered);
    std::promise<void> release_first;
    std::latch first_inside(1);
    // A shared_future can be copied into the hook, which a plain future cannot.
    auto gate = release_first.get_future().share();
    channel_->during_check([&, gate] {
      // Only the first check may stop here. In the "nothing newer" case the second check runs this
      // hook too, and counting the latch down below zero would be undefined behaviour.
      if (channel_->checks() == 1) {
        first_inside.count_down();
        gate.wait();
      }
    });

    // The hook blocks a whole thread of the runtime, not just its coroutine. The second check can
    // still reach the lock because the fixture runs two threads.
    auto first = start_check();
    first_inside.wait();
    auto second = start_check();
    while (state_->check_lock.waiting() == 0) std::this_thread::yield();
    // The second check is now queued on check_lock and has not built an updater, so the lock is
    // taken before the channel is touched.
    EXPECT_EQ(channel_->builds(), 1);
    release_first.set_value();

    const UpdateStatus a = first.get();
    const UpdateStatus b = second.get();
    EXPECT_EQ(a.state, c.offered ? "ready" : "upToDate");
    EXPECT_EQ(b.state, a.state);
    EXPECT_EQ(channel_->checks(), c.checks);
    EXPECT_EQ(channel_->downloads(), c.offered ? 1 : 0);
  }
}

// Absent values must appear as null and not be left out. A default status has an empty state
// string, not a null one.
TEST_F(UpdateCheck, TheCommandAnswersCompactJsonWithNulls) {
  channel_->offer(kRelease);
  auto answer = [&] {
    return boost::asio::co_spawn(io_, check_update_command(state_, v_), boost::asio::use_future).get();
  };
  EXPECT_EQ(answer(), R"({"state":"ready","version":"1.0.1","message":null,"checkedAt":1700000000000})");
  EXPECT_EQ(
      update_status_json(UpdateStatus{"error", std::nullopt, std::string(kMsgUpdateCheckFailed), 5}),
      R"({"state":"error","version":null,"message":"No se pudo buscar la actualización. Revisa el internet.","checkedAt":5})");
  EXPECT_EQ(update_status_json(UpdateStatus{}), R"({"state":"","version":null,"message":null,"checkedAt":null})");
}

class UpdateInstall : public UpdateCheck {
 protected:
  // Goes through a real check instead of storing a release directly, so update_pending is set and
  // one changed event has already been counted when the test goes on.
  void make_waiting() {
    channel_->offer(kRelease, "bytes del paquete");
    ASSERT_EQ(check().state, "ready");
  }
};

TEST_F(UpdateInstall, NothingWaitingDoesNothing) {
  install_pending_update(*state_, *v_);
  EXPECT_FALSE(std::filesystem::exists(marker_path()));
  EXPECT_EQ(channel_->installs(), 0);
  EXPECT_TRUE(update_lines().empty());
}

TEST_F(UpdateInstall, WritesTheMarkerAndHandsTheBytesOver) {
  make_waiting();
  install_pending_update(*state_, *v_);
  EXPECT_EQ(read_whole_file(marker_path()).value_or(""), "1");
  EXPECT_EQ(channel_->installs(), 1);
  EXPECT_EQ(channel_->installed_package(), "bytes del paquete");
  EXPECT_EQ(channel_->restarts(), 1);
  // Installing takes the release out of the state, so a second call would find nothing waiting.
  EXPECT_FALSE(has_pending_update(*state_));
}

// A failed installation must undo everything that says an update is under way: the marker, the
// waiting release and the station's flag. The stored status turns to the general error at the time
// of the failure, 7 s after the check, and the cause appears only in the log.
TEST_F(UpdateInstall, AFailureLeavesNothingWaitingAndSaysSo) {
  make_waiting();
  channel_->fail_install("disco lleno");
  clock_->advance(std::chrono::seconds(7));
  install_pending_update(*state_, *v_);

  EXPECT_FALSE(std::filesystem::exists(marker_path()));
  EXPECT_EQ(channel_->restarts(), 0);
  const auto lines = update_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  EXPECT_EQ(lines[0].text, "no se pudo instalar la actualización: disco lleno");
  EXPECT_FALSE(has_pending_update(*state_));
  EXPECT_FALSE(v_->update_pending.load());
  EXPECT_EQ(state_->last_status(),
            (UpdateStatus{"error", std::nullopt, std::string(kMsgUpdateCheckFailed), kStartMs + 7000}));
  EXPECT_EQ(events_->changed_count(), 2);  // the release, then its loss

  // The next check downloads it again.
  EXPECT_EQ(check().state, "ready");
  EXPECT_EQ(channel_->downloads(), 2);
}

// The id has the 36 characters of a UUID, with n padded to 12 digits at the end, so it fits the
// buffer with its terminator. Different n give different ids.
JobMeta job(int n, JobState state) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  return JobMeta{id, JobSpec{JobSpec::Drawer{2}}, state, std::nullopt, 0, kStartMs, kStartMs, "win:Caja", false};
}

TEST(IdleRule, JobsAndTheScale) {
  struct Case {
    std::uint64_t pending, last_use, now;
    bool busy;
  };
  const std::uint64_t t = kStartMs;
  // Any pending job means busy, whatever the scale says. A reading holds the station for less than
  // 5,000 ms: at t + 4,999 it is busy, at t + 5,000 idle. With the clock set back, an unsigned now
  // - last_use would wrap to a huge number and look idle, which the t - 60,000 row rules out.
  for (const auto& c : {Case{1, 0, t, true}, Case{0, 0, t, false}, Case{0, t, t + 4'999, true},
                        Case{0, t, t + 5'000, false}, Case{0, t, t + 60'000, false},
                        // The clock set back before the reading: busy until 5,000 ms past it.
                        Case{0, t, t - 60'000, true}, Case{0, t, t, true}, Case{2, t, t + 60'000, true}}) {
    EXPECT_EQ(veveruv_busy_at(c.pending, c.last_use, c.now), c.busy)
        << c.pending << " " << c.last_use << " " << c.now;
  }
}

TEST_F(UpdateCheck, QueuedOrPrintingJobsHoldTheStationStuckOnesDoNot) {
  struct Case {
    JobState state;
    bool busy;
  };
  for (const auto& c :
       {Case{JobState::Queued, true}, Case{JobState::Printing, true}, Case{JobState::Stuck, false},
        Case{JobState::Failed, false}, Case{JobState::Done, false}}) {
    const JobMeta j = job(1, c.state);
    v_ = station(JobTable{{j.job_id, j}});
    EXPECT_EQ(veveruv_busy(*v_), c.busy) << job_state_name(c.state);
  }
}

TEST_F(UpdateCheck, AScaleReadingHoldsTheStationForFiveSeconds) {
  EXPECT_FALSE(veveruv_busy(*v_));
  v_->scale.last_use_ms = clock_->now_unix_ms();
  clock_->advance(std::chrono::milliseconds(4'999));
  EXPECT_TRUE(veveruv_busy(*v_));
  clock_->advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(veveruv_busy(*v_));
  clock_->set_unix_ms(kStartMs - 3'600'000);
  EXPECT_TRUE(veveruv_busy(*v_));
}

// Ends a task's endless loop from its clock.
struct StopLoop {};

// The fixture's fake time, with sleeps that write "sleep N" into a trace,
// run `between` after each one, and end the task at the sleep after
// `count`.
class ScriptedClock final : public Clock {
 public:
  // The trace is held by reference, so it must outlive every sleep on this clock.
  ScriptedClock(std::shared_ptr<FakeClock> time, std::size_t count, std::function<void(std::size_t)> between,
                std::vector<std::string>& trace)
      : time_(std::move(time)), count_(count), between_(std::move(between)), trace_(trace) {}
  [[nodiscard]] std::uint64_t now_unix_ms() const override { return time_->now_unix_ms(); }
  [[nodiscard]] MonoInstant now_mono() const override { return time_->now_mono(); }
  // The fake time has already moved by d, so zero is returned and a six-hour sleep costs no real
  // time. The throw comes before the trace is written: with a count of 3, the work after the third
  // sleep still runs in full and the fourth sleep leaves no entry.
  [[nodiscard]] Duration begin_sleep(Duration d) override {
    if (++sleeps_ > count_) throw StopLoop{};
    trace_.push_back("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    time_->advance(d);
    if (between_) between_(sleeps_);
    return Duration::zero();
  }

 private:
  std::shared_ptr<FakeClock> time_;
  std::size_t count_;
  std::size_t sleeps_ = 0;
  std::function<void(std::size_t)> between_;
  std::vector<std::string>& trace_;
};

class UpdateTasks : public UpdateCheck {
 protected:
  // The station again, on a scripted clock.
  void script(std::size_t count, std::function<void(std::size_t)> between = {}, JobTable jobs = {}) {
    // The scripted clock wraps clock_, so advancing clock_ in a hook moves the station's time too.
    // Call this before starting a task, since it replaces v_.
    v_ = station(std::move(jobs), std::make_shared<ScriptedClock>(clock_, count, std::move(between), trace_));
  }
  // The loops have no end of their own. StopLoop leaves the coroutine through the future, and
  // get() rethrows it here; any other exception fails the test.
  void run(boost::asio::awaitable<void> task) {
    auto done = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    EXPECT_THROW(done.get(), StopLoop);
  }

  std::vector<std::string> trace_;
  std::vector<int> installs_seen_;
};

// The six hours count from the end of a check. With checks of 4 s, they begin at 20,000 ms, then
// 20,000 + 4,000 + 21,600,000 = 21,624,000 ms, then 43,228,000 ms after the start.
TEST_F(UpdateTasks, ChecksTwentySecondsAfterTheStartThenSixHoursAfterEachCheckEnds) {
  channel_->offer(std::nullopt);
  std::vector<std::uint64_t> check_times;
  channel_->during_check([&] {
    check_times.push_back(clock_->now_unix_ms());
    trace_.push_back("check");
    clock_->advance(std::chrono::seconds(4));  // the check takes its time
  });
  script(3);
  run(periodic_update_check(state_, v_));
  EXPECT_EQ(trace_,
            (std::vector<std::string>{"sleep 20", "check", "sleep 21600", "check", "sleep 21600", "check"}));
  EXPECT_EQ(check_times, (std::vector<std::uint64_t>{kStartMs + 20'000, kStartMs + 20'000 + 4'000 + 21'600'000,
                                                     kStartMs + 20'000 + 2 * (4'000 + 21'600'000)}));
}

TEST_F(UpdateTasks, TheInstallerWaitsEveryTenSecondsForAnIdleStation) {
  const JobMeta printing = job(1, JobState::Printing);
  // After the 1st sleep nothing waits; after the 2nd a release waits while
  // a job prints; after the 3rd the job is done.
  auto between = [&](std::size_t n) {
    // Stores the release directly, with an updater built from the channel, so no check has to run
    // beside the loop.
    if (n == 2) state_->put_pending(PendingUpdate{kRelease, "paquete", *channel_->factory()()});
    if (n == 3) {
      ASSERT_TRUE(set_job_state(v_->jobs, printing.job_id, JobState::Done, std::nullopt).has_value());
    }
    installs_seen_.push_back(channel_->installs());
  };
  script(3, between, JobTable{{printing.job_id, printing}});
  run(auto_install_loop(state_, v_));
  EXPECT_EQ(trace_, (std::vector<std::string>{"sleep 10", "sleep 10", "sleep 10"}));
  // The hook runs inside the sleep, before the loop looks at the station again. The third entry is
  // therefore still 0, and the one installation comes between the third sleep and the fourth,
  // which ends the task.
  EXPECT_EQ(installs_seen_, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(channel_->installs(), 1);
  EXPECT_TRUE(update_lines().empty());
}

}  // namespace
}  // namespace kv
