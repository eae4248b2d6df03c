// A station on a fake clock with an update state, and an async runtime in
// the background to run checks on.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <thread>
#include <vector>

#include "base/log.h"
#include "devices/fake_backend.h"
#include "support/temp_dir.h"
#include "update/update.h"

namespace kv::test {

inline constexpr std::uint64_t kStartMs = 1'700'000'000'000ULL;

class UpdateFixture : public ::testing::Test {
 protected:
  UpdateFixture() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~UpdateFixture() override {
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // A station whose job table holds these jobs, on the fixture's clock
  // unless another is given.
  std::shared_ptr<Veveruv> station(JobTable jobs = {}, std::shared_ptr<Clock> clock = nullptr) {
    return std::make_shared<Veveruv>(tmp_.path(), events_, std::make_shared<FakeBackend>(), default_config(),
                                     std::move(jobs), "PC-01", clock ? std::move(clock) : clock_);
  }
  // An update state reaching the release channel through `factory`.
  void use_updater(UpdaterFactory factory) {
    state_ = std::make_shared<UpdateState>(UpdateApp{std::move(factory), marker_path()});
  }

  std::future<UpdateStatus> start_check() {
    return boost::asio::co_spawn(io_, check_for_update(*state_, *v_), boost::asio::use_future);
  }
  UpdateStatus check() { return start_check().get(); }

  [[nodiscard]] std::filesystem::path marker_path() const { return tmp_ / "actualizando"; }

  [[nodiscard]] std::vector<LogLine> update_lines() const {
    std::vector<LogLine> out;
    for (auto& l : log_.lines()) {
      if (l.target == kLogUpdate) out.push_back(l);
    }
    return out;
  }

  TempDir tmp_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kStartMs);
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  std::shared_ptr<Veveruv> v_ = station();
  std::shared_ptr<UpdateState> state_;
  LogCapture log_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(
      io_);
  std::vector<std::thread> threads_;
};

}  // namespace kv::test
