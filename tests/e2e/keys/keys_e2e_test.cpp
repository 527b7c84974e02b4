// Device keys through one real node: prekey bundles published by a registered user and handed out
// to fetchers one one-time key at a time, also to many fetchers at once; and signed device lists,
// where a device dropped from a newer list is told, disconnected, loses its queue and is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/crypto/tokens.h"
#include "internal/devices/devices.h"
#include "internal/homenode/store.h"
#include "internal/prekeys/prekeys.h"
#include "internal/protocol/protocol.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"
#include "tests/support/client.h"
#include "tests/support/directory/records.h"
#include "tests/support/process/node.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;
using tests::process::Process;
using tests::process::TempDir;
using testsupport::Client;
using testsupport::Frame;
using testsupport::Identity;

// Seconds, as envelopes, receipts and user records take them here; device lists need milliseconds
// and multiply by 1000.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One-time keys get the IDs first to first + n - 1: Bundle(id, 201, 100) covers 201 to 300 and so
// joins Bundle(id, 1, 200) without overlap. The other entries are fixed texts, so a test can
// compare what a fetch returns.
prekeys::PreKeyBundlePublication Bundle(const Identity& id, uint32_t first, size_t n,
                                        bool kyber = true) {
  prekeys::PreKeyBundlePublication b;
  b.identity_pub = id.pubkey;
  b.signed_prekey = {1, "signed prekey"};
  if (kyber) b.signed_kyber_prekey = prekeys::SignedKyberPreKeyEntry{2, "kyber pub", "kyber sig"};
  for (uint32_t i = 0; i < n; ++i) b.one_time_prekeys.push_back({first + i, "otk"});
  return b;
}

std::string FetchPayload(const Identity& owner, std::string_view device) {
  return json::Writer().String("pubkey", owner.pubkey).String("device_id", device).Text();
}

class KeysE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = tests::process::StartNode(TALVENOR_NODE_BIN, dir_.path(),
                                          {.env = {{"STORAGE_PATH", dir_.Path("data")}}});
    port_ = node.port;
    node_ = std::move(node.process);
    ASSERT_NE(node_, nullptr) << node.error;
  }
  // node_ is null if the start failed, and also after a test has stopped the node itself to read
  // its database.
  void TearDown() override {
    if (node_) node_->Stop(30s);
  }

  // Returns null when the connection fails, so callers assert on the result. A missing pong is
  // recorded as a failure here, although the client is still returned.
  std::unique_ptr<Client> Connect(const Identity& id, const std::string& device) {
    auto c = Client::Connect(static_cast<uint16_t>(port_), id, device, 10s);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (!c) return nullptr;
    // Answered once the session is registered and reads requests.
    auto pong = (*c)->Request("ping", "", "ready", 10s);
    EXPECT_TRUE(pong && pong->type == "pong");
    return std::move(*c);
  }

  // The reply's type, or "error <reason>"; the payload of the last reply is kept.
  std::string Ask(Client& c, const std::string& type, const std::string& payload) {
    const std::string req = "r" + std::to_string(++req_);
    auto f = c.Request(type, payload, req, 15s);
    if (!f) return "no reply: " + f.error().message();
    if (f->type == "error") return "error " + f->PayloadString("reason");
    // Reached for a successful reply alone: after an error or a timeout last_payload_ still holds
    // the payload of an earlier request.
    last_payload_ = f->payload;
    return f->type;
  }

  // Registers the user under username; the proof of work is mined here.
  void Register(Client& c, const Identity& id, std::string username) {
    // Goes through Ask and so overwrites last_payload_. A failed assertion returns from this
    // helper, not from the test.
    auto rec = testsupport::SignedUserRecord(id, std::move(username), Now());
    ASSERT_EQ(Ask(c, "register_user", protocol::EncodeUserRecord(rec)), "ack");
  }

  // Not a plain read: each call uses up one of the device's one-time keys while there are any. The
  // raw reply stays in last_payload_ for exact comparisons.
  prekeys::PreKeyBundleResponse Fetch(Client& c, const Identity& owner, std::string_view device) {
    EXPECT_EQ(Ask(c, "fetch_prekeys", FetchPayload(owner, device)), "prekey_bundle");
    auto r = prekeys::DecodeResponse(last_payload_);
    EXPECT_TRUE(r) << last_payload_;
    return r ? *r : prekeys::PreKeyBundleResponse{};
  }

  // Declared before node_, so it is destroyed after it and the directory outlives the process.
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> node_;
  int req_ = 0;
  std::string last_payload_;
};

