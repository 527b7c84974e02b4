#include "internal/handles/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/handles/republisher.h"
#include "internal/handles/validator.h"
#include "platform/runtime/runtime.h"
#include "tests/support/directory/records.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::handles {
namespace {

using testsupport::Identity;
using testsupport::SignedHandleRecord;
namespace kv = platform::kv;

class HandleStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/handles_store_XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto db = kv::Db::Open(dir_ + "/channels.db", 0600, std::chrono::seconds(1), {});
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::shared_ptr<kv::Db>(std::move(*db));
    auto store = Store::NewStore(db_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
  }
  void TearDown() override {
    // The store shares ownership of the database, so both references are dropped before the
    // directory is removed.
    store_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Reads the bucket through the database itself, because the store has no method that returns an
  // index entry.
  std::optional<std::string> IndexOf(const std::string& channel) {
    std::optional<std::string> out;
    EXPECT_TRUE(db_->View([&](kv::Txn& txn) -> Status {
      auto v = txn.Get(kHandlesByIdBucket, channel);
      if (!v) return v.error();
      out = *v;
      return platform::Ok();
    }));
    return out;
  }
  // A read error fails the test instead of passing as "not stored".
  bool Stored(const std::string& handle) {
    auto got = store_->Get(handle);
    EXPECT_TRUE(got) << got.error().message();
    return got && got->has_value();
  }

  // Proofs of work are slow to mine, so each (handle, channel) is mined once for the suite.
  static const ChannelHandleRecord& Rec(const std::string& handle, const std::string& channel) {
    // One creator signs every record, so rival records for a handle differ in channel but not in
    // creator. A refusal therefore shows that the binding goes by channel.
    static const Identity creator = Identity::Generate();
    static std::map<std::pair<std::string, std::string>, ChannelHandleRecord> mined;
    // Tests hold several of the returned references at once. That works because inserting into a
    // std::map does not move the elements already there.
    auto [it, fresh] = mined.try_emplace({handle, channel});
    if (fresh) it->second = SignedHandleRecord(creator, handle, channel, 10);
    return it->second;
  }

  std::string dir_;
  std::shared_ptr<kv::Db> db_;
  std::shared_ptr<Store> store_;
};

TEST_F(HandleStoreTest, RegisterReleaseAndTaken) {
  const auto& a = Rec("news", "chan-a");
  const auto& b = Rec("news", "chan-b");
  ASSERT_TRUE(store_->Register(a));
  EXPECT_TRUE(store_->Register(a)) << "re-registering the same binding is fine";
  Status taken = store_->Register(b);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Is(ErrHandleTaken()));
  EXPECT_EQ(taken.error().message(), "handles: handle taken by another channel");

  auto bad = a;
  // The address list is unsigned, so clearing it leaves the signature and proof intact and gives
  // exactly one reason to refuse.
  bad.hn_multiaddrs.clear();
  Status refused = store_->Register(bad);
  EXPECT_EQ(refused.error().message(), "handles: register verify: empty_multiaddrs");
  // Wrapping adds text in front but keeps the cause recognisable to Is.
  EXPECT_TRUE(refused.error().Is(ErrEmptyMultiaddrs()));

  // The refused registration of chan-b must have left the handle with chan-a.
  EXPECT_TRUE(store_->Release("chan-b", "news").error().Is(ErrHandleNotRegistered()));
  EXPECT_TRUE(store_->Release("chan-a", "nothing").error().Is(ErrHandleNotRegistered()));
  ASSERT_TRUE(store_->Release("chan-a", "news"));
  EXPECT_FALSE(Stored("news"));
  EXPECT_FALSE(IndexOf("chan-a"));
  EXPECT_TRUE(store_->Register(b)) << "a released handle is free again";
}

TEST_F(HandleStoreTest, GetListAndCorruptEntries) {
  const auto& a = Rec("alpha", "chan-a");
  ASSERT_TRUE(store_->Put(a));
  // Written past the store, since Put would refuse anything that does not verify.
  ASSERT_TRUE(db_->Update([](kv::Txn& txn) { return txn.Put(kHandlesBucket, "broken", "{"); }));
  auto got = store_->Get("alpha");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, a);
  EXPECT_TRUE(store_->Get("missing")->has_value() == false);
  // Get reports the corrupt entry as an error, whereas ListAll below leaves it out and still
  // succeeds.
  auto broken = store_->Get("broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("handles: get \"broken\": ", 0), 0u);
  auto all = store_->ListAll();
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].handle, "alpha");
  // Put writes no index entry, and Delete leaves the index alone.
  EXPECT_FALSE(IndexOf("chan-a"));
  // Put already stored this record for chan-a, so the handle counts as held by the same channel
  // and registering it succeeds.
  ASSERT_TRUE(store_->Register(a));
  ASSERT_TRUE(store_->Delete("alpha"));
  EXPECT_FALSE(Stored("alpha"));
  EXPECT_EQ(IndexOf("chan-a"), "alpha");
}

