/*
 * Exercises the bulk key operations on a fresh database file per test, with one bucket to work on
 * and a second to show that neighbours are left alone. Besides the remaining keys, the tests
 * compare the database's commit counter before and after a call, which is how they prove how many
 * transactions it used. The counter is read after the setup writes, so those do not count.
 */
#include "internal/boltutil/boltutil.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace talvenor::boltutil {
namespace {

namespace kv = platform::kv;
using namespace std::chrono_literals;
using Keys = std::vector<std::string>;

class BoltutilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final directory name over the X characters, so this has to be a writable
    // array.
    char tmpl[] = "/tmp/boltutil_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto db = kv::Db::Open(dir_ + "/t.db", 0600, 1s, {"items", "other"});
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    // The database is released before the directory holding its file is removed.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  void Fill(std::string_view bucket, const Keys& keys, std::string_view value = "v") {
    ASSERT_TRUE(db_->Update([&](kv::Txn& txn) -> Status {
      for (const auto& k : keys) {
        if (auto st = txn.Put(bucket, k, value); !st) return st;
      }
      return platform::Ok();
    }));
  }

  // Reads through CollectKeys with a selector that accepts everything, so the deletion tests
  // depend on that function too.
  Keys All(std::string_view bucket) {
    auto keys = CollectKeys(*db_, bucket, [](auto, auto) { return true; });
    EXPECT_TRUE(keys.has_value());
    return keys ? *keys : Keys{};
  }

  std::string dir_;
  std::unique_ptr<kv::Db> db_;
};

TEST_F(BoltutilTest, DeleteByPrefixMatchesRawBytesInOneTransaction) {
  const Keys keys = {"ab", "abc", "abc/1", "abc/2", "abcd/1", "abd"};
  struct Case {
    std::string prefix;
    Keys remaining;
  };
  // An empty prefix matches every key and so empties the bucket; "zzz" matches none and leaves all
  // six.
  const std::vector<Case> cases = {
      {"abc/", {"ab", "abc", "abcd/1", "abd"}},  // the separator keeps "abcd" out
      {"abc", {"ab", "abd"}},                    // without it, "abcd" is caught too
      {"zzz", keys},
      {"", {}},
  };
  for (const auto& tc : cases) {
    // The cases share one database, so each starts by dropping what the previous one left.
    ASSERT_TRUE(db_->Update([](kv::Txn& txn) { return txn.Clear("items"); }));
    Fill("items", keys);
    Fill("other", {"abc/1"});
    const uint64_t before = db_->Commits();
    ASSERT_TRUE(DeleteByPrefix(*db_, "items", tc.prefix)) << tc.prefix;
    // One commit is expected even for "zzz", where there is nothing to delete.
    EXPECT_EQ(db_->Commits(), before + 1) << tc.prefix;
    EXPECT_EQ(All("items"), tc.remaining) << tc.prefix;
    EXPECT_EQ(All("other"), Keys{"abc/1"}) << "other buckets stay untouched";
  }
  EXPECT_TRUE(DeleteByPrefix(*db_, "missing", "abc"));
}

TEST_F(BoltutilTest, CollectKeysSelectsByKeyAndValueInKeyOrder) {
  // Both fills insert out of order or interleaved, so sorted results must come from the walk over
  // the keys.
  Fill("items", {"k3", "k1"}, "old");
  Fill("items", {"k2", "k4"}, "new");
  auto old =
      CollectKeys(*db_, "items", [](std::string_view, std::string_view v) { return v == "old"; });
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(*old, (Keys{"k1", "k3"}));
  // k3 holds "old" and k4 holds "new", so getting both shows that the key alone decided.
  auto by_key =
      CollectKeys(*db_, "items", [](std::string_view k, std::string_view) { return k >= "k3"; });
  ASSERT_TRUE(by_key.has_value());
  EXPECT_EQ(*by_key, (Keys{"k3", "k4"}));

  auto missing = CollectKeys(*db_, "missing", [](auto, auto) { return true; });
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

TEST_F(BoltutilTest, DeleteKeysBatchedUsesOneTransactionPerBatch) {
  struct Case {
    size_t keys;
    int batch_size;
    uint64_t transactions;
  };
  // Sizes 0 and -7 fall back to 500, so 1201 keys take 500 + 500 + 201. 1000 keys divide evenly
  // and must not cause an empty third transaction, and no keys means no transaction at all.
  const std::vector<Case> cases = {
      {1201, 500, 3}, {1201, 0, 3}, {1201, -7, 3}, {1001, 500, 3},
      {1000, 500, 2}, {3, 1000, 1}, {5, 1, 5},     {0, 500, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.keys << " keys, batch " << tc.batch_size);
    ASSERT_TRUE(db_->Update([](kv::Txn& txn) { return txn.Clear("items"); }));
    Keys keys;
    // Adding 100000 gives every number six digits, so key order matches numeric order.
    for (size_t i = 0; i < tc.keys; ++i) keys.push_back("key/" + std::to_string(100000 + i));
    Fill("items", keys);
    Fill("items", {"keep"});
    const uint64_t before = db_->Commits();
    ASSERT_TRUE(DeleteKeysBatched(*db_, "items", keys, tc.batch_size));
    EXPECT_EQ(db_->Commits() - before, tc.transactions);
    EXPECT_EQ(All("items"), Keys{"keep"});
  }
}

TEST_F(BoltutilTest, DeleteKeysBatchedToleratesGoneKeysAndMissingBucket) {
  // "b" was never stored and the empty key cannot be; the batches of two are {"a", "b"} and {"c",
  // ""}.
  Fill("items", {"a", "c"});
  // Keys collected earlier may already be gone; that is not an error.
  ASSERT_TRUE(DeleteKeysBatched(*db_, "items", {"a", "b", "c", ""}, 2));
  EXPECT_TRUE(All("items").empty());
  // A missing bucket makes every batch a no-op that still commits.
  const uint64_t before = db_->Commits();
  ASSERT_TRUE(DeleteKeysBatched(*db_, "missing", {"a", "b", "c"}, 2));
  EXPECT_EQ(db_->Commits() - before, 2u);
}

}  // namespace
}  // namespace talvenor::boltutil
