// The commands fixture with what the role, device and queue commands look
// at: config.json's bytes in the station's data folder, a fresh event sink
// per station, and an open scale link in the station's slot.
#pragma once

#include "base/files.h"
#include "commands_fixture.h"
#include "config/config_file.h"
#include "scale/scale_state.h"

namespace kv::test {

class CommandStation : public CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    reset_station(default_config());
  }

  // A fresh station (and application) with these settings, saved as they
  // would be on disk. The fake backend's ports wait on `port_clock` (the
  // station's clock when none is given).
  void reset_station(const Config& c, std::shared_ptr<Clock> port_clock = nullptr) {
    ASSERT_TRUE(write_file_atomic(config_path(), write_config_json(c)).has_value());
    events_ = std::make_shared<RecordingEvents>();
    fake_ = std::make_shared<FakeBackend>(port_clock ? std::move(port_clock) : clock_);
    build(c);
  }

  [[nodiscard]] std::filesystem::path config_path() const { return tmp_.path() / "station" / "config.json"; }
  [[nodiscard]] std::string config_bytes() const {
    auto bytes = read_whole_file(config_path(), 1 << 20);
    return bytes ? *bytes : std::string("(missing)");
  }

  // An open scale link in the station's slot, over a script whose is_open()
  // tells whether the link is still there.
  std::shared_ptr<FakePortScript> open_scale_link() {
    auto script = std::make_shared<FakePortScript>();
    auto slot = v_->scale.link.lock();
    EXPECT_TRUE(slot.has_value());
    **slot = ScaleLink{
        "com:COM3|9600|7Even1|toledo8217", {}, std::nullopt, std::make_unique<FakeScalePort>(script, clock_)};
    return script;
  }

  static Reply ok(std::string text) { return {true, std::move(text), 1}; }
  static Reply failed(std::string text) { return {false, std::move(text), 1}; }
};

}  // namespace kv::test
