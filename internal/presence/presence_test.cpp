/*
 * Checks presence at three levels: key derivation and a provider without a node run locally, the
 * host cache runs on a clock moved by hand, and a fixture of three loopback nodes announces and
 * looks up over real connections. The cache tests capture `now` by reference, so adding to that
 * variable ages entries without sleeping. In the network tests each announcement is awaited before
 * the lookup that depends on it, with announcements on pool slot 0 and lookups on slot 1.
 */
#include "internal/presence/presence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "platform/p2p/kad/kad_testing.h"
#include "platform/p2p/multiformats/multiformats.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::presence {
namespace asio = platform::asio;
namespace {

using namespace std::chrono_literals;
using p2p::kad::testing::Await;
using Clock = std::chrono::steady_clock;

TEST(PresenceKeys, RawIdentityCidsOfTheKeyTexts) {
  auto mh = p2p::DecodeMultihash(PresenceKey("K"));
  ASSERT_TRUE(mh);
  EXPECT_EQ(mh->code, p2p::kMhIdentity);
  EXPECT_EQ(mh->digest, "/talvenor/presence/K");
  EXPECT_EQ(p2p::DecodeMultihash(HomeKey("K"))->digest, "/talvenor/homenode/K");
}

TEST(PresenceWithoutNode, DoesNothing) {
  Provider p(nullptr);
  p.Online("K");
  p.AdvertiseHome("K");
  p.Start();
  asio::io_context io;
  auto hosts = asio::co_spawn(io, p.FindHosts("K"), asio::use_future);
  // Drives the spawned coroutine on this thread until no work is left. It has to come before
  // get(), which would otherwise wait forever on a future nothing completes.
  io.run();
  EXPECT_TRUE(hosts.get().empty());
}

TEST(HostCacheTest, RemembersOneHostPerKeyForItsTimeToLive) {
  Clock::time_point now{};
  HostCache cache(10s, 100, [&now] { return now; });
  const p2p::PeerId b = p2p::PeerId::FromPublicKey(p2p::PrivateKey::Generate()->Public());
  const p2p::PeerId c = p2p::PeerId::FromPublicKey(p2p::PrivateKey::Generate()->Public());
  // Turns a null result into "none", so hits and misses compare as text.
  auto held = [&cache](std::string_view key) -> std::string {
    auto host = cache.Get(key);
    return host ? host->ToString() : "none";
  };

  EXPECT_EQ(held("alice"), "none");
  cache.Put("alice", b);
  EXPECT_EQ(held("alice"), b.ToString());
  // A key sharing a stored key's prefix must still miss.
  EXPECT_EQ(held("alicex"), "none");
  now += 9s;
  EXPECT_EQ(held("alice"), b.ToString());
  cache.Put("alice", c);  // a newer answer replaces the old one and its time
  now += 9s;
  EXPECT_EQ(held("alice"), c.ToString());
  // The second Put happened at 9s, so at 18s the entry was 9s old and still held; at 19s it is
  // exactly 10s old, which already counts as expired.
  now += 1s;
  EXPECT_EQ(held("alice"), "none") << "its time ran out";
  EXPECT_EQ(cache.Size(), 0u) << "an expired entry is dropped when it is asked for";

  cache.Put("alice", b);
  cache.Forget("alice", c);
  EXPECT_EQ(held("alice"), b.ToString()) << "forgetting an older answer keeps the newer one";
  cache.Forget("alice", b);
  EXPECT_EQ(held("alice"), "none");
}

TEST(HostCacheTest, AFullTableDropsExpiredEntriesFirst) {
  Clock::time_point now{};
  HostCache cache(10s, 3, [&now] { return now; });
  const p2p::PeerId b = p2p::PeerId::FromPublicKey(p2p::PrivateKey::Generate()->Public());
  cache.Put("old", b);
  now += 6s;
  cache.Put("k1", b);
  cache.Put("k2", b);
  now += 5s;  // "old" has expired, k1 and k2 have not
  // The table is at its capacity of 3 here. "old" is 11s old and gives up its slot, while k1 and
  // k2, 5s old, must both survive.
  cache.Put("k3", b);
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_EQ(cache.Get("old"), nullptr);
  for (const char* key : {"k1", "k2", "k3"}) EXPECT_NE(cache.Get(key), nullptr) << key;
  // Nothing has expired: one entry makes room, and the table never grows past its capacity.
  cache.Put("k4", b);
  // Which of k1, k2 and k3 gave way is left open; only the size and the newcomer are checked.
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_NE(cache.Get("k4"), nullptr);
}

// Three nodes in a chain a - b - c on loopback, each with its provider.
class PresenceNet : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs, possibly with fewer than
  // three nodes.
  void SetUp() override {
    pool_.Start();
    for (int i = 0; i < 3; ++i) {
      p2p::HostConfig hc;
      hc.identity = *p2p::PrivateKey::Generate();
      // Port 0 lets the system pick a free port, so the next node must read the real address from
      // Addrs().
      hc.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
      auto host = p2p::Host::New(pool_, std::move(hc));
      ASSERT_TRUE(host) << host.error().message();
      auto node = dht::Node::NewNode(*host, {});
      ASSERT_TRUE(node) << node.error().message();
      nodes_.push_back(*node);
      providers_.push_back(std::make_unique<Provider>(*node));
      if (i > 0) {
        p2p::AddrInfo prev{nodes_[i - 1]->Host()->ID(), nodes_[i - 1]->Host()->Addrs()};
        ASSERT_TRUE(Await(pool_.At(0), nodes_[i]->Connect(prev, Clock::now() + 10s)));
      }
    }
  }
  void TearDown() override {
    // Providers go before their nodes are closed, since each was built on one.
    providers_.clear();
    for (auto& n : nodes_) n->Close();
  }
  std::vector<p2p::PeerId> Hosts(int from, const std::string& key) {
    return Await(pool_.At(1), providers_[from]->FindHosts(key));
  }
  std::vector<p2p::PeerId> Homes(int from, const std::string& key) {
    return Await(pool_.At(1), providers_[from]->FindHomes(key));
  }
  static bool Has(const std::vector<p2p::PeerId>& v, const p2p::PeerId& id) {
    return std::find(v.begin(), v.end(), id) != v.end();
  }
  const p2p::PeerId& Id(int i) { return nodes_[i]->Host()->ID(); }

