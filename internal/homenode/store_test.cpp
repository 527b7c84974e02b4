#include "internal/homenode/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/log/log.h"

namespace talvenor::homenode {

namespace asio = platform::asio;
namespace {

namespace fs = std::filesystem;
namespace kv = platform::kv;
using protocol::Envelope;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Envelope Env(std::string to, std::string to_device, int64_t ts, std::string id) {
  Envelope e;
  e.id = std::move(id);
  e.from = "sender";
  e.to = std::move(to);
  e.to_device = std::move(to_device);
  e.payload = "ciphertext";
  e.ts = ts;
  return e;
}

std::vector<std::string> Ids(const std::vector<Envelope>& envs) {
  std::vector<std::string> ids;
  for (const auto& e : envs) ids.push_back(e.id);
  return ids;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/homenode_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/messages.db";
    Open();
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }
  void Open() {
    auto s = Store::NewStore(path_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
  }
  // Writes raw entries beside the store's own, as a damaged or foreign file would hold them.
  void PutRaw(const std::vector<std::pair<std::string, std::string>>& entries) {
    ASSERT_TRUE(store_->Close());
    store_.reset();
    {
      auto db = kv::Db::Open(path_, 0600, std::chrono::seconds(2), {std::string(kBucket)});
      ASSERT_TRUE(db) << db.error().message();
      auto st = (*db)->Update([&](kv::Txn& txn) -> platform::Status {
        for (const auto& [k, v] : entries) {
          if (auto r = txn.Put(kBucket, k, v); !r) return r;
        }
        return platform::Ok();
      });
      ASSERT_TRUE(st) << st.error().message();
    }
    Open();
  }
  std::vector<Envelope> List(std::string_view to, std::string_view dev) {
    auto r = store_->List(to, dev);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<Envelope>{};
  }
  uint64_t Count() {
    auto n = store_->Count();
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : 0;
  }

  std::string dir_, path_;
  std::shared_ptr<Store> store_;
};

TEST_F(StoreTest, KeyLayout) {
  struct Case {
    Envelope env;
    bool is_request;
    std::string key;
  } cases[] = {
      {Env("alice", "phone", 1700000000, "m1"), false, "alice/phone/C/00000000001700000000-m1"},
      {Env("alice", "", 5, "m2"), false, "alice//C/00000000000000000005-m2"},
      {Env("alice", "phone", 7, "r1"), true, "alice/phone/R/00000000000000000007-r1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Store::Key(c.env, c.is_request), c.key);
  }
}

TEST_F(StoreTest, ListOrderAndQueues) {
  // Inserted out of order: ordinary envelopes come first, oldest first; equal times by ID;
  // requests after them.
  ASSERT_TRUE(store_->Put(Env("alice", "phone", 30, "c3"), false));
  ASSERT_TRUE(store_->Put(Env("alice", "phone", 5, "r1"), true));
  ASSERT_TRUE(store_->Put(Env("alice", "phone", 10, "c1b"), false));
  ASSERT_TRUE(store_->Put(Env("alice", "phone", 10, "c1a"), false));
  ASSERT_TRUE(store_->Put(Env("alice", "phone", 1, "r0"), true));
  // Other queues of the same user and a user whose key extends alice's.
  ASSERT_TRUE(store_->Put(Env("alice", "", 2, "shared"), false));
  ASSERT_TRUE(store_->Put(Env("alice", "phone2", 2, "other-device"), false));
  ASSERT_TRUE(store_->Put(Env("alicex", "phone", 2, "other-user"), false));

  EXPECT_EQ(Ids(List("alice", "phone")),
            (std::vector<std::string>{"c1a", "c1b", "c3", "r0", "r1"}));
  EXPECT_EQ(Ids(List("alice", "")), std::vector<std::string>{"shared"});
  EXPECT_TRUE(List("bob", "phone").empty());

  // The stored value is the envelope as it was put.
  Envelope want = Env("alice", "", 2, "shared");
  want.from_device = "laptop";
  want.ttl = 60;
  want.kind = "delivered_notify";
  ASSERT_TRUE(store_->Put(want, false));
  auto shared = List("alice", "");
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0], want);
}

TEST_F(StoreTest, ListSkipsUndecodableValues) {
  ASSERT_TRUE(store_->Put(Env("alice", "phone", 1, "good"), false));
  PutRaw({{"alice/phone/C/00000000000000000002-bad", "not json"}});
  EXPECT_EQ(Ids(List("alice", "phone")), std::vector<std::string>{"good"});
}

TEST_F(StoreTest, EvictsOldestOfTheClassOnly) {
  // A few ordinary envelopes that the request limit must never touch.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store_->Put(Env("alice", "phone", 1000 + i, "c" + std::to_string(i)), false));
  }
  for (int i = 0; i <= static_cast<int>(kMaxRequests); ++i) {
    ASSERT_TRUE(store_->Put(Env("alice", "phone", 100 + i, "r" + std::to_string(i)), true));
  }
  auto envs = List("alice", "phone");
  ASSERT_EQ(envs.size(), 3 + kMaxRequests);
  EXPECT_EQ(envs[0].id, "c0");
  EXPECT_EQ(envs[3].id, "r1");  // r0, the oldest request, was evicted
  EXPECT_EQ(envs.back().id, "r" + std::to_string(kMaxRequests));

