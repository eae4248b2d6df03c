// Token buckets and the per-key rate limiter of signed requests. A bucket
// refills continuously at its rate up to its capacity; each request takes
// one token. Time is the station's monotonic clock, passed in by the caller.
//
//   RateLimiter rate(30.0, 30.0);
//   if (!rate_limit_check(rate, key_id, clock.now_mono())) → 429
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/mutex.h"

namespace kv {

struct TokenBucket {
  double tokens = 0;
  double capacity = 0;
  double refill_per_sec = 0;
  MonoInstant last;
};

// A full bucket whose last take is `now`.
[[nodiscard]] TokenBucket full_bucket(double capacity, double refill_per_sec, MonoInstant now);

// Refills the bucket for the time since its last take (none when `now` is
// earlier), then takes one token when at least one is there. The caller
// holds the bucket's lock.
[[nodiscard]] bool take_token(TokenBucket& bucket, MonoInstant now);

// One bucket behind its own mutex: the pairing attempts.
class GuardedBucket {
 public:
  GuardedBucket(double capacity, double refill_per_sec, MonoInstant now)
      : bucket_(full_bucket(capacity, refill_per_sec, now)) {}
  GuardedBucket(const GuardedBucket&) = delete;
  GuardedBucket& operator=(const GuardedBucket&) = delete;
  // take_token under the bucket's mutex.
  [[nodiscard]] bool take(MonoInstant now) EXCLUDES(mu_);

 private:
  Mutex mu_;
  TokenBucket bucket_ GUARDED_BY(mu_);
};

// One bucket per key id, each made full by the key's first request. Buckets
// are dropped only through remove(); nothing else prunes the map, which the
// paired keys (at most ten) bound.
class RateLimiter {
 public:
  RateLimiter(double capacity, double refill_per_sec) : capacity_(capacity), refill_per_sec_(refill_per_sec) {}
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes a token from the key's bucket, making a full one first when the
  // key has none. False when the bucket is empty.
  [[nodiscard]] bool check(std::string_view key_id, MonoInstant now) EXCLUDES(mu_);
  // Drops the key's bucket (its key was removed); a later request of the
  // same id starts full again.
  void remove(std::string_view key_id) EXCLUDES(mu_);

 private:
  const double capacity_;
  const double refill_per_sec_;
  Mutex mu_;
  std::map<std::string, TokenBucket, std::less<>> buckets_ GUARDED_BY(mu_);
};

[[nodiscard]] inline bool rate_limit_check(RateLimiter& limiter, std::string_view key_id, MonoInstant now) {
  return limiter.check(key_id, now);
}

}  // namespace kv
