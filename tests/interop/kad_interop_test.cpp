// Our DHT and stock js-libp2p DHT servers in one network over loopback: values put on either
// side are found from the other, and each side keeps the other in its routing table. With the
// directory's record rules on both sides (our dht::Node, user_records.mjs in js), user records
// made the way a client makes them travel both ways, invalid ones are neither kept nor served,
// and the oldest record of a name wins everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "internal/dht/dht.h"
#include "internal/handles/validator.h"
#include "internal/identity/identity.h"
#include "platform/encoding/encoding.h"
#include "platform/p2p/kad/detail/message.h"
#include "platform/p2p/kad/kad.h"
#include "platform/p2p/kad/kad_testing.h"
#include "tests/interop/js_peer.h"
#include "tests/support/directory/records.h"

namespace talvenor::interop {
namespace {

using namespace std::chrono_literals;
namespace p2p = platform::p2p;
namespace kad = p2p::kad;
using kad::testing::Await;
using kad::testing::TsValue;

p2p::Clock::time_point In(p2p::Clock::duration d) { return p2p::Clock::now() + d; }

class KadInterop : public ::testing::Test {
 protected:
  // rules: the js peers' record rules (kad_peer.mjs).
  explicit KadInterop(std::string rules = "ts") : js_("kad_peer.mjs", {"2", std::move(rules)}) {}

  // Our DHT on host, with the record rules the js side was started with.
  virtual platform::Result<std::shared_ptr<kad::Dht>> Join(std::shared_ptr<p2p::Host> host) {
    kad::Config c;
    c.protocol_prefix = "/talvenor";
    c.validator = kad::testing::TestValidator();
    return kad::Dht::New(std::move(host), std::move(c));
  }

  void SetUp() override {
    ASSERT_TRUE(js_.ok()) << js_.error();
    pool_.Start();
    for (const auto& n : js_.ready().at("nodes").as_array()) {
      auto info = p2p::AddrInfoFromString(n.at("addr").as_string().c_str() + std::string("/p2p/") +
                                          n.at("peer").as_string().c_str());
      ASSERT_TRUE(info) << info.error().message();
      js_nodes_.push_back(*info);
    }
    ASSERT_EQ(js_nodes_.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      p2p::HostConfig hc;
      hc.identity = *p2p::PrivateKey::Generate();
      hc.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
      auto h = p2p::Host::New(pool_, std::move(hc));
      ASSERT_TRUE(h) << h.error().message();
      auto d = Join(*h);
      ASSERT_TRUE(d) << d.error().message();
      hosts_.push_back(*h);
      dhts_.push_back(*d);
    }
    // ours[0] - js[0], ours[0] - js[1], ours[1] - js[0]: js[1] and ours[1] meet only through
    // the DHT.
    ASSERT_TRUE(Await(pool_.At(0), hosts_[0]->Connect(js_nodes_[0], In(10s))));
    ASSERT_TRUE(Await(pool_.At(0), hosts_[0]->Connect(js_nodes_[1], In(10s))));
    ASSERT_TRUE(Await(pool_.At(0), hosts_[1]->Connect(js_nodes_[0], In(10s))));
  }

  void TearDown() override {
    for (auto& d : dhts_) d->Close();
    for (auto& h : hosts_) h->Shutdown(10s);
  }