  // The ordinary queue of another device fills up to its own limit.
  for (int i = 0; i <= static_cast<int>(kMaxOthers); ++i) {
    ASSERT_TRUE(store_->Put(Env("alice", "tablet", 10 + i, "t" + std::to_string(i)), false));
  }
  auto tablet = List("alice", "tablet");
  ASSERT_EQ(tablet.size(), kMaxOthers);
  EXPECT_EQ(tablet.front().id, "t1");
  EXPECT_EQ(List("alice", "phone").size(), 3 + kMaxRequests);
  EXPECT_EQ(Count(), 3 + kMaxRequests + kMaxOthers);
}

TEST_F(StoreTest, DeleteRemovesOneMatchInItsQueue) {
  ASSERT_TRUE(store_->Put(Env("alice", "phone", 1, "m1"), false));
  ASSERT_TRUE(store_->Put(Env("alice", "phone", 2, "m2"), true));
  ASSERT_TRUE(store_->Put(Env("alice", "", 1, "m1"), false));

  ASSERT_TRUE(store_->Delete("alice", "phone", "m2"));
  ASSERT_TRUE(store_->Delete("alice", "phone", "m1"));
  EXPECT_TRUE(List("alice", "phone").empty());
  // Same ID in the shared queue is a different copy.
  EXPECT_EQ(Ids(List("alice", "")), std::vector<std::string>{"m1"});
  // No match is not an error.
  EXPECT_TRUE(store_->Delete("alice", "phone", "m1"));
  EXPECT_TRUE(store_->Delete("nobody", "", "m1"));
}

TEST_F(StoreTest, DeleteDeviceAndAccountKeepOthers) {
  ASSERT_TRUE(store_->Put(Env("abc", "phone", 1, "a1"), false));
  ASSERT_TRUE(store_->Put(Env("abc", "phone", 2, "a2"), true));
  ASSERT_TRUE(store_->Put(Env("abc", "tablet", 1, "a3"), false));
  ASSERT_TRUE(store_->Put(Env("abc", "", 1, "a4"), false));
  ASSERT_TRUE(store_->Put(Env("abcd", "phone", 1, "d1"), false));

  ASSERT_TRUE(store_->DeleteDevice("abc", "phone"));
  EXPECT_TRUE(List("abc", "phone").empty());
  EXPECT_EQ(Ids(List("abc", "tablet")), std::vector<std::string>{"a3"});

  ASSERT_TRUE(store_->DeleteAccount("abc"));
  EXPECT_TRUE(List("abc", "tablet").empty());
  EXPECT_TRUE(List("abc", "").empty());
  EXPECT_EQ(Ids(List("abcd", "phone")), std::vector<std::string>{"d1"});
  EXPECT_EQ(Count(), 1u);
}

