// A station on a fake backend and a fake clock, with a way to run the print
// worker to completion in the test's thread and see its sleeps.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "devices/fake_backend.h"
#include "support/job_store_peer.h"
#include "support/temp_dir.h"
#include "veveruv/print_worker.h"
#include "veveruv/status.h"

namespace kv::test {

inline std::string id_of(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

class StationFixture : public ::testing::Test {
 protected:
  static constexpr const char* kNet = "net:192.168.1.50:9100";
  static constexpr const char* kWin = "win:Caja";

  void SetUp() override { reset_station(); }
  // A fresh station on a fresh fake backend (same data folder).
  void reset_station() {
    Config c = default_config();
    c.roles.receipt.device_id = kNet;
    c.roles.label.device_id = kWin;
    events_ = std::make_shared<RecordingEvents>();
    fake_ = std::make_shared<FakeBackend>(clock_);
    v_ = std::make_shared<Veveruv>(tmp_.path(), events_, fake_, c, JobTable{}, "PC-01", clock_);
    sleeps_before_ = clock_->sleeps().size();
  }

  JobMeta put(int n, JobSpec spec, std::string device, JobState state = JobState::Queued,
              std::uint64_t created = 1'700'000'000'000ULL) {
    JobMeta j{id_of(n), spec, state, std::nullopt, 0, created, created, std::move(device), false};
    EXPECT_TRUE(save_job(v_->jobs.jobs_dir(), j).has_value());
    JobStoreTestPeer::put(v_->jobs, j);
    return j;
  }
  JobMeta job(int n) { return *find_job(v_->jobs, id_of(n)); }

  void assign(std::optional<std::string> receipt, std::optional<std::string> label) {
    ASSERT_TRUE(v_->config
                    .change([&](Config& c) {
                      c.roles.receipt.device_id = receipt;
                      c.roles.label.device_id = label;
                    })
                    .has_value());
  }

  // Runs the worker over the ids already in the channel, then lets it end.
  void run_worker() {
    v_->job_tx.close();
    boost::asio::io_context io;
    boost::asio::thread_pool pool(2);
    boost::asio::co_spawn(boost::asio::make_strand(io), print_worker(v_, WorkerDeps{pool}),
                          boost::asio::detached);
    io.run();
    pool.join();
  }

  // The station's sleeps since it was built, in milliseconds.
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::vector<std::chrono::milliseconds> out;
    const auto all = clock_->sleeps();
    for (std::size_t i = sleeps_before_; i < all.size(); ++i) {
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(all[i]));
    }
    return out;
  }

  TempDir tmp_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(1'700'000'000'000ULL);
  std::shared_ptr<RecordingEvents> events_;
  std::shared_ptr<FakeBackend> fake_;
  std::shared_ptr<Veveruv> v_;
  std::size_t sleeps_before_ = 0;
};

}  // namespace kv::test
