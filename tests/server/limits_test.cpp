#include <gtest/gtest.h>

#include "server/limits/nonce_store.h"
#include "server/limits/token_bucket.h"

namespace kv {
namespace {

using std::chrono::milliseconds;
const MonoInstant t0 = MonoInstant(std::chrono::hours(1));

TEST(NonceStoreTest, ReplayWindow) {
  NonceStore store;
  EXPECT_TRUE(remember_nonce(store, "k1", "n", t0));
  EXPECT_FALSE(remember_nonce(store, "k1", "n", t0 + milliseconds(299'999)));
  EXPECT_TRUE(remember_nonce(store, "k2", "n", t0 + milliseconds(299'999)));   // another key
  EXPECT_TRUE(remember_nonce(store, "k1", "n=", t0 + milliseconds(299'999)));  // padding makes another entry
  EXPECT_TRUE(remember_nonce(store, "k1", "n", t0 + milliseconds(300'000)));   // window over: taken again…
  EXPECT_FALSE(remember_nonce(store, "k1", "n", t0 + milliseconds(599'999)));  // …from its new time
  EXPECT_FALSE(remember_nonce(store, "k1", "n=", t0));  // a time before the record counts as recent
}

TEST(NonceStoreTest, PrunesFromFiftyThousandAndStopsAtTheCap) {
  NonceStore store;
  for (int i = 0; i < 49'999; ++i) ASSERT_TRUE(remember_nonce(store, "k", std::to_string(i), t0));
  const MonoInstant later = t0 + std::chrono::seconds(300);
  ASSERT_TRUE(remember_nonce(store, "k", "young", later));
  EXPECT_EQ(store.size(), 50'000u);  // nothing pruned below 50,000 entries, however old
  ASSERT_TRUE(remember_nonce(store, "k", "next", later));
  EXPECT_EQ(store.size(), 2u);  // every entry 300 s old went; "young" stays
  EXPECT_FALSE(remember_nonce(store, "k", "young", later));

  // Entries within the window are kept up to 100,000; then the store refuses.
  for (int i = 2; i < 100'000; ++i) ASSERT_TRUE(remember_nonce(store, "j", std::to_string(i), later)) << i;
  EXPECT_EQ(store.size(), 100'000u);
  EXPECT_FALSE(remember_nonce(store, "j", "one more", later + milliseconds(299'999)));
  EXPECT_TRUE(remember_nonce(store, "j", "one more", later + milliseconds(300'000)));
  EXPECT_EQ(store.size(), 1u);
}

TEST(TokenBucketTest, BurstThenRefill) {
  RateLimiter rate(30.0, 30.0);
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(rate_limit_check(rate, "k", t0)) << i;
  EXPECT_FALSE(rate_limit_check(rate, "k", t0));
  EXPECT_TRUE(rate_limit_check(rate, "other", t0));                 // each key its own bucket
  EXPECT_TRUE(rate_limit_check(rate, "k", t0 + milliseconds(34)));  // 1.02 tokens came back
  EXPECT_FALSE(rate_limit_check(rate, "k", t0 + milliseconds(34)));
  EXPECT_FALSE(rate_limit_check(rate, "k", t0));  // an earlier instant adds nothing

  rate.remove("k");
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(rate_limit_check(rate, "k", t0 + milliseconds(34))) << i;
}

TEST(TokenBucketTest, RefillStopsAtCapacityAndKeepsWhatCameBack) {
  TokenBucket b = full_bucket(30.0, 30.0, t0);
  EXPECT_TRUE(take_token(b, t0 + std::chrono::hours(1)));
  EXPECT_DOUBLE_EQ(b.tokens, 29.0);
  b.tokens = 0.0;
  EXPECT_FALSE(take_token(b, t0 + std::chrono::hours(1) + milliseconds(20)));
  EXPECT_DOUBLE_EQ(b.tokens, 0.6);  // refused, and the refill stays
}

TEST(TokenBucketTest, PairingAttempts) {
  GuardedBucket pairing(5.0, 1.0 / 12.0, t0);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(pairing.take(t0 + std::chrono::seconds(i)));
  EXPECT_FALSE(pairing.take(t0 + std::chrono::seconds(5)));
  EXPECT_TRUE(pairing.take(t0 + std::chrono::seconds(17)));  // 12 s after the refusal: one token
  EXPECT_FALSE(pairing.take(t0 + std::chrono::seconds(17)));
}

}  // namespace
}  // namespace kv
