// Envelopes between three real nodes on loopback (A, B, C chained by their bootstrap peers): live
// delivery to the node where the recipient is online, storage at the recipient's home, the queue
// for a home that is down, its durability across a crash of the sender, and the refusal of an
// envelope too large for any other node.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/crypto/tokens.h"
#include "internal/dht/dht.h"
#include "internal/identity/identity.h"
#include "internal/presence/presence.h"
#include "platform/json/json.h"
#include "platform/p2p/kad/kad_testing.h"
#include "tests/support/client.h"
#include "tests/support/directory/records.h"
#include "tests/support/multinode/multinode.h"
#include "tests/support/process/node.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;
namespace p2p = platform::p2p;
using testsupport::Client;
using testsupport::Identity;
using Clock = std::chrono::steady_clock;

constexpr size_t kA = 0, kB = 1, kC = 2;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::unique_ptr<Client> Connect(int port, const Identity& id, const std::string& device) {
  auto c = Client::Connect(static_cast<uint16_t>(port), id, device, 20s);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  if (!c) return nullptr;
  // Once a request is answered the session is registered and its stored envelopes replayed.
  auto pong = (*c)->Request("ping", "", "ready", 20s);
  EXPECT_TRUE(pong && pong->type == "pong");
  return std::move(*c);
}

// The reply type of a request, or "error <reason>".
std::string Ask(Client& c, const std::string& type, const std::string& payload) {
  static int n = 0;
  auto f = c.Request(type, payload, "q" + std::to_string(++n), 30s);
  if (!f) return "no reply: " + f.error().message();
  if (f->type == "error") return "error " + f->PayloadString("reason");
  return f->type;
}

// Registers the user at the node, which becomes the user's home; the session then ends.
void RegisterAt(int port, const Identity& id, const std::string& name) {
  auto c = Connect(port, id, "setup");
  ASSERT_TRUE(c);
  const auto rec = testsupport::SignedUserRecord(id, name, Now());
  ASSERT_EQ(Ask(*c, "register_user", protocol::EncodeUserRecord(rec)), "ack");
}

// An ordinary message from `from` to `to` with the recipient's accept receipt.
std::string SendTo(Client& c, const Identity& from, const Identity& to, const std::string& id,
                   const std::string& payload = "ciphertext") {
  crypto::AcceptReceipt r{to.pubkey, from.pubkey, Now(), ""};
  r.sig = to.Sign(*crypto::AcceptInput(from.pubkey, r.issued_at));
  json::Writer env;
  env.String("id", id)
      .String("from", from.pubkey)
      .String("to", to.pubkey)
      .Bytes("payload", payload)
      .Int("ts", Now());
  json::Writer w;
  w.Object("envelope", env);
  w.Raw("accept_receipt", crypto::Write(r).Text());
  return Ask(c, "send_message", w.Text());
}

// The ids of the envelopes delivered to the client within the window.
std::vector<std::string> DeliveredIds(Client& c, std::chrono::milliseconds window) {
  std::vector<std::string> ids;
  for (const auto& f : c.Drain(window)) {
    if (f.type != "deliver_message") continue;
    auto r = json::Reader::Parse(f.payload);
    std::string id;
    if (r) r->String("id", &id);
    ids.push_back(id);
  }
  return ids;
}

// Waits for the envelope with this id; false after the timeout.
bool AwaitDelivery(Client& c, const std::string& id, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    auto f = c.AwaitPush("deliver_message", 1s);
    if (f && f->payload.find("\"id\":\"" + id + "\"") != std::string::npos) return true;
  }
  return false;
}

