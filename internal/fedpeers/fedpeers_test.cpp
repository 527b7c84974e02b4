/*
 * Checks the neighbour rules at two levels. The merge functions and the backoff are plain
 * functions, tested by table and by value. Managers run on real hosts that talk to each other on
 * one background thread, while the test thread calls them and polls their stores until the
 * expected record appears. Time for retries comes from a clock the tests set, and the periodic
 * tick is put out of reach, so a retry happens when a test asks for it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/fedpeers/manager.h"
#include "internal/fedpeers/store.h"
#include "platform/p2p/host/host_testing.h"

namespace talvenor::fedpeers {
namespace {

namespace asio = platform::asio;
namespace kv = platform::kv;
namespace hosttest = p2p::hosttest;
using namespace std::chrono_literals;

// Each row starts from a direction, applies one event and names the result. An announcement with
// want=true adds the peer's side to the direction, and want=false takes it away; a record with
// neither side left is gone.
TEST(Merges, DirectionAndStateTable) {
  struct Case {
    const char* before;  // "" = not stored
    char event;          // 'A' operator add, '+' want=true, '-' want=false
    const char* after;   // "direction/state", "" = not stored
  };
  const Case cases[] = {
      {"", 'A', "out/pending"},     {"", '+', "in/incoming"},     {"", '-', ""},
      {"out", 'A', "out/pending"},  {"out", '+', "both/active"},  {"out", '-', "out/pending"},
      {"in", 'A', "both/active"},   {"in", '+', "in/incoming"},   {"in", '-', ""},
      {"both", 'A', "both/active"}, {"both", '+', "both/active"}, {"both", '-', "out/pending"},
  };
  for (const Case& c : cases) {
    std::optional<Neighbor> existing;
    if (*c.before) {
      // The record starts in the error state with a message, so the rows also show that a
      // successful merge overwrites both.
      existing = Neighbor{
          "p", {"/ip4/1.2.3.4/tcp/1"}, "mine", c.before, std::string(kError), 5, 6, "boom"};
    }
    std::optional<Neighbor> out;
    if (c.event == 'A') {
      out = MergeAdd(existing, "p", {}, "", 100);
    } else {
      // The announced label differs from the stored one, which lets the check below prove that a
      // peer can't rename a neighbour already known.
      out = MergeAnnounce(existing, "p", PeerAnnounce{"x", {}, "theirs", c.event == '+'}, 100);
    }
    const std::string got = out ? out->direction + "/" + out->state : "";
    EXPECT_EQ(got, c.after) << c.before << " " << c.event;
    if (!out) continue;
    EXPECT_EQ(out->added_at, *c.before ? 5 : 100);
    if (*c.before) {
      EXPECT_EQ(out->label, "mine");
    }
    if (c.event == 'A') {
      // An operator's add is no sign of life from the peer, so last_seen keeps its old value, or 0
      // for a new record.
      EXPECT_EQ(out->last_seen, *c.before ? 6 : 0);
    }
    // want=false leaves last_error as it was, so the check is for the other two events.
    if (c.event != '-') {
      EXPECT_EQ(out->last_error, "");
    }
  }
}

TEST(Merges, AnnouncedAddressesAreCapped) {
  PeerAnnounce a{"p", {}, "", true};
  for (int i = 0; i < 20; ++i) a.addrs.push_back("/ip4/10.0.0." + std::to_string(i) + "/tcp/1");
  // The oversized address goes first: it has to be skipped without using up a place, which makes
  // the first valid one index 0.
  a.addrs.insert(a.addrs.begin(), std::string(kMaxAddrBytes + 1, 'x'));
  auto n = MergeAnnounce(std::nullopt, "p", a, 1);
  ASSERT_TRUE(n);
  ASSERT_EQ(n->addrs.size(), kMaxAddrs);
  EXPECT_EQ(n->addrs[0], "/ip4/10.0.0.0/tcp/1");
}

TEST(Merges, Backoff) {
  EXPECT_EQ(Backoff(1), 2s);
  EXPECT_EQ(Backoff(3), 8s);
  EXPECT_EQ(Backoff(4), 16s);
  // Two to the fifth would be 32, so from the fifth failure on the wait is held at 30 seconds.
  EXPECT_EQ(Backoff(5), 30s);
  EXPECT_EQ(Backoff(12), 30s);
}

// Managers on real hosts, all on one io_context run by its own thread.
class ManagerTest : public ::testing::Test {
 protected:
  struct Side {
    std::shared_ptr<p2p::Host> host;
    std::shared_ptr<kv::Db> db;
    std::shared_ptr<Store> store;
    std::unique_ptr<Manager> manager;
    std::string addr;
  };

  void SetUp() override {
    char tmpl[] = "/tmp/fedpeers.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    runner_ = std::thread([this] {
      // Without the guard, run() would return at once, as no host has given the context any work
      // yet.
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
  }
  // Managers and hosts stop while the thread still runs, because their tasks need it to finish.
  // Only after the join are the sides destroyed, when nothing can call into them.
  void TearDown() override {
    for (auto& s : sides_) s->manager->Stop();
    for (auto& s : sides_) s->host->Shutdown(2000ms);
    io_.stop();
    runner_.join();
    sides_.clear();
    std::filesystem::remove_all(dir_);
  }
  Side& Add(size_t max_incoming = kMaxIncoming) {
    auto s = std::make_unique<Side>();
    s->host = hosttest::NewHost(io_);
    // The number of sides so far names the file, so each host has its own database.
    auto db = kv::Db::Open(dir_ + "/n" + std::to_string(sides_.size()) + ".db", 0600, 2s, {});
    EXPECT_TRUE(db);
    s->db = std::shared_ptr<kv::Db>(std::move(*db));
    s->store = *Store::New(s->db);
    s->addr = s->host->Addrs()[0].ToString() + "/p2p/" + s->host->ID().ToString();
    ManagerDeps d{s->host, s->store, {s->addr}};
    d.now = [this] { return now_.load(); };
    // Start still ticks once straight away, on a store that is empty at that point.
    d.tick = 1h;  // ticks come from the test
    d.max_incoming = max_incoming;
    s->manager = std::make_unique<Manager>(std::move(d));
    s->manager->Start(io_.get_executor());
    sides_.push_back(std::move(s));
    // The vector holds pointers, so this reference stays good when later calls make it grow.
    return *sides_.back();
  }
  // Gives an empty string for a missing record, and also when the store can't be read.
  static std::string Of(Side& s, const Side& peer) {
    auto n = s.store->Get(peer.host->ID().ToString());
    if (!n || !*n) return "";
    return (*n)->direction + "/" + (*n)->state;
  }
  // Announcements run on their own tasks: wait a bounded time for the expected record.
  static std::string Until(Side& s, const Side& peer, const std::string& want) {
    std::string got;
    // At most 200 waits of 25 ms, about 5 seconds. The last value seen is returned, so a failed
    // expectation shows where the record got stuck.
    for (int i = 0; i < 200; ++i) {
      got = Of(s, peer);
      if (got == want) break;
      std::this_thread::sleep_for(25ms);
    }
    return got;
  }
  template <class T>
  T Await(Task<T> t) {
    // Blocks the calling thread until the task is done, so it may be used on the test thread but
    // not on the one running io_.
    return asio::co_spawn(io_, std::move(t), asio::use_future).get();
  }

  asio::io_context io_;
  std::thread runner_;
  std::string dir_;
  std::vector<std::unique_ptr<Side>> sides_;
  // Atomic because the test sets it while managers read it on the other thread.
  std::atomic<Clock::time_point> now_{Clock::now()};
};

TEST_F(ManagerTest, NodesAddingEachOtherEndBothActive) {
  Side& a = Add();
  Side& b = Add();
  ASSERT_TRUE(a.manager->Add(b.addr, "bee"));
  EXPECT_EQ(Until(b, a, "in/incoming"), "in/incoming");
  // b's record for a exists by the time it answers, so the reply says want=true and turns a's
  // "out" into "both" without any add on b's side.
  EXPECT_EQ(Until(a, b, "both/active"), "both/active");  // b's reply wanted it too
  ASSERT_TRUE(b.manager->Add(a.addr, ""));
  EXPECT_EQ(Until(b, a, "both/active"), "both/active");
  EXPECT_EQ(Until(a, b, "both/active"), "both/active");
  auto views = a.manager->List();
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 1u);
  EXPECT_EQ((*views)[0].neighbor.label, "bee");
  EXPECT_TRUE((*views)[0].connected);
  EXPECT_GT((*views)[0].neighbor.last_seen, 0);

  // A third host connected to a is suggested; the neighbour never is.
  Side& c = Add();
  // A bare connection without an announcement leaves no record for c, which is what makes it a
  // suggestion.
  ASSERT_TRUE(Await(c.host->Connect(hosttest::InfoOf(*a.host), Clock::now() + 10s)));
  std::vector<std::string> suggested;
  for (int i = 0; i < 200 && suggested.empty(); ++i) {
    suggested = a.manager->Suggestions();
    if (suggested.empty()) std::this_thread::sleep_for(25ms);
  }
  // b is stored as a neighbour of a, so it is left out and c is the only result.
  ASSERT_EQ(suggested.size(), 1u);
  EXPECT_NE(suggested[0].find("/p2p/" + c.host->ID().ToString()), std::string::npos);
}

TEST_F(ManagerTest, WantFalseRemovesAnIncomingNeighbour) {
  Side& a = Add();
  Side& b = Add();
  ASSERT_TRUE(b.manager->Add(a.addr, ""));
  ASSERT_EQ(Until(a, b, "in/incoming"), "in/incoming");
  ASSERT_TRUE(b.manager->Remove(a.host->ID().ToString()));
  // The goodbye carries want=false, and a never asked for b, so nothing of the record is left.
  EXPECT_EQ(Until(a, b, ""), "");
  EXPECT_EQ(Of(b, a), "");
  EXPECT_EQ(*a.store->Count(), 0u);
}

TEST_F(ManagerTest, RefusedAdds) {
  Side& a = Add();
  Status self = a.manager->Add(a.addr, "");
  ASSERT_FALSE(self);
  EXPECT_TRUE(self.error().Is(ErrCannotAddSelf()));
  EXPECT_EQ(self.error().message(), "cannot add self");
  Status bad = a.manager->Add("/ip4/1.2.3.4/tcp/1", "");  // no peer ID
  ASSERT_FALSE(bad);
  // rfind with position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(bad.error().message().rfind("bad multiaddr: ", 0), 0u);
  EXPECT_EQ(*a.store->Count(), 0u);
}

TEST_F(ManagerTest, StrangersPastTheCapAreNotKept) {
  Side& a = Add(1);
  Side& b = Add();
  Side& c = Add();
  ASSERT_TRUE(b.manager->Add(a.addr, ""));
  ASSERT_EQ(Until(a, b, "in/incoming"), "in/incoming");
  // b holds the only place for incoming neighbours, so a answers c with want=false and stores
  // nothing.
  ASSERT_TRUE(c.manager->Add(a.addr, ""));
  // c heard want=false and stays asking; a keeps only b.
  EXPECT_EQ(Until(c, a, "out/pending"), "out/pending");
  EXPECT_EQ(Of(a, c), "");
  EXPECT_EQ(*a.store->Count(), 1u);
}

TEST_F(ManagerTest, AnUnreachableNeighbourWaitsOutItsBackoff) {
  Side& a = Add();
  // This context is not run by the fixture's thread. The host is closed before use, which leaves a
  // well-formed address with nobody behind it.
  asio::io_context other;
  auto gone = hosttest::NewHost(other);
  const std::string gone_addr = gone->Addrs()[0].ToString() + "/p2p/" + gone->ID().ToString();
  hosttest::CloseAll(other, {gone});
  ASSERT_TRUE(a.manager->Add(gone_addr, ""));
  auto failures = [&] {
    // Waits up to 10 seconds for the first failure, which comes from the task that Add spawned.
    for (int i = 0; i < 400 && a.manager->Failures(gone->ID().ToString()) == 0; ++i) {
      std::this_thread::sleep_for(25ms);
    }
    return a.manager->Failures(gone->ID().ToString());
  };
  ASSERT_EQ(failures(), 1);
  // AnnounceTo doesn't ask whether the peer is due, so two direct calls bring the count from 1 to
  // 3 at once.
  EXPECT_FALSE(Await(a.manager->AnnounceTo(gone->ID())));
  EXPECT_FALSE(Await(a.manager->AnnounceTo(gone->ID())));
  ASSERT_EQ(a.manager->Failures(gone->ID().ToString()), 3);
  auto rec = a.store->Get(gone->ID().ToString());
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->state, kError);
  EXPECT_FALSE((*rec)->last_error.empty());

  // Three failures: no try until 8 seconds after the last.
  const Clock::time_point last = now_.load();
  now_ = last + 7s;
  a.manager->Tick();
  // Gives a wrongly started attempt time to fail and be counted before the check that the count is
  // still 3.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a.manager->Failures(gone->ID().ToString()), 3);
  // The wait is over at exactly 8 seconds, as Due compares with >=.
  now_ = last + 8s;
  a.manager->Tick();
  for (int i = 0; i < 400 && a.manager->Failures(gone->ID().ToString()) == 3; ++i) {
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(a.manager->Failures(gone->ID().ToString()), 4);
}

}  // namespace
}  // namespace talvenor::fedpeers
