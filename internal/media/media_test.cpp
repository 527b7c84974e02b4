/*
 * Checks a media store through its public calls, against a real database file in a fresh temporary
 * directory per fixture test. The fixture opens the database, builds a store over it with a
 * per-uploader and a total limit, and tests reopen both when they need other limits or a restart.
 * The helpers pass fixed timestamps instead of reading a clock, so every age and cutoff is plain
 * arithmetic on kT0. Most tests upload, refuse or purge blobs and then compare the stored quotas
 * with the store's running total. The last test drives the purge through its background task with
 * an injected clock.
 */
#include "internal/media/media.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "platform/encoding/encoding.h"
#include "platform/json/json.h"
#include "platform/runtime/runtime.h"

namespace talvenor::media {
namespace {

using namespace std::chrono_literals;
namespace kv = platform::kv;

constexpr int64_t kT0 = 1700000000;
constexpr int64_t kDay = 86400;

const std::string kAlice = "alice-key";
const std::string kBob = "bob-key";

// Deterministic contents: byte i is seed + 7 * i, cut to a char, so for one seed the bytes repeat
// after 256. Blobs with different seeds differ from the first byte on and so get different ids,
// while the same arguments give the same blob and id again.
std::string Blob(size_t n, char seed) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(seed + i * 7);
  return b;
}

class MediaStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/media_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Open(100, 0);
  }
  // The store is released before the database it works on is closed, and the directory goes last.
  // db_ is still null when SetUp failed before the open, because gtest runs TearDown after a
  // failed SetUp too.
  void TearDown() override {
    store_.reset();
    if (db_) db_->Close();
    std::filesystem::remove_all(dir_);
  }
  // Also serves as a restart in the middle of a test: the old store and handle go first, then the
  // same path is opened again, so what the new store knows can come only from the file. It
  // replaces the limits SetUp chose, 100 bytes per uploader.
  void Open(int64_t per_user, int64_t total) {
    store_.reset();
    if (db_) db_->Close();
    auto db = kv::Db::Open(dir_ + "/media.db", 0600, kv::kNoLockWaitLimit, {});
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    auto store = Store::NewStore(db_, per_user, total);
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
  }
  Status Put(const std::string& uploader, const std::string& blob, int64_t at = kT0) {
    return store_->Put(uploader, MediaId(blob), blob, at);
  }
  // EXPECT is used because ASSERT needs a function that returns void; after a failure the default
  // Quota lets the test go on to its own checks.
  Quota QuotaOf(const std::string& uploader) {
    auto q = store_->QuotaOf(uploader);
    EXPECT_TRUE(q);
    return q ? *q : Quota{};
  }
  void ExpectQuota(const std::string& uploader, int64_t used, int64_t count) {
    Quota q = QuotaOf(uploader);
    EXPECT_EQ(q.used_bytes, used) << uploader;
    EXPECT_EQ(q.count, count) << uploader;
  }

  std::string dir_;
  std::shared_ptr<kv::Db> db_;
  std::shared_ptr<Store> store_;
};

TEST(MediaIdsTest, IdsAndSigningInputs) {
  // SHA-256 of "abc", unpadded URL-safe base64.
  EXPECT_EQ(MediaId("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  // Eight different bytes show the order: the number follows the id with its highest byte first.
  // None of them is zero, so the literal reaches std::string in full.
  EXPECT_EQ(UploadInput("id", 0x0102030405060708),
            std::string("id\x01\x02\x03\x04\x05\x06\x07\x08"));
  // A negative time is written as its two's complement, which for -1 is eight 0xff bytes.
  EXPECT_EQ(FetchInput("id", -1), "id" + std::string(8, '\xff'));
}

TEST_F(MediaStoreTest, StoresByIdAndFetchesInBothForms) {
  const std::string blob = Blob(40, 'a');
  ASSERT_TRUE(Put(kAlice, blob));
  auto got = store_->Get(MediaId(blob));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, blob);
  auto b64 = store_->GetRawBase64(MediaId(blob));
  ASSERT_TRUE(b64 && *b64);
  EXPECT_EQ(**b64, platform::encoding::RawStdEncode(blob));

  // An unknown id is no error: the outer result succeeds and the optional inside it is empty. The
  // empty id behaves the same way.
  for (const char* id : {"unknown", ""}) {
    auto none = store_->Get(id);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto none64 = store_->GetRawBase64(id);
    ASSERT_TRUE(none64);
    EXPECT_FALSE(*none64);
  }
  EXPECT_EQ(*store_->Count(), 1u);
}

// The limit is 100: 90 + 11 = 101 is refused, 90 + 10 = 100 just fits, and after that even one
// byte is too much.
TEST_F(MediaStoreTest, PerUploaderQuotaHoldsToTheByte) {
  ASSERT_TRUE(Put(kAlice, Blob(90, 'a')));
  auto over = Put(kAlice, Blob(11, 'b'));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrQuotaExceeded()));
  EXPECT_EQ(*store_->Count(), 1u) << "nothing written on a refusal";
  ExpectQuota(kAlice, 90, 1);
  ASSERT_TRUE(Put(kAlice, Blob(10, 'c')));
  ExpectQuota(kAlice, 100, 2);
  EXPECT_FALSE(Put(kAlice, Blob(1, 'd')));
  EXPECT_TRUE(Put(kBob, Blob(11, 'b'))) << "quotas are per uploader";
}

