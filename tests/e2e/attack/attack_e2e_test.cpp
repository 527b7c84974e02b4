// The real node under attack from outside, with an honest client working beside the attacker:
// memory before and after authentication, half-open libp2p handshakes, idle connections holding
// descriptors, and senders that pick colliding or far-future envelopes. The attacks come from
// other loopback addresses (127.0.0.2, ...) than the honest clients (127.0.0.1), as they would
// from other machines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/crypto/tokens.h"
#include "platform/json/json.h"
#include "platform/p2p/host/host_testing.h"
#include "tests/support/client.h"
#include "tests/support/process/node.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace json = platform::json;
namespace p2p = platform::p2p;
using tests::process::Process;
using tests::process::TempDir;
using testsupport::Client;
using testsupport::Identity;

constexpr auto kStartTimeout = 60s;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Resident memory of a process in MiB, from /proc/<pid>/status.
long RssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10) / 1024;
  }
  return -1;
}

crypto::AcceptReceipt Accept(const Identity& receiver, const Identity& sender) {
  crypto::AcceptReceipt r{receiver.pubkey, sender.pubkey, Now(), ""};
  r.sig = receiver.Sign(*crypto::AcceptInput(sender.pubkey, r.issued_at));
  return r;
}

// "send_message" with an accept receipt of the recipient.
std::string SendPayload(const std::string& id, const Identity& from, const Identity& to, int64_t ts,
                        const std::string& receipt) {
  json::Writer env;
  env.String("id", id)
      .String("from", from.pubkey)
      .String("to", to.pubkey)
      .Bytes("payload", "ciphertext of " + id)
      .Int("ts", ts);
  json::Writer w;
  w.Object("envelope", env);
  w.Raw("accept_receipt", receipt);
  return w.Text();
}

// `count` TCP connections from 127.0.0.2 to the port that never send a byte.
void OpenSilent(asio::io_context& io, int port, int count,
                std::vector<std::unique_ptr<asio::ip::tcp::socket>>* out) {
  for (int i = 0; i < count; ++i) {
    auto s = std::make_unique<asio::ip::tcp::socket>(io);
    boost::system::error_code ec;
    s->open(asio::ip::tcp::v4(), ec);
    if (!ec) s->bind({asio::ip::make_address("127.0.0.2"), 0}, ec);
    if (!ec) s->connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
    ASSERT_FALSE(ec) << i << ": " << ec.message();
    out->push_back(std::move(s));
  }
}

class AttackE2E : public ::testing::Test {
 protected:
  void StartNode(std::vector<std::string> args = {}, int max_open_files = 0) {
    auto node = tests::process::StartNode(TALVENOR_NODE_BIN, dir_.path(),
                                          {.args = std::move(args),
                                           .env = {{"STORAGE_PATH", dir_.Path("data")}},
                                           .max_open_files = max_open_files});
    port_ = node.port;
    node_ = std::move(node.process);
    ASSERT_NE(node_, nullptr) << node.error;
  }
  void TearDown() override {
    if (node_) node_->Stop(30s);
  }

  std::unique_ptr<Client> Connect(const Identity& id, const std::string& device,
                                  const std::string& source = "") {
    auto c = Client::Connect(static_cast<uint16_t>(port_), id, device, 10s, source);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (!c) return nullptr;
    // Registered with the Router and done replaying once a request is answered.
    auto pong = (*c)->Request("ping", "", "ready", 10s);
    EXPECT_TRUE(pong && pong->type == "pong");
    return std::move(*c);
  }

  // An honest client that connects, asks and is answered.
  void ExpectHonestClientServed() {
    Identity honest = Identity::Generate();
    auto c = Client::Connect(static_cast<uint16_t>(port_), honest, "phone", 10s);
    ASSERT_TRUE(c) << c.error().message();
    auto pong = (*c)->Request("ping", "", "honest", 10s);
    EXPECT_TRUE(pong && pong->type == "pong");
  }

