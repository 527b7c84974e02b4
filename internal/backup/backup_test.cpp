/*
 * Tests the backup code at two levels against a real database in a temporary directory: record
 * bytes and Store calls directly, and the request handlers through signed JSON payloads. Upload
 * and Fetch build and sign a request, pass it to the handler and let Outcome shorten the reply to
 * its type or its error reason. The full reply stays in last_payload_ for tests that compare it
 * exactly. Upload takes the signer and the session user separately, so that a test can make them
 * differ.
 */
#include "internal/backup/backup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <random>
#include <thread>
#include <vector>

#include "internal/crypto/crypto.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"
#include "tests/support/client.h"

namespace talvenor::backup {
namespace {

namespace kv = platform::kv;
namespace json = platform::json;
namespace encoding = platform::encoding;

// A user as the tests sign for it; Raw() is the key as the signing inputs take it.
struct User : testsupport::Identity {
  User() : testsupport::Identity(Generate()) {}
  // The store and the signing inputs take these raw bytes, while the handlers and DeleteAccount
  // take the text form in pubkey.
  std::string Raw() const { return std::string(pub.Bytes()); }
};

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place; the resulting
    // directory is new for each test.
    char tmpl[] = "/tmp/backup_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto db = kv::Db::Open(dir_ + "/backup.db", 0600, kv::kNoLockWaitLimit, {});
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    auto store = Store::NewStore(db_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
  }
  void TearDown() override {
    // The store goes first, then the database is closed, and only then are its files removed.
    store_.reset();
    db_->Close();
    std::filesystem::remove_all(dir_);
  }

  // The reply's type, and the reason of an error.
  std::string Upload(const User& signer, const User& session, int64_t ts, const std::string& blob,
                     bool fetch_domain = false) {
    // With fetch_domain set, the signature is genuine and has the right key and time but covers
    // the fetch input, so only the domain and the missing digest can make it fail.
    const std::string input =
        fetch_domain ? FetchInput(signer.Raw(), ts) : UploadInput(signer.Raw(), ts, blob);
    const std::string payload = json::Writer()
                                    .Int("ts_ms", ts)
                                    .Bytes("blob_b64", blob)
                                    .Bytes("sig_b64", signer.Sign(input))
                                    .Text();
    return Outcome(HandleUpload(*store_, session.pubkey, payload));
  }
  std::string Fetch(const User& user, int64_t ts) {
    const std::string payload = json::Writer()
                                    .Int("ts_ms", ts)
                                    .Bytes("sig_b64", user.Sign(FetchInput(user.Raw(), ts)))
                                    .Text();
    return Outcome(HandleFetch(*store_, user.pubkey, payload));
  }
  std::string Outcome(const protocol::WireFrame& f) {
    // Kept before the early return, so that successful replies can be examined too.
    last_payload_ = f.payload;
    if (f.type != "backup_error") return f.type;
    std::string reason;
    auto r = json::Reader::Parse(f.payload);
    // If the payload does not parse, the reason stays empty and the result "error " matches none
    // of the expected strings.
    if (r) r->String("reason", &reason);
    return "error " + reason;
  }

  std::string dir_;
  std::shared_ptr<kv::Db> db_;
  std::shared_ptr<Store> store_;
  std::string last_payload_;
  User alice_, bob_;
};

TEST_F(BackupTest, RecordLayout) {
  // The eight timestamp bytes all differ, so a mistake in byte order or offset shows. The
  // signature text has 4 characters, hence the length bytes 00 00 00 04.
  Record r{std::string(32, 'k'), "blob", 0x0102030405060708, "c2ln"};
  const std::string stored = EncodeRecord(r);
  EXPECT_EQ(stored,
            std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x00\x00\x00\x04", 12) + "c2lnblob");
  auto back = DecodeRecord(r.owner_pub, stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);

  struct {
    std::string value, error;
  } damaged[] = {
      {std::string(11, '\0'), "backup: short record"},
      {std::string("\0\0\0\0\0\0\0\0\0\0\0\x05", 12) + "abcd", "backup: sigLen overflow"},
      {std::string("\0\0\0\0\0\0\0\0\xff\xff\xff\xff", 12), "backup: sigLen overflow"},
  };
  // The cases sit just past each limit: 11 bytes is one short of the header, and a length of 5 has
  // only 4 bytes behind it. The largest 32-bit length shows that the check does not wrap around.
  for (const auto& c : damaged) {
    auto d = DecodeRecord(r.owner_pub, c.value);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.error);
  }
  // Twelve zero bytes are the smallest valid record: timestamp 0, an empty signature and an empty
  // blob.
  auto empty = DecodeRecord(r.owner_pub, std::string(12, '\0'));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->blob, "");
}

