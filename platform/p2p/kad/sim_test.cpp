// Lookups on a simulated network of a few hundred cores: requests are answered by calling the
// receiver's core, so no socket is involved and every outcome is exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/p2p/kad/detail/core.h"
#include "platform/p2p/kad/detail/query.h"
#include "platform/p2p/kad/kad_testing.h"

namespace talvenor::platform::p2p::kad::detail {
namespace {

using testing::TsValue;

constexpr size_t kNodes = 300;

std::vector<std::string> Texts(const std::vector<PeerId>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(id.ToString());
  return out;
}
constexpr size_t kK = 20;

class SimNet {
 public:
  explicit SimNet(size_t n) {
    validator_ = testing::TestValidator();
    for (size_t i = 0; i < n; ++i) {
      PeerId id = PeerId::FromPublicKey(PrivateKey::Generate()->Public());
      CoreConfig c;
      c.self = id;
      c.validator = validator_;
      c.k = kK;
      c.describe = [](const PeerId& p) { return ToWire(p, {}, ConnectionType::kConnected); };
      index_[id] = ids_.size();
      ids_.push_back(id);
      cores_.push_back(std::make_unique<Core>(std::move(c)));
    }
    // Each node joins through node 0 (which checks it, as identify would) and looks itself up;
    // a second round of lookups for random keys fills the far buckets.
    for (size_t i = 1; i < n; ++i) {
      cores_[i]->table().Add(ids_[0], now_);
      cores_[0]->table().Add(ids_[i], now_);
      Run(i, MessageType::kFindNode, ids_[i].Bytes());
    }
    for (size_t i = 0; i < n; ++i) {
      Run(i, MessageType::kFindNode, ids_[i].Bytes());
      Run(i, MessageType::kFindNode, "refresh" + std::to_string(i));
    }
  }

  size_t size() const { return ids_.size(); }
  const PeerId& id(size_t i) const { return ids_[i]; }
  Core& core(size_t i) { return *cores_[i]; }
  Clock::time_point now() const { return now_; }
  void SetDown(size_t i) { down_.insert(i); }
  // The node answers GET_VALUE with this value whatever it holds.
  void SetLiar(size_t i, std::string value) { liars_[i] = std::move(value); }
  size_t requests() const { return requests_; }

  std::optional<Message> Call(size_t from, const PeerId& to, const Message& req) {
    ++requests_;
    auto it = index_.find(to);
    if (it == index_.end() || down_.count(it->second)) return std::nullopt;
    auto& receiver = *cores_[it->second];
    auto r = receiver.Handle(ids_[from], req, now_);
    // The connection makes the receiver identify and check the asker, which then joins its
    // table as well.
    receiver.table().Add(ids_[from], now_);
    if (!r || !*r) return std::nullopt;
    if (auto l = liars_.find(it->second); l != liars_.end() && req.type == MessageType::kGetValue) {
      (*r)->record = WireRecord{req.key, l->second, ""};
    }
    return std::move(**r);
  }

  // A lookup from node `from`, driven as the binding drives it: up to alpha requests at a time,
  // the answering peers admitted to the asker's table.
  std::unique_ptr<Query> Run(size_t from, MessageType type, std::string key,
                             size_t want_providers = 0) {
    auto seeds = cores_[from]->table().Closest(KeyOf(key), kK);
    QueryParams params{ids_[from], kK, 3, validator_.get(), want_providers};
    auto q = std::make_unique<Query>(type, std::move(key), params, seeds);
    for (;;) {
      auto next = q->Next();
      if (next.empty()) break;
      for (const auto& p : next) {
        auto r = Call(from, p, q->request());
        if (r) {
          q->OnReply(p, *r);
          cores_[from]->table().Add(p, now_);
        } else {
          q->OnFailure(p);
          cores_[from]->table().Remove(p);
        }
      }
    }
    EXPECT_TRUE(q->Done());
    EXPECT_EQ(q->InFlight(), 0u);
    return q;
  }

  // The k live nodes nearest to key, nearest first, by brute force.
  std::vector<PeerId> TrueClosest(std::string_view key, const PeerId& except) const {
    Key target = KeyOf(key);
    std::vector<PeerId> all;
    for (size_t i = 0; i < ids_.size(); ++i) {
      if (!down_.count(i) && ids_[i] != except) all.push_back(ids_[i]);
    }
    std::sort(all.begin(), all.end(),
              [&](const PeerId& a, const PeerId& b) { return Closer(target, KeyOf(a), KeyOf(b)); });
    all.resize(std::min(all.size(), kK));
    return all;
  }

  size_t IndexOf(const PeerId& p) const { return index_.at(p); }

  // PUT_VALUE to the k nearest peers found from node `from`; the number that accepted.
  size_t Put(size_t from, const std::string& key, const std::string& value) {
    auto q = Run(from, MessageType::kFindNode, key);
    Message put;
    put.type = MessageType::kPutValue;
    put.key = key;
    put.record = WireRecord{key, value, ""};
    size_t accepted = 0;
    for (const auto& p : q->Closest()) accepted += Call(from, p, put).has_value();
    return accepted;
  }

 private:
  std::shared_ptr<const Validator> validator_;
  Clock::time_point now_ = Clock::now();
  std::vector<PeerId> ids_;
  std::map<PeerId, size_t> index_;
  std::vector<std::unique_ptr<Core>> cores_;
  std::set<size_t> down_;
  std::map<size_t, std::string> liars_;
  size_t requests_ = 0;
};

class KadSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { net_ = new SimNet(kNodes); }
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
  }
  static SimNet* net_;
};
SimNet* KadSim::net_ = nullptr;