// Device IDs may hold "/", so some keys of other queues begin with the prefix of "phone".
TEST_F(StoreTest, QueuesOfDevicesWhoseIdExtendsAnotherStayApart) {
  const std::vector<std::pair<std::string, std::string>> others = {
      {"alice", "phone/2"}, {"alice", "phone/C"}, {"alice", "phone/R/x"}, {"alice/phone", ""}};
  for (const auto& [to, dev] : others) {
    ASSERT_TRUE(store_->Put(Env(to, dev, 1, "m1"), false));
    ASSERT_TRUE(store_->Put(Env(to, dev, 2, "r1"), true));
  }
  ASSERT_TRUE(store_->Put(Env("alice", "phone", 3, "own"), false));

  EXPECT_EQ(Ids(List("alice", "phone")), std::vector<std::string>{"own"});
  // An acknowledgement on "phone" of an ID it never had must not take another device's copy.
  ASSERT_TRUE(store_->Delete("alice", "phone", "m1"));
  ASSERT_TRUE(store_->Delete("alice", "phone", "r1"));
  ASSERT_TRUE(store_->DeleteDevice("alice", "phone"));
  EXPECT_TRUE(List("alice", "phone").empty());
  for (const auto& [to, dev] : others) {
    SCOPED_TRACE(to + " " + dev);
    EXPECT_EQ(Ids(List(to, dev)), (std::vector<std::string>{"m1", "r1"}));
  }

  // A full request queue of device "phone/R" lies inside the request prefix of "phone", yet a
  // request for "phone" evicts none of it.
  for (int i = 0; i < static_cast<int>(kMaxRequests); ++i) {
    ASSERT_TRUE(store_->Put(Env("alice", "phone/R", 10 + i, "q" + std::to_string(i)), true));
  }
  ASSERT_TRUE(store_->Put(Env("alice", "phone", 5, "req"), true));
  EXPECT_EQ(List("alice", "phone/R").size(), kMaxRequests);
  EXPECT_EQ(Ids(List("alice", "phone")), std::vector<std::string>{"req"});
  // Its own limit still holds.
  ASSERT_TRUE(store_->Put(Env("alice", "phone/R", 500, "q-last"), true));
  auto full = List("alice", "phone/R");
  ASSERT_EQ(full.size(), kMaxRequests);
  EXPECT_EQ(full.front().id, "q1");
  EXPECT_EQ(full.back().id, "q-last");
}

TEST_F(StoreTest, PurgeExpiredByCutoff) {
  const int64_t now = Now();
  const int64_t day = 24 * 3600;
  ASSERT_TRUE(store_->Put(Env("alice", "phone", now - 31 * day, "old"), false));
  ASSERT_TRUE(store_->Put(Env("alice", "", now - 31 * day, "old-req"), true));
  ASSERT_TRUE(store_->Put(Env("alice", "phone", now - 29 * day, "recent"), false));
  PutRaw({{"alice/phone/C/00000000000000000001-junk", "not json"}});

  ASSERT_TRUE(store_->PurgeExpired(now - 30 * day));
  EXPECT_EQ(Ids(List("alice", "phone")), std::vector<std::string>{"recent"});
  EXPECT_TRUE(List("alice", "").empty());
  // The undecodable entry is never purged.
  EXPECT_EQ(Count(), 2u);
}

