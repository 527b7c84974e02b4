/*
 * Runs the audit store against a real database file in a temporary directory and checks numbering,
 * stored JSON, trimming, the split of the limit and the order of the list. Most entries go in
 * through Record, often by way of Fill. Where a test needs a state that is slow or impossible to
 * reach that way, such as a full bucket or a value that is not JSON, it writes to the database
 * directly. Open also serves as a restart, because it reopens the same file.
 */
#include "internal/audit/audit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "tests/support/process/process.h"

namespace talvenor::audit {
namespace {

namespace kv = platform::kv;

class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  void Open() {
    // The old store and database are let go before the file is opened again, so the new handle
    // does not have to wait for the old one's lock.
    store_.reset();
    if (db_) db_->Close();
    auto db = kv::Db::Open(dir_.Path("relay_audit.db"), 0600, std::chrono::seconds(2), {});
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    auto store = Store::NewStore(db_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
  }

  // With the default ts of 0, Record stamps the time itself, so several entries may share a
  // millisecond and only their sequence numbers order them.
  void Fill(std::string_view kind, int n, int64_t ts = 0) {
    for (int i = 0; i < n; ++i) {
      Entry e;
      e.kind = std::string(kind);
      e.action = "a" + std::to_string(i);
      e.result = "ok";
      e.ts = ts;
      ASSERT_TRUE(store_->Record(e));
    }
  }

  // A kind without entries is absent from the map; the callers' operator[] then yields 0, which
  // the empty case of the sharing test relies on.
  std::map<std::string, size_t> KindsOf(const std::vector<Entry>& entries) {
    std::map<std::string, size_t> kinds;
    for (const Entry& e : entries) ++kinds[e.kind];
    return kinds;
  }

