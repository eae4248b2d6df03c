#include "server/limits/nonce_store.h"

#include <iterator>
#include <new>

namespace kv {

namespace {
// An instant later than now counts as recent.
bool within_window(MonoInstant at, MonoInstant now) { return at > now || now - at < kNonceWindow; }
}  // namespace

void NonceStore::prune(MonoInstant now) {
  while (!order_.empty() && !within_window(order_.front().first, now)) {
    const auto [at, key] = order_.front();
    if (const auto it = seen_.find(*key); it != seen_.end() && it->second == at) seen_.erase(it);
    order_.pop_front();
  }
}

bool NonceStore::remember(std::string_view key_id, std::string_view nonce, MonoInstant now) {
  try {
    std::string entry;
    entry.reserve(key_id.size() + 1 + nonce.size());
    entry.append(key_id).append(":").append(nonce);

    MutexLock lock(mu_);
    if (seen_.size() >= kNoncePruneAt) {
      prune(now);
      if (seen_.size() > kNonceMaxKept) return false;
    }
    auto [it, inserted] = seen_.try_emplace(std::move(entry), now);
    const MonoInstant before = it->second;
    if (!inserted) {
      if (within_window(before, now)) return false;
      it->second = now;
    }
    // Callers read the clock before the lock, so an instant may come in a
    // little out of order: it goes to its place from the back.
    auto at = order_.end();
    while (at != order_.begin() && std::prev(at)->first > now) --at;
    try {
      order_.insert(at, {now, &it->first});
    } catch (...) {
      // Never an entry without the item of its instant.
      if (inserted) {
        seen_.erase(it);
      } else {
        it->second = before;
      }
      throw;
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;  // a store that cannot record refuses
  }
}

std::size_t NonceStore::size() const {
  MutexLock lock(mu_);
  return seen_.size();
}

}  // namespace kv
