// A station for the window's commands: a fake backend and a fake clock, a
// recording event sink, config.json in a temporary folder, and a runtime
// on which the asynchronous bodies run to their answer.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/files.h"
#include "config/config_file.h"
#include "devices/fake_backend.h"
#include "scale/scale_state.h"
#include "support/temp_dir.h"
#include "veveruv/runtime.h"
#include "veveruv/veveruv.h"

namespace kv::test {

class CommandStation : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.start();
    reset_station(default_config());
  }
  void TearDown() override { runtime_.stop(); }

  // A fresh station over the same data folder, its settings saved as they
  // would be on disk.
  void reset_station(const Config& c) {
    events_ = std::make_shared<RecordingEvents>();
    fake_ = std::make_shared<FakeBackend>(clock_);
    ASSERT_TRUE(write_file_atomic(tmp_ / "config.json", write_config_json(c)).has_value());
    v_ = std::make_shared<Veveruv>(tmp_.path(), events_, fake_, c, JobTable{}, "PC-01", clock_);
  }

  [[nodiscard]] std::string config_bytes() const {
    auto bytes = read_whole_file(tmp_ / "config.json", 1 << 20);
    return bytes ? *bytes : std::string("(missing)");
  }

  // An open scale link in the station's slot, over a script whose is_open()
  // tells whether the link is still there.
  std::shared_ptr<FakePortScript> open_scale_link() {
    auto script = std::make_shared<FakePortScript>();
    auto slot = v_->scale.link.lock();
    EXPECT_TRUE(slot.has_value());
    **slot = ScaleLink{"com:COM3|9600|7Even1|toledo8217", {}, std::nullopt,
                       std::make_unique<FakeScalePort>(script, clock_)};
    return script;
  }

  // Runs an asynchronous body on the runtime and waits for its answer.
  template <class Awaitable>
  auto run(Awaitable task) {
    return boost::asio::co_spawn(runtime_.io(), std::move(task), boost::asio::use_future).get();
  }

  TempDir tmp_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(1'700'000'000'000ULL);
  Runtime runtime_{2, 2, 2};
  std::shared_ptr<RecordingEvents> events_;
  std::shared_ptr<FakeBackend> fake_;
  std::shared_ptr<Veveruv> v_;
};

}  // namespace kv::test