TEST_F(KeysE2E, PrekeysArePublishedOnlyWithKyberAndHandedOutOnceEach) {
  Identity alice = Identity::Generate(), bob = Identity::Generate();
  auto a = Connect(alice, "phone");
  auto b = Connect(bob, "b1");
  ASSERT_TRUE(a && b);
  const std::string full = prekeys::EncodePublication(Bundle(alice, 1, 200));

  // Too many one-time keys is refused before the registry is asked: even an unknown user hears
  // "too_many_prekeys".
  EXPECT_EQ(Ask(*a, "publish_prekeys", prekeys::EncodePublication(Bundle(alice, 1, 201))),
            "error too_many_prekeys");
  // 200 keys are within the bound, so this request gets as far as the registry, where Alice is
  // still unknown.
  EXPECT_EQ(Ask(*a, "publish_prekeys", full), "error not_registered");
  EXPECT_TRUE(node_->WaitForLine("publishPreKeys: not_registered pubKey=" + alice.pubkey, 5s));
  EXPECT_EQ(Ask(*a, "publish_prekeys", "[1]"), "error invalid_payload");

  Register(*a, alice, "alice_keys");
  EXPECT_EQ(Ask(*a, "publish_prekeys", prekeys::EncodePublication(Bundle(alice, 1, 200, false))),
            "error missing_kyber_prekey");
  // Also shows that none of the refused publications above left a bundle behind.
  auto nothing = Fetch(*b, alice, "phone");
  EXPECT_FALSE(nothing.found);
  EXPECT_TRUE(nothing.identity_pub.empty());
  EXPECT_EQ(last_payload_, R"({"found":false,"remaining_one_time":0})");

  EXPECT_EQ(Ask(*a, "publish_prekeys", full), "ack");
  EXPECT_TRUE(
      node_->WaitForLine("publishPreKeys: ok pubKey=" + alice.pubkey + " oneTimes=200", 5s));

  std::set<uint32_t> seen;
  // Each fetch reports what is left after its own key is taken: the first of the 200 reports 199,
  // the last 0.
  for (int64_t remaining = 199; remaining >= 0; --remaining) {
    auto r = Fetch(*b, alice, "phone");
    ASSERT_TRUE(r.found);
    ASSERT_TRUE(r.one_time_prekey) << last_payload_;
    // insert gives false for an ID already in the set, so a key handed out twice fails here. The
    // order of the IDs is not checked.
    EXPECT_TRUE(seen.insert(r.one_time_prekey->key_id).second) << r.one_time_prekey->key_id;
    EXPECT_EQ(r.remaining_one_time, remaining);
  }
  EXPECT_EQ(seen.size(), 200u);
  // The 201st fetch still finds the bundle, with its signed prekey and Kyber prekey; just the
  // one-time key is absent. Running out of keys is not the same as "not found".
  auto spent = Fetch(*b, alice, "phone");
  EXPECT_TRUE(spent.found);
  EXPECT_EQ(spent.identity_pub, alice.pubkey);
  EXPECT_EQ(spent.signed_prekey, (prekeys::PreKeyEntry{1, "signed prekey"}));
  EXPECT_EQ(spent.signed_kyber_prekey,
            (prekeys::SignedKyberPreKeyEntry{2, "kyber pub", "kyber sig"}));
  EXPECT_FALSE(spent.one_time_prekey);
  EXPECT_EQ(spent.remaining_one_time, 0);
  // Bundles belong to one device: Alice's phone has published, her laptop has not.
  EXPECT_FALSE(Fetch(*b, alice, "laptop").found);
}

