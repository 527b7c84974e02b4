// The directory across real nodes: five nodes on loopback chained by their bootstrap peers, users
// registered on one found by name and key on another, presence and home announcements seen from
// outside, the account requests' codes, and the account wipe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/crypto/tokens.h"
#include "internal/dht/dht.h"
#include "internal/homenode/store.h"
#include "internal/identity/identity.h"
#include "internal/presence/presence.h"
#include "internal/push/push.h"
#include "internal/revocations/revocations.h"
#include "platform/json/json.h"
#include "platform/kv/kv.h"
#include "platform/p2p/kad/kad_testing.h"
#include "tests/support/client.h"
#include "tests/support/directory/records.h"
#include "tests/support/multinode/suite.h"
#include "tests/support/process/node.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;
namespace kv = platform::kv;
namespace p2p = platform::p2p;
using protocol::UserRecord;
using testsupport::Client;
using testsupport::Identity;
using testsupport::SignedUserRecord;
using Clock = std::chrono::steady_clock;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The reply to a request: its type, or "error <reason>".
struct Asker {
  Client& c;
  std::string payload;  // of the last reply
  int n = 0;
  std::string operator()(const std::string& type, const std::string& body) {
    auto f = c.Request(type, body, "q" + std::to_string(++n), 20s);
    if (!f) return "no reply: " + f.error().message();
    payload = f->payload;
    if (f->type == "error") return "error " + f->PayloadString("reason");
    return f->type;
  }
};

std::unique_ptr<Client> Connect(int port, const Identity& id, const std::string& device) {
  auto c = Client::Connect(static_cast<uint16_t>(port), id, device, 10s);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  if (!c) return nullptr;
  // Once a request is answered the session is registered with the Router.
  auto pong = (*c)->Request("ping", "", "ready", 10s);
  EXPECT_TRUE(pong && pong->type == "pong");
  return std::move(*c);
}

// "found" and the record of a lookup result.
struct Lookup {
  bool found = false;
  UserRecord rec;
};
Lookup ReadLookup(const std::string& payload) {
  Lookup out;
  auto r = json::Reader::Parse(payload);
  if (!r) return out;
  r->Bool("found", &out.found);
  std::string raw;
  r->Raw("record", &raw);
  if (!raw.empty() && raw != "null") {
    auto rec = protocol::DecodeUserRecord(raw);
    if (rec) out.rec = *rec;
  }
  return out;
}

std::string NamePayload(const std::string& name) {
  return json::Writer().String("username", name).Text();
}
std::string KeyPayload(const std::string& key) {
  return json::Writer().String("pub_key", key).Text();
}

class DirectoryNet : public tests::multinode::SharedNodes<5> {
 protected:
};

// A DHT node inside the test, joined to the network through one of its nodes, with the
// directory's own presence provider: it asks the questions federation asks.
class Outsider {
 public:
  explicit Outsider(const tests::multinode::Member& via) {
    pool_.Start();
    p2p::HostConfig hc;
    hc.identity = *p2p::PrivateKey::Generate();
    hc.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
    auto host = p2p::Host::New(pool_, std::move(hc));
    EXPECT_TRUE(host) << host.error().message();
    auto node = dht::Node::NewNode(*host, identity::VerifyRecord);
    EXPECT_TRUE(node) << node.error().message();
    node_ = *node;
    auto info = p2p::AddrInfoFromString(via.p2p_addr);
    EXPECT_TRUE(info);
    auto st = Run(node_->Connect(*info, Clock::now() + 20s));
    EXPECT_TRUE(st) << st.error().message();
    provider_ = std::make_unique<presence::Provider>(node_);
  }
  ~Outsider() {
    provider_.reset();
    node_->Close();
  }
  template <class T>
  T Run(platform::Task<T> t) {
    return p2p::kad::testing::Await(pool_.At(0), std::move(t));
  }
  // Announcements travel on their own tasks after the request that caused them was answered, so
  // a finder may ask before one has arrived: ask again, a bounded number of times.
  std::vector<p2p::PeerId> Until(bool homes, const std::string& key, const std::string& peer) {
    std::vector<p2p::PeerId> got;
    for (int attempt = 0; attempt < 20; ++attempt) {
      got = Run(homes ? provider_->FindHomes(key) : provider_->FindHosts(key));
      if (std::any_of(got.begin(), got.end(),
                      [&](const p2p::PeerId& p) { return p.ToString() == peer; })) {
        break;
      }
      std::this_thread::sleep_for(250ms);
    }
    return got;
  }
  static bool Has(const std::vector<p2p::PeerId>& v, const std::string& id) {
    return std::any_of(v.begin(), v.end(),
                       [&](const p2p::PeerId& p) { return p.ToString() == id; });
  }

  platform::runtime::IoPool pool_{2};
  std::shared_ptr<dht::Node> node_;
  std::unique_ptr<presence::Provider> provider_;
};