  // Routing-table membership on both sides is settled by checks that run in the background, so
  // the test asks again for a while.
  bool OursHas(size_t i, const p2p::PeerId& peer) {
    for (int tries = 0; tries < 100; ++tries) {
      auto peers = dhts_[i]->RoutingTablePeers();
      if (std::find(peers.begin(), peers.end(), peer) != peers.end()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  bool JsHas(int node, const p2p::PeerId& peer) {
    for (int tries = 0; tries < 100; ++tries) {
      auto r = js_.Call({{"cmd", "rt"}, {"node", node}});
      if (r.at("ok").as_bool()) {
        for (const auto& p : r.at("peers").as_array()) {
          if (p.as_string() == peer.ToString()) return true;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  JsPeer js_;
  platform::runtime::IoPool pool_{2};
  std::vector<p2p::AddrInfo> js_nodes_;
  std::vector<std::shared_ptr<p2p::Host>> hosts_;
  std::vector<std::shared_ptr<kad::Dht>> dhts_;
};

TEST_F(KadInterop, EachSideKeepsTheOtherInItsRoutingTable) {
  EXPECT_TRUE(OursHas(0, js_nodes_[0].id));
  EXPECT_TRUE(OursHas(0, js_nodes_[1].id));
  EXPECT_TRUE(OursHas(1, js_nodes_[0].id));
  EXPECT_TRUE(JsHas(0, hosts_[0]->ID()));
  EXPECT_TRUE(JsHas(0, hosts_[1]->ID()));
  EXPECT_TRUE(JsHas(1, hosts_[0]->ID()));
}

TEST_F(KadInterop, ValuesPutOnEitherSideAreFoundFromTheOther) {
  ASSERT_TRUE(OursHas(1, js_nodes_[0].id));
  ASSERT_TRUE(JsHas(1, hosts_[0]->ID()));

  // Ours puts; the js node that never met ours[1]'s neighbours directly reads it.
  const std::string from_cpp = TsValue(100, "from-cpp");
  auto put = Await(pool_.At(0), dhts_[1]->PutValue("/talvenor/interop-cpp", from_cpp, In(20s)));
  ASSERT_TRUE(put) << put.error().message();
  auto got = js_.Call({{"cmd", "get"}, {"node", 1}, {"key", "/talvenor/interop-cpp"}});
  ASSERT_TRUE(got.at("ok").as_bool()) << boost::json::serialize(got);
  EXPECT_EQ(got.at("value").as_string(), from_cpp);

  // js puts; ours reads, through the network (nothing is held locally).
  const std::string from_js = TsValue(50, "from-js");
  auto jput =
      js_.Call({{"cmd", "put"}, {"node", 1}, {"key", "/talvenor/interop-js"}, {"value", from_js}});
  ASSERT_TRUE(jput.at("ok").as_bool()) << boost::json::serialize(jput);
  auto ours = Await(pool_.At(1), dhts_[1]->GetValue("/talvenor/interop-js", In(20s)));
  ASSERT_TRUE(ours) << ours.error().message();
  EXPECT_EQ(*ours, from_js);

  // A newer record put from js loses to the older one ours holds: oldest wins on both sides.
  auto newer = js_.Call({{"cmd", "put"},
                         {"node", 0},
                         {"key", "/talvenor/interop-cpp"},
                         {"value", TsValue(300, "newer")}});
  (void)newer;  // js may refuse it locally or remotely; either way the old record must win
  ours = Await(pool_.At(0), dhts_[0]->GetValue("/talvenor/interop-cpp", In(20s)));
  ASSERT_TRUE(ours) << ours.error().message();
  EXPECT_EQ(*ours, from_cpp);
  got = js_.Call({{"cmd", "get"}, {"node", 1}, {"key", "/talvenor/interop-cpp"}});
  ASSERT_TRUE(got.at("ok").as_bool()) << boost::json::serialize(got);
  EXPECT_EQ(got.at("value").as_string(), from_cpp);
}

using identity::UserRecord;
using protocol::EncodeUserRecord;

std::string NameKey(const UserRecord& rec) {
  return std::string(handles::kUserPrefix) + rec.username;
}
std::string PubKeyKey(const UserRecord& rec) {
  return std::string(handles::kUserByPubKeyPrefix) + rec.pubkey;
}

// Records with a real 22-bit proof, mined once for every test here.
struct MinedRecords {
  testsupport::Identity alice = testsupport::Identity::Generate();
  testsupport::Identity bob = testsupport::Identity::Generate();
  UserRecord alice_old = testsupport::SignedUserRecord(alice, "alice", 100);
  UserRecord alice_new = testsupport::SignedUserRecord(alice, "alice", 200);
  UserRecord bob_rec = testsupport::SignedUserRecord(bob, "bob", 100);
  // Under the identity point, a key of small order: R = identity and S = 0 pass the bare
  // verification equation for every message, which OpenSSL checks and libsodium does not stop
  // at. With its proof of work, only the refusal of such keys keeps the name free.
  UserRecord forged = [] {
    UserRecord rec;
    rec.username = "eve";
    rec.pubkey = platform::encoding::RawUrlEncode(std::string("\x01") + std::string(31, '\0'));
    rec.x25519_pub = platform::encoding::RawUrlEncode(std::string(32, 'x'));
    rec.ts = 100;
    rec.pow_difficulty = 22;
    rec.pow_nonce =
        platform::encoding::RawUrlEncode(testsupport::MineNonce(identity::PowPayload(rec), 22));
    rec.sig = std::string("\x01") + std::string(63, '\0');
    return rec;
  }();
};

class KadRecordsInterop : public KadInterop {
 protected:
  KadRecordsInterop() : KadInterop("records") {}

  static void SetUpTestSuite() { records_ = std::make_unique<MinedRecords>(); }
  static void TearDownTestSuite() { records_.reset(); }
  static const MinedRecords& R() { return *records_; }

  platform::Result<std::shared_ptr<kad::Dht>> Join(std::shared_ptr<p2p::Host> host) override {
    auto n = dht::Node::NewNode(std::move(host), identity::VerifyRecord);
    if (!n) return n.error();
    nodes_.push_back(*n);
    return (*n)->DHT();
  }
  // Each node closes its DHT and its host.
  void TearDown() override {
    for (auto& n : nodes_) n->Close();
  }

  void OursPut(size_t i, const std::string& key, const std::string& value) {
    auto st = Await(pool_.At(0), nodes_[i]->PutValue(key, value, In(20s)));
    ASSERT_TRUE(st) << st.error().message();
  }
  platform::Result<std::string> OursGet(size_t i, const std::string& key) {
    return Await(pool_.At(1), nodes_[i]->GetValue(key, In(20s)));
  }
  boost::json::object JsPut(int node, const std::string& key, const std::string& value) {
    return js_.Call({{"cmd", "put"}, {"node", node}, {"key", key}, {"value", value}});
  }
  // The value js node `node` finds for key, or the reason it found none.
  std::string JsGet(int node, const std::string& key) {
    auto r = js_.Call({{"cmd", "get"}, {"node", node}, {"key", key}});
    if (!r.at("ok").as_bool()) return "(none: " + boost::json::serialize(r) + ")";
    return std::string(r.at("value").as_string());
  }
  // What js node 0 itself holds for key, asked the way a peer asks.
  platform::Result<kad::detail::Message> JsHolds(const std::string& key) {
    kad::detail::Message get;
    get.type = kad::detail::MessageType::kGetValue;
    get.key = key;
    return Await(pool_.At(0), kad::testing::RawRequest(hosts_[0], js_nodes_[0].id,
                                                       "/talvenor/kad/1.0.0", std::move(get)));
  }
  // A PUT_VALUE straight to js node 0, past every check of ours.
  void RawPutToJs(const std::string& key, const std::string& value) {
    kad::detail::Message put;
    put.type = kad::detail::MessageType::kPutValue;
    put.key = key;
    put.record = kad::detail::WireRecord{key, value, ""};
    // js echoes the request whether it kept the record or not.
    (void)Await(pool_.At(0), kad::testing::RawRequest(hosts_[0], js_nodes_[0].id,
                                                      "/talvenor/kad/1.0.0", std::move(put)));
  }

  static std::unique_ptr<MinedRecords> records_;
  std::vector<std::shared_ptr<dht::Node>> nodes_;
};

std::unique_ptr<MinedRecords> KadRecordsInterop::records_;

TEST_F(KadRecordsInterop, UserRecordsPutOnEitherSideAreServedByTheOther) {
  ASSERT_TRUE(OursHas(1, js_nodes_[0].id));
  ASSERT_TRUE(JsHas(1, hosts_[0]->ID()));

  // Ours publishes alice under both keys; the js node that never met ours[1] directly reads her.
  const std::string alice = EncodeUserRecord(R().alice_old);
  for (const std::string& key : {NameKey(R().alice_old), PubKeyKey(R().alice_old)}) {
    SCOPED_TRACE(key);
    OursPut(1, key, alice);
    EXPECT_EQ(JsGet(1, key), alice);
  }
  // js publishes bob; ours reads him through the network (it holds no copy of its own).
  const std::string bob = EncodeUserRecord(R().bob_rec);
  for (const std::string& key : {NameKey(R().bob_rec), PubKeyKey(R().bob_rec)}) {
    SCOPED_TRACE(key);
    auto put = JsPut(1, key, bob);
    ASSERT_TRUE(put.at("ok").as_bool()) << boost::json::serialize(put);
    auto got = OursGet(1, key);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, bob);
  }
}

TEST_F(KadRecordsInterop, TheOldestRecordOfANameWinsOnBothSides) {
  ASSERT_TRUE(OursHas(1, js_nodes_[0].id));
  ASSERT_TRUE(JsHas(1, hosts_[0]->ID()));
  const std::string key = NameKey(R().alice_old);
  const std::string older = EncodeUserRecord(R().alice_old);
  const std::string newer = EncodeUserRecord(R().alice_new);
  // Home nodes are not signed: the same record with a home sorts before the one without.
  UserRecord homed_rec = R().alice_old;
  homed_rec.home_nodes = {"/ip4/127.0.0.1/tcp/4001"};
  const std::string homed = EncodeUserRecord(homed_rec);
  ASSERT_LT(homed, older);

  struct Step {
    const char* what;
    bool ours;  // put by ours[1], else by a js node
    int js_node;
    std::string value;
    std::string winner;
  };
  const Step steps[] = {
      {"ours puts the newer record", true, 0, newer, newer},
      {"js puts the older one", false, 0, older, older},
      {"js puts the newer one again", false, 1, newer, older},
      {"js puts an equally old one whose bytes sort first", false, 0, homed, homed},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.ours) {
      OursPut(1, key, s.value);
    } else {
      auto put = JsPut(s.js_node, key, s.value);
      ASSERT_TRUE(put.at("ok").as_bool()) << boost::json::serialize(put);
    }
    // ours[1] answers for what it put itself, so the network's choice is read on ours[0].
    auto ours = OursGet(0, key);
    ASSERT_TRUE(ours) << ours.error().message();
    EXPECT_EQ(*ours, s.winner);
    EXPECT_EQ(JsGet(0, key), s.winner);
    EXPECT_EQ(JsGet(1, key), s.winner);
  }
}

TEST_F(KadRecordsInterop, InvalidUserRecordsAreRefusedByJsAndNeverServed) {
  // The raw path itself works: a valid record put straight to js is kept and served.
  const std::string bob = EncodeUserRecord(R().bob_rec);
  RawPutToJs(NameKey(R().bob_rec), bob);
  auto held = JsHolds(NameKey(R().bob_rec));
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_TRUE(held->record);
  EXPECT_EQ(held->record->value, bob);

  const std::string alice = EncodeUserRecord(R().alice_old);
  UserRecord bad_sig = R().alice_old;
  bad_sig.sig[5] ^= 1;
  const testsupport::Identity& id = R().alice;
  // Signed, but without the proof the record claims; and with a claim under the minimum.
  const UserRecord weak = testsupport::SignedUserRecord(id, "carol", 100, 0, 22);
  const UserRecord low = testsupport::SignedUserRecord(id, "dave", 100, 0, 21);
  // The same nonce bytes in a second spelling (a stray low bit in the last character), signed
  // anew: only a strict decoder refuses it.
  UserRecord loose_nonce = R().alice_old;
  {
    const std::string_view url64 =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    char& last = loose_nonce.pow_nonce.back();
    last = url64[url64.find(last) ^ 1];
    testsupport::ResignUserRecord(id, loose_nonce);
  }
  struct Case {
    const char* what;
    std::string key;
    std::string value;
  };
  const Case cases[] = {
      {"bad signature", NameKey(bad_sig), EncodeUserRecord(bad_sig)},
      {"the name of another user", "/talvenor/user/mallory", alice},
      {"the key of another user", PubKeyKey(R().bob_rec), alice},
      {"proof of work short of its difficulty", NameKey(weak), EncodeUserRecord(weak)},
      {"difficulty under the minimum", NameKey(low), EncodeUserRecord(low)},
      {"forged under a key of small order", NameKey(R().forged), EncodeUserRecord(R().forged)},
      {"nonce not in its one form", NameKey(loose_nonce), EncodeUserRecord(loose_nonce)},
      {"ts of the wrong type", "/talvenor/user/zed", R"({"username":"zed","ts":"100"})"},
      // The signature still holds for a reader that takes 1e2 for 100.
      {"ts not an integer token", NameKey(R().alice_old),
       std::string(alice).replace(alice.find("\"ts\":100"), 8, "\"ts\":1e2")},
      {"unknown namespace", "/talvenor/other/alice", alice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto put = JsPut(0, c.key, c.value);
    EXPECT_FALSE(put.at("ok").as_bool());
    RawPutToJs(c.key, c.value);
    auto r = JsHolds(c.key);
    ASSERT_TRUE(r) << r.error().message();
    // Cases that share a key would otherwise also blame one that came after a wrongly kept record.
    EXPECT_FALSE(r->record && r->record->value == c.value);
  }
}

}  // namespace
}  // namespace talvenor::interop
