#include "platform/p2p/pubsub/detail/core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>

namespace talvenor::platform::p2p::pubsub::detail {
namespace {

using namespace std::chrono_literals;

std::string Seqno(uint64_t n) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, n >>= 8) s[i] = static_cast<char>(n & 0xff);
  return s;
}

// Cores wired to each other through their encoded RPCs, on a clock of their own. Every RPC goes
// through the decoder and every message through Validate, as in the host binding.
class Net {
 public:
  explicit Net(size_t n, Params params = {}) {
    for (size_t i = 0; i < n; ++i) {
      keys.push_back(*PrivateKey::Generate());
      ids.push_back(PeerId::FromPublicKey(keys.back().Public()));
      cores.push_back(std::make_unique<Core>(ids.back(), params, 1000 + i));
      delivered.emplace_back();
    }
  }

  size_t Index(const PeerId& id) const {
    return std::find(ids.begin(), ids.end(), id) - ids.begin();
  }

  void Connect(size_t a, size_t b) {
    Output out;
    cores[a]->AddPeer(ids[b], Protocol::kMeshsub11, out);
    Queue(a, out);
    cores[b]->AddPeer(ids[a], Protocol::kMeshsub11, out = Output{});
    Queue(b, out);
    Run();
  }
  void ConnectAll() {
    for (size_t a = 0; a < cores.size(); ++a) {
      for (size_t b = a + 1; b < cores.size(); ++b) Connect(a, b);
    }
  }
  void Join(size_t i, const std::string& topic) {
    Output out;
    cores[i]->Join(topic, now, out);
    Queue(i, out);
    Run();
  }
  void Leave(size_t i, const std::string& topic) {
    Output out;
    cores[i]->Leave(topic, now, out);
    Queue(i, out);
    Run();
  }
  CheckedPtr Publish(size_t i, const std::string& topic, const std::string& data) {
    auto msg = *Sign(keys[i], topic, data, Seqno(++seq));
    Output out;
    cores[i]->Publish(msg, now, out);
    Queue(i, out);
    Run();
    return msg;
  }
  void Heartbeats(int n) {
    for (int k = 0; k < n; ++k) {
      now += 1s;
      for (size_t i = 0; i < cores.size(); ++i) {
        Output out;
        cores[i]->Heartbeat(now, out);
        Queue(i, out);
      }
      Run();
    }
  }

  // Runs the queued RPCs (and what they cause) to the end.
  void Run() {
    while (!wire.empty()) {
      auto [from, to, bytes] = std::move(wire.front());
      wire.pop_front();
      auto rpc = DecodeRpc(bytes);
      ASSERT_TRUE(rpc) << rpc.error().message();
      ++rpcs_to[to];
      if (!rpc->publish.empty() && drop && drop(from, to)) continue;
      Inbound in;
      in.subscriptions = std::move(rpc->subscriptions);
      in.control = std::move(rpc->control);
      for (auto& m : rpc->publish) {
        auto c = Validate(std::move(m));
        ASSERT_TRUE(c) << c.error().message();
        in.messages.push_back(*c);
      }
      Output out;
      cores[to]->HandleRpc(ids[from], std::move(in), now, out);
      Queue(to, out);
    }
  }

  void Queue(size_t from, Output& out) {
    for (auto& o : out.send) wire.push_back({from, Index(o.to), std::move(o.rpc)});
    for (auto& m : out.deliver) ++delivered[from][m->id];
    out = Output{};
  }

  size_t Deliveries(size_t i, const CheckedPtr& m) const {
    auto it = delivered[i].find(m->id);
    return it == delivered[i].end() ? 0 : it->second;
  }

  struct Rpc {
    size_t from, to;
    std::string bytes;
  };
  std::vector<PrivateKey> keys;
  std::vector<PeerId> ids;
  std::vector<std::unique_ptr<Core>> cores;
  std::vector<std::map<std::string, size_t>> delivered;
  std::map<size_t, size_t> rpcs_to;
  std::deque<Rpc> wire;
  // Drops the message-carrying RPCs it returns true for.
  std::function<bool(size_t from, size_t to)> drop;
  Clock::time_point now = Clock::time_point() + 1h;
  uint64_t seq = 0;
};

