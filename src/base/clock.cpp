/*
 * Reads the machine's clocks or keeps a fake pair that moves by hand. A blocking sleep goes
 * through begin_sleep, so the fake can absorb the wait while its mutex keeps both of its clocks
 * and the sleep record in step.
 */
#include "base/clock.h"

#include <ctime>
#include <thread>

namespace kv {

std::uint64_t unix_ms_from_timespec(std::int64_t sec, std::int64_t nsec) {
  if (sec < 0 || (sec == 0 && nsec < 0)) return 0;
  // Integer division drops the part below a millisecond: 1 s and 1,999,999 ns give 1001.
  return static_cast<std::uint64_t>(sec) * 1000 + static_cast<std::uint64_t>(nsec) / 1'000'000;
}

void Clock::sleep_for(Duration d) {
  const Duration wait = begin_sleep(d);
  if (wait > Duration::zero()) std::this_thread::sleep_for(wait);
}

std::uint64_t SystemClock::now_unix_ms() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return unix_ms_from_timespec(ts.tv_sec, ts.tv_nsec);
}

MonoInstant SystemClock::now_mono() const { return MonoClock::now(); }

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

FakeClock::FakeClock(std::uint64_t unix_ms) : unix_ms_(unix_ms) {}

std::uint64_t FakeClock::now_unix_ms() const {
  MutexLock lock(mu_);
  return unix_ms_;
}

MonoInstant FakeClock::now_mono() const {
  MutexLock lock(mu_);
  return MonoInstant(mono_);
}

Duration FakeClock::begin_sleep(Duration d) {
  MutexLock lock(mu_);
  // Recorded even when zero or negative, though time then stays put.
  sleeps_.push_back(d);
  advance_locked(d);
  return Duration::zero();
}

void FakeClock::set_unix_ms(std::uint64_t unix_ms) {
  MutexLock lock(mu_);
  unix_ms_ = unix_ms;
}

void FakeClock::advance(Duration d) {
  MutexLock lock(mu_);
  advance_locked(d);
}

void FakeClock::advance_locked(Duration d) {
  if (d <= Duration::zero()) return;
  mono_ += d;
  // Carries the remainder between calls: two advances of 600 µs add 0 ms, then 1 ms, leaving 200
  // µs.
  sub_ms_ += d;
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(sub_ms_);
  unix_ms_ += static_cast<std::uint64_t>(whole.count());
  sub_ms_ -= whole;
}

std::vector<Duration> FakeClock::sleeps() const {
  MutexLock lock(mu_);
  return sleeps_;
}

}  // namespace kv
