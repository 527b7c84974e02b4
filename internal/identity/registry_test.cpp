/*
 * Runs a Registry over a real store file in a temporary directory, with an in-memory map standing
 * in for the DHT and a recorder for the home advertiser. A test hands registry coroutines to a
 * local event loop, lets them finish, then compares the returned status with what the store and
 * the map hold. Signed records come from a cache shared by the suite, so a test that alters one
 * first takes a copy. Slow puts are simulated by setting put_time before the coroutines start.
 */
#include "internal/identity/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "platform/runtime/runtime.h"
#include "tests/support/directory/records.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::identity {
namespace {

using namespace std::chrono_literals;
using testsupport::Identity;
using testsupport::SignedUserRecord;
namespace kv = platform::kv;
namespace asio = platform::asio;

// A DHT without peers: what this node put is what it finds. A put may be made to take time, and
// then fails once its deadline passed first.
class LocalValues : public handles::DhtValues {
 public:
  // The deadline is looked at only after a simulated wait; with put_time at zero a put succeeds
  // whatever the deadline. A put that fails leaves the map as it was.
  Task<Status> PutValue(std::string key, std::string value, Clock::time_point deadline) override {
    if (put_time > Clock::duration::zero()) {
      asio::steady_timer timer(co_await asio::this_coro::executor, put_time);
      co_await timer.async_wait(platform::kUseTuple);
      if (Clock::now() > deadline) co_return Error("deadline passed");
    }
    // Locked after the wait, not before: a mutex held across the suspension would block the loop's
    // thread as soon as a second coroutine put a value.
    std::lock_guard lock(mu);
    values[key] = std::move(value);
    ++puts;
    co_return platform::Ok();
  }
  // A miss is an error, not an empty string, so the registry sees it as a failed lookup. The
  // deadline is ignored.
  Task<Result<std::string>> GetValue(std::string key, Clock::time_point) override {
    std::lock_guard lock(mu);
    auto it = values.find(key);
    if (it == values.end()) co_return Error("routing: not found");
    co_return Result<std::string>(boost::system::in_place_value, it->second);
  }
  // Plants a value past the registry's own checks and without the put_time wait; this is how
  // corrupt and misplaced records get in.
  void Set(const std::string& key, std::string value) {
    std::lock_guard lock(mu);
    values[key] = std::move(value);
  }
  // Returns a copy, so nothing points into the map once the lock is released.
  std::optional<std::string> Get(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  // Guards the map and the counter. put_time is read outside it, so tests set it before starting
  // the coroutines.
  std::mutex mu;
  std::map<std::string, std::string> values;
  int puts = 0;
  Clock::duration put_time{};
};

// Keeps keys in call order, repeats included, so comparing the whole vector also catches an
// unwanted second call.
class Homes : public HomeAdvertiser {
 public:
  void AdvertiseHome(std::string pubkey) override {
    std::lock_guard lock(mu);
    advertised.push_back(std::move(pubkey));
  }
  std::mutex mu;
  std::vector<std::string> advertised;
};

// Given to the registry as this node's home; a published record must carry it as its one home
// node.
constexpr char kHome[] = "/ip4/127.0.0.1/tcp/9001/p2p/12D3KooWHome";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/registry_XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto db = kv::Db::Open(dir_ + "/relay_users.db", 0600, 2s, {});
    ASSERT_TRUE(db) << db.error().message();
    store_ = *Store::NewStore(std::shared_ptr<kv::Db>(std::move(*db)));
    registry_ = std::make_unique<Registry>(RegistryDeps{dht_, store_, kHome});
    registry_->SetHomeAdvertiser(homes_);
  }
  // The registry works on the store, so it goes first; the directory is removed after both
  // pointers are dropped.
  void TearDown() override {
    registry_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Runs one registry call to its end on a fresh loop.
  template <class T>
  T Run(Task<T> task) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
    // No other thread drives this loop, so run() must come before get(), which would otherwise
    // wait forever. get() also rethrows what the coroutine threw.
    io.run();
    return fut.get();
  }
  void Run(Task<void> task) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    fut.get();
  }
  static Clock::time_point Soon() { return Clock::now() + 10s; }

  // Proofs of work are slow to mine, so each record is mined once for the suite, by one of three
  // users that live as long as the suite.
  static const Identity& Who(int i) {
    // Built on the first call and then kept, so the keys match between tests. The index must be 0,
    // 1 or 2; it is not checked.
    static const Identity ids[3] = {Identity::Generate(), Identity::Generate(),
                                    Identity::Generate()};
    return ids[i];
  }
  static const UserRecord& Mined(int who, const std::string& name, int64_t ts) {
    static std::map<std::tuple<int, std::string, int64_t>, UserRecord> mined;
    // try_emplace adds an empty record only for a new key, and fresh then says whether to mine.
    // Map nodes do not move, so a reference handed out earlier stays valid when later records are
    // added: the concurrent test holds one while mining the second.
    auto [it, fresh] = mined.try_emplace({who, name, ts});
    if (fresh) it->second = SignedUserRecord(Who(who), name, ts);
    return it->second;
  }

  std::string dir_;
  std::shared_ptr<LocalValues> dht_ = std::make_shared<LocalValues>();
  std::shared_ptr<Homes> homes_ = std::make_shared<Homes>();
  std::shared_ptr<Store> store_;
  std::unique_ptr<Registry> registry_;
  const Identity& alice_ = Who(0);
  const Identity& mallory_ = Who(1);
};