bool Contains(const std::vector<PeerId>& v, const PeerId& p) {
  return std::find(v.begin(), v.end(), p) != v.end();
}

TEST(PubsubCore, MeshSizesStayWithinBoundsThroughJoinsAndLeaves) {
  Net net(20);
  net.ConnectAll();
  const Params& p = net.cores[0]->params();
  for (size_t i = 0; i < 20; ++i) net.Join(i, "t");
  net.Heartbeats(3);
  for (size_t i = 0; i < 20; ++i) {
    auto mesh = net.cores[i]->MeshPeers("t");
    EXPECT_GE(mesh.size(), p.d_lo) << i;
    EXPECT_LE(mesh.size(), p.d_hi) << i;
    // Meshes are mutual once GRAFTs and PRUNEs have settled.
    for (const auto& peer : mesh) {
      EXPECT_TRUE(Contains(net.cores[net.Index(peer)]->MeshPeers("t"), net.ids[i]));
    }
  }

  // Fifteen leave: the five left keep each other and nobody else.
  for (size_t i = 5; i < 20; ++i) net.Leave(i, "t");
  net.Heartbeats(2);
  for (size_t i = 0; i < 5; ++i) {
    auto mesh = net.cores[i]->MeshPeers("t");
    EXPECT_EQ(mesh.size(), 4u) << i;
    for (const auto& peer : mesh) EXPECT_LT(net.Index(peer), 5u);
    EXPECT_EQ(net.cores[i]->TopicPeers("t").size(), 4u);
  }
  for (size_t i = 5; i < 20; ++i) EXPECT_FALSE(net.cores[i]->Joined("t"));

  // A disconnected peer leaves every mesh at once.
  net.cores[0]->RemovePeer(net.ids[1]);
  EXPECT_FALSE(Contains(net.cores[0]->MeshPeers("t"), net.ids[1]));
  EXPECT_FALSE(Contains(net.cores[0]->TopicPeers("t"), net.ids[1]));
}

TEST(PubsubCore, OversizedMeshIsPrunedBackToD) {
  Params p;
  Net net(16, p);
  // Node 0 learns of the topic last, so every other node grafts it.
  for (size_t i = 1; i < 16; ++i) net.Join(i, "t");
  net.ConnectAll();
  net.Join(0, "t");
  // Everyone else grafts node 0 as they top their meshes up.
  for (size_t i = 1; i < 16; ++i) {
    Inbound graft;
    graft.control.graft = {"t"};
    Output out;
    net.cores[0]->HandleRpc(net.ids[i], std::move(graft), net.now, out);
    net.Queue(0, out);
  }
  net.Run();
  EXPECT_LE(net.cores[0]->MeshPeers("t").size(), p.d_hi);
  net.Heartbeats(1);
  EXPECT_LE(net.cores[0]->MeshPeers("t").size(), p.d_hi);
  EXPECT_GE(net.cores[0]->MeshPeers("t").size(), p.d_lo);
}