// A DHT node of the test, joined through one node: it waits until the DHT knows where a user is
// online, or homed, as the sending node will ask. (Announcements run after the request that
// caused them was answered.)
class Lookout {
 public:
  explicit Lookout(const std::string& via) {
    pool_.Start();
    p2p::HostConfig hc;
    hc.identity = *p2p::PrivateKey::Generate();
    hc.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
    auto host = p2p::Host::New(pool_, std::move(hc));
    EXPECT_TRUE(host);
    node_ = *dht::Node::NewNode(*host, identity::VerifyRecord);
    auto info = p2p::AddrInfoFromString(via);
    EXPECT_TRUE(info);
    EXPECT_TRUE(Run(node_->Connect(*info, Clock::now() + 20s)));
    provider_ = std::make_unique<presence::Provider>(node_);
  }
  ~Lookout() {
    provider_.reset();
    node_->Close();
  }
  bool OnlineAt(const std::string& pubkey, const std::string& peer_id) {
    return Finds(false, pubkey, peer_id);
  }
  bool HomedAt(const std::string& pubkey, const std::string& peer_id) {
    return Finds(true, pubkey, peer_id);
  }

 private:
  bool Finds(bool homes, const std::string& pubkey, const std::string& peer_id) {
    for (int attempt = 0; attempt < 40; ++attempt) {
      auto hosts = Run(homes ? provider_->FindHomes(pubkey) : provider_->FindHosts(pubkey));
      if (std::any_of(hosts.begin(), hosts.end(),
                      [&](const p2p::PeerId& p) { return p.ToString() == peer_id; })) {
        return true;
      }
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }
  template <class T>
  T Run(platform::Task<T> t) {
    return p2p::kad::testing::Await(pool_.At(0), std::move(t));
  }
  platform::runtime::IoPool pool_{2};
  std::shared_ptr<dht::Node> node_;
  std::unique_ptr<presence::Provider> provider_;
};

class FederationNet : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = tests::multinode::MultiNode::Start(TALVENOR_NODE_BIN, 3);
    ASSERT_TRUE(net_.ok()) << net_.error;
  }
  int Port(size_t i) { return net_.node(i).port; }
  const std::string& Id(size_t i) { return net_.member(i).peer_id; }

  // Starts member i again in its own directory on its own port (so with its identity and its
  // files), joined through member `via`.
  void Restart(size_t i, size_t via) {
    auto& m = net_.member(i);
    tests::process::NodeOptions o;
    o.env = {{"PORT", std::to_string(m.node.port)}};
    o.args = {"--bootstrap-peer", net_.member(via).p2p_addr};
    const int port = m.node.port;
    m.node = tests::process::StartNode(TALVENOR_NODE_BIN, m.dir->path(), std::move(o));
    ASSERT_TRUE(m.node.process) << m.node.error;
    ASSERT_EQ(m.node.port, port);
    ASSERT_TRUE(m.node.process->WaitForLine("bootstrap-peer: connected", 60s))
        << m.node.process->Stderr();
  }

  tests::multinode::MultiNode net_;
};

