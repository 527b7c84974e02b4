// The three-node fixture of the federation tests (A, B, C chained by their bootstrap peers, each a
// real node process on loopback) and what its tests do with it: users registered at a home,
// sessions, accept-receipt sends, and a DHT lookout that waits until the network knows where a
// user is online or homed.
#pragma once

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

namespace talvenor::tests::fednet {

using namespace std::chrono_literals;
namespace json = platform::json;
namespace p2p = platform::p2p;
using testsupport::Client;
using testsupport::Identity;
using Clock = std::chrono::steady_clock;

inline constexpr size_t kA = 0, kB = 1, kC = 2;

inline int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::unique_ptr<Client> Connect(int port, const Identity& id, const std::string& device) {
  auto c = Client::Connect(static_cast<uint16_t>(port), id, device, 20s);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  if (!c) return nullptr;
  // Once a request is answered the session is registered and its stored envelopes replayed.
  auto pong = (*c)->Request("ping", "", "ready", 20s);
  EXPECT_TRUE(pong && pong->type == "pong");
  return std::move(*c);
}

// The reply type of a request, or "error <reason>".
inline std::string Ask(Client& c, const std::string& type, const std::string& payload) {
  static int n = 0;
  auto f = c.Request(type, payload, "q" + std::to_string(++n), 30s);
  if (!f) return "no reply: " + f.error().message();
  if (f->type == "error") return "error " + f->PayloadString("reason");
  return f->type;
}

// Registers the user at the node, which becomes the user's home; the session then ends.
inline void RegisterAt(int port, const Identity& id, const std::string& name) {
  auto c = Connect(port, id, "setup");
  ASSERT_TRUE(c);
  const auto rec = testsupport::SignedUserRecord(id, name, Now());
  ASSERT_EQ(Ask(*c, "register_user", protocol::EncodeUserRecord(rec)), "ack");
}

// An ordinary message from `from` to `to` with the recipient's accept receipt.
// The envelope "send_message" carries, from `from` to `to`.
inline json::Writer EnvelopeOf(const Identity& from, const Identity& to, const std::string& id,
                               const std::string& payload = "ciphertext", int64_t ts = Now()) {
  json::Writer env;
  env.String("id", id)
      .String("from", from.pubkey)
      .String("to", to.pubkey)
      .Bytes("payload", payload)
      .Int("ts", ts);
  return env;
}

// The recipient's accept receipt for the sender.
inline crypto::AcceptReceipt ReceiptFor(const Identity& receiver, const Identity& sender,
                                        int64_t issued_at = Now()) {
  crypto::AcceptReceipt r{receiver.pubkey, sender.pubkey, issued_at, ""};
  r.sig = receiver.Sign(*crypto::AcceptInput(sender.pubkey, r.issued_at));
  return r;
}

// Sends the envelope with one token member (its name and JSON text); the reply type, or
// "error <reason>".
inline std::string SendWith(Client& c, const json::Writer& envelope, const std::string& member,
                            const std::string& token) {
  json::Writer w;
  w.Object("envelope", envelope);
  w.Raw(member, token);
  return Ask(c, "send_message", w.Text());
}

// An ordinary message from `from` to `to` with the recipient's accept receipt.
inline std::string SendTo(Client& c, const Identity& from, const Identity& to,
                          const std::string& id, const std::string& payload = "ciphertext") {
  return SendWith(c, EnvelopeOf(from, to, id, payload), "accept_receipt",
                  crypto::Write(ReceiptFor(to, from)).Text());
}

// The ids of the envelopes delivered to the client within the window.
inline std::vector<std::string> DeliveredIds(Client& c, std::chrono::milliseconds window) {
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
inline bool AwaitDelivery(Client& c, const std::string& id, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    auto f = c.AwaitPush("deliver_message", 1s);
    if (f && f->payload.find("\"id\":\"" + id + "\"") != std::string::npos) return true;
  }
  return false;
}

// Connects again and again (each new session replays what is stored for it) until the envelope
// arrives or the timeout passes; the last session, and in *got whether it came.
inline std::unique_ptr<Client> ConnectUntilDelivered(int port, const Identity& id,
                                                     const std::string& envelope_id,
                                                     std::chrono::milliseconds timeout, bool* got) {
  std::unique_ptr<Client> c;
  *got = false;
  for (auto until = Clock::now() + timeout; !*got && Clock::now() < until;) {
    c = Connect(port, id, "phone");
    if (!c) return nullptr;
    *got = AwaitDelivery(*c, envelope_id, 10s);
  }
  return c;
}

// A libp2p host of the test on a free loopback port.
inline std::shared_ptr<p2p::Host> LoopbackHost(platform::runtime::IoPool& pool) {
  p2p::HostConfig hc;
  hc.identity = *p2p::PrivateKey::Generate();
  hc.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
  auto host = p2p::Host::New(pool, std::move(hc));
  EXPECT_TRUE(host);
  return host ? *host : nullptr;
}

// A DHT node of the test, joined through one node: it waits until the DHT knows where a user is
// online, or homed, as the sending node will ask. (Announcements run after the request that
// caused them was answered.)
class Lookout {
 public:
  explicit Lookout(const std::string& via) {
    pool_.Start();
    node_ = *dht::Node::NewNode(LoopbackHost(pool_), identity::VerifyRecord);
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
    net_ = multinode::MultiNode::Start(TALVENOR_NODE_BIN, 3);
    ASSERT_TRUE(net_.ok()) << net_.error;
  }
  int Port(size_t i) { return net_.node(i).port; }
  const std::string& Id(size_t i) { return net_.member(i).peer_id; }

  // Starts member i again in its own directory on its own port (so with its identity and its
  // files), joined through member `via`.
  void Restart(size_t i, size_t via, std::vector<std::string> args = {}) {
    auto& m = net_.member(i);
    process::NodeOptions o;
    o.env = {{"PORT", std::to_string(m.node.port)}};
    o.args = {"--bootstrap-peer", net_.member(via).p2p_addr};
    o.args.insert(o.args.end(), args.begin(), args.end());
    const int port = m.node.port;
    m.node = process::StartNode(TALVENOR_NODE_BIN, m.dir->path(), std::move(o));
    ASSERT_TRUE(m.node.process) << m.node.error;
    ASSERT_EQ(m.node.port, port);
    ASSERT_TRUE(m.node.process->WaitForLine("bootstrap-peer: connected", 60s))
        << m.node.process->Stderr();
  }

  multinode::MultiNode net_;
};

}  // namespace talvenor::tests::fednet