TEST_F(MediaStoreTest, AStoredBlobIsChargedOnceAndPurgeLeavesQuotasExact) {
  const std::string blob = Blob(60, 'a');
  ASSERT_TRUE(Put(kAlice, blob, kT0));
  // Uploading the same blob again neither charges twice nor trips the quota.
  ASSERT_TRUE(Put(kAlice, blob, kT0 + 1));
  // Charging the second upload as well would need 60 + 60 = 120 bytes, over the limit of 100, so
  // the Put above would already have failed.
  ExpectQuota(kAlice, 60, 1);
  // Another uploader takes the charge over with the renewed upload.
  ASSERT_TRUE(Put(kBob, blob, kT0 + 2));
  ExpectQuota(kAlice, 0, 0);
  ExpectQuota(kBob, 60, 1);
  EXPECT_EQ(*store_->TotalUsed(), 60);
  EXPECT_EQ(store_->Used(), 60);

  // The last upload renewed the entry at kT0 + 2, so a cutoff of kT0 + 3 takes it. The 60 bytes
  // must come off Bob, who holds the charge by now, and not off Alice.
  ASSERT_TRUE(store_->PurgeExpired(kT0 + 3));
  ExpectQuota(kAlice, 0, 0);
  ExpectQuota(kBob, 0, 0);
  EXPECT_EQ(*store_->Count(), 0u);
  EXPECT_EQ(store_->Used(), 0);
}

TEST_F(MediaStoreTest, TheStorageBudgetCapsAllMediaAndSurvivesAReopen) {
  Open(100, 150);
  ASSERT_TRUE(Put(kAlice, Blob(100, 'a'), kT0));
  // 100 + 51 = 151 is over the budget of 150, while 51 alone is within Bob's own 100, so the error
  // has to be the storage one. The 50 bytes below fill the budget exactly.
  auto full = Put(kBob, Blob(51, 'b'), kT0 + kDay);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(ErrStorageFull()));
  ExpectQuota(kBob, 0, 0);
  ASSERT_TRUE(Put(kBob, Blob(50, 'c'), kT0 + kDay));
  EXPECT_FALSE(Put(kBob, Blob(1, 'd'), kT0 + kDay));

  // The running total starts from the stored quotas.
  Open(100, 150);
  EXPECT_EQ(store_->Used(), 150);
  EXPECT_FALSE(Put(kBob, Blob(1, 'd'), kT0 + kDay));
  // The purge gives the budget back.
  ASSERT_TRUE(store_->PurgeExpired(kT0 + 1));
  // Only Alice's 100 bytes from kT0 lie before the cutoff; Bob's 50 are a day younger. His next 50
  // then fit both limits: 100 of 150 in total and 100 of his 100.
  EXPECT_EQ(store_->Used(), 50);
  EXPECT_TRUE(Put(kBob, Blob(50, 'e'), kT0 + kDay));
}