TEST_F(KeysE2E, TwentyConcurrentFetchersNeverGetTheSameKey) {
  Identity alice = Identity::Generate();
  auto a = Connect(alice, "phone");
  ASSERT_TRUE(a);
  Register(*a, alice, "alice_many");
  constexpr size_t kKeys = 300;
  // 300 keys exceed the 200 allowed in one publication, so they go in as 1 to 200 and 201 to 300.
  // The second must add to the first, or the count of 300 below would not be reached.
  EXPECT_EQ(Ask(*a, "publish_prekeys", prekeys::EncodePublication(Bundle(alice, 1, 200))), "ack");
  EXPECT_EQ(Ask(*a, "publish_prekeys", prekeys::EncodePublication(Bundle(alice, 201, 100))), "ack");

  // The surplus is deliberate: 100 of the fetches must get a bundle without a one-time key, so the
  // fetchers also race for the last keys.
  constexpr int kFetchers = 20, kEach = 20;  // 400 fetches for 300 keys
  // Guards taken and bundles, which all the fetchers write.
  std::mutex mu;
  std::vector<uint32_t> taken;
  int bundles = 0;
  std::vector<std::thread> fetchers;
  for (int t = 0; t < kFetchers; ++t) {
    // Each thread has its own connection and identity, as the fixture's Ask shares a counter and
    // last_payload_ without a lock. t is captured by value because the loop goes on changing it.
    fetchers.emplace_back([&, t] {
      auto c = Client::Connect(static_cast<uint16_t>(port_), Identity::Generate(),
                               "f" + std::to_string(t), 10s);
      // Failures are not reported from the thread but show in the totals: a fetcher that cannot
      // connect leaves bundles 20 short of 400.
      if (!c) return;
      for (int i = 0; i < kEach; ++i) {
        auto f = (*c)->Request("fetch_prekeys", FetchPayload(alice, "phone"),
                               "q" + std::to_string(i), 15s);
        if (!f || f->type != "prekey_bundle") continue;
        auto r = prekeys::DecodeResponse(f->payload);
        // Taken after the reply is decoded, so the lock does not hold back the requests, which are
        // meant to overlap.
        std::lock_guard lock(mu);
        if (r && r->found) ++bundles;
        if (r && r->one_time_prekey) taken.push_back(r->one_time_prekey->key_id);
      }
    });
  }
  // After the joins no thread writes any more, so the totals are read without the lock.
  for (auto& f : fetchers) f.join();
  EXPECT_EQ(bundles, kFetchers * kEach);
  // The two checks belong together: 300 keys taken means none was lost, and 300 different IDs
  // means none was given twice.
  EXPECT_EQ(taken.size(), kKeys);
  EXPECT_EQ(std::set<uint32_t>(taken.begin(), taken.end()).size(), kKeys);
}

// The signature is made last, over the filled record, so a field changed afterwards no longer
// matches it; the forged list below relies on that.
devices::DeviceListRecord SignedList(const Identity& id, int64_t version,
                                     std::vector<std::string> ids) {
  devices::DeviceListRecord rec{id.pubkey, {}, version, Now() * 1000, ""};
  for (auto& d : ids) rec.devices.push_back({std::move(d), Now() * 1000, ""});
  rec.sig_b64 = platform::encoding::StdEncode(id.Sign(devices::SigInput(rec)));
  return rec;
}

