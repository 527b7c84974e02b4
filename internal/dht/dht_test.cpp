/*
 * Runs real nodes on loopback ports and checks where their values come from. The fixture owns a
 * two-context I/O pool, the nodes it starts and a log sink that collects records, so a test can
 * see a network failure that PutValue reports only in the log. One test keeps a node alone, which
 * leaves it nothing but its own copies; the other links three nodes, so that a value has to travel
 * and pass the peers' validator.
 */
#include "internal/dht/dht.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/p2p/kad/kad_testing.h"
#include "platform/runtime/runtime.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::dht {
namespace {

using namespace std::chrono_literals;
using p2p::kad::testing::Await;

Clock::time_point In(Clock::duration d) { return Clock::now() + d; }

// {"username":name,"pubkey":key,"ts":ts}: valid for a node without a user-record check.
std::string User(const std::string& name, const std::string& key, int64_t ts) {
  protocol::UserRecord rec;
  rec.username = name;
  rec.pubkey = key;
  rec.ts = ts;
  return protocol::EncodeUserRecord(rec);
}

class DhtNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_.Start();
    // Pool threads may log while the test thread searches, so both sides take mu_.
    platform::log::SetSink([this](std::string_view rec) {
      std::lock_guard lock(mu_);
      log_.emplace_back(rec);
    });
  }
  void TearDown() override {
    // Nodes close while the sink is still set, and the sink is removed before the fixture goes,
    // because it holds a pointer to this fixture.
    for (auto& n : nodes_) n->Close();
    platform::log::SetSink(nullptr);
  }
  std::shared_ptr<Node> Start() {
    p2p::HostConfig hc;
    hc.identity = *p2p::PrivateKey::Generate();
    // Port 0 lets the system choose a free port, so several nodes can run at once; InfoOf then
    // reads the actual addresses from the host.
    hc.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
    auto host = p2p::Host::New(pool_, std::move(hc));
    EXPECT_TRUE(host) << host.error().message();
    auto node = Node::NewNode(*host, {});
    EXPECT_TRUE(node) << node.error().message();
    nodes_.push_back(*node);
    return *node;
  }
  static p2p::AddrInfo InfoOf(const Node& n) { return {n.Host()->ID(), n.Host()->Addrs()}; }
  bool Logged(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const auto& l : log_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Declared before nodes_, so it is destroyed after them and their hosts do not outlive its
  // contexts.
  platform::runtime::IoPool pool_{2};
  std::vector<std::shared_ptr<Node>> nodes_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(DhtNodeTest, AloneItAnswersFromItsOwnCopy) {
  auto node = Start();
  const std::string key = "/talvenor/user/alice";
  // The put succeeds although no peer is there; the log line checked next is the only sign of the
  // failed network write.
  ASSERT_TRUE(Await(pool_.At(0), node->PutValue(key, User("alice", "K", 1), In(5s))));
  EXPECT_TRUE(Logged("dht: PutValue \"/talvenor/user/alice\": network write failed"));
  auto own = Await(pool_.At(0), node->GetValue(key, In(5s)));
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(*own, User("alice", "K", 1));

  const auto asked = Clock::now();
  auto missing = Await(pool_.At(0), node->GetValue("/talvenor/user/bob", In(30s)));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(p2p::kad::ErrNotFound())) << missing.error().message();
  // The deadline is 30 seconds away, so finishing within 5 shows that it was not waited for.
  EXPECT_LT(Clock::now() - asked, 5s) << "no peer: not-found at once, not at the deadline";
  EXPECT_EQ(node->PeerCount(), 0u);
  EXPECT_EQ(node->ID(), node->Host()->ID().ToString());
  EXPECT_FALSE(node->Addrs().empty());
}

TEST_F(DhtNodeTest, ValuesTravelBetweenConnectedNodes) {
  auto a = Start();
  auto b = Start();
  auto c = Start();
  ASSERT_TRUE(Await(pool_.At(0), b->Connect(InfoOf(*a), In(10s))));
  // The dials form a chain from a through b to c. The test itself never connects a and c, and c
  // can get the value only from the network since it has put none.
  ASSERT_TRUE(Await(pool_.At(0), c->Connect(InfoOf(*b), In(10s))));
  EXPECT_GE(b->PeerCount(), 2u);

  const std::string key = "/talvenor/user/carol";
  ASSERT_TRUE(Await(pool_.At(0), a->PutValue(key, User("carol", "K", 5), In(10s))));
  auto got = Await(pool_.At(1), c->GetValue(key, In(10s)));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, User("carol", "K", 5));

  // The validator is the directory's: a value naming another user is refused by the peers, and
  // only the putting node keeps its own copy.
  const std::string bad = "/talvenor/user/dave";
  ASSERT_TRUE(Await(pool_.At(0), a->PutValue(bad, User("mallory", "K", 5), In(10s))));
  // The own copy is returned without validation, so a still reads back the value that c cannot
  // obtain.
  EXPECT_TRUE(Await(pool_.At(0), a->GetValue(bad, In(10s))));
  EXPECT_FALSE(Await(pool_.At(1), c->GetValue(bad, In(10s))));
}

}  // namespace
}  // namespace talvenor::dht