TEST_F(DirectoryNet, RegisteredOnTheFirstNodeIsFoundFromTheLast) {
  const Identity alice = Identity::Generate();
  auto a = Connect(Port(0), alice, "phone");
  ASSERT_TRUE(a);
  Asker ask_a{*a};
  const UserRecord rec = SignedUserRecord(alice, "alice", Now());
  ASSERT_EQ(ask_a("register_user", protocol::EncodeUserRecord(rec)), "ack");

  const Identity erin = Identity::Generate();
  auto e = Connect(Port(4), erin, "laptop");
  ASSERT_TRUE(e);
  Asker ask_e{*e};
  ASSERT_EQ(ask_e("lookup_user", NamePayload("alice")), "lookup_result");
  Lookup by_name = ReadLookup(ask_e.payload);
  ASSERT_TRUE(by_name.found) << ask_e.payload;
  EXPECT_EQ(by_name.rec.pubkey, alice.pubkey);
  // The first node filled in itself as the user's home.
  EXPECT_EQ(by_name.rec.home_nodes, std::vector<std::string>{net_->member(0).p2p_addr});
  ASSERT_EQ(ask_e("lookup_by_pubkey", KeyPayload(alice.pubkey)), "lookup_by_pubkey_result");
  Lookup by_key = ReadLookup(ask_e.payload);
  ASSERT_TRUE(by_key.found) << ask_e.payload;
  EXPECT_EQ(by_key.rec.username, "alice");

  // Seen from outside through the last node: alice is online at the first node, which is also
  // her home.
  Outsider out(net_->member(4));
  const std::string first = net_->member(0).peer_id;
  EXPECT_TRUE(Outsider::Has(out.Until(false, alice.pubkey, first), first));
  EXPECT_TRUE(Outsider::Has(out.Until(true, alice.pubkey, first), first));

  // The outsider announces a user of its own: it finds itself as a home, never as a host.
  const std::string self = out.node_->ID();
  out.Run(out.provider_->AnnouncePresence("outsider-user"));
  out.Run(out.provider_->AnnounceHome("outsider-user"));
  EXPECT_FALSE(Outsider::Has(out.Run(out.provider_->FindHosts("outsider-user")), self));
  EXPECT_TRUE(Outsider::Has(out.Run(out.provider_->FindHomes("outsider-user")), self));

  // Nobody has announced this key.
  EXPECT_TRUE(out.Run(out.provider_->FindHosts(erin.pubkey + "x")).empty());
}

TEST_F(DirectoryNet, RegisterAndLookupCodes) {
  const Identity dora = Identity::Generate(), mallory = Identity::Generate();
  auto a = Connect(Port(0), dora, "d1");
  auto e = Connect(Port(4), mallory, "m1");
  ASSERT_TRUE(a && e);
  Asker ask_a{*a}, ask_e{*e};
  const UserRecord mine = SignedUserRecord(dora, "dora", Now());
  ASSERT_EQ(ask_a("register_user", protocol::EncodeUserRecord(mine)), "ack");

  UserRecord bad_name = mine;
  for (const std::string name : {"ab", "abcdefghijklmnopqrstu", "Dora", "do-ra"}) {
    bad_name.username = name;
    EXPECT_EQ(ask_a("register_user", protocol::EncodeUserRecord(bad_name)),
              "error invalid_username")
        << name;
    EXPECT_EQ(ask_e("lookup_user", NamePayload(name)), "error invalid_username") << name;
  }
  EXPECT_EQ(ask_a("register_user", "[1]"), "error invalid_payload");
  UserRecord forged = mine;
  forged.x25519_pub = "swapped";
  EXPECT_EQ(ask_a("register_user", protocol::EncodeUserRecord(forged)), "error invalid_signature");

  // The same record again, and one that is newer: the oldest record of a name stays.
  EXPECT_EQ(ask_a("register_user", protocol::EncodeUserRecord(mine)), "error stale_timestamp");
  const UserRecord later = SignedUserRecord(dora, "dora", mine.ts + 5);
  EXPECT_EQ(ask_a("register_user", protocol::EncodeUserRecord(later)), "error stale_timestamp");
  // Another key takes the name neither at the same node nor at another.
  const UserRecord theft = SignedUserRecord(mallory, "dora", mine.ts - 100);
  EXPECT_EQ(ask_e("register_user", protocol::EncodeUserRecord(theft)), "error taken");
  EXPECT_EQ(ask_a("register_user", protocol::EncodeUserRecord(theft)), "error taken");

  ASSERT_EQ(ask_e("lookup_user", NamePayload("dora")), "lookup_result");
  EXPECT_EQ(ReadLookup(ask_e.payload).rec.pubkey, dora.pubkey);
  EXPECT_EQ(ask_e("lookup_user", NamePayload("nobody_here")), "lookup_result");
  EXPECT_FALSE(ReadLookup(ask_e.payload).found);
  EXPECT_EQ(ask_e("lookup_by_pubkey", KeyPayload(mallory.pubkey)), "lookup_by_pubkey_result");
  EXPECT_FALSE(ReadLookup(ask_e.payload).found);
  EXPECT_EQ(ask_e("lookup_by_pubkey", KeyPayload("")), "error invalid_payload");
}

