// The async runtime: one io_context run by a few threads for the tasks, a
// thread pool for blocking work (files, spooler, devices), reached with
// run_blocking, and a pool of its own for long device work (scale searches,
// listening, network scans), so that a print never waits behind a search.
// Tasks sleep with sleep_on, through the clock they are given, so that a
// test's clock makes their sleeps instant.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "veveruv/async_turn.h"

namespace kv {

namespace asio = boost::asio;

class Runtime {
 public:
  Runtime(unsigned task_threads, unsigned blocking_threads, unsigned long_work_threads = 2);
  ~Runtime();  // stops the tasks and joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::io_context& io() { return io_; }
  [[nodiscard]] asio::thread_pool& blocking() { return blocking_; }
  // Long device work, through run_blocking like the blocking pool: work
  // that takes seconds (a scale search, listening, a network scan) goes
  // here, never to blocking(), which job creation and sends wait on.
  [[nodiscard]] asio::thread_pool& long_work() { return long_work_; }

  // Runs the io_context on the task threads until stop().
  void start();
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  asio::thread_pool long_work_;
  unsigned task_threads_;
  std::vector<std::thread> threads_;
};

namespace runtime_detail {
// A coroutine function, not a lambda: its parameter lives in the coroutine
// frame, where a lambda's captures would not.
template <class F>
asio::awaitable<std::invoke_result_t<F>> call(F f) {
  co_return f();
}
}  // namespace runtime_detail

// Runs `f` on the blocking pool and resumes the caller on its own executor
// with the result. An exception from `f` reaches the caller as one.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(asio::thread_pool& pool, F f) {
  // Named, not a temporary of the co_await expression: g++ 12 destroys such
  // temporaries twice.
  auto task = runtime_detail::call<F>(std::move(f));
  co_return co_await asio::co_spawn(pool, std::move(task), asio::use_awaitable);
}

// Holds an AsyncTurn until it goes (or is moved from).
class TurnHold {
 public:
  explicit TurnHold(AsyncTurn& turn) : turn_(&turn) {}
  TurnHold(TurnHold&& other) noexcept : turn_(std::exchange(other.turn_, nullptr)) {}
  TurnHold& operator=(TurnHold&&) = delete;
  ~TurnHold() {
    if (turn_ != nullptr) turn_->give_up();
  }

 private:
  AsyncTurn* turn_;
};

// Waits, without holding a thread, until the task has the turn; the task
// resumes on its own executor.
inline asio::awaitable<TurnHold> take_turn(AsyncTurn& turn) {
  auto ask = [&turn](auto handler) {
    turn.take([h = std::move(handler)]() mutable {
      auto executor = asio::get_associated_executor(h);
      asio::post(executor, std::move(h));
    });
  };
  // Named, not a temporary of the co_await expression (see run_blocking).
  auto granted = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(ask),
                                                                              asio::use_awaitable);
  co_await std::move(granted);
  co_return TurnHold(turn);
}

// Sleeps the calling task for `d` on `clock` without blocking its thread:
// what the clock leaves to wait in real time is waited on a steady timer of
// the task's executor (nothing, for a FakeClock).
asio::awaitable<void> sleep_on(Clock& clock, Duration d);

}  // namespace kv