TEST(PubsubCore, PrunedPeerIsKeptOutUntilItsBackoffEnds) {
  Net net(2);
  net.Connect(0, 1);
  net.Join(0, "t");
  net.Join(1, "t");
  ASSERT_TRUE(Contains(net.cores[0]->MeshPeers("t"), net.ids[1]));

  // 1 prunes 0 asking for 30 s.
  Inbound prune;
  prune.control.prune = {{"t", 30}};
  Output out;
  net.cores[0]->HandleRpc(net.ids[1], std::move(prune), net.now, out);
  EXPECT_FALSE(Contains(net.cores[0]->MeshPeers("t"), net.ids[1]));
  EXPECT_TRUE(net.cores[0]->InBackoff("t", net.ids[1], net.now + 29s));

  // Heartbeats within the backoff do not graft it back.
  net.Heartbeats(5);
  EXPECT_FALSE(Contains(net.cores[0]->MeshPeers("t"), net.ids[1]));

  // A GRAFT from it during the backoff is answered with a PRUNE and restarts the backoff.
  Inbound graft;
  graft.control.graft = {"t"};
  out = Output{};
  net.cores[0]->HandleRpc(net.ids[1], std::move(graft), net.now, out);
  EXPECT_FALSE(Contains(net.cores[0]->MeshPeers("t"), net.ids[1]));
  ASSERT_EQ(out.send.size(), 1u);
  auto reply = DecodeRpc(out.send[0].rpc);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->control.prune.size(), 1u);
  EXPECT_EQ(reply->control.prune[0].topic, "t");
  EXPECT_EQ(reply->control.prune[0].backoff_seconds, 60u);
  EXPECT_TRUE(net.cores[0]->InBackoff("t", net.ids[1], net.now + 59s));

  // Once it ends, the heartbeat grafts the peer again, and the peer keeps it.
  net.Heartbeats(61);
  EXPECT_TRUE(Contains(net.cores[0]->MeshPeers("t"), net.ids[1]));
  EXPECT_TRUE(Contains(net.cores[1]->MeshPeers("t"), net.ids[0]));

  // A GRAFT for a topic we did not join is pruned too.
  Inbound other;
  other.control.graft = {"u"};
  out = Output{};
  net.cores[0]->HandleRpc(net.ids[1], std::move(other), net.now, out);
  ASSERT_EQ(out.send.size(), 1u);
  EXPECT_EQ(DecodeRpc(out.send[0].rpc)->control.prune.at(0).topic, "u");
}

TEST(PubsubCore, IHaveAndIWantRecoverAMissedMessage) {
  Net net(20);
  net.ConnectAll();
  for (size_t i = 0; i < 20; ++i) net.Join(i, "t");
  net.Heartbeats(2);
  // Node 19 misses every forward of the message.
  net.drop = [](size_t, size_t to) { return to == 19; };
  auto msg = net.Publish(0, "t", "hello");
  for (size_t i = 1; i < 19; ++i) EXPECT_EQ(net.Deliveries(i, msg), 1u) << i;
  EXPECT_EQ(net.Deliveries(19, msg), 0u);
  // The gossip of the next heartbeat tells it, and it asks.
  net.drop = nullptr;
  net.Heartbeats(1);
  EXPECT_EQ(net.Deliveries(19, msg), 1u);
}