TEST_F(RegistryTest, PublishFillsHomeStoresIndexesAndAdvertises) {
  const UserRecord rec = Mined(0, "alice", 100);
  ASSERT_TRUE(Run(registry_->Publish(rec, Soon())));
  auto stored = store_->Get("alice");
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->home_nodes, std::vector<std::string>{kHome});
  const auto by_name = dht_->Get("/talvenor/user/alice");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name, dht_->Get("/talvenor/user-by-pubkey/" + alice_.pubkey));
  // Encoded from the stored record, not from rec, because the home is filled in during Publish.
  EXPECT_EQ(*by_name, protocol::EncodeUserRecord(**stored));
  EXPECT_EQ(homes_->advertised, std::vector<std::string>{alice_.pubkey});

  // The key index is gone (as after a restart of the DHT): the name this node published for
  // the key still finds the record.
  dht_->values.erase("/talvenor/user-by-pubkey/" + alice_.pubkey);
  auto found = Run(registry_->LookupByPubKey(alice_.pubkey, Soon()));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->username, "alice");

  UserRecord unsigned_rec = rec;
  // Flips one bit, so the signature keeps its length and it is the verification that fails.
  unsigned_rec.sig[0] ^= 1;
  Status refused = Run(registry_->Publish(unsigned_rec, Soon()));
  EXPECT_EQ(refused.error().message(), "invalid record: signature verification failed");
}

TEST_F(RegistryTest, RegisterKeepsTheOldestOfOneKeyAndRefusesOthers) {
  const UserRecord first = Mined(0, "alice", 200);
  const UserRecord newer = Mined(0, "alice", 300);
  const UserRecord older = Mined(0, "alice", 100);
  // Older than the other three records, yet refused: age decides only between records of the same
  // key.
  const UserRecord rival = Mined(1, "alice", 50);
  ASSERT_TRUE(Run(registry_->Register(first, Soon())));
  EXPECT_TRUE(Run(registry_->Register(first, Soon())).error().Is(ErrStaleTimestamp()));
  EXPECT_TRUE(Run(registry_->Register(newer, Soon())).error().Is(ErrStaleTimestamp()));
  EXPECT_TRUE(Run(registry_->Register(rival, Soon())).error().Is(ErrTaken()));
  // 100 is older than the stored 200 and has the same key, so it replaces it, where 200 again and
  // 300 were stale.
  ASSERT_TRUE(Run(registry_->Register(older, Soon())));
  auto found = Run(registry_->Lookup("alice", Soon()));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ts, 100);
  EXPECT_EQ((*store_->Get("alice"))->ts, 100);
}

TEST_F(RegistryTest, ConcurrentRegistrationsOfOneNameHaveOneWinner) {
  // Both pass the DHT check before either has published: the store decides.
  const UserRecord& a = Mined(0, "alice", 200);
  const UserRecord& m = Mined(1, "alice", 50);
  // Makes each put suspend, so the second registration gets to run before the first one's values
  // are in the map.
  dht_->put_time = 20ms;
  Status results[2];
  asio::io_context io;
  auto fa = asio::co_spawn(io, registry_->Register(a, Soon()), asio::use_future);
  auto fm = asio::co_spawn(io, registry_->Register(m, Soon()), asio::use_future);
  io.run();
  results[0] = fa.get();
  results[1] = fm.get();
  // Exactly one succeeded. Which one is left open, so the checks below work out winner and loser
  // from the results.
  ASSERT_NE(results[0].has_value(), results[1].has_value());
  const Status& lost = results[0] ? results[1] : results[0];
  EXPECT_TRUE(lost.error().Is(ErrTaken())) << lost.error().message();
  const std::string winner = results[0] ? alice_.pubkey : mallory_.pubkey;
  const std::string loser = results[0] ? mallory_.pubkey : alice_.pubkey;
  EXPECT_EQ((*store_->Get("alice"))->pubkey, winner);
  auto published = protocol::DecodeUserRecord(*dht_->Get("/talvenor/user/alice"));
  EXPECT_EQ(published->pubkey, winner);
  EXPECT_FALSE(dht_->Get("/talvenor/user-by-pubkey/" + loser)) << "the loser is not published";
  EXPECT_FALSE(Run(registry_->LookupByPubKey(loser, Soon())));
}

