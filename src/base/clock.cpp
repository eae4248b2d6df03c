#include "base/clock.h"

#include <ctime>
#include <thread>

namespace kv {

std::uint64_t unix_ms_from_timespec(std::int64_t sec, std::int64_t nsec) {
  if (sec < 0 || (sec == 0 && nsec < 0)) return 0;
  return static_cast<std::uint64_t>(sec) * 1000 + static_cast<std::uint64_t>(nsec) / 1'000'000;
}

std::uint64_t SystemClock::now_unix_ms() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return unix_ms_from_timespec(ts.tv_sec, ts.tv_nsec);
}

MonoInstant SystemClock::now_mono() const { return MonoClock::now(); }

void SystemClock::sleep_for(Duration d) { std::this_thread::sleep_for(d); }

FakeClock::FakeClock(std::uint64_t unix_ms) : unix_ms_(unix_ms) {}

std::uint64_t FakeClock::now_unix_ms() const {
  std::lock_guard lock(mu_);
  return unix_ms_;
}

MonoInstant FakeClock::now_mono() const {
  std::lock_guard lock(mu_);
  return MonoInstant(mono_);
}

void FakeClock::sleep_for(Duration d) {
  {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
  }
  advance(d);
}

void FakeClock::set_unix_ms(std::uint64_t unix_ms) {
  std::lock_guard lock(mu_);
  unix_ms_ = unix_ms;
}

void FakeClock::advance(Duration d) {
  if (d <= Duration::zero()) return;
  std::lock_guard lock(mu_);
  mono_ += d;
  sub_ms_ += d;
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(sub_ms_);
  unix_ms_ += static_cast<std::uint64_t>(whole.count());
  sub_ms_ -= whole;
}

std::vector<Duration> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

namespace {
std::mutex g_clock_mu;
std::shared_ptr<Clock>& clock_slot() {
  static std::shared_ptr<Clock> slot = std::make_shared<SystemClock>();
  return slot;
}
}  // namespace

Clock& clock() {
  std::lock_guard lock(g_clock_mu);
  return *clock_slot();
}

std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c) {
  std::lock_guard lock(g_clock_mu);
  auto old = clock_slot();
  clock_slot() = c ? std::move(c) : std::make_shared<SystemClock>();
  return old;
}

std::uint64_t now_unix_ms() { return clock().now_unix_ms(); }
MonoInstant now_mono() { return clock().now_mono(); }

}  // namespace kv