TEST_F(KeysE2E, ADeviceDroppedFromTheListIsKickedWipedAndRefused) {
  Identity alice = Identity::Generate(), bob = Identity::Generate();
  auto phone = Connect(alice, "phone");
  auto laptop = Connect(alice, "laptop");
  auto b = Connect(bob, "b1");
  ASSERT_TRUE(phone && laptop && b);

  // Bob queues envelopes for Alice's laptop, which is online, so they are delivered, and for her
  // devices "laptop/2" and "tablet", which are not.
  const int64_t issued = Now();
  // Alice signs that she accepts Bob, over his key and the time of issue. The same receipt goes
  // with both of Bob's messages.
  const std::string receipt =
      crypto::Write(crypto::AcceptReceipt{alice.pubkey, bob.pubkey, issued,
                                          alice.Sign(*crypto::AcceptInput(bob.pubkey, issued))})
          .Text();
  auto send = [&](const std::string& id, const std::string& to_device) {
    json::Writer env;
    env.String("id", id)
        .String("from", bob.pubkey)
        .String("to", alice.pubkey)
        .String("to_device", to_device)
        .Bytes("payload", "ciphertext")
        .Int("ts", Now());
    json::Writer w;
    w.Object("envelope", env).Raw("accept_receipt", receipt);
    return Ask(*b, "send_message", w.Text());
  };
  // Sent before Alice has any device list, so both queues exist by the time version 2 drops the
  // tablet.
  ASSERT_EQ(send("for-tablet", "tablet"), "send_ack");
  ASSERT_EQ(send("for-laptop-2", "laptop/2"), "send_ack");

  const auto v1 = SignedList(alice, 1, {"phone", "laptop", "tablet"});
  const auto v2 = SignedList(alice, 2, {"phone"});
  // A list for someone else's key, a bad signature and a stale version are refused.
  EXPECT_EQ(Ask(*b, "publish_device_list", devices::EncodeRecord(v1)), "error forbidden");
  // Version 5 is newer than anything stored, so the old signature is the reason for the refusal.
  // Had it been stored, v1 would be stale below.
  auto forged = v1;
  forged.version = 5;
  EXPECT_EQ(Ask(*phone, "publish_device_list", devices::EncodeRecord(forged)),
            "error bad_device_list");
  // Success has no reply; the session handles its frames in order, so once the ping after it is
  // answered the list is in.
  auto publish = [&](Client& c, const devices::DeviceListRecord& rec) {
    // True says that the list has been handled, not what became of it: the fetch below shows that
    // for v1, the push to the laptop for v2.
    return c.Send("publish_device_list", devices::EncodeRecord(rec), "pub") &&
           Ask(c, "ping", "") == "pong";
  };
  ASSERT_TRUE(publish(*phone, v1));
  EXPECT_EQ(Ask(*b, "fetch_device_list", json::Writer().String("pubkey", alice.pubkey).Text()),
            "device_list");
  EXPECT_EQ(last_payload_, devices::EncodeResult(v1));
  // The same version again counts as stale: a new list needs a higher number.
  EXPECT_EQ(Ask(*phone, "publish_device_list", devices::EncodeRecord(v1)), "error bad_device_list");
  // Version 3 keeps staleness out of it. The refusal must store nothing either, since version 2 is
  // still accepted next.
  auto too_many = SignedList(alice, 3, std::vector<std::string>(devices::kMaxDevices + 1, "d"));
  EXPECT_EQ(Ask(*phone, "publish_device_list", devices::EncodeRecord(too_many)),
            "error bad_device_list");

  ASSERT_TRUE(publish(*phone, v2));
  // The push has to come before the close, so it is awaited first.
  auto told = laptop->AwaitPush("device_revoked", 10s);
  ASSERT_TRUE(told) << told.error().message();
  EXPECT_EQ(told->text, R"({"type":"device_revoked","payload":{"device_id":"laptop"}})");
  EXPECT_TRUE(laptop->WaitClosed(10s));
  // The count of 2 is the laptop and the tablet: a device is counted as removed even if it has no
  // session.
  EXPECT_TRUE(node_->WaitForLine(
      "publish_device_list: " + alice.pubkey.substr(0, 8) + " v=2 devices=1 removed=2", 10s));

  // Refused right after the handshake's "ack", before anything is replayed.
  auto refused = [&](const char* device) {
    auto c = Client::Dial(static_cast<uint16_t>(port_));
    if (!c) return false;
    auto ack = (*c)->Authenticate(alice, device);
    if (!ack || ack->type != "ack") return false;
    auto refusal = (*c)->Next(10s);
    return refusal &&
           refusal->text == R"({"type":"error","payload":{"message":"device_revoked"}})" &&
           (*c)->WaitClosed(10s);
  };
  EXPECT_TRUE(refused("laptop"));
  // The tablet has had no session in this test, so its refusal rests on the lists alone and not on
  // having been disconnected.
  EXPECT_TRUE(refused("tablet"));
  // Back in a newer list, the laptop stays refused.
  ASSERT_TRUE(publish(*phone, SignedList(alice, 4, {"phone", "laptop"})));
  EXPECT_TRUE(refused("laptop"));

  // The removed tablet's queue is gone; the queue of device "laptop/2" is not the laptop's.
  phone.reset();
  b.reset();
  // The node is stopped before the test opens its database file directly. Resetting node_ then
  // keeps TearDown from stopping it again.
  ASSERT_TRUE(node_->Stop(30s));
  node_.reset();
  auto store = homenode::Store::NewStore(dir_.Path("data") + "/messages.db");
  ASSERT_TRUE(store) << store.error().message();
  auto tablet_queue = (*store)->List(alice.pubkey, "tablet");
  auto other_queue = (*store)->List(alice.pubkey, "laptop/2");
  ASSERT_TRUE(tablet_queue && other_queue);
  // "for-tablet" was acknowledged earlier, so an empty queue means it was wiped. "laptop/2" begins
  // with the name of a removed device, so a wipe that matched by prefix would have taken its
  // message too.
  EXPECT_TRUE(tablet_queue->empty());
  ASSERT_EQ(other_queue->size(), 1u);
  EXPECT_EQ((*other_queue)[0].id, "for-laptop-2");
}

