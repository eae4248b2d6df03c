// The replay memory of signed requests: which (key id, nonce) pairs were
// seen in the last 300 seconds of the station's monotonic clock.
//
// Pruning is lazy: below 50,000 entries nothing is removed, so an ordinary
// check is one lookup and one insertion. From 50,000 entries on, each check
// first drops every entry 300 seconds old or older, and refuses while more
// than 99,999 remain, which bounds the store at 100,000 entries. The entries
// are also kept in time order, so pruning costs only what it removes.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/mutex.h"

namespace kv {

inline constexpr std::chrono::seconds kNonceWindow{300};
inline constexpr std::size_t kNoncePruneAt = 50'000;
inline constexpr std::size_t kNonceMaxKept = 99'999;

class NonceStore {
 public:
  NonceStore() = default;
  NonceStore(const NonceStore&) = delete;
  NonceStore& operator=(const NonceStore&) = delete;

  // True when "key_id:nonce" was not seen within the window (it is recorded
  // now); false for a replay, or when the store is full.
  [[nodiscard]] bool remember(std::string_view key_id, std::string_view nonce, MonoInstant now) EXCLUDES(mu_);

  [[nodiscard]] std::size_t size() const EXCLUDES(mu_);

 private:
  void prune(MonoInstant now) REQUIRES(mu_);

  mutable Mutex mu_;
  std::unordered_map<std::string, MonoInstant> seen_ GUARDED_BY(mu_);
  // By instant, oldest first; each entry's current instant once, plus the
  // earlier instants of entries taken again, which pruning skips. The key
  // pointers stay valid: a map node lives until its current item is pruned.
  std::deque<std::pair<MonoInstant, const std::string*>> order_ GUARDED_BY(mu_);
};

[[nodiscard]] inline bool remember_nonce(NonceStore& store, std::string_view key_id, std::string_view nonce,
                                         MonoInstant now) {
  return store.remember(key_id, nonce, now);
}

}  // namespace kv
