/*
 * Runs the queue against a real database file in a temporary directory, built afresh for each
 * test. Entries come from one helper, go in through Put, and are checked through the listing and
 * the per-target count, so that entries and counts are seen to agree. Reopening the file midway
 * shows what survives a restart, and is also how a test sets a smaller cap.
 */
#include "internal/federation/queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace talvenor::federation {
namespace {

namespace kv = platform::kv;
using namespace std::chrono_literals;

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it can't be a pointer to a literal.
    char tmpl[] = "/tmp/fedqueue.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Open();
  }
  void TearDown() override {
    queue_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Queue and fixture share ownership of the database, so both have to let go before the same file
  // is opened again. A second call keeps the stored entries and may bring a new cap.
  void Open(size_t cap = kMaxPendingPerTarget) {
    queue_.reset();
    db_.reset();
    auto db = kv::Db::Open(dir_ + "/relay_fedqueue.db", 0600, 2s, {});
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::shared_ptr<kv::Db>(std::move(*db));
    auto q = Queue::New(db_, cap);
    ASSERT_TRUE(q) << q.error().message();
    queue_ = *q;
  }
  // One time serves as both the envelope's own timestamp and the queueing time; only the latter
  // decides eviction and expiry.
  static Pending P(std::string target, std::string to, std::string id, int64_t at,
                   std::string device = "") {
    Pending p;
    p.target = std::move(target);
    p.envelope.id = std::move(id);
    p.envelope.to = std::move(to);
    p.envelope.to_device = std::move(device);
    p.envelope.from = "sender";
    p.envelope.payload = "cipher";
    p.envelope.ts = at;
    p.enqueued_at = at;
    return p;
  }
  // The order is that of the keys: by target, then by ref. As the ref is a hash, entries of one
  // target come in no useful order, and tests with several of them compare sizes or sort.
  std::vector<std::string> Listed() {
    std::vector<std::string> out;
    auto all = queue_->List();
    EXPECT_TRUE(all);
    if (!all) return out;
    for (const auto& p : *all) out.push_back(p.target + "|" + p.envelope.to + "|" + p.envelope.id);
    return out;
  }

  std::string dir_;
  std::shared_ptr<kv::Db> db_;
  std::shared_ptr<Queue> queue_;
};

TEST_F(QueueTest, OneEntryPerTargetAndEnvelopeSurvivingReopen) {
  ASSERT_TRUE(queue_->Put(P("peerB", "bob", "e1", 100)));
  // The time and the request flag are not part of the ref, so this is the same envelope and takes
  // the place of the first.
  Pending again = P("peerB", "bob", "e1", 200);
  again.is_request = true;
  ASSERT_TRUE(queue_->Put(again));  // replaces
  ASSERT_TRUE(queue_->Put(P("peerC", "bob", "e1", 100)));
  // The same ID for another device of the recipient is another envelope.
  ASSERT_TRUE(queue_->Put(P("peerB", "bob", "e1", 100, "tablet")));
  Open();
  auto all = queue_->List();
  ASSERT_TRUE(all);
  // Four puts, one of which replaced another, leave two entries for peerB and one for peerC.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(*queue_->CountFor("peerB"), 2u);
  EXPECT_EQ(*queue_->CountFor("peerC"), 1u);
  bool found_replaced = false;
  for (const auto& p : *all) {
    if (p.target == "peerB" && p.envelope.to_device.empty()) {
      found_replaced = true;
      EXPECT_EQ(p.enqueued_at, 200);
      EXPECT_TRUE(p.is_request);
      EXPECT_EQ(p.envelope.payload, "cipher");
    }
  }
  EXPECT_TRUE(found_replaced);
  // Get by the listed keys gives the same entries.
  auto keys = queue_->Keys();
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 3u);
  // Keys sort by target first, so the first one belongs to peerB whatever the hashes are.
  auto first = queue_->Get((*keys)[0]);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->target, "peerB");
}

TEST_F(QueueTest, EqualIdsOfTwoRecipientsStayApart) {
  ASSERT_TRUE(queue_->Put(P("peerB", "bob", "same", 100)));
  ASSERT_TRUE(queue_->Put(P("peerB", "carol", "same", 100)));
  ASSERT_TRUE(queue_->Put(P("peerC", "bob", "same", 100)));
  EXPECT_EQ(Listed().size(), 3u);

  // Bob's envelope leaves every target; Carol's stays.
  ASSERT_TRUE(queue_->DeleteAllForEnv(EnvelopeRef(P("", "bob", "same", 0).envelope)));
  // The ref was made from an entry with an empty target, which works because the target is not
  // hashed.
  EXPECT_EQ(Listed(), std::vector<std::string>{"peerB|carol|same"});
  EXPECT_EQ(*queue_->CountFor("peerC"), 0u);

  // This entry went with the call above; deleting it again succeeds and leaves the count as it
  // was.
  ASSERT_TRUE(queue_->Delete("peerB", EnvelopeRef(P("", "bob", "same", 0).envelope)));
  EXPECT_EQ(Listed().size(), 1u);
  ASSERT_TRUE(queue_->Delete("peerB", EnvelopeRef(P("", "carol", "same", 0).envelope)));
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(*queue_->CountFor("peerB"), 0u);
}

