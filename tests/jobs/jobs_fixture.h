// A station-sized fixture for the job store: a temporary data folder, a fake
// clock, settings with both printers assigned, a job channel and an event
// recorder.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "base/base64.h"
#include "base/clock.h"
#include "config/config_file.h"
#include "events/veveruv_events.h"
#include "jobs/job_creation.h"
#include "jobs/job_store.h"
#include "support/job_store_peer.h"
#include "support/temp_dir.h"

namespace kv::test {

inline constexpr char kPngSig[] = "\x89PNG\r\n\x1a\n";

inline std::string png_base64(std::size_t size = 64) {
  std::string bytes(kPngSig, 8);
  bytes.resize(size, 'x');
  return base64_encode(bytes, Base64Alphabet::Standard, Base64Padding::Required);
}

// Job id number n as a lower-case UUID; ordering of n follows byte order.
inline std::string job_id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

class JobsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c = default_config();
    c.roles.receipt.device_id = "win:Caja";
    c.roles.label.device_id = "net:192.168.1.60:9100";
    config_ = std::make_unique<ConfigStore>(tmp_ / "config.json", c, clock_);
    jobs_ = std::make_unique<JobStore>(tmp_ / "jobs", JobTable{}, clock_);
  }

  JobContext ctx() { return JobContext{*config_, *jobs_, tx_, events_}; }
  std::filesystem::path jobs_dir() const { return tmp_ / "jobs"; }

  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto id = tx_.try_receive()) out.push_back(*id);
    return out;
  }

  // Puts a job straight into the table and on disk.
  JobMeta put(const std::string& id, JobState state, std::uint64_t created,
              JobSpec spec = JobSpec{JobSpec::Drawer{2}}) {
    JobMeta j{id, spec, state, std::nullopt, 0, created, created, "win:Caja", false};
    EXPECT_TRUE(save_job(jobs_dir(), j).has_value());
    JobStoreTestPeer::put(*jobs_, j);
    return j;
  }

  TempDir tmp_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(1'700'000'000'000ULL);
  std::unique_ptr<ConfigStore> config_;
  std::unique_ptr<JobStore> jobs_;
  JobChannel tx_;
  RecordingEvents events_;
};

}  // namespace kv::test
