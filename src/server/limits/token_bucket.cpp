/*
 * Refills buckets lazily, from the time elapsed when a token is requested, so no timer runs; both
 * locked wrappers end in take_token.
 */
#include "server/limits/token_bucket.h"

#include <algorithm>
#include <chrono>

namespace kv {

TokenBucket full_bucket(double capacity, double refill_per_sec, MonoInstant now) {
  return TokenBucket{capacity, capacity, refill_per_sec, now};
}

bool take_token(TokenBucket& b, MonoInstant now) {
  const double elapsed = now > b.last ? std::chrono::duration<double>(now - b.last).count() : 0.0;
  b.last = now;
  // At 30 per second, 0.1 s adds 3 tokens; the cap stops idle time from building a larger burst.
  b.tokens = std::min(b.tokens + elapsed * b.refill_per_sec, b.capacity);
  // A refusal keeps the fraction already refilled.
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

bool GuardedBucket::take(MonoInstant now) {
  MutexLock lock(mu_);
  return take_token(bucket_, now);
}

bool RateLimiter::check(std::string_view key_id, MonoInstant now) {
  try {
    MutexLock lock(mu_);
    // The map's transparent comparator finds a known key without building a string.
    auto it = buckets_.find(key_id);
    if (it == buckets_.end()) {
      it = buckets_.emplace(std::string(key_id), full_bucket(capacity_, refill_per_sec_, now)).first;
    }
    return take_token(it->second, now);
  } catch (const std::bad_alloc&) {
    return false;  // refused, as a limiter that cannot record is
  }
}

void RateLimiter::remove(std::string_view key_id) {
  MutexLock lock(mu_);
  if (auto it = buckets_.find(key_id); it != buckets_.end()) buckets_.erase(it);
}

}  // namespace kv