TEST_F(FederationNet, LiveWhereOnlineStoredAtTheHomeAndTooLargeRefused) {
  const Identity alice = Identity::Generate(), bob = Identity::Generate(),
                 carol = Identity::Generate();
  RegisterAt(Port(kC), bob, "bob");
  RegisterAt(Port(kC), carol, "carol");
  auto a = Connect(Port(kA), alice, "phone");
  auto b = Connect(Port(kB), bob, "phone");
  ASSERT_TRUE(a && b);
  Lookout lookout(net_.member(kA).p2p_addr);
  ASSERT_TRUE(lookout.OnlineAt(bob.pubkey, Id(kB)));
  ASSERT_TRUE(lookout.HomedAt(carol.pubkey, Id(kC)));

  // Bob is online at B: the envelope goes there live, and his home C is not contacted.
  ASSERT_EQ(SendTo(*a, alice, bob, "live-1"), "send_ack");
  EXPECT_TRUE(AwaitDelivery(*b, "live-1", 20s));
  auto at_home = Connect(Port(kC), bob, "laptop");
  ASSERT_TRUE(at_home);
  EXPECT_TRUE(DeliveredIds(*at_home, 1s).empty());
  EXPECT_TRUE(net_.process(kA).StderrLines("fan-out store").empty()) << net_.process(kA).Stderr();

  // Carol is online nowhere: her home C stores it and replays it when she connects there.
  ASSERT_EQ(SendTo(*a, alice, carol, "stored-1"), "send_ack");
  auto c = Connect(Port(kC), carol, "phone");
  ASSERT_TRUE(c);
  EXPECT_TRUE(AwaitDelivery(*c, "stored-1", 20s)) << net_.process(kA).Stderr() << "\n---- C\n"
                                                  << net_.process(kC).Stderr();
  c.reset();

  // Over 16 MiB as a deliver frame, no other node could take it: the sender hears so.
  EXPECT_EQ(SendTo(*a, alice, carol, "huge", std::string(13 << 20, 'x')), "error too_large");
  auto again = Connect(Port(kC), carol, "phone");
  ASSERT_TRUE(again);
  const auto replayed = DeliveredIds(*again, 1s);
  EXPECT_EQ(std::count(replayed.begin(), replayed.end(), "huge"), 0);
}

TEST_F(FederationNet, AnUnreachableHomeIsRetriedFromTheQueueAcrossACrash) {
  const Identity alice = Identity::Generate(), dave = Identity::Generate(),
                 erin = Identity::Generate();
  RegisterAt(Port(kC), dave, "dave");
  RegisterAt(Port(kC), erin, "erin");
  {
    Lookout lookout(net_.member(kA).p2p_addr);
    ASSERT_TRUE(lookout.HomedAt(dave.pubkey, Id(kC)));
    ASSERT_TRUE(lookout.HomedAt(erin.pubkey, Id(kC)));
  }
  ASSERT_EQ(net_.process(kC).Stop(30s), 0);

  auto a = Connect(Port(kA), alice, "phone");
  ASSERT_TRUE(a);
  ASSERT_EQ(SendTo(*a, alice, dave, "queued-dave"), "send_ack");
  ASSERT_EQ(SendTo(*a, alice, erin, "queued-erin"), "send_ack");
  EXPECT_TRUE(net_.process(kA).WaitForLine(
      "federation: fan-out store to " + Id(kC) + " failed, queued env queued-dave", 5s))
      << net_.process(kA).Stderr();
  EXPECT_TRUE(net_.process(kA).WaitForLine("queued env queued-erin", 5s));

  // The sender dies at once; its queue is on disk.
  a.reset();
  net_.process(kA).Signal(SIGKILL);
  net_.process(kA).Wait(10s);
  Restart(kA, kB);

  // Erin comes online at B: the retrier delivers her envelope live, once, and drops every copy.
  auto e = Connect(Port(kB), erin, "phone");
  ASSERT_TRUE(e);
  Restart(kC, kB);
  EXPECT_TRUE(AwaitDelivery(*e, "queued-erin", 90s));

  // Dave's home is back: a pass hands his envelope over and C replays it to him.
  std::unique_ptr<Client> d;
  bool got = false;
  for (auto until = Clock::now() + 90s; !got && Clock::now() < until;) {
    d = Connect(Port(kC), dave, "phone");
    ASSERT_TRUE(d);
    got = AwaitDelivery(*d, "queued-dave", 10s);
  }
  EXPECT_TRUE(got) << net_.process(kA).Stderr();

  // One more pass later, erin has still had hers once, and C never got a copy of it.
  auto more = DeliveredIds(*e, 35s);
  EXPECT_EQ(std::count(more.begin(), more.end(), "queued-erin"), 0);
  auto erin_at_home = Connect(Port(kC), erin, "laptop");
  ASSERT_TRUE(erin_at_home);
  EXPECT_TRUE(DeliveredIds(*erin_at_home, 1s).empty());
}

}  // namespace
}  // namespace talvenor