TEST_F(BackupTest, OwnerKeysMustBe32Bytes) {
  // The two spellings are deliberate in the expectations: Put reports OwnerPub, Get and Delete
  // report ownerPub.
  EXPECT_EQ(store_->Put({"short", "b", 1, ""}).error().message(),
            "backup: OwnerPub must be 32 bytes");
  EXPECT_EQ(store_->Get("short").error().message(), "backup: ownerPub must be 32 bytes");
  EXPECT_EQ(store_->Delete(std::string(33, 'x')).error().message(),
            "backup: ownerPub must be 32 bytes");
}

TEST_F(BackupTest, UploadFetchAndTheVersionRule) {
  // Having no backup is a successful reply with nulls and not an error.
  EXPECT_EQ(Fetch(alice_, 5), "backup_blob");
  EXPECT_EQ(last_payload_, R"({"ts_ms":null,"blob_b64":null})");

  EXPECT_EQ(Upload(alice_, alice_, 1000, "first"), "backup_ack");
  EXPECT_EQ(last_payload_, R"({"ts_ms":1000})");
  // The same timestamp is refused even with different content, and the stored backup stays as it
  // was.
  EXPECT_EQ(Upload(alice_, alice_, 1000, "again"), "error stale_ts");
  EXPECT_EQ(Upload(alice_, alice_, 999, "older"), "error stale_ts");
  EXPECT_EQ(Upload(alice_, alice_, 1001, "second"), "backup_ack");

  // The fetch timestamp is any value the owner signed.
  EXPECT_EQ(Fetch(alice_, 1), "backup_blob");
  EXPECT_EQ(last_payload_, R"({"ts_ms":1001,"blob_b64":")" + encoding::StdEncode("second") + "\"}");
  EXPECT_EQ(Fetch(bob_, 1), "backup_blob");
  EXPECT_EQ(last_payload_, R"({"ts_ms":null,"blob_b64":null})") << "backups are per owner";

  // Account deletion goes by the key text; bob's deletion leaves alice's backup alone.
  EXPECT_TRUE(store_->DeleteAccount("not a key"));
  ASSERT_TRUE(store_->DeleteAccount(bob_.pubkey));
  EXPECT_EQ(Fetch(alice_, 1), "backup_blob");
  EXPECT_NE(last_payload_, R"({"ts_ms":null,"blob_b64":null})");
  ASSERT_TRUE(store_->DeleteAccount(alice_.pubkey));
  EXPECT_EQ(Fetch(alice_, 1), "backup_blob");
  EXPECT_EQ(last_payload_, R"({"ts_ms":null,"blob_b64":null})");
}