  // Declared first and so destroyed last, after the nodes whose hosts were created on it.
  platform::runtime::IoPool pool_{2};
  std::vector<std::shared_ptr<dht::Node>> nodes_;
  std::vector<std::unique_ptr<Provider>> providers_;
};

TEST_F(PresenceNet, HostsExcludeTheAskerAndHomesIncludeIt) {
  Await(pool_.At(0), providers_[0]->AnnouncePresence("alice"));
  Await(pool_.At(0), providers_[0]->AnnounceHome("alice"));

  // Equality demands exactly one result, without duplicates, although SetUp never connected nodes
  // 0 and 2 directly.
  EXPECT_EQ(Hosts(2, "alice"), std::vector<p2p::PeerId>{Id(0)});
  EXPECT_TRUE(Hosts(0, "alice").empty()) << "a node never finds itself as a host";
  EXPECT_TRUE(Has(Homes(2, "alice"), Id(0)));
  EXPECT_TRUE(Has(Homes(0, "alice"), Id(0))) << "a node finds itself as a home";
  // The two kinds of announcement do not mix.
  Await(pool_.At(0), providers_[1]->AnnounceHome("bob"));
  EXPECT_TRUE(Hosts(2, "bob").empty());
  EXPECT_EQ(Homes(2, "bob"), std::vector<p2p::PeerId>{Id(1)});
}

TEST_F(PresenceNet, NobodyAnnouncedGivesAnEmptyList) {
  const auto asked = Clock::now();
  EXPECT_TRUE(Hosts(2, "nobody").empty());
  EXPECT_TRUE(Homes(2, "nobody").empty());
  // The limit covers both lookups together, not each one.
  EXPECT_LT(Clock::now() - asked, 12s);
}

}  // namespace
}  // namespace talvenor::presence
