// The protocol core without I/O: the wire message, the key space and table, the stores, and the
// answers to requests.
#include "platform/p2p/kad/detail/core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/p2p/kad/detail/message.h"
#include "platform/p2p/kad/detail/query.h"
#include "platform/p2p/kad/detail/routing.h"
#include "platform/p2p/kad/kad_testing.h"

namespace talvenor::platform::p2p::kad::detail {
namespace {

using namespace std::chrono_literals;
using testing::TsValue;

// Each call generates a key, so the ids, and the buckets they fall in, differ from run to run.
PeerId NewPeer() { return PeerId::FromPublicKey(PrivateKey::Generate()->Public()); }

// Sets the first bytes and leaves the rest zero, so a case spells out only the bits that matter.
// The list must not be longer than a Key.
Key KeyFromBits(std::initializer_list<uint8_t> leading) {
  Key k{};
  size_t i = 0;
  for (uint8_t b : leading) k[i++] = b;
  return k;
}

// ---- wire message

TEST(KadMessage, RoundTripsEveryField) {
  Message m;
  m.type = MessageType::kGetProviders;
  // The explicit length keeps the NUL inside the string; without it the constructor would stop
  // after "k".
  m.key = std::string("k\0ey", 4);
  m.record = WireRecord{"rk", std::string("v\0al", 4), "2026-01-01T00:00:00.000Z"};
  m.closer_peers.push_back({"id1", {"a1", "a2"}, ConnectionType::kConnected});
  m.provider_peers.push_back({"id2", {}, ConnectionType::kCannotConnect});
  auto back = Decode(Encode(m));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->type, m.type);
  EXPECT_EQ(back->key, m.key);
  ASSERT_TRUE(back->record);
  EXPECT_EQ(back->record->key, "rk");
  EXPECT_EQ(back->record->value, m.record->value);
  EXPECT_EQ(back->record->time_received, m.record->time_received);
  ASSERT_EQ(back->closer_peers.size(), 1u);
  EXPECT_EQ(back->closer_peers[0].addrs, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(back->closer_peers[0].connection, ConnectionType::kConnected);
  ASSERT_EQ(back->provider_peers.size(), 1u);
  EXPECT_EQ(back->provider_peers[0].connection, ConnectionType::kCannotConnect);
}

TEST(KadMessage, RefusesMalformedInputWherePrefixesAreCut) {
  Message m;
  m.type = MessageType::kPutValue;
  m.key = "key";
  m.record = WireRecord{"key", "value", ""};
  m.closer_peers.push_back({"peer", {"addr"}, ConnectionType::kConnected});
  const std::string full = Encode(m);
  // Fields are written in order, so the encodings of the shorter messages end where fields end:
  // a cut decodes there and nowhere else.
  std::set<size_t> boundaries{0, full.size()};
  // Grows in the order in which Encode writes the fields. A change of that order has to be
  // followed here, or the recorded sizes no longer mark field ends in full.
  Message part;
  part.type = m.type;
  boundaries.insert(Encode(part).size());
  part.key = m.key;
  boundaries.insert(Encode(part).size());
  part.record = m.record;
  boundaries.insert(Encode(part).size());
  // Tries every cut, both ends included. Zero bytes count as a boundary, so empty input must
  // decode.
  for (size_t n = 0; n <= full.size(); ++n) {
    EXPECT_EQ(bool(Decode(full.substr(0, n))), boundaries.count(n) == 1) << "cut at " << n;
  }
  EXPECT_FALSE(Decode("\x08\x09"));                      // type 9
  // The literal is split because a hex escape takes in all hex digits that follow: written as one,
  // \x05ab would swallow the "ab".
  EXPECT_FALSE(Decode(std::string("\x12\x05") + "ab"));  // key longer than the input
}

TEST(KadMessage, CutsPeerListsAtTheBound) {
  Message m;
  m.type = MessageType::kFindNode;
  // Ten peers and, in each, five addresses over the bounds: the message must still decode, with
  // the excess dropped.
  for (size_t i = 0; i < kMaxWirePeers + 10; ++i) {
    WirePeer p{"id" + std::to_string(i), {}, ConnectionType::kNotConnected};
    for (size_t a = 0; a < kMaxWireAddrs + 5; ++a) p.addrs.push_back("a");
    m.closer_peers.push_back(p);
  }
  auto back = Decode(Encode(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->closer_peers.size(), kMaxWirePeers);
  EXPECT_EQ(back->closer_peers[0].addrs.size(), kMaxWireAddrs);
}

// ---- key space and routing table

TEST(KadKeys, PrefixLengthAndDistance) {
  struct Case {
    Key a, b;
    size_t cpl;
  };
  const Key zero{};
  // The expected value is the number of leading zero bits in a XOR b. 0xf0 ^ 0xf8 is 0x08, which
  // gives 4; two equal bytes and then 0xff ^ 0xfe = 0x01 give 16 + 7 = 23; equal keys give all
  // 256.
  const Case cases[] = {
      {zero, zero, 256},
      {zero, KeyFromBits({0x80}), 0},
      {zero, KeyFromBits({0x40}), 1},
      {zero, KeyFromBits({0x01}), 7},
      {zero, KeyFromBits({0x00, 0x80}), 8},
      {KeyFromBits({0xf0}), KeyFromBits({0xf8}), 4},
      {KeyFromBits({0xff, 0xff, 0xff}), KeyFromBits({0xff, 0xff, 0xfe}), 23},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommonPrefixLength(c.a, c.b), c.cpl);
    EXPECT_EQ(CommonPrefixLength(c.b, c.a), c.cpl);
  }
  struct Order {
    Key target, nearer, farther;
  };
  // Distance is the XOR with the target, compared as a big-endian number. From 0xff, the key 0xfe
  // is at 0x01 and 0x00 at 0xff, so the numerically smaller key can be the farther one.
  const Order orders[] = {
      {zero, KeyFromBits({0x01}), KeyFromBits({0x02})},
      {zero, KeyFromBits({0x7f, 0xff}), KeyFromBits({0x80})},
      {KeyFromBits({0xff}), KeyFromBits({0xfe}), KeyFromBits({0x00})},
      {KeyFromBits({0x10}), KeyFromBits({0x10, 0x01}), KeyFromBits({0x11})},
  };
  for (const auto& o : orders) {
    EXPECT_TRUE(Closer(o.target, o.nearer, o.farther));
    EXPECT_FALSE(Closer(o.target, o.farther, o.nearer));
    // Closer must be strict: a key is not closer than itself. The std::sort in the next test needs
    // that of its comparator.
    EXPECT_FALSE(Closer(o.target, o.nearer, o.nearer));
  }
}

TEST(KadRoutingTable, PlacesPeersByPrefixAndReturnsTheNearest) {
  const PeerId self = NewPeer();
  RoutingTable table(self, 20);
  std::vector<PeerId> peers;
  for (int i = 0; i < 200; ++i) {
    auto p = NewPeer();
    // About half of the 200 peers share no leading bit with self and compete for the 20 places of
    // bucket 0, so many are turned away. Only those added go into the list that the table is
    // compared with.
    if (table.Add(p, Clock::now()).result == RoutingTable::AddResult::kAdded) peers.push_back(p);
  }
  EXPECT_EQ(table.Size(), peers.size());
  EXPECT_EQ(table.Add(self, Clock::now()).result, RoutingTable::AddResult::kSelf);
  for (const auto& p : peers) {
    EXPECT_EQ(table.BucketOf(p), CommonPrefixLength(KeyOf(self), KeyOf(p)));
  }
  for (int t = 0; t < 10; ++t) {
    Key target = KeyOf(std::to_string(t));
    // The reference answer is a full sort of the held peers by distance, cut to 20. Closest must
    // give the same peers in the same order, also when they come from several buckets.
    auto want = peers;
    std::sort(want.begin(), want.end(),
              [&](const PeerId& a, const PeerId& b) { return Closer(target, KeyOf(a), KeyOf(b)); });
    want.resize(20);
    EXPECT_EQ(table.Closest(target, 20), want);
  }
}

TEST(KadRoutingTable, FullBucketOffersItsStalestPeer) {
  const PeerId self = NewPeer();
  RoutingTable table(self, 2);
  // Half of all keys fall in bucket 0.
  std::vector<PeerId> zero;
  // Draws random peers until four fall in bucket 0, about eight draws on average. Two fill the
  // bucket and the other two are candidates.
  while (zero.size() < 4) {
    auto p = NewPeer();
    if (table.BucketOf(p) == 0) zero.push_back(p);
  }
  // Times are passed in as offsets from t0, so the test controls the order of last contact without
  // waiting.
  auto t0 = Clock::now();
  EXPECT_EQ(table.Add(zero[0], t0).result, RoutingTable::AddResult::kAdded);
  EXPECT_EQ(table.Add(zero[1], t0 + 1s).result, RoutingTable::AddResult::kAdded);
  auto full = table.Add(zero[2], t0 + 2s);
  EXPECT_EQ(full.result, RoutingTable::AddResult::kFull);
  EXPECT_EQ(full.stalest, zero[0]);
  // zero[0] answered its check: zero[1] is the stalest now.
  EXPECT_TRUE(table.Touch(zero[0], t0 + 3s));
  // Last contacts are now 3s for zero[0] and 1s for zero[1], so the offer moves to zero[1].
  full = table.Add(zero[2], t0 + 4s);
  EXPECT_EQ(full.stalest, zero[1]);
  // zero[1] failed its check.
  EXPECT_TRUE(table.Replace(zero[1], zero[2], t0 + 5s));
  EXPECT_FALSE(table.Contains(zero[1]));
  EXPECT_TRUE(table.Contains(zero[2]));
  EXPECT_EQ(table.Size(), 2u);
  // zero[1] has already left the table, so there is no place to hand over and zero[3] stays out
  // until Remove frees one.
  EXPECT_FALSE(table.Replace(zero[1], zero[3], t0 + 6s));
  EXPECT_TRUE(table.Remove(zero[0]));
  EXPECT_EQ(table.Add(zero[3], t0 + 7s).result, RoutingTable::AddResult::kAdded);
}

// ---- stores

TEST(KadStores, ExpireAndKeepTheirCaps) {
  auto t0 = Clock::now();
  // Room for two keys. Each call takes the current time as its last argument, so expiry is tested
  // without a clock.
  RecordStore records(2);
  EXPECT_TRUE(records.Put("a", "1", "", t0 + 10s, t0));
  EXPECT_TRUE(records.Put("b", "2", "", t0 + 20s, t0));
  EXPECT_FALSE(records.Put("c", "3", "", t0 + 20s, t0));
  EXPECT_TRUE(records.Put("a", "1b", "", t0 + 10s, t0));  // a held key may change
  ASSERT_NE(records.Get("a", t0), nullptr);
  EXPECT_EQ(records.Get("a", t0)->value, "1b");
  // The expiry time itself is already too late: a record kept until t0 + 10s is gone at exactly
  // that moment.
  EXPECT_EQ(records.Get("a", t0 + 10s), nullptr);
  // At 11s "a" has expired and only "b", good until 20s, still counts towards the cap.
  EXPECT_TRUE(records.Put("c", "3", "", t0 + 20s, t0 + 11s));  // room again

  // Both caps are two: a third provider for "k" is refused, and so is a third key, "i".
  ProviderStore providers(2, 2);
  const PeerId p1 = NewPeer(), p2 = NewPeer(), p3 = NewPeer();
  EXPECT_TRUE(providers.Add("k", p1, {}, t0 + 10s, t0));
  EXPECT_TRUE(providers.Add("k", p2, {}, t0 + 30s, t0));
  EXPECT_FALSE(providers.Add("k", p3, {}, t0 + 30s, t0));
  EXPECT_TRUE(providers.Add("k", p1, {}, t0 + 20s, t0));  // renewal
  EXPECT_TRUE(providers.Add("j", p1, {}, t0 + 20s, t0));
  EXPECT_FALSE(providers.Add("i", p1, {}, t0 + 20s, t0));
  // p1 was first due to end at 10s, so finding both at 15s shows that the renewal moved its expiry
  // to 20s.
  EXPECT_EQ(providers.Get("k", t0 + 15s).size(), 2u);
  auto left = providers.Get("k", t0 + 25s);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, p2);
  EXPECT_TRUE(providers.Add("k", p3, {}, t0 + 40s, t0 + 25s));
  // At 35s p2 (30s) and the entry under "j" (20s) have ended. p3 lasts until 40s, so "k" is the
  // one key left.
  providers.Expire(t0 + 35s);
  EXPECT_EQ(providers.Keys(), 1u);
}

// A validator whose verdict the test can change: a record valid when stored may not be later.
struct Switch : Validator {
  bool valid = true;
  Status Validate(std::string_view, std::string_view) const override {
    return valid ? Ok() : Status(Error("revoked"));
  }
  // Picks the first value whatever the values are, so outcomes depend on the valid flag alone.
  Result<size_t> Select(std::string_view, const std::vector<std::string>&) const override {
    return size_t{0};
  }
};

// Sets only the identity and the validator; the limits and lifetimes keep their defaults, which
// the tests read back through core.config().
CoreConfig ConfigOf(const PeerId& self, std::shared_ptr<const Validator> v) {
  CoreConfig c;
  c.self = self;
  c.validator = std::move(v);
  return c;
}

TEST(KadCore, ValidatesBeforeStoringAndBeforeServing) {
  auto now = Clock::now();
  const PeerId from = NewPeer();
  Core core(ConfigOf(NewPeer(), testing::TestValidator()));
  struct Case {
    std::string key, value;
    bool stored;
  };
  const Case cases[] = {
      {"/talvenor/a", TsValue(5, "x"), true},  {"/talvenor/b", "{\"no\":1}", false},
      {"/talvenor/c", "garbage", false},       {"/elsewhere/d", TsValue(5, "x"), false},
      {"nonamespace", TsValue(5, "x"), false},
  };
  for (const auto& c : cases) {
    // Each case is put and then fetched through Handle, as a remote peer would do it. A refused
    // put is an error, but the get that follows still succeeds and its reply just lacks the
    // record.
    Message put;
    put.type = MessageType::kPutValue;
    put.key = c.key;
    put.record = WireRecord{c.key, c.value, ""};
    auto r = core.Handle(from, put, now);
    EXPECT_EQ(bool(r), c.stored) << c.key;
    if (r) {
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->record->value, c.value);  // the echo
    }
    Message get;
    get.type = MessageType::kGetValue;
    get.key = c.key;
    auto g = core.Handle(from, get, now);
    ASSERT_TRUE(g && *g);
    EXPECT_EQ(bool((*g)->record), c.stored) << c.key;
  }
  // An older record replaces a newer one; a newer one is refused (oldest wins).
  EXPECT_TRUE(core.PutRecord("/talvenor/a", TsValue(3, "older"), now));
  auto st = core.PutRecord("/talvenor/a", TsValue(9, "newer"), now);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrRecordRefused()));
  EXPECT_EQ(core.GetRecord("/talvenor/a", now), TsValue(3, "older"));
  // Held records age out.
  EXPECT_FALSE(core.GetRecord("/talvenor/a", now + core.config().record_ttl));

  auto sw = std::make_shared<Switch>();
  Core gated(ConfigOf(NewPeer(), sw));
  EXPECT_TRUE(gated.PutRecord("/x/k", "v", now));
  // The core shares this validator, so the flip reaches a record it already holds. Both ways out,
  // GetRecord and a kGetValue request, must check again and withhold it.
  sw->valid = false;
  EXPECT_FALSE(gated.GetRecord("/x/k", now));
  Message get;
  get.type = MessageType::kGetValue;
  get.key = "/x/k";
  auto g = gated.Handle(from, get, now);
  ASSERT_TRUE(g && *g);
  EXPECT_FALSE((*g)->record);
}

