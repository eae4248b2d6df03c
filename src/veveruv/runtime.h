// The async runtime: one io_context run by a few threads for the tasks, and
// a thread pool for blocking work (files, spooler, devices), reached with
// run_blocking. Tasks sleep with sleep_on, through the clock they are given,
// so that a test's clock makes their sleeps instant.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/clock.h"

namespace kv {

namespace asio = boost::asio;

class Runtime {
 public:
  Runtime(unsigned task_threads, unsigned blocking_threads);
  ~Runtime();  // stops the tasks and joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::io_context& io() { return io_; }
  [[nodiscard]] asio::thread_pool& blocking() { return blocking_; }

  // Runs the io_context on the task threads until stop().
  void start();
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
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

// Sleeps the calling task for `d` on `clock` without blocking its thread:
// what the clock leaves to wait in real time is waited on a steady timer of
// the task's executor (nothing, for a FakeClock).
asio::awaitable<void> sleep_on(Clock& clock, Duration d);

}  // namespace kv