TEST_F(StoreTest, PurgeCoversMoreThanOneBatch) {
  const int64_t n = 2 * kPurgeBatch + 1;
  for (int64_t i = 0; i < n; ++i) {
    // Spread over recipients so no class limit applies.
    ASSERT_TRUE(store_->Put(Env("user" + std::to_string(i % 3), "d", 100 + i, "e"), false));
  }
  ASSERT_TRUE(store_->Put(Env("user0", "d", 5000, "keep"), false));
  ASSERT_EQ(Count(), static_cast<uint64_t>(n + 1));
  ASSERT_TRUE(store_->PurgeExpired(5000));
  EXPECT_EQ(Ids(List("user0", "d")), std::vector<std::string>{"keep"});
  EXPECT_EQ(Count(), 1u);
}

TEST_F(StoreTest, CountByRecipient) {
  ASSERT_TRUE(store_->Put(Env("alice", "phone", 1, "a1"), false));
  ASSERT_TRUE(store_->Put(Env("alice", "", 1, "a2"), true));
  ASSERT_TRUE(store_->Put(Env("bob", "", 1, "b1"), false));
  // Keys without an owner before a "/" are not anyone's.
  PutRaw({{"noslash", "{}"}, {"/leading", "{}"}});

  auto counts = store_->CountByRecipient();
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (std::unordered_map<std::string, uint64_t>{{"alice", 2}, {"bob", 1}}));
  EXPECT_EQ(Count(), 5u);
}

TEST_F(StoreTest, ReopenKeepsEnvelopesAndSecondOpenTimesOut) {
  ASSERT_TRUE(store_->Put(Env("alice", "phone", 1, "m1"), false));
  auto second = Store::NewStore(path_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kv::ErrTimeout()));
  EXPECT_EQ(second.error().message().rfind("open db: ", 0), 0u) << second.error().message();

  ASSERT_TRUE(store_->Close());
  Open();
  EXPECT_EQ(Ids(List("alice", "phone")), std::vector<std::string>{"m1"});
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StoreTest, OversizedKeyIsRefused) {
  auto env = Env("alice", std::string(600, 'd'), 1, "m1");
  auto st = store_->Put(env, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kv::ErrKeyRefused()));
  EXPECT_EQ(Count(), 0u);
}

Envelope From(std::string from, Envelope e) {
  e.from = std::move(from);
  return e;
}

std::vector<std::string> Senders(const std::vector<Envelope>& envs) {
  std::vector<std::string> out;
  for (const auto& e : envs) out.push_back(e.from + ":" + e.id);
  return out;
}

TEST_F(StoreTest, AnEnvelopeNeverReplacesAnotherSenders) {
  using Got = std::vector<std::string>;
  // A key as files written before senders took part in it hold it.
  Envelope old = From("alice", Env("bob", "", 10, "m1"));
  PutRaw({{Store::Key(old, false), protocol::EncodeEnvelope(old)}});
  // Carol and Dave pick the same ts and ID; Alice sends hers again.
  ASSERT_TRUE(store_->Put(From("carol", Env("bob", "", 10, "m1")), false));
  ASSERT_TRUE(store_->Put(From("dave", Env("bob", "", 10, "m1")), false));
  Envelope again = old;
  again.payload = "resent";
  ASSERT_TRUE(store_->Put(again, false));
  ASSERT_TRUE(store_->Put(From("carol", Env("bob", "", 10, "m1x")), false));
  // Every sender's envelope is there once, in key order: by time, then ID, then arrival.
  EXPECT_EQ(Senders(List("bob", "")), (Got{"alice:m1", "carol:m1", "dave:m1", "carol:m1x"}));
  EXPECT_EQ(List("bob", "")[0].payload, "resent");

  // An acknowledgement that names its sender takes that sender's envelope only.
  ASSERT_TRUE(store_->Delete("bob", "", "m1", "dave"));
  EXPECT_EQ(Senders(List("bob", "")), (Got{"alice:m1", "carol:m1", "carol:m1x"}));
  ASSERT_TRUE(store_->Delete("bob", "", "m1", "nobody"));
  EXPECT_EQ(Count(), 3u);
  // One without a sender takes the first of the ID.
  ASSERT_TRUE(store_->Delete("bob", "", "m1"));
  EXPECT_EQ(Senders(List("bob", "")), (Got{"carol:m1", "carol:m1x"}));
}