TEST(KadCore, ProviderKeysAreMultihashesAndEntriesCarryAddresses) {
  auto now = Clock::now();
  Core core(ConfigOf(NewPeer(), testing::TestValidator()));
  const PeerId p = NewPeer();
  auto addr = *Multiaddr::Parse("/ip4/127.0.0.1/tcp/4001");
  // Both kinds of multihash are accepted as keys, the SHA-256 digest and the identity form. The
  // two refusals below are for a key that is no multihash and for a provider without addresses.
  EXPECT_TRUE(core.AddProvider(MultihashSha256("c"), {p, {addr}}, now));
  EXPECT_TRUE(core.AddProvider(MultihashIdentity("/talvenor/presence/k"), {p, {addr}}, now));
  EXPECT_FALSE(core.AddProvider("not a multihash", {p, {addr}}, now));
  EXPECT_FALSE(core.AddProvider(MultihashSha256("d"), {p, {}}, now));
  EXPECT_EQ(core.Providers(MultihashSha256("c"), now).size(), 1u);
  EXPECT_TRUE(core.Providers(MultihashSha256("c"), now + core.config().provider_ttl).empty());
}

TEST(KadResolve, SelectsOverEveryValueAndNamesThePeersToCorrect) {
  auto v = testing::TestValidator();
  const PeerId a = NewPeer(), b = NewPeer(), c = NewPeer();
  const std::string key = "/talvenor/k";
  auto r = Resolve(*v, key, std::nullopt,
                   {{a, TsValue(20, "new")}, {b, TsValue(10, "old")}, {c, TsValue(20, "new")}});
  ASSERT_TRUE(r);
  // The lowest timestamp wins, so 10 beats 20. a and c returned another value than the best and
  // are listed as outdated, in the order of the input; b is not.
  EXPECT_EQ(r->best, TsValue(10, "old"));
  EXPECT_EQ(r->outdated, (std::vector<PeerId>{a, c}));
  // The local value takes part like any other.
  r = Resolve(*v, key, TsValue(5, "mine"), {{a, TsValue(10, "old")}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->best, TsValue(5, "mine"));
  EXPECT_EQ(r->outdated, std::vector<PeerId>{a});
  auto none = Resolve(*v, key, std::nullopt, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNotFound()));
}

TEST(KadNamespacedValidator, RoutesByTheFirstComponent) {
  NamespacedValidator v;
  auto sw = std::make_shared<Switch>();
  v.Add("ns", sw);
  EXPECT_TRUE(v.Validate("/ns/x", "v"));
  // In turn: a namespace without a validator, no leading slash, nothing after the namespace, an
  // empty namespace, and an empty key. Validate and Select must both refuse each of them.
  for (const char* key : {"/other/x", "ns/x", "/ns", "//x", ""}) {
    auto st = v.Validate(key, "v");
    ASSERT_FALSE(st) << key;
    EXPECT_TRUE(st.error().Is(ErrInvalidRecordKeyType())) << key;
    EXPECT_FALSE(v.Select(key, {"v"})) << key;
  }
  // With a key that routes well, the verdict is that of the registered validator, so its refusal
  // comes through.
  sw->valid = false;
  EXPECT_FALSE(v.Validate("/ns/x", "v"));
}

}  // namespace
}  // namespace talvenor::platform::p2p::kad::detail
