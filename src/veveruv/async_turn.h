// AsyncTurn: one holder at a time, and the others wait their turn in the
// order they asked, without holding a thread while they wait. Tasks take it
// with take_turn of veveruv/runtime.h:
//
//   const TurnHold hold = co_await take_turn(v->network_scan_turn);
//   …  // nobody else holds the turn until `hold` goes
#pragma once

#include <deque>
#include <functional>

#include "base/mutex.h"

namespace kv {

class AsyncTurn {
 public:
  AsyncTurn() = default;
  AsyncTurn(const AsyncTurn&) = delete;
  AsyncTurn& operator=(const AsyncTurn&) = delete;

  // Asks for the turn: `granted` runs at once when the turn is free, else
  // when every earlier asker has given it up. It runs on the thread that
  // grants, outside the lock: let it only hand the resumption on.
  void take(std::move_only_function<void()> granted) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (held_) {
        waiting_.push_back(std::move(granted));
        return;
      }
      held_ = true;
    }
    granted();
  }

  // Gives the turn to the next asker, or frees it.
  void give_up() EXCLUDES(mu_) {
    std::move_only_function<void()> next;
    {
      MutexLock lock(mu_);
      if (waiting_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    next();
  }

 private:
  Mutex mu_;
  bool held_ GUARDED_BY(mu_) = false;
  std::deque<std::move_only_function<void()>> waiting_ GUARDED_BY(mu_);
};

}  // namespace kv
