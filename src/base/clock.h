// Time for the whole agent: the wall clock (Unix milliseconds, for records,
// files and the wire) and the monotonic clock (windows, rates, deadlines),
// behind one interface so that tests can set the time and fake the sleeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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
  // Blocks the calling thread for the duration (a fake only records it).
  virtual void sleep_for(Duration d) = 0;
};

// The real clocks of the machine.
class SystemClock final : public Clock {
 public:
  [[nodiscard]] std::uint64_t now_unix_ms() const override;
  [[nodiscard]] MonoInstant now_mono() const override;
  void sleep_for(Duration d) override;
};

// A clock for tests: time moves only when told to, and a sleep advances both
// clocks by the time asked and records it. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::uint64_t unix_ms = 1'700'000'000'000ULL);
  [[nodiscard]] std::uint64_t now_unix_ms() const override;
  [[nodiscard]] MonoInstant now_mono() const override;
  void sleep_for(Duration d) override;

  void set_unix_ms(std::uint64_t unix_ms);
  void advance(Duration d);
  [[nodiscard]] std::vector<Duration> sleeps() const;

 private:
  mutable std::mutex mu_;
  std::uint64_t unix_ms_;
  Duration mono_{std::chrono::hours(1)};
  Duration sub_ms_{0};  // part of the advance below one millisecond
  std::vector<Duration> sleeps_;
};

// The machine's clock, shared; the station and its stores are given it
// unless a test gives its own.
[[nodiscard]] std::shared_ptr<Clock> system_clock();

// The process-wide clock; SystemClock unless a test installed another.
[[nodiscard]] Clock& clock();
// Replaces the process-wide clock; returns the previous one. For tests.
std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c);

// Wall clock of the process-wide clock, in Unix milliseconds.
[[nodiscard]] std::uint64_t now_unix_ms();
// Monotonic instant of the process-wide clock.
[[nodiscard]] MonoInstant now_mono();

// Converts a system time given as seconds and nanoseconds since 1970 into
// Unix milliseconds, rounding down; any time before 1970 gives 0.
[[nodiscard]] std::uint64_t unix_ms_from_timespec(std::int64_t sec, std::int64_t nsec);

}  // namespace kv
