/*
 * Exercises the store through its public methods against the real steady clock, with freshly
 * generated keys as peer identities. The first test follows addresses through expiry, renewal and
 * clearing; the second checks that records of two peers stay apart and that setters replace
 * earlier values.
 */
#include "platform/p2p/peerstore/peerstore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace talvenor::platform::p2p::peerstore {
namespace {

using namespace std::chrono_literals;

TEST(PeerStore, AddressLifetimesAndRecords) {
  PeerStore ps;
  PeerId p = PeerId::FromPublicKey(PrivateKey::Generate()->Public());
  auto a = *Multiaddr::Parse("/ip4/10.0.0.1/tcp/1");
  auto b = *Multiaddr::Parse("/ip4/10.0.0.2/tcp/2");
  ps.AddAddrs(p, {a}, 50ms);
  ps.AddAddrs(p, {b}, addr_ttl::kPermanent);
  ps.AddAddrs(p, {b}, 1ms);  // a shorter lifetime does not cut a longer one
  // Both addresses count only if this line runs within 50 ms of the first AddAddrs.
  EXPECT_EQ(ps.Addrs(p).size(), 2u);
  // Sleeping 80 ms passes the 50 ms lifetime of the first address, and also the 1 ms that must not
  // have shortened the permanent one.
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(ps.Addrs(p), std::vector<Multiaddr>{b});
  ps.AddAddrs(p, {a}, addr_ttl::kOneHour);  // an expired address comes back with a new lifetime
  EXPECT_EQ(ps.Addrs(p).size(), 2u);
  ps.SetProtocols(p, {"/x/1.0.0", "/y/1.0.0"});
  EXPECT_TRUE(ps.SupportsProtocol(p, "/y/1.0.0"));
  EXPECT_FALSE(ps.SupportsProtocol(p, "/z/1.0.0"));
  PeerId unknown = PeerId::FromPublicKey(PrivateKey::Generate()->Public());
  EXPECT_TRUE(ps.Addrs(unknown).empty());
  EXPECT_FALSE(ps.GetPublicKey(unknown));
  // Clearing removes permanent addresses as well.
  ps.ClearAddrs(p);
  EXPECT_TRUE(ps.Addrs(p).empty());
}

TEST(PeerStore, RecordsAreKeptPerPeerAndReplacedWhole) {
  PeerStore ps;
  PrivateKey ka = *PrivateKey::Generate(), kb = *PrivateKey::Generate();
  PeerId a = PeerId::FromPublicKey(ka.Public()), b = PeerId::FromPublicKey(kb.Public());
  ps.AddAddrs(a, {Multiaddr(), *Multiaddr::Parse("/ip4/10.0.0.1/tcp/1")}, addr_ttl::kOneHour);
  EXPECT_EQ(ps.Addrs(a).size(), 1u) << "an empty address is not stored";
  ps.SetAgent(a, "one/1.0");
  ps.SetAgent(a, "two/2.0");
  ps.SetPublicKey(b, kb.Public());
  ps.SetProtocols(b, {"/x/1.0.0"});
  ps.SetProtocols(b, {"/y/1.0.0"});
  EXPECT_EQ(ps.Agent(a), "two/2.0");
  // The key and protocols gave this peer a record, but its agent was never set and reads as an
  // empty string.
  EXPECT_EQ(ps.Agent(b), "");
  ASSERT_TRUE(ps.GetPublicKey(b));
  EXPECT_TRUE(*ps.GetPublicKey(b) == kb.Public());
  EXPECT_FALSE(ps.GetPublicKey(a));
  EXPECT_EQ(ps.Protocols(b), std::vector<std::string>{"/y/1.0.0"});
  EXPECT_FALSE(ps.SupportsProtocol(b, "/x/1.0.0")) << "protocols are replaced, not merged";
  EXPECT_TRUE(ps.Protocols(a).empty());
  auto peers = ps.Peers();
  // The keys are random, so either ID may sort first; sorting both sides makes the comparison
  // independent of that.
  std::sort(peers.begin(), peers.end());
  std::vector<PeerId> want{a, b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(peers, want);
}

}  // namespace
}  // namespace talvenor::platform::p2p::peerstore