TEST_F(BackupTest, RefusalsAndTheirOrder) {
  // Exactly the limit, which must still be accepted, since only a larger blob is refused.
  const std::string max_blob(kMaxBlobBytes, 'x');
  EXPECT_EQ(Upload(alice_, alice_, 1, max_blob), "backup_ack");
  // One byte more is refused before the signature is looked at.
  EXPECT_EQ(Upload(bob_, alice_, 2, max_blob + "x"), "error too_large");
  EXPECT_EQ(Upload(bob_, alice_, 3, "b"), "error bad_sig") << "signed by another key";
  EXPECT_EQ(Upload(alice_, alice_, 3, "b", true), "error bad_sig") << "the fetch domain";
  // Here the signature is valid for alice's key, but the handler checks it against the session's
  // key, which is bob's.
  EXPECT_EQ(Upload(alice_, bob_, 3, "b"), "error bad_sig") << "alice's upload on bob's session";

  struct {
    const char* name;
    std::string payload, want;
  } bad[] = {
      {"not json", "[1,", "error invalid_payload"},
      {"ts as text", R"({"ts_ms":"1","blob_b64":"","sig_b64":""})", "error invalid_payload"},
      {"blob not base64", R"({"ts_ms":4,"blob_b64":"@@@@","sig_b64":""})", "error internal"},
      {"sig not base64", R"({"ts_ms":4,"blob_b64":"","sig_b64":"@"})", "error bad_sig"},
  };
  // The blob is decoded before the signature is looked at, so a bad blob gives "internal" although
  // its signature is empty as well. The last case has an empty blob, which decodes, and so gets as
  // far as the signature.
  for (const auto& c : bad) {
    EXPECT_EQ(Outcome(HandleUpload(*store_, alice_.pubkey, c.payload)), c.want) << c.name;
  }
  // The absent blob_b64 and sig_b64 do not make the payload invalid; the refusal comes from the
  // session key, which is decoded next.
  EXPECT_EQ(Outcome(HandleUpload(*store_, "not-a-key", R"({"ts_ms":4})")), "error internal");
  EXPECT_EQ(Outcome(HandleFetch(*store_, alice_.pubkey, R"({"sig_b64":1})")),
            "error invalid_payload");

  // Nothing of the refusals replaced the stored backup.
  auto stored = store_->Get(alice_.Raw());
  ASSERT_TRUE(stored && *stored);
  // The refused uploads carried timestamps 2, 3 and 4, all newer than 1, so any of them that had
  // got through would show here.
  EXPECT_EQ((*stored)->ts_ms, 1);

  // A damaged stored value: the fetch says "internal", and so does an upload over it.
  ASSERT_TRUE(db_->Update([&](kv::Txn& txn) { return txn.Put(kBucket, alice_.Raw(), "short"); }));
  // The five bytes of "short" are less than the 12-byte header, so the record does not decode.
  // PutIfNewer then has no timestamp to compare with and leaves the value in place.
  EXPECT_EQ(Fetch(alice_, 1), "error internal");
  EXPECT_EQ(Upload(alice_, alice_, 5, "b"), "error internal");
}

TEST_F(BackupTest, ConcurrentUploadsNeverReplaceANewerBackup) {
  constexpr int kUploads = 16;
  for (int round = 0; round < 20; ++round) {
    // Each round starts without a backup, so the threads also compete for the first write.
    ASSERT_TRUE(store_->Delete(alice_.Raw()));
    std::vector<int64_t> order(kUploads);
    // Round 3 uses the timestamps 301 to 316, so the ranges of different rounds do not overlap.
    for (int i = 0; i < kUploads; ++i) order[i] = round * 100 + i + 1;
    // Seeded with the round number, so the starting order does not change from run to run, though
    // the scheduling of the threads still can.
    std::shuffle(order.begin(), order.end(), std::mt19937(round));
    // Holds every thread until all 16 have started, so that their transactions really compete.
    std::latch start(kUploads);
    std::vector<std::thread> threads;
    for (int64_t ts : order) {
      // ts is captured by value because the loop variable changes under the running threads; what
      // is captured by reference outlives them thanks to the joins below.
      threads.emplace_back([&, ts] {
        start.arrive_and_wait();
        Status st = store_->PutIfNewer({alice_.Raw(), "blob " + std::to_string(ts), ts, "s"});
        // Either outcome is right for a single upload, depending on which ones came before it; any
        // other error fails the test.
        EXPECT_TRUE(st || st.error().Is(ErrStaleTs()));
      });
    }
    for (auto& t : threads) t.join();
    auto stored = store_->Get(alice_.Raw());
    ASSERT_TRUE(stored && *stored);
    // Nothing in the round is as new as its highest timestamp, so that upload succeeds whenever it
    // runs and no later one may replace it: 16 in round 0, 116 in round 1.
    EXPECT_EQ((*stored)->ts_ms, round * 100 + kUploads) << "round " << round;
    // The blob names its timestamp, which shows that both come from the same upload.
    EXPECT_EQ((*stored)->blob, "blob " + std::to_string(round * 100 + kUploads));
  }
}

}  // namespace
}  // namespace talvenor::backup
