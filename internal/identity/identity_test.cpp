/*
 * Exercises record verification, the username rule and the user store, the last against a real
 * database file. Verification is a table of variations on one properly signed record. The store
 * tests share a fixture that opens a new database in its own temporary directory, and they use
 * unsigned records with plain keys such as "K1", which works because Store compares keys without
 * verifying them.
 */
#include "internal/identity/identity.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/directory/records.h"

namespace talvenor::identity {
namespace {

using testsupport::Identity;
namespace kv = platform::kv;

// Each failing case passes the checks that come before the one it targets, so the error prefix
// shows which check refused it.
TEST(VerifyRecord, ChecksInOrder) {
  const Identity id = Identity::Generate();
  const UserRecord good = testsupport::SignedUserRecord(id, "alice", 1000);
  // A real 21-bit proof claiming 21: refused by the minimum, not by the proof.
  const UserRecord weak = testsupport::SignedUserRecord(id, "alice", 1000, 21, 21);
  struct Case {
    const char* name;
    UserRecord rec;
    std::string want;  // a prefix of the error; empty: passes
  };
  // Alters a copy of the good record. Signing again lets a changed nonce or ts get past the
  // signature check and reach the proof-of-work checks; without it, a changed signed field stops
  // at the signature.
  auto changed = [&](auto fn, bool resign) {
    UserRecord r = good;
    fn(r);
    if (resign) testsupport::ResignUserRecord(id, r);
    return r;
  };
  const Case cases[] = {
      {"difficulty 22", good, ""},
      {"difficulty 21", weak, "pow difficulty 21 < min 22"},
      {"home nodes are not signed",
       changed([](UserRecord& r) { r.home_nodes = {"/ip4/1.2.3.4/tcp/1"}; }, false), ""},
      {"bad key", changed([](UserRecord& r) { r.pubkey = "short"; }, false), "invalid pubkey: "},
      {"signed field changed", changed([](UserRecord& r) { r.x25519_pub = "other"; }, false),
       "signature verification failed"},
      {"nonce not base64url", changed([](UserRecord& r) { r.pow_nonce = "!!"; }, true),
       "bad pow nonce: "},
      {"proof of another ts", changed([](UserRecord& r) { r.ts += 1; }, true), "pow check failed"},
  };
  for (const Case& c : cases) {
    Status st = VerifyRecord(c.rec);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test; the cause after the prefix is left open.
      EXPECT_EQ(st.error().message().rfind(c.want, 0), 0u)
          << c.name << ": " << st.error().message();
    }
  }
}

TEST(Usernames, Rule) {
  // The lengths sit on both limits: 3 and 20 characters pass here, 2 and 21 fail below.
  for (const char* ok : {"abc", "a_b_9", "abcdefghijklmnopqrst"})
    EXPECT_TRUE(ValidUsername(ok)) << ok;
  for (const char* bad : {"ab", "abcdefghijklmnopqrstu", "Alice", "al-ce", "al ce", ""}) {
    EXPECT_FALSE(ValidUsername(bad)) << bad;
  }
}

class UserStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/user_store_XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto db = kv::Db::Open(dir_ + "/relay_users.db", 0600, std::chrono::seconds(2), {});
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::shared_ptr<kv::Db>(std::move(*db));
    store_ = *Store::NewStore(db_);
  }
  void TearDown() override {
    // The store shares ownership of the database, so both references are dropped before the
    // directory is removed.
    store_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Sets just the fields that Put decides on: name, key and ts.
  static UserRecord Rec(std::string name, std::string key, int64_t ts) {
    UserRecord r;
    r.username = std::move(name);
    r.pubkey = std::move(key);
    r.ts = ts;
    return r;
  }
  int64_t StoredTs(const std::string& name) {
    auto got = store_->Get(name);
    EXPECT_TRUE(got && got->has_value());
    // The -1 makes the caller's comparison fail without dereferencing an empty result; ASSERT
    // macros cannot be used in a function that returns a value.
    return got && got->has_value() ? (*got)->ts : -1;
  }
  std::string dir_;
  std::shared_ptr<kv::Db> db_;
  std::shared_ptr<Store> store_;
};

// The steps build on each other, so their order matters. K2 at 100 is older than the stored 200
// and still gets ErrTaken, since the key is compared before the age. Only K1 at 150 moves the
// stored ts.
TEST_F(UserStoreTest, TheOldestRecordOfANameStays) {
  ASSERT_TRUE(store_->Put(Rec("alice", "K1", 200)));
  struct Step {
    UserRecord rec;
    const Error* refusal;  // nullptr: kept
    int64_t stored_after;
  } steps[] = {
      {Rec("alice", "K1", 300), &ErrStaleTimestamp(), 200},
      {Rec("alice", "K1", 200), &ErrStaleTimestamp(), 200},
      {Rec("alice", "K2", 100), &ErrTaken(), 200},
      {Rec("alice", "K1", 150), nullptr, 150},
  };
  for (const Step& s : steps) {
    Status st = store_->Put(s.rec);
    if (s.refusal) {
      ASSERT_FALSE(st) << s.rec.ts;
      EXPECT_TRUE(st.error().Is(*s.refusal)) << st.error().message();
    } else {
      EXPECT_TRUE(st) << st.error().message();
    }
    EXPECT_EQ(StoredTs("alice"), s.stored_after) << s.rec.ts;
  }
  // Written straight to the bucket, because Put would always store a well-formed encoding.
  ASSERT_TRUE(db_->Update([](kv::Txn& t) { return t.Put(kUsersBucket, "broken", "{"); }));
  EXPECT_TRUE(store_->Put(Rec("broken", "K9", 999))) << "an undecodable record is replaced";
  EXPECT_EQ(*store_->Count(), 2u);
}

TEST_F(UserStoreTest, ListDeleteAndDeleteOwned) {
  ASSERT_TRUE(store_->Put(Rec("bob", "KB", 1)));
  ASSERT_TRUE(store_->Put(Rec("alice", "KA", 1)));
  ASSERT_TRUE(db_->Update([](kv::Txn& t) { return t.Put(kUsersBucket, "carl", "x"); }));
  auto all = store_->List();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // bob was stored first, so alice in front shows that the order follows the username and not
  // insertion.
  EXPECT_EQ((*all)[0].username, "alice");
  // carl's undecodable value is counted although List left it out.
  EXPECT_EQ(*store_->Count(), 3u);
  // The dereference reads the bool inside the Result: a wrong key is a successful call that
  // deleted nothing.
  EXPECT_FALSE(*store_->DeleteOwned("alice", "KB"));
  EXPECT_TRUE(store_->Get("alice")->has_value());
  EXPECT_TRUE(*store_->DeleteOwned("alice", "KA"));
  EXPECT_FALSE(store_->Get("alice")->has_value());
  ASSERT_TRUE(store_->Delete("bob"));
  EXPECT_FALSE(store_->Get("bob")->has_value());
}

}  // namespace
}  // namespace talvenor::identity
