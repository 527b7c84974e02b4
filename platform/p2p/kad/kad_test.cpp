// The DHT on real hosts over loopback: a handful of nodes, each a host with its DHT.
#include "platform/p2p/kad/kad.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "platform/p2p/kad/detail/message.h"
#include "platform/p2p/kad/kad_testing.h"

namespace talvenor::platform::p2p::kad {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using testing::TsValue;

constexpr char kPrefix[] = "/talvenor";
constexpr char kProtocol[] = "/talvenor/kad/1.0.0";

Clock::time_point In(Clock::duration d) { return Clock::now() + d; }

// Counts identify events per host, so a test can wait until its peers know each other's
// protocols.
struct Identified {
  std::mutex mu;
  std::condition_variable cv;
  std::map<PeerId, std::set<PeerId>> seen;  // host -> peers identified

  bool Wait(const PeerId& host, size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return seen[host].size() >= n; });
  }
};

class KadNet : public ::testing::Test {
 protected:
  void SetUp() override { pool_.Start(); }
  void TearDown() override {
    for (auto& d : dhts_) d->Close();
    for (auto& h : hosts_) h->Shutdown(10s);
  }

  // n hosts, each connected to the first, with their DHTs; returns once every link is identified
  // both ways.
  void Build(size_t n, Config base = {}) {
    for (size_t i = 0; i < n; ++i) {
      HostConfig hc;
      hc.identity = *PrivateKey::Generate();
      hc.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
      auto h = Host::New(pool_, std::move(hc));
      ASSERT_TRUE(h) << h.error().message();
      PeerId self = (*h)->ID();
      Host* raw = h->get();
      // Subscribed after the DHT, so the DHT has heard of a peer when this runs.
      Config c = base;
      c.protocol_prefix = kPrefix;
      c.validator = testing::TestValidator();
      auto d = Dht::New(*h, std::move(c));
      ASSERT_TRUE(d) << d.error().message();
      raw->SubscribeIdentify([this, self, raw](const PeerId& p) {
        if (!raw->peerstore().SupportsProtocol(p, kProtocol)) return;
        std::lock_guard lock(ids_.mu);
        ids_.seen[self].insert(p);
        ids_.cv.notify_all();
      });
      hosts_.push_back(*h);
      dhts_.push_back(*d);
    }
    for (size_t i = 1; i < n; ++i) {
      auto st = Await(pool_.At(0), hosts_[i]->Connect(Info(0), In(5s)));
      ASSERT_TRUE(st) << st.error().message();
    }
    ASSERT_TRUE(ids_.Wait(hosts_[0]->ID(), n - 1));
    for (size_t i = 1; i < n; ++i) ASSERT_TRUE(ids_.Wait(hosts_[i]->ID(), 1));
    // Everyone looks itself up, which meets every other node of a network this small.
    for (size_t i = 0; n > 1 && i < n; ++i) {
      auto r = Await(pool_.At(0), dhts_[i]->GetClosestPeers(hosts_[i]->ID().Bytes(), In(10s)));
      ASSERT_TRUE(r) << r.error().message();
    }
  }

  AddrInfo Info(size_t i) const { return AddrInfo{hosts_[i]->ID(), hosts_[i]->Addrs()}; }

  // One raw request from host `from` to host `to`, and its reply.
  Result<detail::Message> Raw(size_t from, size_t to, detail::Message m, bool want_reply = true) {
    return Await(pool_.At(0), testing::RawRequest(hosts_[from], hosts_[to]->ID(), kProtocol,
                                                  std::move(m), want_reply));
  }

  runtime::IoPool pool_{2};
  Identified ids_;
  std::vector<std::shared_ptr<Host>> hosts_;
  std::vector<std::shared_ptr<Dht>> dhts_;
};