TEST_F(MediaStoreTest, ConcurrentUploadsNeverOvershootTheBudget) {
  // The per-uploader limit of 1 MiB is out of reach, so only the budget of ten 64-byte blobs can
  // refuse.
  Open(1 << 20, 10 * 64);
  constexpr int kUploaders = 8, kEach = 4;
  std::atomic<int> stored{0}, refused{0};
  std::vector<std::thread> threads;
  for (int u = 0; u < kUploaders; ++u) {
    threads.emplace_back([&, u] {
      for (int i = 0; i < kEach; ++i) {
        // The seeds u * 4 + i run from 0 to 31 without a repeat. A repeated blob would be charged
        // once and spoil the count of 10 stored and 22 refused.
        auto st = Put("u" + std::to_string(u), Blob(64, static_cast<char>(u * kEach + i)));
        if (st) {
          ++stored;
        } else if (st.error().Is(ErrStorageFull())) {
          ++refused;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored.load(), 10);
  EXPECT_EQ(refused.load(), kUploaders * kEach - 10);
  EXPECT_EQ(*store_->TotalUsed(), 10 * 64);
  EXPECT_EQ(store_->Used(), 10 * 64);
}

TEST_F(MediaStoreTest, PurgeDeletesOnlyOldEntriesAndLeavesDamagedOnes) {
  const std::string old_blob = Blob(30, 'a'), fresh_blob = Blob(20, 'b');
  ASSERT_TRUE(Put(kAlice, old_blob, kT0));
  ASSERT_TRUE(Put(kAlice, fresh_blob, kT0 + 10));
  // Written straight into the bucket, past the store, because Put would not produce an entry that
  // fails to parse.
  ASSERT_TRUE(db_->Update([](kv::Txn& txn) { return txn.Put(kMediaBucket, "damaged", "{"); }));
  ASSERT_TRUE(store_->PurgeExpired(kT0 + 10));
  EXPECT_FALSE(*store_->Get(MediaId(old_blob)));
  EXPECT_TRUE(*store_->Get(MediaId(fresh_blob))) << "an entry at the cutoff stays";
  // The two left are the fresh blob, stored exactly at the cutoff, and the damaged entry, which is
  // charged to nobody: Alice keeps 20 bytes in one blob.
  EXPECT_EQ(*store_->Count(), 2u) << "the damaged entry stays";
  ExpectQuota(kAlice, 20, 1);
}

TEST_F(MediaStoreTest, AnUploadBetweenThePurgePhasesKeepsItsBlob) {
  const std::string blob = Blob(30, 'a'), other = Blob(25, 'b');
  ASSERT_TRUE(Put(kAlice, blob, kT0));
  ASSERT_TRUE(Put(kAlice, other, kT0));
  // Bob uploads the same blob again after the purge chose it and before it deletes.
  store_->SetPurgeReadHook([&] { ASSERT_TRUE(Put(kBob, blob, kT0 + 30 * kDay)); });
  ASSERT_TRUE(store_->PurgeExpired(kT0 + 1));
  // The hook holds references to this test's locals, and store_ lives on until TearDown, so it is
  // taken out again.
  store_->SetPurgeReadHook({});

  auto kept = store_->Get(MediaId(blob));
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, blob);
  EXPECT_FALSE(*store_->Get(MediaId(other)));
  // Alice loses both charges in different ways: 25 bytes to the purge and 30 to Bob's upload.
  ExpectQuota(kAlice, 0, 0);
  ExpectQuota(kBob, 30, 1);
  EXPECT_EQ(store_->Used(), 30);
}

TEST_F(MediaStoreTest, TheExpiryTaskPurgesBlobsThirtyDaysOld) {
  const std::string old_blob = Blob(10, 'a'), day_old = Blob(11, 'b'), at_cutoff = Blob(12, 'c');
  ASSERT_TRUE(Put(kAlice, old_blob, kT0));
  ASSERT_TRUE(Put(kAlice, at_cutoff, kT0 + 1));
  ASSERT_TRUE(Put(kAlice, day_old, kT0 + kDay));

  // The clock is read once per tick, before that tick's purge: its second reading means the
  // first purge has finished.
  std::promise<void> purged;
  std::atomic<int> readings{0};
  platform::WallClock clock = [&] {
    // Equality, not >=, because the task keeps ticking each millisecond and a second set_value on
    // the same promise would throw.
    if (++readings == 2) purged.set_value();
    // Thirty days before this reading is kT0 + 1: the blob from kT0 is too old, and the one from
    // kT0 + 1 sits on the cutoff and stays.
    return std::chrono::system_clock::time_point(std::chrono::seconds(kT0 + 30 * kDay + 1));
  };
  platform::runtime::IoPool pool(1);
  platform::runtime::TaskGroup group;
  group.Spawn(pool.Next(), RunExpiry(store_, 1ms, kMaxAge, clock), "media-expiry");
  pool.Start();
  ASSERT_EQ(purged.get_future().wait_for(30s), std::future_status::ready);
  // The task is ended while the pool still runs, since it needs the pool's thread to finish. It
  // also uses the clock, which refers to locals of this test.
  ASSERT_TRUE(group.Shutdown(5000ms));
  pool.Stop();
  pool.Join();

  EXPECT_FALSE(*store_->Get(MediaId(old_blob)));
  EXPECT_TRUE(*store_->Get(MediaId(at_cutoff)));
  EXPECT_TRUE(*store_->Get(MediaId(day_old)));
  // 12 + 11 bytes remain of the three blobs.
  ExpectQuota(kAlice, 23, 2);
}

}  // namespace
}  // namespace talvenor::media
