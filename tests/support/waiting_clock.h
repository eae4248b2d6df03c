// A clock whose wall time stands still while its monotonic time and sleeps
// are real: a request that waits (a pairing answer) really waits, and every
// Unix time the station stamps is `wall_ms`.
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace kv::test {

class WaitingClock final : public Clock {
 public:
  explicit WaitingClock(std::uint64_t wall_ms) : wall_ms_(wall_ms) {}
  [[nodiscard]] std::uint64_t now_unix_ms() const override { return wall_ms_; }
  [[nodiscard]] MonoInstant now_mono() const override { return MonoClock::now(); }
  [[nodiscard]] Duration begin_sleep(Duration d) override { return d; }

 private:
  const std::uint64_t wall_ms_;
};

}  // namespace kv::test