TEST_F(KadNet, PutOnOneNodeGetOnAnother) {
  Build(5);
  const std::string key = "/talvenor/user/alice";
  auto put = Await(pool_.At(0), dhts_[1]->PutValue(key, TsValue(100, "a"), In(10s)));
  ASSERT_TRUE(put) << put.error().message();
  auto got = Await(pool_.At(1), dhts_[4]->GetValue(key, In(10s)));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, TsValue(100, "a"));

  auto none = Await(pool_.At(0), dhts_[3]->GetValue("/talvenor/user/nobody", In(10s)));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNotFound()));

  // A newer record loses to the one the network holds (oldest wins).
  Await(pool_.At(0), dhts_[2]->PutValue(key, TsValue(200, "b"), In(10s)));
  got = Await(pool_.At(1), dhts_[3]->GetValue(key, In(10s)));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, TsValue(100, "a"));
}

TEST_F(KadNet, InvalidRecordsAreRefusedAndNeverServed) {
  Build(3);
  auto bad = Await(pool_.At(0), dhts_[1]->PutValue("/talvenor/user/x", "not json", In(5s)));
  EXPECT_FALSE(bad);
  auto unknown = Await(pool_.At(0), dhts_[1]->PutValue("/other/x", TsValue(1, "x"), In(5s)));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrInvalidRecordKeyType()));

  // A hostile peer puts an invalid record straight to a node: no echo, nothing stored.
  detail::Message put;
  put.type = detail::MessageType::kPutValue;
  put.key = "/talvenor/user/x";
  put.record = detail::WireRecord{put.key, "not json", ""};
  EXPECT_FALSE(Raw(1, 2, put));
  // Nor a record under another key than the message's.
  put.record = detail::WireRecord{"/talvenor/user/y", TsValue(1, "y"), ""};
  EXPECT_FALSE(Raw(1, 2, put));

  detail::Message get;
  get.type = detail::MessageType::kGetValue;
  get.key = "/talvenor/user/x";
  auto r = Raw(1, 2, get);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->record);
  auto got = Await(pool_.At(0), dhts_[0]->GetValue("/talvenor/user/x", In(5s)));
  EXPECT_FALSE(got);
}

TEST_F(KadNet, ProvidersAreFoundAndOnlyTheSenderMayProvide) {
  Build(4);
  const std::string key = MultihashIdentity("/talvenor/presence/k1");
  auto st = Await(pool_.At(0), dhts_[1]->Provide(key, true, In(10s)));
  ASSERT_TRUE(st) << st.error().message();
  auto found = Await(pool_.At(1), dhts_[3]->FindProviders(key, 8, In(10s)));
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, hosts_[1]->ID());
  EXPECT_FALSE((*found)[0].addrs.empty());

  // Host 2 names host 3 as the provider of another key: ignored.
  const std::string other = MultihashIdentity("/talvenor/presence/k2");
  detail::Message add;
  add.type = detail::MessageType::kAddProvider;
  add.key = other;
  add.provider_peers.push_back(detail::WirePeer{hosts_[3]->ID().Bytes(),
                                                {hosts_[3]->Addrs()[0].Bytes()},
                                                detail::ConnectionType::kConnected});
  ASSERT_TRUE(Raw(2, 0, add, false));
  // A provider without an address is no use to anyone either.
  add.provider_peers = {detail::WirePeer{hosts_[2]->ID().Bytes(), {}, {}}};
  Raw(2, 0, add, false);
  detail::Message get;
  get.type = detail::MessageType::kGetProviders;
  get.key = other;
  auto r = Raw(1, 0, get);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->provider_peers.empty());

  // A provider of the key names itself, with its address: kept.
  add.provider_peers = {detail::WirePeer{hosts_[2]->ID().Bytes(),
                                         {hosts_[2]->Addrs()[0].Bytes()},
                                         detail::ConnectionType::kConnected}};
  ASSERT_TRUE(Raw(2, 0, add, false));
  r = Raw(1, 0, get);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->provider_peers.size(), 1u);
  EXPECT_EQ(r->provider_peers[0].id, hosts_[2]->ID().Bytes());
}