  // Every envelope delivered to the client until `count` came or none came for a while.
  std::vector<json::Reader> Deliveries(Client& c, size_t count, std::vector<std::string>* holder,
                                       std::chrono::milliseconds quiet = 10s) {
    holder->reserve(count + 1);
    std::vector<json::Reader> out;
    while (out.size() < count) {
      auto f = c.AwaitPush("deliver_message", quiet);
      if (!f) break;
      holder->push_back(f->payload);
      auto r = json::Reader::Parse(holder->back());
      if (r) out.push_back(*r);
    }
    return out;
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> node_;
};

TEST_F(AttackE2E, AnswersToTheChallengeCannotExhaustMemory) {
  StartNode({"-receive-budget-mb", "64"});
  const long before = RssMiB(node_->pid());
  ASSERT_GT(before, 0);
  // Unauthenticated connections each push the first 8 MiB of a message and wait: without a small
  // limit before authentication, the node would buffer every one of them for the challenge's 10 s.
  const std::string chunk(8 << 20, 'a');
  long peak = before;
  std::vector<std::unique_ptr<Client>> attackers;
  for (int i = 0; i < 100; ++i) {
    const std::string source = i % 2 ? "127.0.0.2" : "127.0.0.3";
    auto c = Client::Dial(static_cast<uint16_t>(port_), "/ws", "127.0.0.1", 5s, source);
    if (!c) continue;
    if (!(*c)->ReadChallenge()) continue;
    (void)(*c)->SendFragment(chunk, false, 10s);
    attackers.push_back(std::move(*c));
    peak = std::max(peak, RssMiB(node_->pid()));
  }
  ExpectHonestClientServed();
  peak = std::max(peak, RssMiB(node_->pid()));
  EXPECT_LT(peak - before, 64 + 64) << "MiB grown under 100 unauthenticated 8 MiB messages";
  for (auto& c : attackers) EXPECT_TRUE(c->WaitClosed(1s));
}

TEST_F(AttackE2E, UnfinishedMessagesStayWithinTheBudgetAndEndDespitePongs) {
  StartNode({"-receive-budget-mb", "16"});
  // Authenticated attackers each start a 16 MiB message and never finish it: the budget holds
  // what they may buffer together.
  constexpr int kLarge = 16;
  std::vector<std::unique_ptr<Client>> large;
  for (int i = 0; i < kLarge; ++i) {
    auto c = Connect(Identity::Generate(), "d", "127.0.0.2");
    ASSERT_TRUE(c);
    large.push_back(std::move(c));
  }
  // Others start small messages and keep their sessions alive with pongs between fragments.
  std::vector<std::unique_ptr<Client>> small;
  for (int i = 0; i < 3; ++i) {
    auto c = Connect(Identity::Generate(), "d", "127.0.0.3");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->SendFragment(R"({"type":"ping","payload":")" + std::string(1000, 's'), false));
    small.push_back(std::move(c));
  }
  const long before = RssMiB(node_->pid());
  const std::string chunk(16 << 20, 'l');
  std::vector<std::thread> pushers;
  for (auto& c : large) {
    pushers.emplace_back(
        [&chunk, client = c.get()] { (void)client->SendFragment(chunk, false, 60s); });
  }
  long peak = before;
  std::vector<bool> small_closed(small.size(), false);
  const auto until = std::chrono::steady_clock::now() + 25s;
  while (std::chrono::steady_clock::now() < until) {
    peak = std::max(peak, RssMiB(node_->pid()));
    bool all_closed = true;
    for (size_t i = 0; i < small.size(); ++i) {
      if (!small_closed[i]) small_closed[i] = !small[i]->SendPong() || small[i]->WaitClosed(200ms);
      all_closed = all_closed && small_closed[i];
    }
    if (all_closed) break;
  }
  EXPECT_LT(peak - before, 16 + 64)
      << "MiB grown under " << kLarge << " unfinished 16 MiB messages";
  for (size_t i = 0; i < small.size(); ++i) {
    EXPECT_TRUE(small_closed[i]) << "an unfinished message kept alive by pongs was never cut off";
  }
  ExpectHonestClientServed();
  // Stopping the node ends the pushers still waiting for room.
  ASSERT_EQ(node_->Stop(30s), 0) << node_->Stderr();
  for (auto& t : pushers) t.join();
}

TEST_F(AttackE2E, SendersPickingTheSameTsAndIdBothReachTheRecipient) {
  StartNode();
  Identity alice = Identity::Generate(), carol = Identity::Generate(), bob = Identity::Generate();
  const int64_t ts = Now();
  for (const Identity* from : {&alice, &carol}) {
    auto c = Connect(*from, "d");
    ASSERT_TRUE(c);
    const std::string receipt = crypto::Write(Accept(bob, *from)).Text();
    auto reply = c->Request("send_message", SendPayload("same", *from, bob, ts, receipt), "s");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, "send_ack");
  }
  auto senders_delivered = [&](size_t expect) {
    auto b = Connect(bob, "phone");
    std::vector<std::string> holder, senders;
    // The replay is sent at once: a gap of a second means nothing more is coming.
    for (auto& env : Deliveries(*b, expect, &holder, 1s)) {
      std::string from;
      env.String("from", &from);
      senders.push_back(from);
    }
    return std::make_pair(std::move(b), senders);
  };
  {
    auto [b, senders] = senders_delivered(2);
    EXPECT_EQ(senders, (std::vector<std::string>{alice.pubkey, carol.pubkey}));
    // Bob has Carol's; only hers is dropped.
    ASSERT_TRUE(
        b->Send("envelope_ack",
                json::Writer().String("envelope_id", "same").String("from", carol.pubkey).Text()));
    ASSERT_TRUE(b->Request("ping", "", "acked"));
  }
  std::this_thread::sleep_for(300ms);  // the session has ended
  auto [b, senders] = senders_delivered(2);
  EXPECT_EQ(senders, std::vector<std::string>{alice.pubkey});
}