TEST_F(HandleStoreTest, ConcurrentRegistrations) {
  // Three channels race for one handle; then one channel races through three new handles.
  const std::vector<ChannelHandleRecord> rivals = {Rec("news", "chan-a"), Rec("news", "chan-b"),
                                                   Rec("news", "chan-c")};
  const std::vector<ChannelHandleRecord> renames = {Rec("alpha", "chan-a"), Rec("beta", "chan-a"),
                                                    Rec("gamma", "chan-a")};
  // Runs register_one on every record in its own thread. Each thread writes only its own slot of
  // results, which was sized beforehand, so no lock is needed, and the joins come before the
  // results are read.
  auto race = [](const std::vector<ChannelHandleRecord>& recs, auto register_one) {
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    std::vector<Status> results(recs.size());
    for (size_t i = 0; i < recs.size(); ++i) {
      threads.emplace_back([&, i] {
        // Each thread reports in and then waits until all have, so the calls start close together
        // instead of in order of thread creation.
        go.fetch_add(1);
        while (go.load() < static_cast<int>(recs.size())) std::this_thread::yield();
        results[i] = register_one(recs[i]);
      });
    }
    for (auto& t : threads) t.join();
    return results;
  };
  auto won = race(rivals, [this](const ChannelHandleRecord& r) { return store_->Register(r); });
  int winners = 0;
  std::string winner;
  for (size_t i = 0; i < won.size(); ++i) {
    if (won[i]) {
      ++winners;
      winner = rivals[i].channel_id;
    } else {
      // A loser must be told that the handle is taken; any other error would mean that the race
      // broke something else.
      EXPECT_TRUE(won[i].error().Is(ErrHandleTaken())) << won[i].error().message();
    }
  }
  ASSERT_EQ(winners, 1);
  // The record and the index must agree on the same winner.
  EXPECT_EQ((*store_->Get("news"))->channel_id, winner);
  EXPECT_EQ(IndexOf(winner), "news");

  auto renamed =
      race(renames, [this](const ChannelHandleRecord& r) { return store_->Register(r); });
  // No other channel wants these handles, so every registration succeeds and each removes the name
  // before it. In the order alpha, gamma, beta, the second deletes "alpha", the third deletes
  // "gamma", and only "beta" stays.
  for (const Status& st : renamed) EXPECT_TRUE(st);
  // Whichever came last holds the channel; every earlier name is gone. (The winner of the first
  // race may have been chan-a, whose "news" then went too.)
  auto current = IndexOf("chan-a");
  ASSERT_TRUE(current);
  int kept = 0;
  for (const auto& r : renames) kept += Stored(r.handle) ? 1 : 0;
  EXPECT_EQ(kept, 1);
  // Together with the count of one, this proves that the index names the surviving record.
  EXPECT_TRUE(Stored(*current));
}

TEST_F(HandleStoreTest, RenameLeavesAHandleOfAnotherChannel) {
  // A record written by Put (as a record fetched for another channel is) under the name this
  // channel used to hold must survive the channel's move to a new name.
  const auto& first = Rec("alpha", "chan-a");
  const auto& other = Rec("alpha", "chan-b");
  const auto& second = Rec("beta", "chan-a");
  ASSERT_TRUE(store_->Register(first));
  // From here the index of chan-a says "alpha" while the record under "alpha" names chan-b.
  // Trusting the index alone would make the next registration delete the other channel's record.
  ASSERT_TRUE(store_->Put(other));
  ASSERT_TRUE(store_->Register(second));
  auto kept = store_->Get("alpha");
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ((*kept)->channel_id, "chan-b");
}

