// A mutex for coroutines of the async runtime: a task that finds it held
// waits without blocking its thread, and holders are served in the order
// they asked. The holder may keep it across its own co_awaits (network
// waits), which a thread mutex must never be held across.
//
//   auto held = co_await state.check_lock.lock();
//   ...  // co_await as needed
//   // released when `held` goes out of scope
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <deque>

#include "base/mutex.h"

namespace kv {

class AsyncMutex {
 public:
  // Holds the mutex until destroyed; movable, not copyable.
  class Lock {
   public:
    Lock(Lock&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    ~Lock() {
      if (mutex_ != nullptr) mutex_->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Lock(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Resumes the caller on its own executor once it holds the mutex.
  [[nodiscard]] boost::asio::awaitable<Lock> lock();

  // True while some task holds it (for tests and assertions).
  [[nodiscard]] bool held() const EXCLUDES(mu_);
  // How many tasks wait for it.
  [[nodiscard]] std::size_t waiting() const EXCLUDES(mu_);

  // A task that waits, and where it resumes.
  struct Waiter {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void()> handler;
  };

 private:
  void unlock() EXCLUDES(mu_);

  mutable Mutex mu_;
  bool held_ GUARDED_BY(mu_) = false;
  std::deque<Waiter> waiters_ GUARDED_BY(mu_);
};

}  // namespace kv