TEST_F(KeysE2E, DeleteAccountWipesPrekeysAndDeviceLists) {
  Identity alice = Identity::Generate(), bob = Identity::Generate();
  auto a = Connect(alice, "phone");
  auto b = Connect(bob, "b1");
  ASSERT_TRUE(a && b);
  Register(*a, alice, "alice_gone");
  ASSERT_EQ(Ask(*a, "publish_prekeys", prekeys::EncodePublication(Bundle(alice, 1, 5))), "ack");
  // Version 2 drops "old", which leaves a revocation mark for the deletion to clear. Neither send
  // is waited for: the session handles frames in order, so both lists are in before delete_account
  // runs.
  ASSERT_TRUE(a->Send("publish_device_list",
                      devices::EncodeRecord(SignedList(alice, 1, {"phone", "old"})), "pub"));
  ASSERT_TRUE(a->Send("publish_device_list", devices::EncodeRecord(SignedList(alice, 2, {"phone"})),
                      "pub"));
  ASSERT_EQ(Ask(*a, "delete_account", ""), "ack");
  EXPECT_TRUE(a->WaitClosed(10s));

  EXPECT_FALSE(Fetch(*b, alice, "phone").found);
  EXPECT_EQ(Ask(*b, "fetch_device_list", json::Writer().String("pubkey", alice.pubkey).Text()),
            "device_list");
  // The whole payload is compared, so no version or device of the deleted list may remain in the
  // answer.
  EXPECT_EQ(last_payload_, R"({"found":false})");
  // The revocation marks went with the account.
  EXPECT_TRUE(Connect(alice, "old"));
}

}  // namespace
}  // namespace talvenor
