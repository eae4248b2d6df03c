#include "update/async_mutex.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace kv {

namespace asio = boost::asio;

namespace {

// Resumes a waiter on its own executor, never inside the caller's frame.
void resume(AsyncMutex::Waiter waiter) {
  asio::post(waiter.executor, [handler = std::move(waiter.handler)]() mutable { std::move(handler)(); });
}

}  // namespace

asio::awaitable<AsyncMutex::Lock> AsyncMutex::lock() {
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, executor](auto handler) {
        Waiter waiter{executor, asio::any_completion_handler<void()>(std::move(handler))};
        {
          MutexLock lock(mu_);
          if (held_) {
            waiters_.push_back(std::move(waiter));
            return;
          }
          held_ = true;
        }
        resume(std::move(waiter));
      },
      asio::use_awaitable);
  co_return Lock(this);
}

void AsyncMutex::unlock() {
  // Moved by construction only: assigning Boost 1.81's any_completion_handler recurses.
  std::optional<Waiter> next;
  {
    MutexLock lock(mu_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // The mutex passes straight to the first waiter: it stays held.
    next.emplace(std::move(waiters_.front()));
    waiters_.pop_front();
  }
  resume(std::move(*next));
}

bool AsyncMutex::held() const {
  MutexLock lock(mu_);
  return held_;
}

std::size_t AsyncMutex::waiting() const {
  MutexLock lock(mu_);
  return waiters_.size();
}

}  // namespace kv
