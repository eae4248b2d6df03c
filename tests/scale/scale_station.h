// A station for the scale service's tests: a fake clock, a data folder, and
// either the fake backend or the Linux backend over pseudo-terminals.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "devices/fake_backend.h"
#include "support/temp_dir.h"
#include "veveruv/veveruv.h"

namespace kv::test {

inline ScaleRole scale_role(std::string id, ScaleProtocol protocol, std::uint8_t data_bits = 8,
                            Parity parity = Parity::None, std::uint32_t baud = 9600) {
  ScaleRole r;
  r.device_id = std::move(id);
  r.protocol = protocol;
  r.baud = baud;
  r.data_bits = data_bits;
  r.parity = parity;
  r.stop_bits = 1;
  return r;
}

class ScaleStation : public ::testing::Test {
 protected:
  // A station on `backend` with the clock `clock`; the fake by default.
  void make_station(std::shared_ptr<DeviceBackend> backend, std::shared_ptr<Clock> clock) {
    v_ = std::make_shared<Veveruv>(tmp_.path(), std::make_shared<RecordingEvents>(), std::move(backend),
                                   default_config(), JobTable{}, "PC-01", std::move(clock));
  }
  void SetUp() override { make_station(fake_, clock_); }

  void assign_scale(const ScaleRole& role) {
    ASSERT_TRUE(v_->config.change([&](Config& c) { c.roles.scale = role; }).has_value());
  }
  void assign_printers(std::optional<std::string> receipt, std::optional<std::string> label) {
    ASSERT_TRUE(v_->config
                    .change([&](Config& c) {
                      c.roles.receipt.device_id = std::move(receipt);
                      c.roles.label.device_id = std::move(label);
                    })
                    .has_value());
  }
  // A fake serial port the backend opens as `name`.
  std::shared_ptr<FakePortScript> fake_port(std::string_view name) {
    auto script = std::make_shared<FakePortScript>();
    fake_->add_serial_port(name, script);
    return script;
  }
  // Monotonic time the clock went through since `from`.
  [[nodiscard]] Duration since(MonoInstant from) const { return clock_->now_mono() - from; }

  TempDir tmp_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<FakeBackend> fake_ = std::make_shared<FakeBackend>(clock_);
  std::shared_ptr<Veveruv> v_;
};

}  // namespace kv::test