TEST_F(KadSim, ClosestPeersAreTheTrueClosest) {
  for (int t = 0; t < 20; ++t) {
    std::string key = "target-" + std::to_string(t);
    size_t from = (static_cast<size_t>(t) * 37) % net_->size();
    size_t before = net_->requests();
    auto q = net_->Run(from, MessageType::kFindNode, key);
    EXPECT_EQ(Texts(q->Closest()), Texts(net_->TrueClosest(key, net_->id(from)))) << key;
    // A lookup asks a small part of the network, not all of it.
    EXPECT_LT(net_->requests() - before, net_->size() / 2) << key;
  }
}

TEST_F(KadSim, PutThenGetFromAFarNode) {
  const std::string key = "/talvenor/user/bob";
  ASSERT_EQ(net_->Put(0, key, TsValue(100, "bob")), kK);
  // The node farthest from the key asks.
  auto closest = net_->TrueClosest(key, PeerId());
  size_t far = 0;
  Key target = KeyOf(key);
  for (size_t i = 0; i < net_->size(); ++i) {
    if (Closer(target, KeyOf(net_->id(far)), KeyOf(net_->id(i)))) far = i;
  }
  auto q = net_->Run(far, MessageType::kGetValue, key);
  auto r = Resolve(*testing::TestValidator(), key, net_->core(far).GetRecord(key, net_->now()),
                   q->values());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->best, TsValue(100, "bob"));
  EXPECT_TRUE(r->outdated.empty());
  EXPECT_GE(q->values().size(), kK / 2);
}

TEST_F(KadSim, GetSelectsCorrectsAndIgnoresInvalidValues) {
  const std::string key = "/talvenor/user/carol";
  auto closest = net_->TrueClosest(key, PeerId());
  // Half of the holders have a newer record, the others the older one that must win.
  Message put;
  put.type = MessageType::kPutValue;
  put.key = key;
  for (size_t i = 0; i < closest.size(); ++i) {
    put.record = WireRecord{key, TsValue(i % 2 ? 200 : 100, "carol"), ""};
    ASSERT_TRUE(net_->core(net_->IndexOf(closest[i])).Handle(PeerId(), put, net_->now()));
  }
  // One holder answers with garbage: it is never among the values.
  size_t liar = net_->IndexOf(closest[2]);
  net_->SetLiar(liar, "garbage");

  size_t asker = net_->IndexOf(net_->TrueClosest("/elsewhere", PeerId())[0]);
  auto q = net_->Run(asker, MessageType::kGetValue, key);
  for (const auto& pv : q->values()) {
    EXPECT_NE(pv.value, "garbage");
    EXPECT_NE(pv.peer, closest[2]);
  }
  auto r = Resolve(*testing::TestValidator(), key, std::nullopt, q->values());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->best, TsValue(100, "carol"));
  std::set<PeerId> outdated(r->outdated.begin(), r->outdated.end());
  for (size_t i = 0; i < closest.size(); ++i) {
    if (i % 2 && closest[i] != closest[2]) {
      EXPECT_TRUE(outdated.count(closest[i])) << i;
    }
  }
  // The correction: the selected record replaces the newer one on every outdated peer.
  put.record = WireRecord{key, r->best, ""};
  for (const auto& p : r->outdated) {
    ASSERT_TRUE(net_->Call(asker, p, put)) << "correction refused";
    EXPECT_EQ(net_->core(net_->IndexOf(p)).GetRecord(key, net_->now()), r->best);
  }
}

TEST_F(KadSim, ProvidersAreFound) {
  const std::string key = MultihashIdentity("/talvenor/homenode/k");
  size_t provider = 7;
  auto q = net_->Run(provider, MessageType::kFindNode, key);
  Message add;
  add.type = MessageType::kAddProvider;
  add.key = key;
  auto addr = *Multiaddr::Parse("/ip4/127.0.0.1/tcp/4001");
  add.provider_peers.push_back(ToWire(net_->id(provider), {addr}, ConnectionType::kConnected));
  for (const auto& p : q->Closest()) {
    net_->core(net_->IndexOf(p)).Handle(net_->id(provider), add, net_->now());
  }
  auto found = net_->Run(net_->size() - 1, MessageType::kGetProviders, key, 1);
  ASSERT_EQ(found->providers().size(), 1u);
  EXPECT_EQ(found->providers()[0].id, net_->id(provider));
  EXPECT_EQ(found->providers()[0].addrs, std::vector<Multiaddr>{addr});
}

// Last: it takes nodes down for the rest of the suite.
TEST_F(KadSim, ZLookupsRouteAroundDeadNodes) {
  for (size_t i = 1; i < net_->size(); i += 9) net_->SetDown(i);
  for (int t = 0; t < 10; ++t) {
    std::string key = "after-" + std::to_string(t);
    size_t from = 2 + static_cast<size_t>(t) * 9;
    auto q = net_->Run(from, MessageType::kFindNode, key);
    EXPECT_EQ(Texts(q->Closest()), Texts(net_->TrueClosest(key, net_->id(from)))) << key;
  }
}

}  // namespace
}  // namespace talvenor::platform::p2p::kad::detail