// The DHT as the republisher sees it: what was put, in order.
class RecordingDht : public DhtValues {
 public:
  Task<Status> PutValue(std::string key, std::string value, Clock::time_point) override {
    // Nothing is awaited while the lock is held, so the coroutine cannot suspend and resume on
    // another thread with it.
    std::lock_guard lock(mu);
    puts.emplace_back(std::move(key), std::move(value));
    co_return platform::Ok();
  }
  // Needed only to complete the interface; the republisher never reads from the DHT.
  Task<Result<std::string>> GetValue(std::string, Clock::time_point) override {
    co_return Error("not found");
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> puts;
};

class Counts : public SubscriberCounter {
 public:
  Result<uint64_t> CountChannel(std::string_view channel) override {
    // Covers all three outcomes of a count: an error, zero, and a positive number.
    if (channel == "chan-c") return Error("count failed");
    return channel == "chan-b" ? 0 : 3;
  }
};

class Users : public UserRepublisher {
 public:
  Task<Status> RepublishAll() override {
    ++passes;
    co_return platform::Ok();
  }
  std::atomic<int> passes{0};
};

TEST_F(HandleStoreTest, RepublisherSkipsChannelsWithoutSubscribers) {
  // chan-a has subscribers, chan-b none, and chan-c's count fails.
  ASSERT_TRUE(store_->Register(Rec("alpha", "chan-a")));
  ASSERT_TRUE(store_->Register(Rec("news", "chan-b")));
  ASSERT_TRUE(store_->Register(Rec("gamma", "chan-c")));
  auto dht = std::make_shared<RecordingDht>();
  auto users = std::make_shared<Users>();
  // The members are given in declaration order, and the interval and record limit keep their
  // defaults, which a single pass does not wait for.
  Republisher rep({dht, store_, users, std::make_shared<Counts>()});
  platform::asio::io_context io;
  platform::asio::co_spawn(io, rep.Pass(), [](std::exception_ptr e) {
    // Rethrowing carries an exception from the pass out of io.run() into the test.
    if (e) std::rethrow_exception(e);
  });
  // Returns once the pass has finished on this thread, so the puts can be read below without the
  // lock.
  io.run();
  std::map<std::string, std::string> put(dht->puts.begin(), dht->puts.end());
  EXPECT_EQ(put.size(), 2u);
  EXPECT_TRUE(put.count("/talvenor/channel-handle/alpha"));
  EXPECT_TRUE(put.count("/talvenor/channel-handle/gamma")) << "a failed count still republishes";
  auto stored = store_->Get("alpha");
  // The value put must be the stored record's own encoding, unsigned addresses included.
  EXPECT_EQ(put["/talvenor/channel-handle/alpha"], EncodeHandleRecord(**stored));
  EXPECT_EQ(users->passes.load(), 1);
}

// The user republisher that ends every pass, announcing each pass to the test.
class PassWatch : public UserRepublisher {
 public:
  // Pass calls this last, so once the count reaches n, the handle puts of n passes are complete.
  Task<Status> RepublishAll() override {
    {
      std::lock_guard lock(mu_);
      ++passes_;
    }
    cv_.notify_all();
    co_return platform::Ok();
  }
  int Passes() {
    std::lock_guard lock(mu_);
    return passes_;
  }
  bool AwaitPasses(int n) {
    std::unique_lock lock(mu_);
    // The condition is checked under the lock before waiting, so a pass that finished earlier is
    // not missed. After 10 seconds the result is false, so the test fails instead of hanging.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return passes_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int passes_ = 0;
};

// chan-b's subscriber count as the test sets it; every other channel has one subscriber.
class SettableCounts : public SubscriberCounter {
 public:
  Result<uint64_t> CountChannel(std::string_view channel) override {
    return channel == "chan-b" ? chan_b.load() : uint64_t{1};
  }
  // Atomic because the test sets it while the loop reads it on the pool thread.
  std::atomic<uint64_t> chan_b{0};
};

TEST_F(HandleStoreTest, RepublisherPassesEveryIntervalAskingForSubscribersEachTime) {
  ASSERT_TRUE(store_->Register(Rec("alpha", "chan-a")));
  ASSERT_TRUE(store_->Register(Rec("news", "chan-b")));
  auto dht = std::make_shared<RecordingDht>();
  auto watch = std::make_shared<PassWatch>();
  auto counts = std::make_shared<SettableCounts>();
  auto puts_of = [&dht](const std::string& handle) {
    // The loop may be appending on the pool thread at this moment.
    std::lock_guard lock(dht->mu);
    return std::count_if(dht->puts.begin(), dht->puts.end(), [&](const auto& put) {
      return put.first == "/talvenor/channel-handle/" + handle;
    });
  };
  platform::runtime::IoPool pool(1);
  pool.Start();
  Republisher rep({dht, store_, watch, counts, std::chrono::milliseconds(20)});
  rep.Start(pool.Next().get_executor());

  ASSERT_TRUE(watch->AwaitPasses(2)) << "no second pass after the interval";
  EXPECT_GE(puts_of("alpha"), 2);
  EXPECT_EQ(puts_of("news"), 0) << "a channel without subscribers was republished";
  // Once someone subscribes, the next whole pass republishes the channel.
  counts->chan_b = 3;
  // One more pass would not be enough, because the pass under way may have asked for the count
  // while it was still zero. If 5 passes are done, the sixth may still skip chan-b, but the
  // seventh began after the change.
  ASSERT_TRUE(watch->AwaitPasses(watch->Passes() + 2));
  EXPECT_GE(puts_of("news"), 1);

  // Stop waits for the loop to end, and the loop needs the pool's thread for that, so the pool is
  // stopped afterwards.
  rep.Stop();
  pool.Stop();
  pool.Join();
}

}  // namespace
}  // namespace talvenor::handles