// A host that stops providing a key no longer names itself when asked; the record another peer
// took from its announcement stays there until it expires.
TEST_F(KadNet, AHostThatStopsProvidingNoLongerNamesItself) {
  Build(3);
  const std::string key = MultihashIdentity("/talvenor/channels/gone");
  ASSERT_TRUE(Await(pool_.At(0), dhts_[1]->Provide(key, true, In(10s))));
  detail::Message get;
  get.type = detail::MessageType::kGetProviders;
  get.key = key;
  auto providers_at = [&](size_t node) {
    std::vector<std::string> ids;
    auto r = Raw(2, node, get);
    EXPECT_TRUE(r) << r.error().message();
    if (r) {
      for (const auto& p : r->provider_peers) ids.push_back(p.id);
    }
    return ids;
  };
  const std::vector<std::string> just_1{hosts_[1]->ID().Bytes()};
  ASSERT_EQ(providers_at(1), just_1);
  ASSERT_EQ(providers_at(0), just_1);

  dhts_[1]->StopProviding(key);
  EXPECT_TRUE(providers_at(1).empty());
  EXPECT_EQ(providers_at(0), just_1);
}

TEST_F(KadNet, RoutingTableFollowsThePeers) {
  Build(4);
  for (size_t i = 0; i < 4; ++i) {
    auto peers = dhts_[i]->RoutingTablePeers();
    std::set<PeerId> got(peers.begin(), peers.end());
    std::set<PeerId> want;
    for (size_t j = 0; j < 4; ++j) {
      if (j != i) want.insert(hosts_[j]->ID());
    }
    EXPECT_EQ(got, want) << "node " << i;
  }
  // A peer that goes away leaves every table.
  std::mutex mu;
  std::condition_variable cv;
  bool gone = false;
  hosts_[1]->Subscribe([&](const PeerId& p, bool up) {
    if (up || p != hosts_[0]->ID()) return;
    std::lock_guard lock(mu);
    gone = true;
    cv.notify_all();
  });
  hosts_[1]->ClosePeer(hosts_[0]->ID());
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return gone; }));
  auto peers = dhts_[1]->RoutingTablePeers();
  EXPECT_EQ(std::count(peers.begin(), peers.end(), hosts_[0]->ID()), 0);
}

TEST_F(KadNet, HostileStreamsCostOnlyThemselves) {
  Build(2);
  // A length far past the bound: refused before anything is buffered, and the stream reset.
  auto flood = Await(pool_.At(0), [](std::shared_ptr<Host> h, PeerId to) -> Task<Status> {
    std::vector<std::string> protocols{kProtocol};
    auto s = co_await h->NewStream(to, std::move(protocols), In(5s));
    if (!s) co_return s.error();
    (*s)->SetDeadline(In(5s));
    std::string huge;
    huge.push_back('\xff');
    huge.push_back('\xff');
    huge.push_back('\x7f');  // 2 MiB announced
    co_await (*s)->Write(huge + std::string(1024, 'x'));
    auto r = co_await (*s)->Read(1024);
    if (!r) co_return r.error();
    co_return Ok();
  }(hosts_[1], hosts_[0]->ID()));
  EXPECT_FALSE(flood);
  // The node goes on serving, old-style PINGs included.
  detail::Message ping;
  ping.type = detail::MessageType::kPing;
  auto pong = Raw(1, 0, ping);
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_EQ(pong->type, detail::MessageType::kPing);
  auto put = Await(pool_.At(0), dhts_[1]->PutValue("/talvenor/k", TsValue(1, "v"), In(5s)));
  EXPECT_TRUE(put) << put.error().message();
}

TEST_F(KadNet, LookupsWithoutPeersEndAtOnce) {
  Build(1);
  auto start = Clock::now();
  auto got = Await(pool_.At(0), dhts_[0]->GetValue("/talvenor/user/x", In(30s)));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrNotFound()));
  auto closest = Await(pool_.At(0), dhts_[0]->GetClosestPeers("k", In(30s)));
  EXPECT_FALSE(closest);
  EXPECT_LT(Clock::now() - start, 5s);
  // Our own value is found without the network.
  Await(pool_.At(0), dhts_[0]->PutValue("/talvenor/own", TsValue(1, "o"), In(5s)));
  got = Await(pool_.At(0), dhts_[0]->GetValue("/talvenor/own", In(5s)));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, TsValue(1, "o"));
}

}  // namespace
}  // namespace talvenor::platform::p2p::kad