TEST_F(RegistryTest, LookupsTellMissesFromCorruptValues) {
  auto miss = Run(registry_->Lookup("nobody", Soon()));
  ASSERT_FALSE(miss);
  EXPECT_FALSE(miss.error().Is(ErrCorruptRecord()));
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(miss.error().message().rfind("not found: ", 0), 0u);

  dht_->Set("/talvenor/user/junk", "{not json");
  auto junk = Run(registry_->Lookup("junk", Soon()));
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().Is(ErrCorruptRecord()));
  EXPECT_EQ(junk.error().message().rfind("corrupt record: decode: ", 0), 0u);

  // A copy, changed after it was signed; it must be reported as corrupt just like text that is not
  // JSON.
  UserRecord forged = Mined(0, "alice", 100);
  forged.x25519_pub = "swapped";
  dht_->Set("/talvenor/user/alice", protocol::EncodeUserRecord(forged));
  EXPECT_TRUE(Run(registry_->Lookup("alice", Soon())).error().Is(ErrCorruptRecord()));
  // A valid record under another user's name key.
  dht_->Set("/talvenor/user/notalice", protocol::EncodeUserRecord(Mined(0, "alice", 100)));
  EXPECT_TRUE(Run(registry_->Lookup("notalice", Soon())).error().Is(ErrCorruptRecord()));

  // A valid record of another key under this key's index is not this key's record.
  const UserRecord mal = Mined(1, "mal", 10);
  dht_->Set("/talvenor/user-by-pubkey/" + alice_.pubkey, protocol::EncodeUserRecord(mal));
  auto by_key = Run(registry_->LookupByPubKey(alice_.pubkey, Soon()));
  ASSERT_FALSE(by_key);
  // Unlike the name key above, a mismatch under the key index counts as a miss, not as corruption.
  EXPECT_FALSE(by_key.error().Is(ErrCorruptRecord()));
}

TEST_F(RegistryTest, DeleteUserForgetsOnlyTheKeysOwnRecord) {
  ASSERT_TRUE(Run(registry_->Publish(Mined(0, "alice", 100), Soon())));
  ASSERT_TRUE(Run(registry_->Publish(Mined(1, "mal", 10), Soon())));
  registry_->MarkConnected("alice");
  registry_->MarkConnected("mal");
  // A key that was never registered: nothing may be deleted, so both records are still counted.
  Run(registry_->DeleteUser(Identity::Generate().pubkey, Soon()));
  EXPECT_EQ(*store_->Count(), 2u);
  Run(registry_->DeleteUser(alice_.pubkey, Soon()));
  EXPECT_FALSE(store_->Get("alice")->has_value());
  EXPECT_TRUE(store_->Get("mal")->has_value());
  // Only the key was passed to DeleteUser, yet alice's name has also left the connected list.
  EXPECT_EQ(registry_->ConnectedUsernames(), std::vector<std::string>{"mal"});
}

TEST_F(RegistryTest, RepublishGivesEachRecordItsOwnLimit) {
  const std::vector<UserRecord> recs = {Mined(0, "alice", 100), Mined(1, "mal", 10),
                                        Mined(2, "carol", 10)};
  // Put straight into the store, so the map is empty until RepublishAll fills it.
  for (const UserRecord& r : recs) ASSERT_TRUE(store_->Put(r));
  // Two puts of 300 ms fit a record's limit of one second; six would not fit one shared limit.
  registry_ = std::make_unique<Registry>(RegistryDeps{dht_, store_, kHome, 1s});
  // Run one after another, the six puts would end at 0.3, 0.6, 0.9, 1.2, 1.5 and 1.8 s, so under
  // one shared limit the fourth would already fail.
  dht_->put_time = 300ms;
  ASSERT_TRUE(Run(registry_->RepublishAll()));
  for (const UserRecord& r : recs) {
    EXPECT_TRUE(dht_->Get("/talvenor/user/" + r.username)) << r.username;
    EXPECT_TRUE(dht_->Get("/talvenor/user-by-pubkey/" + r.pubkey)) << r.username;
  }
}

}  // namespace
}  // namespace talvenor::identity