  tests::process::TempDir dir_;
  std::shared_ptr<kv::Db> db_;
  std::shared_ptr<Store> store_;
};

TEST_F(AuditTest, EachBucketNumbersItsOwnEntriesAcrossRestarts) {
  Fill(kKindAction, 2);
  Fill(kKindAuth, 1);
  // The number 3 expected below can only come from the last key on disk, as the new store object
  // has no counter to carry over.
  Open();
  Fill(kKindAction, 1);
  // A limit of 0 means the default of 200, more than the four entries here.
  auto all = store_->List(0);
  ASSERT_TRUE(all);
  std::map<std::string, std::vector<uint64_t>> seqs;
  for (const Entry& e : *all) seqs[e.kind].push_back(e.seq);
  EXPECT_EQ(seqs["action"], (std::vector<uint64_t>{3, 2, 1}));
  EXPECT_EQ(seqs["auth"], (std::vector<uint64_t>{1}));
  EXPECT_EQ(store_->Count().value(), 4u);

  Entry bad{.kind = "other", .action = "x", .result = "ok"};
  auto st = store_->Record(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "audit: unknown kind \"other\"");
}

TEST_F(AuditTest, EntryIsStoredWithItsKeysInOrderAndEmptyOnesLeftOut) {
  Entry e{.ts = 1700000000123,
          .kind = "action",
          .action = "ban",
          .target = "pk<1>",
          .result = "error",
          .err = "boom",
          .remote = "127.0.0.1:5"};
  ASSERT_TRUE(store_->Record(e));
  std::string raw;
  ASSERT_TRUE(db_->View([&](kv::Txn& txn) -> Status {
    // The length is given because the literal contains zero bytes; without it the string would end
    // at the first one and the key would be empty.
    auto v = txn.Get(kActionsBucket, std::string("\0\0\0\0\0\0\0\x01", 8));
    if (!v) return v.error();
    raw = v->value_or("");
    return platform::Ok();
  }));
  EXPECT_EQ(
      raw,
      R"({"seq":1,"ts":1700000000123,"kind":"action","action":"ban","target":"pk\u003c1\u003e",)"
      R"("result":"error","err":"boom","remote":"127.0.0.1:5"})");
}

TEST_F(AuditTest, RecordPastTheCapDropsTheOldest) {
  struct Case {
    std::string_view kind, bucket;
    uint64_t cap;
  };
  for (const Case& c :
       {Case{kKindAction, kActionsBucket, kActionCap}, Case{kKindAuth, kAuthBucket, kAuthCap}}) {
    // A full bucket (and nothing else), written in one transaction, then the entry that
    // overflows it.
    ASSERT_TRUE(db_->Update([&](kv::Txn& txn) -> Status {
      // Both buckets are emptied, not just the one under test. If the 5000 actions of the first
      // case remained, the second case's List with limit 1010 would give auth only 505 places and
      // the size check would fail.
      if (auto st = txn.Clear(kActionsBucket); !st) return st;
      if (auto st = txn.Clear(kAuthBucket); !st) return st;
      for (uint64_t seq = 1; seq <= c.cap; ++seq) {
        Entry e{.seq = seq, .ts = 1, .kind = std::string(c.kind), .action = "x", .result = "ok"};
        std::string key(8, '\0');
        // Builds the big-endian key separately from SeqKey, which is local to audit.cpp. For seq
        // 258, i = 0 puts 02 in the last byte and i = 1 puts 01 before it.
        for (int i = 0; i < 8; ++i) key[7 - i] = static_cast<char>((seq >> (8 * i)) & 0xff);
        if (auto st = txn.Put(c.bucket, key, Encode(e)); !st) return st;
      }
      return platform::Ok();
    }));
    Fill(c.kind, 1);
    EXPECT_EQ(db_->Count(c.bucket).value(), c.cap) << c.kind;
    auto all = store_->List(static_cast<int>(c.cap) + 10);
    ASSERT_TRUE(all);
    std::vector<uint64_t> seqs;
    for (const Entry& e : *all) {
      if (e.kind == c.kind) seqs.push_back(e.seq);
    }
    ASSERT_EQ(seqs.size(), c.cap) << c.kind;
    // For auth, entries 1 to 1000 are there and Record adds 1001, so exactly entry 1 goes. The new
    // entry has the current time and the others ts 1, so 1001 comes first and 2 last.
    EXPECT_EQ(seqs.front(), c.cap + 1) << c.kind;
    EXPECT_EQ(seqs.back(), 2u) << c.kind;
  }
}

TEST_F(AuditTest, ListSharesTheLimitBetweenBuckets) {
  struct Case {
    int actions, auths, limit;
    size_t want_actions, want_auths;
  };
  const Case cases[] = {
      {20, 20, 10, 5, 5},                      // an even split
      {20, 2, 10, 8, 2},                       // a quiet bucket leaves its rest to the busy one
      {2, 20, 10, 2, 8},  {20, 20, 11, 6, 5},  // the odd one goes to the first bucket
      {3, 2, 10, 3, 2},                        // fewer than the limit: everything
      {0, 0, 10, 0, 0},
  };
  for (const Case& c : cases) {
    Open();
    ASSERT_TRUE(db_->Update([](kv::Txn& txn) -> Status {
      // The cases share one database file, so entries of the previous case would otherwise count
      // in this one.
      if (auto st = txn.Clear(kActionsBucket); !st) return st;
      return txn.Clear(kAuthBucket);
    }));
    Fill(kKindAction, c.actions);
    Fill(kKindAuth, c.auths);
    auto got = store_->List(c.limit);
    ASSERT_TRUE(got);
    auto kinds = KindsOf(*got);
    EXPECT_EQ(kinds["action"], c.want_actions) << c.actions << "/" << c.auths << "/" << c.limit;
    EXPECT_EQ(kinds["auth"], c.want_auths) << c.actions << "/" << c.auths << "/" << c.limit;
  }
}

TEST_F(AuditTest, ListIsNewestFirstAndSkipsUndecodableValues) {
  Entry e{.ts = 100, .kind = "action", .action = "old", .result = "ok"};
  ASSERT_TRUE(store_->Record(e));
  e.ts = 300;
  e.action = "newest";
  ASSERT_TRUE(store_->Record(e));
  e = Entry{.ts = 200, .kind = "auth", .action = "mid", .result = "ok"};
  ASSERT_TRUE(store_->Record(e));
  // Recorded with the same ts of 200 as "mid", so only the higher sequence number puts it first.
  e.action = "mid-later";
  ASSERT_TRUE(store_->Record(e));
  ASSERT_TRUE(db_->Update([](kv::Txn& txn) {
    // Key 9 is the last in the auth bucket, so List meets the bad value first and must go on to
    // the good ones behind it.
    return txn.Put(kAuthBucket, std::string("\0\0\0\0\0\0\0\x09", 8), "not json");
  }));

  auto got = store_->List(10);
  ASSERT_TRUE(got);
  std::vector<std::string> actions;
  for (const Entry& x : *got) actions.push_back(x.action);
  EXPECT_EQ(actions, (std::vector<std::string>{"newest", "mid-later", "mid", "old"}));
}

}  // namespace
}  // namespace talvenor::audit
