// Time for the whole agent: the wall clock (Unix milliseconds, for records,
// files and the wire) and the monotonic clock (windows, rates, deadlines),
// behind one interface that is handed to whatever needs the time, so that
// tests give their own clock, set the time and fake the sleeps. Sleeps go
// through the clock too: a blocking one with sleep_for, a task's with
// kv::sleep_on of veveruv/runtime.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/mutex.h"

namespace kv {

using MonoClock = std::chrono::steady_clock;
using MonoInstant = MonoClock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall clock in Unix milliseconds; 0 for any time before 1970.
  [[nodiscard]] virtual std::uint64_t now_unix_ms() const = 0;
  // Monotonic instant; never goes backwards.
  [[nodiscard]] virtual MonoInstant now_mono() const = 0;
  // Begins a sleep of `d` and answers how long the sleeper must still wait
  // in real time: the machine's clock answers `d`; a fake moves on by `d`,
  // records it and answers zero.
  [[nodiscard]] virtual Duration begin_sleep(Duration d) = 0;

  // Blocks the calling thread for a sleep of `d` on this clock.
  void sleep_for(Duration d);
};

// The real clocks of the machine.
class SystemClock final : public Clock {
 public:
  [[nodiscard]] std::uint64_t now_unix_ms() const override;
  [[nodiscard]] MonoInstant now_mono() const override;
  [[nodiscard]] Duration begin_sleep(Duration d) override { return d; }
};

// The machine's clock, one for the process; what the station is given
// unless a test gives its own.
[[nodiscard]] std::shared_ptr<Clock> system_clock();

// A clock for tests: time moves only when told to, and a sleep advances both
// clocks by the time asked, records it and returns at once. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::uint64_t unix_ms = 1'700'000'000'000ULL);
  [[nodiscard]] std::uint64_t now_unix_ms() const override;
  [[nodiscard]] MonoInstant now_mono() const override;
  [[nodiscard]] Duration begin_sleep(Duration d) override;

  void set_unix_ms(std::uint64_t unix_ms);
  void advance(Duration d);
  // The sleeps so far, in order.
  [[nodiscard]] std::vector<Duration> sleeps() const;

 private:
  void advance_locked(Duration d) REQUIRES(mu_);

  mutable Mutex mu_;
  std::uint64_t unix_ms_ GUARDED_BY(mu_);
  Duration mono_ GUARDED_BY(mu_){std::chrono::hours(1)};
  Duration sub_ms_ GUARDED_BY(mu_){0};  // part of the advance below one millisecond
  std::vector<Duration> sleeps_ GUARDED_BY(mu_);
};

// Converts a system time given as seconds and nanoseconds since 1970 into
// Unix milliseconds, rounding down; any time before 1970 gives 0.
[[nodiscard]] std::uint64_t unix_ms_from_timespec(std::int64_t sec, std::int64_t nsec);

}  // namespace kv