// A line 0 - 1 - 2 in which node 1 relays only what its application accepted.
TEST(PubsubCore, AValidatingNodeRelaysOnlyWhatItsApplicationAccepted) {
  enum class Verdict { kAccept, kRefuse, kTooLate };
  const struct {
    const char* name;
    Verdict verdict;
    size_t at_2;
  } cases[] = {
      {"accepted", Verdict::kAccept, 1},
      {"refused", Verdict::kRefuse, 0},
      {"decided after the timeout", Verdict::kTooLate, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Net net(3);
    Params validating;
    validating.validate = true;
    validating.validation_timeout = 5s;
    net.cores[1] = std::make_unique<Core>(net.ids[1], validating, 1001);
    net.Connect(0, 1);
    net.Connect(1, 2);
    for (size_t i = 0; i < 3; ++i) net.Join(i, "t");
    net.Heartbeats(2);
    ASSERT_TRUE(Contains(net.cores[1]->MeshPeers("t"), net.ids[2]));

    auto msg = net.Publish(0, "t", "hello");
    EXPECT_EQ(net.Deliveries(1, msg), 1u);
    EXPECT_EQ(net.Deliveries(2, msg), 0u);
    EXPECT_EQ(net.cores[1]->Validating(), 1u);
    // Undecided, it is neither gossiped nor handed out on request.
    net.Heartbeats(1);
    EXPECT_EQ(net.Deliveries(2, msg), 0u);
    Inbound ask;
    ask.control.iwant = {msg->id};
    Output answer;
    net.cores[1]->HandleRpc(net.ids[2], ask, net.now, answer);
    for (const auto& o : answer.send) EXPECT_TRUE(DecodeRpc(o.rpc)->publish.empty());

    if (c.verdict == Verdict::kTooLate) net.Heartbeats(5);
    Output out;
    net.cores[1]->Validated(msg->id, c.verdict == Verdict::kAccept, net.now, out);
    net.Queue(1, out);
    net.Run();
    net.Heartbeats(3);
    EXPECT_EQ(net.Deliveries(2, msg), c.at_2);
    EXPECT_EQ(net.cores[1]->Validating(), 0u);

    // Another copy from the author is a duplicate whatever the verdict was.
    Inbound again;
    again.messages = {msg};
    Output dup;
    net.cores[1]->HandleRpc(net.ids[0], again, net.now, dup);
    net.Queue(1, dup);
    net.Run();
    EXPECT_EQ(net.Deliveries(1, msg), 1u);
    EXPECT_EQ(net.Deliveries(2, msg), c.at_2);
  }
}

TEST(PubsubCore, MessagesAwaitingValidationAreBounded) {
  // One message at a time, by count or by size.
  Params by_count, by_bytes;
  by_count.validate = by_bytes.validate = true;
  by_count.max_validating = 1;
  by_bytes.max_validating_bytes = 300;
  for (const Params& params : {by_count, by_bytes}) {
    SCOPED_TRACE(params.max_validating);
    Net net(2);
    net.cores[1] = std::make_unique<Core>(net.ids[1], params, 1001);
    net.Connect(0, 1);
    net.Join(0, "t");
    net.Join(1, "t");
    auto first = net.Publish(0, "t", std::string(100, '1'));
    auto second = net.Publish(0, "t", std::string(100, '2'));
    EXPECT_EQ(net.Deliveries(1, first), 1u);
    EXPECT_EQ(net.Deliveries(1, second), 0u);
    EXPECT_EQ(net.cores[1]->Validating(), 1u);
    // Left unseen, the second comes through once there is room.
    Output out;
    net.cores[1]->Validated(first->id, true, net.now, out);
    Inbound again;
    again.messages = {second};
    net.cores[1]->HandleRpc(net.ids[0], again, net.now, out);
    net.Queue(1, out);
    EXPECT_EQ(net.Deliveries(1, second), 1u);
  }
}

TEST(PubsubCore, IWantIsAnsweredAtMostThreeTimesAndOnlyFromTheCache) {
  Net net(2);
  net.Connect(0, 1);
  net.Join(0, "t");
  auto msg = net.Publish(0, "t", "x");
  auto ask = [&](std::string id) {
    Inbound in;
    in.control.iwant = {std::move(id)};
    Output out;
    net.cores[0]->HandleRpc(net.ids[1], std::move(in), net.now, out);
    size_t n = 0;
    for (const auto& o : out.send) n += DecodeRpc(o.rpc)->publish.size();
    return n;
  };
  EXPECT_EQ(ask(msg->id), 1u);
  EXPECT_EQ(ask(msg->id), 1u);
  EXPECT_EQ(ask(msg->id), 1u);
  EXPECT_EQ(ask(msg->id), 0u);
  EXPECT_EQ(ask("unknown"), 0u);

  // The cache holds a message for five heartbeats.
  auto later = net.Publish(0, "t", "y");
  net.Heartbeats(4);
  EXPECT_EQ(ask(later->id), 1u);
  net.Heartbeats(1);
  EXPECT_EQ(ask(later->id), 0u);
}

TEST(PubsubCore, IHaveFloodsAreBounded) {
  Net net(2);
  net.Connect(0, 1);
  net.Join(0, "t");
  // Twenty IHAVEs of 1000 IDs each: the first ten are looked at, 5000 IDs asked for at most.
  Inbound in;
  for (int k = 0; k < 20; ++k) {
    IHave h{"t", {}};
    for (int i = 0; i < 1000; ++i)
      h.ids.push_back("id-" + std::to_string(k) + "-" + std::to_string(i));
    in.control.ihave.push_back(std::move(h));
  }
  Output out;
  net.cores[0]->HandleRpc(net.ids[1], in, net.now, out);
  ASSERT_EQ(out.send.size(), 1u);
  EXPECT_EQ(DecodeRpc(out.send[0].rpc)->control.iwant.size(), 5000u);
  // Within the same heartbeat nothing more is asked.
  out = Output{};
  net.cores[0]->HandleRpc(net.ids[1], in, net.now, out);
  EXPECT_TRUE(out.send.empty());
}

TEST(PubsubCore, DuplicatesAreDeliveredAndForwardedOnce) {
  Net net(6);
  net.ConnectAll();
  for (size_t i = 0; i < 6; ++i) net.Join(i, "t");
  net.Heartbeats(2);
  auto msg = net.Publish(0, "t", "once");
  for (size_t i = 1; i < 6; ++i) EXPECT_EQ(net.Deliveries(i, msg), 1u) << i;
  // Our own message coming back through the mesh is not delivered to us.
  EXPECT_EQ(net.Deliveries(0, msg), 0u);

  // The same message from another peer again: nothing is delivered or sent.
  Inbound again;
  again.messages = {msg};
  Output out;
  net.cores[3]->HandleRpc(net.ids[2], std::move(again), net.now, out);
  EXPECT_TRUE(out.deliver.empty());
  EXPECT_TRUE(out.send.empty());
  EXPECT_TRUE(net.cores[3]->Seen(msg->id));

  // After the seen TTL the ID is forgotten.
  net.Heartbeats(121);
  EXPECT_FALSE(net.cores[3]->Seen(msg->id));
}

TEST(PubsubCore, OwnMessagesAreFloodPublishedWithoutJoining) {
  Net net(10);
  net.ConnectAll();
  for (size_t i = 1; i < 10; ++i) net.Join(i, "t");
  net.Heartbeats(1);
  std::map<size_t, size_t> before = net.rpcs_to;
  Output out;
  auto msg = *Sign(net.keys[0], "t", "flood", Seqno(77));
  net.cores[0]->Publish(msg, net.now, out);
  // Every subscribed peer gets it straight from the author, not only D of them.
  std::set<PeerId> direct;
  for (const auto& o : out.send) direct.insert(o.to);
  EXPECT_EQ(direct.size(), 9u);
  EXPECT_FALSE(net.cores[0]->Joined("t"));
  EXPECT_EQ(net.cores[0]->FanoutPeers("t").size(), 6u);
  // The fanout is dropped once nothing was published for its TTL.
  net.Queue(0, out);
  net.Run();
  net.Heartbeats(62);
  EXPECT_TRUE(net.cores[0]->FanoutPeers("t").empty());
}

TEST(PubsubCore, MessagesOfTopicsNotJoinedAreNeitherDeliveredNorRelayed) {
  Net net(3);
  net.ConnectAll();
  net.Join(0, "t");
  net.Join(2, "t");
  auto msg = *Sign(net.keys[0], "t", "x", Seqno(5));
  Inbound in;
  in.messages = {msg};
  Output out;
  net.cores[1]->HandleRpc(net.ids[0], std::move(in), net.now, out);
  EXPECT_TRUE(out.deliver.empty());
  EXPECT_TRUE(out.send.empty());
}

TEST(PubsubCore, SubscriptionsPerPeerAreCapped) {
  Params p;
  p.max_topics_per_peer = 3;
  Net net(2, p);
  Inbound in;
  for (int i = 0; i < 10; ++i) in.subscriptions.push_back({true, "t" + std::to_string(i)});
  Output out;
  net.cores[0]->HandleRpc(net.ids[1], std::move(in), net.now, out);
  size_t topics = 0;
  for (int i = 0; i < 10; ++i) topics += net.cores[0]->TopicPeers("t" + std::to_string(i)).size();
  EXPECT_EQ(topics, 3u);
}

}  // namespace
}  // namespace talvenor::platform::p2p::pubsub::detail
