/*
 * Checks the status that the station reports for its roles and its queue. That status is worked
 * out on each call from the configuration, the stored device health, the job table and the scale
 * flags, so the tests set those directly and read the result. No worker or monitor runs, which is
 * why the station needs no backend.
 */
#include <gtest/gtest.h>

#include "support/job_store_peer.h"
#include "support/temp_dir.h"
#include "veveruv/status.h"

namespace kv {
namespace {

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c = default_config();
    c.roles.receipt.device_id = "win:Caja";
    v_ = std::make_unique<Veveruv>(tmp_.path(), std::make_shared<RecordingEvents>(), nullptr, c, JobTable{},
                                   "PC-01", clock_);
  }

  // Puts a job in memory only, with no file. The id ends in the units of n and then its tens,
  // which keeps ids apart: 1 ends in 10 and 10 ends in 01.
  void add_job(int n, JobState s, std::string device = "win:Caja") {
    const std::string id = "00000000-0000-4000-8000-" + std::string(11, '0') + std::to_string(n % 10) +
                           std::to_string(n / 10);
    JobStoreTestPeer::put(v_->jobs, JobMeta{id, JobSpec{JobSpec::Drawer{2}}, s, {}, 0, 1, 1, device, false});
  }

  test::TempDir tmp_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(1'700'000'000'000ULL);
  std::unique_ptr<Veveruv> v_;
};

TEST_F(StatusTest, RightAfterStart) {
  // The 2500 ms show up below as an uptime of 2, in whole seconds.
  clock_->advance(std::chrono::milliseconds(2500));
  const auto r = roles_status(*v_);
  EXPECT_EQ(r.receipt.state, RoleState::Offline);
  EXPECT_EQ(r.receipt.detail, "Revisando el equipo…");
  // With no health entry yet, the time is that of the station's start, not of this call.
  EXPECT_EQ(r.receipt.since, 1'700'000'000'000ULL);
  // The drawer hangs from the receipt printer and takes over its whole status.
  EXPECT_EQ(r.drawer, r.receipt);
  EXPECT_EQ(write_json(role_status_json(r.label)), R"({"assigned":false,"state":"unassigned"})");
  EXPECT_EQ(v_->port.load(), 0);
  EXPECT_FALSE(v_->update_pending.load());
  EXPECT_EQ(
      handle_status(*v_).body,
      R"({"queue":{"pending":0,"stuck":0},"roles":{"drawer":{"assigned":true,"detail":"Revisando el equipo…","deviceId":"win:Caja","state":"offline"},"label":{"assigned":false,"state":"unassigned"},"receipt":{"assigned":true,"detail":"Revisando el equipo…","deviceId":"win:Caja","state":"offline"},"scale":{"assigned":false,"state":"unassigned"}},"updatePending":false,"uptimeS":2,"version":"1.0.0"})");
}

TEST_F(StatusTest, PrintingMakesReceiptAndDrawerBusy) {
  // False, because a first entry is not a comeback.
  EXPECT_FALSE(set_health(*v_, "win:Caja", RoleState::Ready, std::nullopt));
  add_job(1, JobState::Printing);
  const auto r = roles_status(*v_);
  // The stored health is still ready; busy comes from the printing job on the same device.
  EXPECT_EQ(r.receipt.state, RoleState::Busy);
  EXPECT_EQ(r.drawer.state, RoleState::Busy);
  EXPECT_FALSE(r.receipt.detail);
}

TEST_F(StatusTest, TheScaleIsBusyWhileTheScaleServiceUsesIt) {
  const auto scale_state = [&] { return roles_status(*v_).scale; };
  EXPECT_EQ(scale_state().state, RoleState::Unassigned);
  v_->scale.detecting = true;
  EXPECT_EQ(scale_state().state, RoleState::Unassigned);  // nothing assigned: nothing busy

  ASSERT_TRUE(v_->config.change([](Config& c) { c.roles.scale.device_id = "com:COM3"; }).has_value());
  (void)set_health(*v_, "com:COM3", RoleState::Ready, "x");
  // Kept to show that busy changes the state alone, not the detail or the time.
  const RoleStatus ready = scale_state();
  for (auto* flag : {&v_->scale.detecting, &v_->scale.reading}) {
    // Still set from the check above. Each flag has to be enough by itself, so the other must be
    // off.
    v_->scale.detecting = false;
    *flag = true;
    const RoleStatus busy = scale_state();
    EXPECT_EQ(busy.state, RoleState::Busy);
    EXPECT_EQ(busy.detail, ready.detail);
    EXPECT_EQ(busy.since, ready.since);
    *flag = false;
  }
  EXPECT_EQ(scale_state().state, RoleState::Ready);
}

TEST_F(StatusTest, SetHealthTransitions) {
  struct Step {
    RoleState state;
    const char* detail;
    // What set_health returns: true when a device that was offline or in error becomes ready.
    bool came_back;
  };
  const std::vector<std::vector<Step>> sequences = {
      {{RoleState::Ready, nullptr, false}},
      {{RoleState::Offline, "x", false}, {RoleState::Ready, nullptr, true}},
      {{RoleState::Error, "x", false}, {RoleState::Ready, nullptr, true}},
      {{RoleState::Ready, nullptr, false}, {RoleState::Ready, nullptr, false}},
      {{RoleState::Ready, nullptr, false}, {RoleState::Offline, "a", false}, {RoleState::Offline, "b", false}},
  };
  int n = 0;
  for (const auto& seq : sequences) {
    // Each sequence gets a device of its own, so no earlier health counts. The fifth one is read
    // again below as win:P5.
    const std::string device = "win:P" + std::to_string(++n);
    for (const auto& step : seq) {
      const auto detail = step.detail ? std::optional<std::string>(step.detail) : std::nullopt;
      EXPECT_EQ(set_health(*v_, device, step.state, detail), step.came_back) << device;
      clock_->advance(std::chrono::milliseconds(10));
    }
  }
  // Same state twice keeps the first since and takes the second detail.
  const DeviceHealth h = device_health(*v_, "win:P5").value();
  EXPECT_EQ(h.detail, "b");
  // The clock moves 10 ms after each step. If the sequence began at 0, it went offline at 10,
  // repeated that at 20 and ended at 30, so the time kept is 30 - 20 = 10.
  EXPECT_EQ(h.since, clock_->now_unix_ms() - 20);
}

TEST_F(StatusTest, QueueCounts) {
  int n = 0;
  for (int i = 0; i < 3; ++i) add_job(++n, JobState::Queued);
  add_job(++n, JobState::Printing, "win:Otra");
  for (int i = 0; i < 2; ++i) add_job(++n, JobState::Stuck);
  for (int i = 0; i < 5; ++i) add_job(++n, JobState::Done);
  // Pending is 3 queued plus 1 printing, whatever their device; the 2 stuck are counted apart and
  // the 5 done not at all.
  EXPECT_EQ(queue_counts(*v_), (QueueCounts{4, 2}));
}

}  // namespace
}  // namespace kv
