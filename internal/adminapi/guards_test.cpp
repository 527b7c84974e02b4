/*
 * Pins the rules of the Host guard, the lock-out schedule and the duration text, with a hand-moved
 * clock in place of real waiting.
 */
#include "internal/adminapi/guards.h"

#include <gtest/gtest.h>

namespace talvenor::adminapi {
namespace {

using namespace std::chrono_literals;

// Each row builds its own guard. The rows cover the defaults, a listen address that adds its own
// host, the unspecified address that does not, and a setting that replaces the defaults.
TEST(HostGuardTest, AllowsTheConfiguredNamesOnAnyPort) {
  struct Case {
    std::string_view listen, setting, host;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:8768", "", "LOCALHOST:9999", true},
      {"127.0.0.1:8768", "", "localhost", true},
      {"127.0.0.1:8768", "", "127.0.0.1:8768", true},
      {"127.0.0.1:8768", "", "[::1]:8768", true},
      {"127.0.0.1:8768", "", "::1", true},
      {"127.0.0.1:8768", "", "evil.example:8768", false},
      {"127.0.0.1:8768", "", "", false},
      {"10.1.2.3:8768", "", "10.1.2.3", true},
      {"0.0.0.0:8768", "", "0.0.0.0", false},
      {"127.0.0.1:8768", " admin.example , ,Other.Example:1 ", "ADMIN.example:443", true},
      {"127.0.0.1:8768", "admin.example", "other.example", false},
      {"127.0.0.1:8768", "admin.example", "localhost", false},
      {"127.0.0.1:8768", "admin.example,*", "anything.example", true},
      {"127.0.0.1:8768", "*", "", true},
  };
  for (const Case& c : cases) {
    HostGuard guard(c.listen, c.setting);
    EXPECT_EQ(guard.Allows(c.host), c.allowed)
        << "listen=" << c.listen << " setting=" << c.setting << " host=" << c.host;
  }
}

// Four failures are free, then failures five to twelve give the listed locks. The steps between
// them are at most 60s, well inside the series gap, so the count keeps growing.
TEST(LimiterTest, LocksFromTheFifthFailureForAGrowingTime) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  Limiter limiter([&] { return now; });
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(limiter.Fail(), std::nullopt) << i;
    EXPECT_EQ(limiter.Locked(), std::nullopt);
  }
  const std::chrono::seconds want[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (auto w : want) {
    EXPECT_EQ(limiter.Fail(), w);
    EXPECT_EQ(limiter.Locked(), std::optional<Limiter::Clock::duration>(w));
    // Moving by exactly the lock time must free the limiter, since the end instant is no longer
    // locked.
    now += w;
    EXPECT_EQ(limiter.Locked(), std::nullopt);
  }
  EXPECT_TRUE(limiter.Succeed());
  // The first Succeed consumed the mark, so a second one without a new failure reports false.
  EXPECT_FALSE(limiter.Succeed());
  // Success does not restart the series; five quiet minutes and a bit do.
  EXPECT_EQ(limiter.Fail(), 60s);
  now += 5min + 1s;
  // This failure counts as the first of a new series and is free again.
  EXPECT_EQ(limiter.Fail(), std::nullopt);
}

TEST(LimiterTest, DurationTextReadsLikeTheLedgerExpects) {
  EXPECT_EQ(DurationText(1s), "1s");
  EXPECT_EQ(DurationText(32s), "32s");
  EXPECT_EQ(DurationText(60s), "1m0s");
}

}  // namespace
}  // namespace talvenor::adminapi