TEST_F(QueueTest, AFullTargetEvictsItsOldest) {
  // Reopens with room for three entries per target.
  Open(3);
  ASSERT_TRUE(queue_->Put(P("peerB", "bob", "e-new", 300)));
  // The oldest entry is deliberately not the first one put, so eviction by insertion order would
  // drop e-new and fail the test.
  ASSERT_TRUE(queue_->Put(P("peerB", "bob", "e-old", 100)));
  ASSERT_TRUE(queue_->Put(P("peerB", "bob", "e-mid", 200)));
  ASSERT_TRUE(queue_->Put(P("peerC", "bob", "e-old", 100)));
  ASSERT_TRUE(queue_->Put(P("peerB", "bob", "e-4th", 400)));
  auto all = queue_->List();
  ASSERT_TRUE(all);
  std::vector<std::string> b;
  for (const auto& p : *all) {
    if (p.target == "peerB") b.push_back(p.envelope.id);
  }
  std::sort(b.begin(), b.end());
  EXPECT_EQ(b, (std::vector<std::string>{"e-4th", "e-mid", "e-new"}));
  EXPECT_EQ(*queue_->CountFor("peerB"), 3u);
  // Another target is not touched.
  EXPECT_EQ(*queue_->CountFor("peerC"), 1u);
  // Replacing an entry of a full target evicts nothing.
  ASSERT_TRUE(queue_->Put(P("peerB", "bob", "e-mid", 500)));
  EXPECT_EQ(*queue_->CountFor("peerB"), 3u);
  // Three entries for peerB and one for peerC: the replaced e-mid gave up its own place.
  EXPECT_EQ(queue_->List()->size(), 4u);
}

TEST_F(QueueTest, PurgeDropsEntriesQueuedBeforeTheCutoff) {
  const int64_t now = 1'700'000'000;
  const int64_t week = 7 * 24 * 3600;
  // One second before the cutoff is expired, while the next entry sits exactly on it and has to
  // stay.
  ASSERT_TRUE(queue_->Put(P("peerB", "bob", "stale", now - week - 1)));
  ASSERT_TRUE(queue_->Put(P("peerB", "bob", "edge", now - week)));
  // An address as target brings slashes and digits into the key, which is still split by counting
  // from its end.
  ASSERT_TRUE(queue_->Put(P("/ip4/1.2.3.4/tcp/1/p2p/x", "bob", "fresh", now)));
  ASSERT_TRUE(queue_->PurgeExpired(now - week));
  std::vector<std::string> ids;
  for (const auto& p : *queue_->List()) ids.push_back(p.envelope.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"edge", "fresh"}));
  EXPECT_EQ(*queue_->CountFor("peerB"), 1u);
}

TEST_F(QueueTest, PurgeRunsInBatches) {
  // Two full batches and one entry more, 1001 in all, so the last batch is a partial one.
  for (int i = 0; i < kPurgeBatch * 2 + 1; ++i) {
    ASSERT_TRUE(queue_->Put(P("peerB", "bob", "e" + std::to_string(i), 10)));
  }
  // Taken after the puts, since each of those is an update of its own.
  const uint64_t before = db_->Commits();
  ASSERT_TRUE(queue_->PurgeExpired(11));
  // Batches of 500, 500 and 1 make three commits; the read that collects the expired keys adds
  // none.
  EXPECT_EQ(db_->Commits() - before, 3u);
  EXPECT_TRUE(queue_->List()->empty());
  EXPECT_EQ(*queue_->CountFor("peerB"), 0u);
}

// A retry carries the sender's token, so the entry keeps it; entries written before tokens
// travelled have none and still decode.
TEST_F(QueueTest, KeepsTheTokenAndReadsEntriesWithout) {
  Pending p = P("peer-1", "bob", "e1", 100);
  p.auth.accept_receipt = crypto::AcceptReceipt{"bob", "sender", 7, "sig"};
  ASSERT_TRUE(queue_->Put(p));
  // Written out by hand because EncodePending is the code under test here; the text has no token
  // members at all.
  const std::string old =
      R"({"target":"peer-2","envelope":{"id":"e2","to":"bob","payload":"AQI="},)"
      R"("is_request":true,"enqueued_at":100})";
  auto old_entry = DecodePending(old);
  ASSERT_TRUE(old_entry) << old_entry.error().message();
  EXPECT_TRUE(old_entry->auth.empty());
  EXPECT_TRUE(old_entry->is_request);
  ASSERT_TRUE(queue_->Put(*old_entry));

  Open();  // what a restart reads back
  auto all = queue_->List();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // peer-1 sorts before peer-2, so index 0 is the entry with the token and index 1 the one
  // without.
  ASSERT_TRUE((*all)[0].auth.accept_receipt);
  EXPECT_EQ((*all)[0].auth.accept_receipt->sig, "sig");
  EXPECT_EQ((*all)[0].auth.count(), 1);
  EXPECT_TRUE((*all)[1].auth.empty());
  EXPECT_EQ((*all)[1].envelope.id, "e2");
}

}  // namespace
}  // namespace talvenor::federation
