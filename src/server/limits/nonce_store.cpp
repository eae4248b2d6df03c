#include "server/limits/nonce_store.h"

#include <new>

namespace kv {

namespace {
// An instant later than now counts as recent.
bool within_window(MonoInstant at, MonoInstant now) { return at > now || now - at < kNonceWindow; }
}  // namespace

bool NonceStore::remember(std::string_view key_id, std::string_view nonce, MonoInstant now) {
  try {
    std::string entry;
    entry.reserve(key_id.size() + 1 + nonce.size());
    entry.append(key_id).append(":").append(nonce);

    std::lock_guard lock(mu_);
    if (seen_.size() >= kNoncePruneAt) {
      std::erase_if(seen_, [&](const auto& e) { return !within_window(e.second, now); });
      if (seen_.size() > kNonceMaxKept) return false;
    }
    auto [it, inserted] = seen_.try_emplace(std::move(entry), now);
    if (inserted) return true;
    if (within_window(it->second, now)) return false;
    it->second = now;
    return true;
  } catch (const std::bad_alloc&) {
    return false;  // a store that cannot record refuses
  }
}

std::size_t NonceStore::size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace kv