TEST_F(StoreTest, AFutureTsDoesNotOutliveLaterEnvelopes) {
  int64_t clock = 1700000000;
  store_.reset();
  auto s =
      Store::NewStore(path_, [&clock] { return platform::WallTime(std::chrono::seconds(clock)); });
  ASSERT_TRUE(s) << s.error().message();
  store_ = *s;

  // One sender fills Bob's request queue with envelopes stamped at the end of time.
  const int64_t far = std::numeric_limits<int64_t>::max();
  for (size_t i = 0; i < kMaxRequests; ++i) {
    ASSERT_TRUE(store_->Put(From("mallory", Env("bob", "", far, "f" + std::to_string(i))), true));
  }
  // Later, another sender's request arrives, and the flood goes on.
  clock += 10;
  ASSERT_TRUE(store_->Put(From("alice", Env("bob", "", clock, "honest")), true));
  clock += 10;
  ASSERT_TRUE(store_->Put(From("mallory", Env("bob", "", far, "f-more")), true));

  auto queued = List("bob", "");
  ASSERT_EQ(queued.size(), kMaxRequests);
  const auto senders = Senders(queued);
  EXPECT_NE(std::find(senders.begin(), senders.end(), "alice:honest"), senders.end());
  // The flood's oldest went, and every envelope kept the ts it was sent with.
  EXPECT_NE(queued[0].id, "f0");
  EXPECT_EQ(queued.back().id, "f-more");
  for (const auto& e : queued) EXPECT_EQ(e.ts, e.from == "alice" ? clock - 10 : far) << e.id;
}

class ExpiryTest : public StoreTest {
 protected:
  // Runs the expiry task with a short period until `done` holds (or a generous limit passes),
  // then cancels it and checks that it ends.
  void RunExpiryUntil(const std::function<bool()>& done) {
    asio::io_context ctx;
    asio::cancellation_signal stop;
    bool ended = false;
    asio::co_spawn(
        ctx,
        [](std::shared_ptr<Store> s, bool* ended) -> Task<void> {
          co_await RunExpiry(std::move(s), std::chrono::milliseconds(20));
          *ended = true;
        }(store_, &ended),
        asio::bind_cancellation_slot(stop.slot(), asio::detached));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      ctx.run_one_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(done());
    stop.emit(asio::cancellation_type::terminal);
    ctx.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(ended) << "the expiry task must end when cancelled";
  }
};

TEST_F(ExpiryTest, PurgesOldEnvelopesAndLogsFailures) {
  std::vector<std::string> logs;
  platform::log::SetStderrEnabled(false);
  platform::log::SetSink([&](std::string_view r) { logs.emplace_back(r); });

  const int64_t day = 24 * 3600;
  ASSERT_TRUE(store_->Put(Env("alice", "phone", Now() - 31 * day, "old"), false));
  ASSERT_TRUE(store_->Put(Env("alice", "phone", Now() - 29 * day, "recent"), false));
  RunExpiryUntil([&] { return Count() == 1; });
  EXPECT_EQ(Ids(List("alice", "phone")), std::vector<std::string>{"recent"});
  EXPECT_TRUE(logs.empty());

  ASSERT_TRUE(store_->Close());
  RunExpiryUntil([&] { return !logs.empty(); });
  ASSERT_FALSE(logs.empty());
  EXPECT_NE(logs[0].find("homenode purge expired: "), std::string::npos) << logs[0];

  platform::log::SetSink(nullptr);
  platform::log::SetStderrEnabled(true);
  Open();
}

}  // namespace
}  // namespace talvenor::homenode