// One node whose user store holds a record with a broken signature when it starts.
TEST(DirectorySingleNode, CorruptRecordAndAccountWipe) {
  tests::process::TempDir dir;
  const std::string data = dir.Path("data");
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  const Identity ghost = Identity::Generate();
  {
    auto db = kv::Db::Open(data + "/relay_users.db", 0600, 2s, {});
    ASSERT_TRUE(db);
    auto store = identity::Store::NewStore(std::shared_ptr<kv::Db>(std::move(*db)));
    ASSERT_TRUE(store);
    UserRecord broken;
    broken.username = "broken";
    broken.pubkey = ghost.pubkey;
    broken.ts = 1;
    broken.sig = std::string(64, 's');
    ASSERT_TRUE((*store)->Put(broken));
  }
  auto node =
      tests::process::StartNode(TALVENOR_NODE_BIN, dir.path(), {.env = {{"STORAGE_PATH", data}}});
  ASSERT_TRUE(node.process) << node.error;

  const Identity alice = Identity::Generate(), bob = Identity::Generate();
  auto a = Connect(node.port, alice, "phone");
  auto b = Connect(node.port, bob, "phone");
  ASSERT_TRUE(a && b);
  Asker ask_a{*a}, ask_b{*b};
  EXPECT_EQ(ask_b("lookup_user", NamePayload("broken")), "error corrupt_record");
  EXPECT_EQ(ask_b("lookup_by_pubkey", KeyPayload(ghost.pubkey)), "lookup_by_pubkey_result");
  EXPECT_FALSE(ReadLookup(ask_b.payload).found);

  // Something of alice in every store: her record, a push token, an envelope waiting for her
  // other device, a revocation she made.
  ASSERT_EQ(
      ask_a("register_user", protocol::EncodeUserRecord(SignedUserRecord(alice, "alice", Now()))),
      "ack");
  ASSERT_EQ(ask_a("register_push_token", R"({"token":"fcm-alice","platform":"fcm-android"})"),
            "ack");
  crypto::AcceptReceipt receipt{alice.pubkey, bob.pubkey, Now(), ""};
  receipt.sig = alice.Sign(*crypto::AcceptInput(bob.pubkey, receipt.issued_at));
  json::Writer env;
  env.String("id", "w1")
      .String("from", bob.pubkey)
      .String("to", alice.pubkey)
      .String("to_device", "tablet")
      .Bytes("payload", "ciphertext")
      .Int("ts", Now());
  json::Writer send;
  send.Object("envelope", env).Object("accept_receipt", crypto::Write(receipt));
  ASSERT_EQ(ask_b("send_message", send.Text()), "send_ack");
  const std::string revoke =
      json::Writer()
          .String("revoker", alice.pubkey)
          .String("sender", bob.pubkey)
          .Int("revoked_at", Now())
          .Bytes("sig", alice.Sign(*revocations::RevocationInput(bob.pubkey)))
          .Text();
  ASSERT_EQ(ask_a("publish_revocation", revoke), "revocation_ack");

  // "ack" comes first, then the node closes the session.
  EXPECT_EQ(ask_a("delete_account", ""), "ack");
  EXPECT_TRUE(a->WaitClosed(10s));
  EXPECT_TRUE(node.process->WaitForLine("delete_account: wiped " + alice.pubkey.substr(0, 8), 5s));
  b.reset();
  ASSERT_EQ(node.process->Stop(30s), 0);

  // Nothing of alice is left in the stores.
  struct File {
    std::string name, bucket;
  } files[] = {{"relay_users.db", std::string(identity::kUsersBucket)},
               {"messages.db", std::string(homenode::kBucket)},
               {"relay_push.db", std::string(push::kBucket)},
               {"revocations.db", std::string(revocations::kBucket)}};
  for (const File& f : files) {
    auto db = kv::Db::Open(data + "/" + f.name, 0600, 2s, {f.bucket});
    ASSERT_TRUE(db) << f.name;
    std::vector<std::string> left;
    ASSERT_TRUE((*db)->View([&](kv::Txn& txn) {
      return txn.ForEach(f.bucket, [&](std::string_view key, std::string_view value) {
        if (key.find(alice.pubkey) != std::string_view::npos ||
            value.find(alice.pubkey) != std::string_view::npos) {
          left.emplace_back(key);
        }
        return platform::Ok();
      });
    }));
    EXPECT_TRUE(left.empty()) << f.name << " still holds " << left.front();
  }
}

}  // namespace
}  // namespace talvenor
