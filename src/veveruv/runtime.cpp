/*
 * Runs the task threads and ends them before the pools: the io_context is stopped and its threads
 * joined, then the destructor waits for the work still in the pools.
 */
#include "veveruv/runtime.h"

#include <boost/asio/this_coro.hpp>

namespace kv {

Runtime::Runtime(unsigned task_threads, unsigned blocking_threads, unsigned long_work_threads)
    : work_(asio::make_work_guard(io_)),
      blocking_(blocking_threads),
      long_work_(long_work_threads),
      task_threads_(task_threads) {}

Runtime::~Runtime() {
  stop();
  blocking_.join();
  long_work_.join();
}

void Runtime::start() {
  for (unsigned i = 0; i < task_threads_; ++i) threads_.emplace_back([this] { io_.run(); });
}

void Runtime::stop() {
  work_.reset();
  // Without this, run() would return only once the tasks had no work left; stopping ends it with
  // tasks pending.
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

asio::awaitable<void> sleep_on(Clock& clock, Duration d) {
  const Duration wait = clock.begin_sleep(d);
  if (wait <= Duration::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(wait);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace kv
