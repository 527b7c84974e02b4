/*
 * Runs the ban store against a database file in a temporary directory, checking results through
 * the store and through raw transactions on the same handle. The raw path looks at the stored JSON
 * and plants values the store would not write itself. The fixture opens file and store together,
 * so a test can close the database and then either reopen it or watch the store fail.
 */
#include "internal/banlist/banlist.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/json/json.h"
#include "tests/support/process/process.h"

namespace talvenor::banlist {
namespace {

namespace kv = platform::kv;

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class BanlistTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  // Also called in the middle of a test, after a close: it replaces the handle and the store
  // together, since the old store would still point at the closed database.
  void Open() {
    auto db = kv::Db::Open(dir_.Path("relay_bans.db"), 0600, std::chrono::seconds(2), {});
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    auto store = Store::NewStore(db_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
  }

  std::string Raw(std::string_view key) {
    std::string out;
    EXPECT_TRUE(db_->View([&](kv::Txn& txn) -> Status {
      auto v = txn.Get(kBucket, key);
      if (!v) return v.error();
      // An absent key gives empty text, the same as a stored empty value. The copy is made while
      // the transaction is still open.
      out = v->value_or("");
      return platform::Ok();
    }));
    return out;
  }

  tests::process::TempDir dir_;
  std::shared_ptr<kv::Db> db_;
  std::shared_ptr<Store> store_;
};

TEST_F(BanlistTest, BanIsStoredAsItsRecordAndSurvivesReopening) {
  // The clock is read on both sides of the call, so the stamp must fall within a closed range; all
  // three times may be the same millisecond.
  int64_t before = NowMillis();
  ASSERT_TRUE(store_->Ban("alice", "spam <links>"));
  int64_t after = NowMillis();

  const std::string stored = Raw("alice");
  auto rec = platform::json::Reader::Parse(stored);
  ASSERT_TRUE(rec);
  std::string pubkey, reason;
  int64_t banned_at = 0;
  rec->String("pubkey", &pubkey);
  rec->String("reason", &reason);
  rec->Int64("bannedAt", &banned_at);
  ASSERT_TRUE(rec->ok()) << rec->status().error().message();
  EXPECT_EQ(pubkey, "alice");
  EXPECT_EQ(reason, "spam <links>");
  EXPECT_GE(banned_at, before);
  EXPECT_LE(banned_at, after);

  db_->Close();
  Open();
  auto banned = store_->IsBanned("alice");
  ASSERT_TRUE(banned) << banned.error().message();
  EXPECT_TRUE(*banned);
  auto other = store_->IsBanned("bob");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

TEST_F(BanlistTest, BanOverwritesAndUnbanLifts) {
  ASSERT_TRUE(store_->Ban("alice", "first"));
  ASSERT_TRUE(store_->Ban("alice", "second"));
  auto list = store_->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].reason, "second");
  EXPECT_EQ(*store_->Count(), 1u);

  ASSERT_TRUE(store_->Unban("alice"));
  EXPECT_FALSE(*store_->IsBanned("alice"));
  EXPECT_EQ(*store_->Count(), 0u);
  EXPECT_TRUE(store_->Unban("never-banned"));
}

TEST_F(BanlistTest, ListGivesKeyOrderAndSkipsUndecodableValues) {
  // Carol goes in before alice, so the order checked below cannot come from insertion.
  ASSERT_TRUE(store_->Ban("carol", "c"));
  ASSERT_TRUE(store_->Ban("alice", "a"));
  // Two kinds of undecodable value: bob's is not JSON at all, dave's parses but has text where
  // bannedAt needs an integer. That makes four stored keys and two listed records.
  ASSERT_TRUE(db_->Update([](kv::Txn& txn) {
    if (auto st = txn.Put(kBucket, "bob", "not json"); !st) return st;
    return txn.Put(kBucket, "dave", R"({"pubkey":"dave","bannedAt":"yesterday"})");
  }));
  auto list = store_->List();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].pubkey, "alice");
  EXPECT_EQ((*list)[1].pubkey, "carol");
  // Undecodable values are left out of the list but are still bans.
  EXPECT_EQ(*store_->Count(), 4u);
  EXPECT_TRUE(*store_->IsBanned("bob"));
}

TEST_F(BanlistTest, FailuresAreReported) {
  // An empty key can never be stored, so it is refused rather than silently dropped.
  EXPECT_FALSE(store_->Ban("", "r"));
  // Unlike Ban, the lookup of an empty key succeeds and answers false.
  EXPECT_FALSE(*store_->IsBanned(""));

  // A closed database is an error to the caller, not "not banned".
  db_->Close();
  auto banned = store_->IsBanned("alice");
  ASSERT_FALSE(banned);
  EXPECT_TRUE(banned.error().Is(kv::ErrClosed()));
  EXPECT_FALSE(store_->Ban("alice", "r"));
  EXPECT_FALSE(store_->List());
  EXPECT_FALSE(Store::NewStore(nullptr));
}

}  // namespace
}  // namespace talvenor::banlist