TEST_F(AttackE2E, AFarFutureFloodDoesNotEvictAnotherSendersLaterMessage) {
  StartNode();
  Identity mallory = Identity::Generate(), alice = Identity::Generate(), bob = Identity::Generate();
  auto m = Connect(mallory, "d");
  auto a = Connect(alice, "d");
  ASSERT_TRUE(m && a);
  const std::string from_mallory = crypto::Write(Accept(bob, mallory)).Text();
  const std::string from_alice = crypto::Write(Accept(bob, alice)).Text();
  const int64_t far = std::numeric_limits<int64_t>::max();
  // Offline Bob's queue fills up with envelopes stamped at the end of time (sent back to back).
  constexpr int kFlood = 1000;
  for (int i = 0; i < kFlood; ++i) {
    const std::string id = "f" + std::to_string(i);
    ASSERT_TRUE(m->Send("send_message", SendPayload(id, mallory, bob, far, from_mallory), id));
  }
  for (int i = 0; i < kFlood; ++i) {
    auto reply = m->AwaitReply("f" + std::to_string(i), 30s);
    ASSERT_TRUE(reply) << reply.error().message();
    ASSERT_EQ(reply->type, "send_ack") << reply->text;
  }
  // Alice writes a moment later; the flood goes on.
  std::this_thread::sleep_for(1100ms);
  auto sent = a->Request("send_message", SendPayload("honest", alice, bob, Now(), from_alice), "h");
  ASSERT_TRUE(sent && sent->type == "send_ack");
  auto more =
      m->Request("send_message", SendPayload("f-more", mallory, bob, far, from_mallory), "more");
  ASSERT_TRUE(more && more->type == "send_ack");

  auto b = Connect(bob, "phone");
  ASSERT_TRUE(b);
  std::vector<std::string> holder;
  bool honest_arrived = false, flood_kept_its_ts = true;
  for (auto& env : Deliveries(*b, kFlood, &holder)) {
    std::string id;
    int64_t ts = 0;
    env.String("id", &id);
    env.Int64("ts", &ts);
    honest_arrived |= id == "honest";
    if (id != "honest") flood_kept_its_ts &= ts == far;
  }
  EXPECT_TRUE(honest_arrived) << "the far-future flood evicted Alice's message";
  EXPECT_TRUE(flood_kept_its_ts);
}

TEST_F(AttackE2E, IdleConnectionsFromOneAddressLeaveDescriptorsForOthers) {
  // A small descriptor limit stands for the 20,000 an attacker would otherwise have to open.
  StartNode({}, 512);
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> idle;
  ASSERT_NO_FATAL_FAILURE(OpenSilent(io, port_, 700, &idle));
  ExpectHonestClientServed();
  EXPECT_TRUE(node_->StderrLines("accept error").empty()) << node_->Stderr();
}

platform::Task<void> ConnectPeers(std::vector<std::shared_ptr<p2p::Host>> peers, p2p::AddrInfo node,
                                  std::shared_ptr<int> connected) {
  for (auto& peer : peers) {
    auto st = co_await peer->Connect(node, p2p::Clock::now() + 5s);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    if (st) ++*connected;
  }
}

TEST_F(AttackE2E, HalfOpenHandshakesFromOneAddressLeaveRoomForHonestPeers) {
  StartNode();
  auto line = node_->WaitForLine("DHT node id: ", 5s);
  ASSERT_TRUE(line) << node_->Stderr();
  std::string id = line->substr(line->find("DHT node id: ") + 13);
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  auto node =
      p2p::AddrInfoFromString("/ip4/127.0.0.1/tcp/" + std::to_string(port_ + 1) + "/p2p/" + id);
  ASSERT_TRUE(node) << node.error().message();

  // One address opens connections to the libp2p port and never says a word.
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> half_open;
  ASSERT_NO_FATAL_FAILURE(OpenSilent(io, port_ + 1, 100, &half_open));
  std::vector<std::shared_ptr<p2p::Host>> peers;
  for (int i = 0; i < 5; ++i) peers.push_back(p2p::hosttest::NewHost(io));
  auto connected = std::make_shared<int>(0);
  p2p::hosttest::RunBody(io, ConnectPeers(peers, *node, connected));
  EXPECT_EQ(*connected, 5) << "honest peers locked out by one address's half-open handshakes";
  p2p::hosttest::CloseAll(io, peers);
}

}  // namespace
}  // namespace talvenor
