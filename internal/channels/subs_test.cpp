/*
 * Checks that a subscription is kept once per channel and subscriber, that deleting one channel
 * spares another whose name extends it, and that a repeated subscription keeps its first
 * timestamp.
 */
#include "internal/channels/subs.h"

#include <gtest/gtest.h>

#include "internal/channels/detail/testing.h"

namespace talvenor::channels {
namespace {

TEST(SubStoreTest, OneRecordPerSubscriberAndNoneOfANeighbour) {
  testing::Stores stores;
  auto& subs = *stores.subs;
  const std::string a = testing::Identity::Generate().pubkey;
  const std::string b = testing::Identity::Generate().pubkey;
  ASSERT_TRUE(subs.Subscribe("chan", a));
  ASSERT_TRUE(subs.Subscribe("chan", a));
  ASSERT_TRUE(subs.Subscribe("chan", b));
  // "chan/x" lies inside chan's key range.
  ASSERT_TRUE(subs.Subscribe("chan/x", a));
  // Accepting this subscriber would build the key "chan/x/<a>", which subscriber a of channel
  // "chan/x" already holds.
  EXPECT_FALSE(subs.Subscribe("chan", "x/" + a));

  EXPECT_EQ(subs.CountChannel("chan").value(), 2u);
  std::vector<std::string> want = {a, b};
  // The generated keys are random, so the expected list is sorted to match the order List returns.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(subs.List("chan").value(), want);
  ASSERT_TRUE(subs.DeleteChannel("chan"));
  EXPECT_EQ(subs.CountChannel("chan").value(), 0u);
  EXPECT_EQ(subs.List("chan/x").value(), std::vector<std::string>{a});
  ASSERT_TRUE(subs.Unsubscribe("chan/x", a));
  // Removing an absent subscription succeeds as well.
  ASSERT_TRUE(subs.Unsubscribe("chan/x", a));
  EXPECT_EQ(subs.Count().value(), 0u);
}

TEST(SubStoreTest, SecondSubscriptionKeepsTheFirstTime) {
  testing::Stores stores;
  platform::WallTime now{std::chrono::milliseconds(1000)};
  // The clock reads now by reference: the store sees 1000 ms at the first call and 6000 ms at the
  // second.
  auto subs = SubStore::NewStore(stores.db, [&now] { return now; }).value();
  ASSERT_TRUE(subs->Subscribe("chan", "k"));
  now += std::chrono::seconds(5);
  ASSERT_TRUE(subs->Subscribe("chan", "k"));
  std::string value;
  ASSERT_TRUE(stores.db->View([&](platform::kv::Txn& txn) -> Status {
    value = txn.Get(kSubsBucket, "chan/k").value().value_or("");
    return platform::Ok();
  }));
  EXPECT_EQ(value, R"({"subscribed_at_ms":1000})");
}

}  // namespace
}  // namespace talvenor::channels
