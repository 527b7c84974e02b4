#include "cmd/wakegate/limiter.h"

#include <gtest/gtest.h>

#include "cmd/wakegate/test_support.h"

namespace talvenor::wakegate {
namespace {

using testing::FakeClock;

TEST(Limiter, AllowsPerMinAcceptedRequestsInAnySixtySeconds) {
  FakeClock clock;
  Limiter limiter(3, clock.clock());
  EXPECT_TRUE(limiter.Allow("k"));  // t=0
  clock.Advance(std::chrono::seconds(20));
  EXPECT_TRUE(limiter.Allow("k"));   // t=20
  EXPECT_TRUE(limiter.Allow("k"));   // t=20
  EXPECT_FALSE(limiter.Allow("k"));  // three in the window
  EXPECT_TRUE(limiter.Allow("other"));
  // Exactly 60 seconds after the first, it no longer counts.
  clock.Advance(std::chrono::seconds(40));
  EXPECT_TRUE(limiter.Allow("k"));
  EXPECT_FALSE(limiter.Allow("k"));
}

TEST(Limiter, RefusedAttemptsAreNotCounted) {
  FakeClock clock;
  Limiter limiter(1, clock.clock());
  EXPECT_TRUE(limiter.Allow("k"));
  for (int i = 0; i < 5; ++i) {
    clock.Advance(std::chrono::seconds(10));
    EXPECT_FALSE(limiter.Allow("k"));
  }
  // Had the refusals counted, the key would still be full.
  clock.Advance(std::chrono::seconds(10));
  EXPECT_TRUE(limiter.Allow("k"));
}

TEST(Limiter, ZeroRefusesEverything) {
  FakeClock clock;
  Limiter limiter(0, clock.clock());
  EXPECT_FALSE(limiter.Allow("k"));
  EXPECT_EQ(limiter.keys(), 0u);
}

TEST(Limiter, QuietKeysAreForgottenWithoutChangingAnswers) {
  FakeClock clock;
  Limiter limiter(2, clock.clock());
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(limiter.Allow("once-" + std::to_string(i)));
  EXPECT_TRUE(limiter.Allow("busy"));
  EXPECT_TRUE(limiter.Allow("busy"));
  EXPECT_EQ(limiter.keys(), 1001u);
  clock.Advance(std::chrono::seconds(61));
  EXPECT_TRUE(limiter.Allow("busy"));
  EXPECT_EQ(limiter.keys(), 1u);
  // A forgotten key starts afresh exactly as a remembered stale one would.
  EXPECT_TRUE(limiter.Allow("once-1"));
  EXPECT_TRUE(limiter.Allow("once-1"));
  EXPECT_FALSE(limiter.Allow("once-1"));
  EXPECT_TRUE(limiter.Allow("busy"));
  EXPECT_FALSE(limiter.Allow("busy"));
}

}  // namespace
}  // namespace talvenor::wakegate
