/*
 * Checks that sentinels are recognised by identity through copies, Wrap and Detail, and that
 * Result and Status carry either a value or an error whose text and identity survive.
 */
#include "platform/errors/errors.h"

#include <gtest/gtest.h>

namespace talvenor::platform {
namespace {

const Error kStale = Error::Sentinel("stale_version");
const Error kOther = Error::Sentinel("stale_version");  // same text, other identity

Result<int> Parse(bool ok) {
  if (!ok) return kStale;
  return 7;
}

TEST(ErrorsTest, SentinelIdentitySurvivesCopiesAndWraps) {
  Error copy = kStale;
  Error wrapped = Error::Wrap("put channel", Error::Wrap("txn", copy));
  EXPECT_EQ(wrapped.message(), "put channel: txn: stale_version");
  EXPECT_TRUE(copy.Is(kStale));
  EXPECT_TRUE(wrapped.Is(kStale));
  EXPECT_FALSE(wrapped.Is(kOther));
  // Equal text is not enough: a plain error has id 0 and no cause, so the walk in Is finds
  // nothing.
  EXPECT_FALSE(Error("stale_version").Is(kStale));
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->message(), "txn: stale_version");

  Error detailed = Error::Detail(copy, "bad owner pub");
  EXPECT_EQ(detailed.message(), "stale_version: bad owner pub");
  EXPECT_TRUE(detailed.Is(kStale));
  EXPECT_FALSE(detailed.Is(kOther));
}

TEST(ErrorsTest, ResultCarriesValueOrError) {
  Result<int> good = Parse(true);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  Result<int> bad = Parse(false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kStale));
  // value() on a failed result goes through throw_exception_from_error, which supplies this
  // exception type.
  EXPECT_THROW(bad.value(), BadResultAccess);
  Status s = Ok();
  EXPECT_TRUE(s);
  Status f = Errorf("node key len = %d, want %d", 63, 64);
  EXPECT_EQ(f.error().message(), "node key len = 63, want 64");
}

}  // namespace
}  // namespace talvenor::platform
