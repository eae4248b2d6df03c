// The station's notifications as the window gets them: a pairing request
// raises the window for two seconds of the injected clock, each request on
// its own timer; calls from any thread, also under a lock, return at once
// and reach the window on the main thread only.
#include "app/ui_events.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using Kind = RecordingMainWindow::Request::Kind;

template <class F>
bool spin_until(F done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

void spin_for(std::chrono::milliseconds span) {
  spin_until([] { return false; }, span);
}

// A clock whose sleeps end only once the test has moved its time past their
// end, so that what happens "2 s later" is exact.
class SteppedClock final : public Clock {
 public:
  [[nodiscard]] std::uint64_t now_unix_ms() const override {
    std::lock_guard lock(mu_);
    return 1'700'000'000'000ULL + static_cast<std::uint64_t>(elapsed_ / 1ms);
  }
  [[nodiscard]] MonoInstant now_mono() const override {
    std::lock_guard lock(mu_);
    return MonoInstant{} + 1h + elapsed_;
  }
  [[nodiscard]] Duration begin_sleep(Duration d) override {
    std::unique_lock lock(mu_);
    const Duration end = elapsed_ + d;
    ++sleepers_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return elapsed_ >= end; });
    --sleepers_;
    changed_.notify_all();
    return Duration::zero();
  }

  void advance(Duration d) {
    std::lock_guard lock(mu_);
    elapsed_ += d;
    changed_.notify_all();
  }
  // Waits (in real time) until `n` sleeps are under way.
  bool sleepers(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return sleepers_ == n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  Duration elapsed_{0};
  int sleepers_ = 0;
};

PendingPair pending(std::string id) {
  return PendingPair{.request_id = std::move(id),
                     .store_name = "Tienda Centro",
                     .terminal_name = "Caja 1",
                     .origin = "https://kavri.example",
                     .expires_at = 1'700'000'060'000ULL};
}

class UiEventsTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_.start(); }
  void TearDown() override {
    clock_->advance(1h);  // no sleeper may hold a task thread at the stop
    runtime_.stop();
  }

  int drops() const {
    int n = 0;
    for (const auto& r : window_.requests()) n += (r.kind == Kind::KeepAbove && !r.above) ? 1 : 0;
    return n;
  }

  test::TempDir tmp_;
  RecordingMainWindow window_;
  Autostart autostart_{tmp_ / "a.desktop", "/opt/kavri/kavri-veveruv", "c"};
  Runtime runtime_{3, 1};
  App app_{&window_, autostart_, UpdateApp{}, runtime_};
  std::shared_ptr<SteppedClock> clock_ = std::make_shared<SteppedClock>();
  UiEvents events_{app_, clock_};
};

TEST_F(UiEventsTest, APairingRequestRaisesTheWindowForTwoSecondsEachOnItsOwnTimer) {
  using R = RecordingMainWindow::Request;
  const std::string payload = R"({"requestId":"r-1","storeName":"Tienda Centro","terminalName":"Caja 1",)"
                              R"("origin":"https://kavri.example","expiresAt":1700000060000})";
  events_.pair_requested(pending("r-1"));
  EXPECT_EQ(
      window_.requests(),
      (std::vector<R>{{Kind::Show}, {Kind::KeepAbove, true}, {Kind::Emit, false, "pair-request", payload}}));
  ASSERT_TRUE(clock_->sleepers(1));

  clock_->advance(1s);
  spin_for(50ms);
  EXPECT_EQ(drops(), 0);
  events_.pair_requested(pending("r-2"));
  ASSERT_TRUE(clock_->sleepers(2));
  EXPECT_TRUE(window_.above());

  // 2 s after the first: the first request's own timer ends the raise.
  clock_->advance(1s);
  ASSERT_TRUE(spin_until([&] { return drops() == 1; }));
  EXPECT_FALSE(window_.above());
  ASSERT_TRUE(clock_->sleepers(1));
  spin_for(50ms);
  EXPECT_EQ(drops(), 1);

  clock_->advance(1s);
  ASSERT_TRUE(spin_until([&] { return drops() == 2; }));
  EXPECT_EQ(window_.requests().back(), (R{Kind::KeepAbove, false}));
}

TEST_F(UiEventsTest, WithoutAWindowTheRequestIsDroppedQuietly) {
  const App windowless(nullptr, autostart_, UpdateApp{}, runtime_);
  UiEvents events(windowless, clock_);
  events.pair_requested(pending("r-1"));
  events.veveruv_changed();
  EXPECT_TRUE(clock_->sleepers(0));
}

// Records on which thread each request arrives.
class ThreadWindow final : public MainWindow {
 public:
  void show() override { record("show"); }
  void hide() override { record("hide"); }
  void set_keep_above(bool above) override { record(above ? "above" : "not above"); }
  void emit(std::string_view event, std::string_view) override { record(std::string(event)); }
  void set_startup_id(std::string_view) override { record("id"); }

  std::map<std::string, int> counts() const {
    std::lock_guard lock(mu_);
    return counts_;
  }
  bool all_on(std::thread::id id) const {
    std::lock_guard lock(mu_);
    return std::all_of(threads_.begin(), threads_.end(), [&](auto t) { return t == id; });
  }

 private:
  void record(const std::string& what) {
    std::lock_guard lock(mu_);
    ++counts_[what];
    threads_.push_back(std::this_thread::get_id());
  }
  mutable std::mutex mu_;
  std::map<std::string, int> counts_;
  std::vector<std::thread::id> threads_;
};

TEST(UiEventsThreads, CallsFromEightThreadsReturnAtOnceAndReachTheMainThread) {
  test::TempDir tmp;
  ThreadWindow window;
  const Autostart autostart(tmp / "a.desktop", "/opt/kavri/kavri-veveruv", "c");
  Runtime runtime(2, 1);
  runtime.start();
  const App app(&window, autostart, UpdateApp{}, runtime);
  UiEvents events(app, std::make_shared<FakeClock>());

  constexpr int kThreads = 8;
  constexpr int kChanges = 50;
  std::mutex station_lock;  // as a station lock held by some callers
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChanges; ++i) {
        if (t % 2 == 0) {
          std::lock_guard lock(station_lock);
          events.veveruv_changed();
        } else {
          events.veveruv_changed();
        }
      }
      events.pair_requested(pending("r-" + std::to_string(t)));
      ++finished;
    });
  }
  // The main loop does not turn meanwhile: a call that waited for it would
  // never return.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (finished < kThreads && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(finished, kThreads);
  for (auto& t : threads) t.join();
  EXPECT_TRUE(window.counts().empty());

  const std::map<std::string, int> all{{"veveruv-changed", kThreads * kChanges},
                                       {"pair-request", kThreads},
                                       {"show", kThreads},
                                       {"above", kThreads},
                                       {"not above", kThreads}};
  EXPECT_TRUE(spin_until([&] { return window.counts() == all; })) << ::testing::PrintToString(window.counts());
  EXPECT_TRUE(window.all_on(std::this_thread::get_id()));
  runtime.stop();
}

}  // namespace
}  // namespace kv
