/*
 * Checks how client keys are derived and how buckets are spent, refilled and shared. The time is
 * passed to Take, not waited for, so an hour passes at once and the results do not depend on how
 * fast the test runs.
 */
#include "pkg/ratelimit/ratelimit.h"

#include <gtest/gtest.h>

namespace ratelimit {
namespace {

using namespace std::chrono_literals;

TEST(ClientKey, IPv4ByAddressIPv6ByItsSlash64) {
  const struct { const char* remote; const char* key; } cases[] = {
      {"127.0.0.1:5000", "127.0.0.1"},
      {"127.0.0.2:5000", "127.0.0.2"},
      {"[2001:db8:1:2:aaaa::1]:443", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:bbbb:cccc:dddd:eeee]:1", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::1]:1", "2001:db8:1:3::/64"},
      {"[::1]:8080", "::/64"},
      {"unknown", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientKey(c.remote), c.key) << c.remote;
}

TEST(ClientRateLimit, BurstThenRateWithRetryAfterPerClient) {
  ClientRateLimit limit(2, 5);
  const auto t0 = Clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(limit.Take("10.0.0.1:1000", t0)) << i;
  // Another port gives the same key, so this sixth request finds no token: 1 / 2 a second is 0.5
  // s, rounded up to 1.
  const auto refused = limit.Take("10.0.0.1:1001", t0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), 1s);
  EXPECT_TRUE(limit.Take("10.0.0.2:1000", t0)) << "another client has its own bucket";

  EXPECT_TRUE(limit.Take("10.0.0.1:1000", t0 + 500ms)) << "one token back after 1/rate";
  EXPECT_FALSE(limit.Take("10.0.0.1:1000", t0 + 500ms));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limit.Take("10.0.0.1:1000", t0 + 1h)) << "refilled only to the burst";
  EXPECT_FALSE(limit.Take("10.0.0.1:1000", t0 + 1h));

  ClientRateLimit slow(0.1, 1);
  ASSERT_TRUE(slow.Take("10.0.0.1:1", t0));
  EXPECT_EQ(slow.Take("10.0.0.1:1", t0).error(), 10s);
}

TEST(ClientRateLimit, FullTableDropsQuietClientsAndOtherwiseSharesOneBucket) {
  ClientRateLimit limit(1, 2, 2);
  const auto t0 = Clock::now();
  ASSERT_TRUE(limit.Take("10.0.0.1:1", t0));
  ASSERT_TRUE(limit.Take("10.0.0.2:1", t0));
  // Both still active: newcomers share the overflow bucket of 2.
  EXPECT_TRUE(limit.Take("10.0.0.3:1", t0));
  EXPECT_TRUE(limit.Take("10.0.0.4:1", t0));
  // Three different addresses, yet the third is refused: the first two spent the shared tokens.
  EXPECT_FALSE(limit.Take("10.0.0.5:1", t0));
  // Once the first two have refilled, they make room for new clients.
  EXPECT_TRUE(limit.Take("10.0.0.6:1", t0 + 10s));
  EXPECT_TRUE(limit.Take("10.0.0.6:1", t0 + 10s));
  EXPECT_TRUE(limit.Take("10.0.0.7:1", t0 + 10s));
  // The fourth take at this moment passes only because each newcomer has a bucket of its own; a
  // shared one would stop after 2.
  EXPECT_TRUE(limit.Take("10.0.0.7:1", t0 + 10s));
}

}  // namespace
}  // namespace ratelimit
