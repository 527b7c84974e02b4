// Two or more users writing to each other through one real node: first contact with a proof of
// work, ordinary messages with accept receipts, invites, QR invites, revocations, delivery notices
// and, for an offline recipient, a signed wake request to a local stand-in for the wake gateway.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/crypto/tokens.h"
#include "internal/push/wake.h"
#include "internal/push/wake_standin.h"
#include "internal/revocations/revocations.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"
#include "tests/support/client.h"
#include "tests/support/process/node.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;
namespace encoding = platform::encoding;
using tests::process::Process;
using tests::process::TempDir;
using testsupport::Client;
using testsupport::Frame;
using testsupport::Identity;

// Bounds only the wait for the signer line in SetUp; requests and deliveries below use their own
// limits of at most 10 seconds.
constexpr auto kStartTimeout = 60s;

// Whole seconds since the Unix epoch, the unit in which these tests fill ts, issued_at, revoked_at
// and expiry.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A proof of work with the node's default of 18 leading zero bits.
crypto::PowToken MinePow(const Identity& from, const Identity& to, int64_t ts) {
  // The hash input covers both keys, the time and the nonce, so a proof mined here holds for this
  // sender, recipient and second only.
  crypto::PowToken t{from.pubkey, to.pubkey, ts, std::string(16, '\0')};
  for (uint64_t n = 0;; ++n) {
    // Writes the counter into the first 8 nonce bytes, lowest byte first: n = 258 (0x0102) gives
    // 2, 1, 0, 0 and so on. Bytes 8 to 15 stay zero.
    for (int i = 0; i < 8; ++i) t.nonce[i] = static_cast<char>(n >> (8 * i));
    auto input = crypto::PowInput(t.from, t.to, t.ts, t.nonce);
    // 18 zero bits mean two zero bytes and a third byte below 0x40, which takes about 2^18 =
    // 262144 hashes on average. There is no other way out of the loop.
    if (crypto::LeadingZeroBits(crypto::Sha256(*input)) >= 18) return t;
  }
}

// The receiver signs the sender's key and the issue time. The signature reads r.issued_at instead
// of calling Now() again, because a second reading could fall in the next second and no longer
// match the receipt.
crypto::AcceptReceipt Accept(const Identity& receiver, const Identity& sender) {
  crypto::AcceptReceipt r{receiver.pubkey, sender.pubkey, Now(), ""};
  r.sig = receiver.Sign(*crypto::AcceptInput(sender.pubkey, r.issued_at));
  return r;
}

// The tests give the first three fields and leave to_device empty; SendPayload then omits that
// key, so the envelope names no particular device.
struct Envelope {
  std::string id, from, to, to_device;
};

// The "send_message" payload for an envelope and one (or more) tokens given as JSON objects.
std::string SendPayload(const Envelope& e,
                        std::vector<std::pair<std::string, std::string>> tokens) {
  // The payload is derived from the id, and ts is read at this moment, so building the same
  // envelope twice can give different text.
  json::Writer env;
  env.String("id", e.id)
      .String("from", e.from)
      .StringOmitEmpty("from_device", "")
      .String("to", e.to)
      .StringOmitEmpty("to_device", e.to_device)
      .Bytes("payload", "ciphertext of " + e.id)
      .Int("ts", Now());
  json::Writer w;
  w.Object("envelope", env);
  // Tokens are inserted as finished JSON, unchecked. That lets the tests send no authorization at
  // all, or two at once, to provoke the refusals.
  for (const auto& [key, raw] : tokens) w.Raw(key, raw);
  return w.Text();
}

class MessagesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = tests::process::StartNode(
        TALVENOR_NODE_BIN, dir_.path(),
        {.args = {"--wakegate-url", gate_.url()}, .env = {{"STORAGE_PATH", dir_.Path("data")}}});
    port_ = node.port;
    node_ = std::move(node.process);
    ASSERT_NE(node_, nullptr) << node.error;
    auto signer = node_->WaitForLine("node signer pubkey: ", kStartTimeout);
    ASSERT_TRUE(signer) << node_->Stderr();
    // Takes the text after the last space, so "node signer pubkey: ABC" gives "ABC". The wake test
    // needs this key to verify the node's signatures.
    auto key = crypto::DecodePublicKey(signer->substr(signer->rfind(' ') + 1));
    ASSERT_TRUE(key) << *signer;
    node_pub_ = *key;
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when there may be no process to stop.
    if (node_) node_->Stop(30s);
  }

  // Failures here are recorded without ending the test, and a failed connection returns null, so
  // callers must assert the pointer before they use it. A missing pong is recorded too, but the
  // client is still returned.
  std::unique_ptr<Client> Connect(const Identity& id, const std::string& device) {
    auto c = Client::Connect(static_cast<uint16_t>(port_), id, device, 10s);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (!c) return nullptr;
    // The session joins the Router and replays the queues before it reads requests, so once a
    // request is answered, envelopes for this device are delivered live; without this wait a
    // message sent right after the handshake may still go to the offline queue.
    auto pong = (*c)->Request("ping", "", "ready", 10s);
    EXPECT_TRUE(pong && pong->type == "pong") << (pong ? pong->type : pong.error().message());
    return std::move(*c);
  }

  // The reply to a request: its type, then for errors the reason code.
  std::string Ask(Client& c, const std::string& type, const std::string& payload) {
    // One counter serves all clients of a test, giving r1, r2 and so on, so no two requests made
    // through Ask share an id.
    const std::string req = "r" + std::to_string(++req_);
    auto f = c.Request(type, payload, req, 10s);
    if (!f) return "no reply: " + f.error().message();
    if (f->type == "error") return "error " + f->PayloadString("reason");
    // Set only for replies that are not errors. After a refusal it still holds the payload of an
    // earlier request, so read it straight after a successful one.
    last_payload_ = f->payload;
    return f->type;
  }
  std::string Send(Client& c, const Envelope& e,
                   std::vector<std::pair<std::string, std::string>> tokens) {
    return Ask(c, "send_message", SendPayload(e, std::move(tokens)));
  }

  // The next envelope delivered to this client, or nullopt after the timeout.
  std::optional<json::Reader> NextDelivery(Client& c, std::string* holder,
                                           std::chrono::milliseconds timeout = 10s) {
    auto f = c.AwaitPush("deliver_message", timeout);
    if (!f) return std::nullopt;
    *holder = f->payload;
    // Parsed from the caller's string and not from the local frame, which ends with this call. The
    // caller keeps holder alive for as long as it uses the reader.
    auto r = json::Reader::Parse(*holder);
    if (!r) return std::nullopt;
    return *r;
  }
  // Gives an empty string on timeout, on a payload that does not parse and on one without an id.
  // The tests use non-empty ids, so a comparison fails in all three cases.
  std::string DeliveredId(Client& c, std::chrono::milliseconds timeout = 10s) {
    std::string holder, id;
    auto r = NextDelivery(c, &holder, timeout);
    if (!r) return "";
    r->String("id", &id);
    return id;
  }
  // True when nothing is delivered to the client for a short while.
  bool NothingDelivered(Client& c) {
    // Other frame types do not count as a delivery. The answer covers these 500 ms only.
    for (const auto& f : c.Drain(500ms)) {
      if (f.type == "deliver_message") return false;
    }
    return true;
  }

  TempDir dir_;
  push::testing::WakeStandIn gate_;
  int port_ = 0;
  std::unique_ptr<Process> node_;
  crypto::PublicKey node_pub_{};
  int req_ = 0;
  std::string last_payload_;
};

TEST_F(MessagesE2E, FirstContactThenOrdinaryAndRefusals) {
  Identity alice = Identity::Generate(), bob = Identity::Generate(), eve = Identity::Generate();
  auto a = Connect(alice, "a1");
  auto b = Connect(bob, "b1");
  ASSERT_TRUE(a && b);

  // Kept as text and used again below: m1 spends the proof, so m2 with the same text must be
  // refused as a replay.
  const auto pow = crypto::Write(MinePow(alice, bob, Now())).Text();
  EXPECT_EQ(Send(*a, {"m1", alice.pubkey, bob.pubkey}, {{"pow", pow}}), "send_ack");
  EXPECT_EQ(last_payload_, R"({"envelope_id":"m1"})");
  EXPECT_EQ(DeliveredId(*b), "m1");
  // The node routed it as a contact request.
  const std::string routed =
      "send_message: from=" + alice.pubkey.substr(0, 8) + " to=" + bob.pubkey.substr(0, 8);
  // The log shows the first 8 characters of each key. A proof of work marks the message as a
  // request; the receipt used later gives isRequest=false.
  EXPECT_TRUE(node_->WaitForLine(routed + " isRequest=true len=", 5s)) << node_->Stderr();

  const auto receipt = crypto::Write(Accept(bob, alice)).Text();
  struct Refusal {
    Envelope env;
    std::vector<std::pair<std::string, std::string>> tokens;
    std::string want;
  };
  // All rows go out on Alice's session. In m3 the receipt fits Alice and Bob, but the envelope
  // claims to come from Eve. In m4 the proof is already spent, yet the answer is
  // multiple_authorizations, so the number of tokens is judged before replay. In m6 Bob's receipt
  // is used to reach Eve.
  const Refusal refusals[] = {
      {{"m2", alice.pubkey, bob.pubkey}, {{"pow", pow}}, "error pow_replay"},
      {{"m3", eve.pubkey, bob.pubkey}, {{"accept_receipt", receipt}}, "error from_mismatch"},
      {{"m4", alice.pubkey, bob.pubkey},
       {{"pow", pow}, {"accept_receipt", receipt}},
       "error multiple_authorizations"},
      {{"m5", alice.pubkey, bob.pubkey}, {}, "error missing_authorization"},
      {{"m6", alice.pubkey, eve.pubkey}, {{"accept_receipt", receipt}}, "error receipt_binding"},
  };
  for (const auto& r : refusals) EXPECT_EQ(Send(*a, r.env, r.tokens), r.want) << r.env.id;
  EXPECT_TRUE(NothingDelivered(*b));

  // Later messages carry Bob's accept receipt and are ordinary messages, as often as needed.
  for (const char* id : {"m7", "m8"}) {
    // The receipt is the same text for m7 and m8, which shows that, unlike the proof of work, it
    // is not used up.
    EXPECT_EQ(Send(*a, {id, alice.pubkey, bob.pubkey}, {{"accept_receipt", receipt}}), "send_ack");
    EXPECT_EQ(DeliveredId(*b), id);
  }
  EXPECT_TRUE(node_->WaitForLine(routed + " isRequest=false len=", 5s)) << node_->Stderr();
  // The log names the sender claimed in the envelope, Eve, and not Alice, whose session sent it.
  EXPECT_TRUE(node_->WaitForLine("send_message rejected: from=" + eve.pubkey.substr(0, 8) +
                                     " to=" + bob.pubkey.substr(0, 8) + " reason=from_mismatch",
                                 5s));
}

// One receipt is used unchanged throughout, so the different answers to r1 and r2 can come only
// from the revocation and its withdrawal.
TEST_F(MessagesE2E, RevocationBlocksReceiptUntilLifted) {
  Identity alice = Identity::Generate(), bob = Identity::Generate();
  auto a = Connect(alice, "a1");
  auto b = Connect(bob, "b1");
  ASSERT_TRUE(a && b);
  const auto receipt = crypto::Write(Accept(bob, alice)).Text();
  // The signed input is built from the sender's key alone; revoked_at travels in the payload but
  // is not passed to it.
  const std::string revoke =
      json::Writer()
          .String("revoker", bob.pubkey)
          .String("sender", alice.pubkey)
          .Int("revoked_at", Now())
          .Bytes("sig", bob.Sign(*revocations::RevocationInput(alice.pubkey)))
          .Text();
  EXPECT_EQ(Ask(*b, "publish_revocation", revoke), "revocation_ack");
  // The payload is the one Bob just published with success. It fails here because the revoker it
  // names is not the user of this session.
  EXPECT_EQ(Ask(*a, "publish_revocation", revoke), "error revoker_mismatch");
  EXPECT_EQ(Send(*a, {"r1", alice.pubkey, bob.pubkey}, {{"accept_receipt", receipt}}),
            "error receipt_revoked");
  EXPECT_TRUE(NothingDelivered(*b));

  // The withdrawal names the two keys and carries neither a signature nor a time.
  const std::string unrevoke =
      json::Writer().String("revoker", bob.pubkey).String("sender", alice.pubkey).Text();
  EXPECT_EQ(Ask(*b, "unpublish_revocation", unrevoke), "unrevocation_ack");
  EXPECT_EQ(Send(*a, {"r2", alice.pubkey, bob.pubkey}, {{"accept_receipt", receipt}}), "send_ack");
  EXPECT_EQ(DeliveredId(*b), "r2");
}

TEST_F(MessagesE2E, InviteAndQrAdmitContactRequests) {
  Identity alice = Identity::Generate(), bob = Identity::Generate(), carol = Identity::Generate();
  auto a = Connect(alice, "a1");
  auto b = Connect(bob, "b1");
  auto c = Connect(carol, "c1");
  ASSERT_TRUE(a && b && c);

  // Alice publishes an invite; Bob claims it once, and its receipt admits one envelope.
  const std::string invite_id = encoding::RawUrlEncode("0123456789abcdef");
  // Computed once, because the same value has to appear in the descriptor and in the signed input.
  const int64_t expiry = Now() + 3600;
  const std::string descriptor =
      json::Writer()
          .String("invite_id", invite_id)
          .String("owner", alice.pubkey)
          .Int("expiry", expiry)
          .Bytes("sig", alice.Sign(*crypto::InviteInput(invite_id, alice.pubkey, expiry)))
          .Text();
  EXPECT_EQ(Ask(*a, "publish_invite", "{\"descriptor\":" + descriptor + "}"), "invite_published");
  // The same descriptor again: an invite id can be published once, even by its owner.
  EXPECT_EQ(Ask(*a, "publish_invite", "{\"descriptor\":" + descriptor + "}"),
            "error invite_exists");
  const std::string claim_req =
      json::Writer().String("invite_id", invite_id).String("claimer", bob.pubkey).Text();
  // Fatal on failure, because the next line takes the claim from last_payload_, which a refusal
  // would leave at an older value. It is copied out before a later success overwrites it.
  ASSERT_EQ(Ask(*b, "claim_invite", claim_req), "invite_claimed");
  const std::string claim = last_payload_;
  const std::string carol_claim =
      json::Writer().String("invite_id", invite_id).String("claimer", carol.pubkey).Text();
  // Carol's request is well formed; the invite is simply taken, since Bob claimed it first.
  EXPECT_EQ(Ask(*c, "claim_invite", carol_claim), "error already_claimed");

  // The whole reply to claim_invite serves as the token. It admits i1 and is then spent, so i2 is
  // refused.
  EXPECT_EQ(Send(*b, {"i1", bob.pubkey, alice.pubkey}, {{"invite_claim", claim}}), "send_ack");
  EXPECT_EQ(DeliveredId(*a), "i1");
  EXPECT_EQ(Send(*b, {"i2", bob.pubkey, alice.pubkey}, {{"invite_claim", claim}}),
            "error claim_already_consumed");

  // A QR token of Alice admits one envelope from each sender.
  crypto::QrInviteToken qr{alice.pubkey, encoding::RawUrlEncode("qrtoken!"), Now() + 600, ""};
  // Signed after the other fields are set, from those same fields, so the signature and the token
  // cannot disagree about the expiry.
  qr.sig = alice.Sign(*crypto::QrInput(qr.owner, qr.tid, qr.expiry));
  const std::string qr_json = crypto::Write(qr).Text();
  EXPECT_EQ(Send(*b, {"q1", bob.pubkey, alice.pubkey}, {{"qr_invite", qr_json}}), "send_ack");
  EXPECT_EQ(DeliveredId(*a), "q1");
  // Use is counted per sender: q1 spent the token for Bob, so q2 fails, while Carol's q3 with the
  // very same text still passes.
  EXPECT_EQ(Send(*b, {"q2", bob.pubkey, alice.pubkey}, {{"qr_invite", qr_json}}),
            "error qr_already_consumed");
  EXPECT_EQ(Send(*c, {"q3", carol.pubkey, alice.pubkey}, {{"qr_invite", qr_json}}), "send_ack");
  EXPECT_EQ(DeliveredId(*a), "q3");
  // The refused i2 and q2 must not turn up late, and nothing may follow q3.
  EXPECT_TRUE(NothingDelivered(*a));
}

TEST_F(MessagesE2E, DeliveredNotifyLiveAndAfterReconnect) {
  Identity alice = Identity::Generate(), bob = Identity::Generate();
  auto a = Connect(alice, "a1");
  auto b = Connect(bob, "b1");
  ASSERT_TRUE(a && b);
  const auto receipt = crypto::Write(Accept(bob, alice)).Text();

  // A fatal check inside the lambda ends only the lambda, not the test. It returns nothing, as
  // such checks require.
  auto expect_notice = [&](Client& c, const std::string& acked) {
    std::string holder, kind, from, payload;
    auto r = NextDelivery(c, &holder);
    ASSERT_TRUE(r) << "no delivered_notify";
    r->String("kind", &kind);
    r->String("from", &from);
    r->Bytes("payload", &payload);
    EXPECT_EQ(kind, "delivered_notify");
    EXPECT_EQ(from, bob.pubkey);
    // Compares the decoded payload as exact text, so key order matters: for d1 it is envelope_id
    // "d1" followed by "to" with Bob's key.
    EXPECT_EQ(payload, R"({"envelope_id":")" + acked + R"(","to":")" + bob.pubkey + R"("})");
  };
  // Here "from" is the sender of the envelope being acknowledged, Alice, who is the one to be
  // notified.
  const std::string ack1 =
      json::Writer().String("envelope_id", "d1").String("from", alice.pubkey).Text();
  ASSERT_EQ(Send(*a, {"d1", alice.pubkey, bob.pubkey}, {{"accept_receipt", receipt}}), "send_ack");
  ASSERT_EQ(DeliveredId(*b), "d1");
  // Sent without waiting for a reply; the notice at Alice's side is the evidence that it was
  // handled.
  ASSERT_TRUE(b->Send("envelope_ack", ack1));
  expect_notice(*a, "d1");

  // Alice goes away; Bob's acknowledgement waits for her and arrives when she reconnects.
  ASSERT_EQ(Send(*a, {"d2", alice.pubkey, bob.pubkey}, {{"accept_receipt", receipt}}), "send_ack");
  ASSERT_EQ(DeliveredId(*b), "d2");
  a->Close();
  a.reset();
  // Gives the node time to end Alice's session. Without the pause the notice might be pushed to
  // the closing connection instead of being kept for her.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(
      b->Send("envelope_ack",
              json::Writer().String("envelope_id", "d2").String("from", alice.pubkey).Text()));
  // Lets the node handle the acknowledgement before Alice returns; otherwise the notice could
  // reach her live and the stored path would go untested.
  std::this_thread::sleep_for(300ms);
  a = Connect(alice, "a1");
  ASSERT_TRUE(a);
  expect_notice(*a, "d2");
}

TEST_F(MessagesE2E, OfflineRecipientIsStoredWokenAndReplayed) {
  Identity alice = Identity::Generate(), bob = Identity::Generate();
  const std::string apns(64, 'c');
  {
    auto b = Connect(bob, "b1");
    ASSERT_TRUE(b);
    EXPECT_EQ(Ask(*b, "register_push_token",
                  R"({"token":"fcm-bob","platform":"fcm-android","device_tag":"phone"})"),
              "ack");
    EXPECT_EQ(Ask(*b, "register_push_token",
                  R"({"token":")" + apns + R"(","platform":"apns-ios","device_tag":"tablet"})"),
              "ack");
    // The character | separates the fields of the signed wake text checked below, so a token
    // containing it would make that text ambiguous. The refusal also leaves Bob with exactly two
    // tokens.
    EXPECT_EQ(Ask(*b, "register_push_token", R"({"token":"x|y","platform":"fcm-android"})"),
              "error invalid_payload");
  }
  std::this_thread::sleep_for(300ms);  // Bob's session has ended
  auto a = Connect(alice, "a1");
  ASSERT_TRUE(a);

  // A contact request to offline Bob: stored, and both his tokens are woken with kind "request".
  const auto pow = crypto::Write(MinePow(alice, bob, Now())).Text();
  ASSERT_EQ(Send(*a, {"o1", alice.pubkey, bob.pubkey}, {{"pow", pow}}), "send_ack");
  // Waits for one request per registered token; the size check that follows rules out extra ones.
  ASSERT_TRUE(gate_.WaitFor(2)) << node_->Stderr();
  auto reqs = gate_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string pub = crypto::EncodePublicKey(node_pub_);
  // The two wakes may arrive in either order, so each request is recognised by its token and not
  // by its position.
  for (const auto& req : reqs) {
    EXPECT_EQ(req.target, "/wake");
    EXPECT_EQ(req.content_type, "application/json");
    auto r = json::Reader::Parse(req.body);
    ASSERT_TRUE(r) << req.body;
    // A key missing from the body leaves its variable empty, which is how the FCM case below sees
    // that platform and kind are absent.
    std::string token, sig, relay, platform, kind;
    int64_t ts = 0;
    r->String("token", &token);
    r->String("sig", &sig);
    r->String("relay_pubkey", &relay);
    r->String("platform", &platform);
    r->String("kind", &kind);
    r->Int64("ts", &ts);
    EXPECT_EQ(relay, pub);
    EXPECT_NEAR(static_cast<double>(ts), static_cast<double>(Now()), 30);
    auto sig_bytes = encoding::RawUrlDecode(sig);
    ASSERT_TRUE(sig_bytes) << req.body;
    if (token == "fcm-bob") {
      // The FCM form signs token|ts and names neither platform nor kind.
      EXPECT_EQ(platform, "");
      EXPECT_EQ(kind, "");
      EXPECT_TRUE(crypto::Verify(node_pub_, token + "|" + std::to_string(ts), *sig_bytes));
    } else {
      EXPECT_EQ(token, apns);
      EXPECT_EQ(platform, "apns-ios");
      EXPECT_EQ(kind, "request");
      EXPECT_TRUE(crypto::Verify(
          node_pub_, push::WakeSigningInput(token, ts, "apns-ios", "request"), *sig_bytes));
      // Checks the same signature against text spelled out by hand, so a change of format inside
      // WakeSigningInput would be noticed even if the node made the same change.
      EXPECT_TRUE(crypto::Verify(node_pub_, token + "|" + std::to_string(ts) + "|apns-ios|request",
                                 *sig_bytes));
    }
  }

  // Bob comes back: the stored envelope is replayed, and stays until acknowledged.
  for (int round = 0; round < 2; ++round) {
    // Round 0 takes o1 and leaves without acknowledging it, so round 1 must receive it again. Only
    // round 1 acknowledges, and the connection after the loop must then find the queue empty.
    auto b = Connect(bob, "b1");
    ASSERT_TRUE(b);
    EXPECT_EQ(DeliveredId(*b), "o1") << round;
    if (round == 1) {
      ASSERT_TRUE(b->Send("envelope_ack", R"({"envelope_id":"o1"})"));
    }
    // The client is still connected during this pause, so the node can handle the acknowledgement
    // before the session ends with the loop body.
    std::this_thread::sleep_for(300ms);
  }
  {
    auto b = Connect(bob, "b1");
    ASSERT_TRUE(b);
    EXPECT_TRUE(NothingDelivered(*b));
  }
}

TEST_F(MessagesE2E, GoneTokenIsRemovedFromEveryUser) {
  Identity alice = Identity::Generate(), bob = Identity::Generate(), carol = Identity::Generate();
  // Each client is destroyed at the end of its pass, so Bob and Carol are both offline when Alice
  // writes.
  for (const auto* id : {&bob, &carol}) {
    auto c = Connect(*id, "d1");
    ASSERT_TRUE(c);
    EXPECT_EQ(Ask(*c, "register_push_token",
                  R"({"token":"shared-token","platform":"fcm-android","device_tag":"x"})"),
              "ack");
  }
  std::this_thread::sleep_for(300ms);
  auto a = Connect(alice, "a1");
  ASSERT_TRUE(a);
  // Has to be set before g1 is sent, because the wake follows the send and must meet the 410
  // answer.
  gate_.set_status(410);
  ASSERT_EQ(Send(*a, {"g1", alice.pubkey, bob.pubkey},
                 {{"pow", crypto::Write(MinePow(alice, bob, Now())).Text()}}),
            "send_ack");
  ASSERT_TRUE(gate_.WaitFor(1));
  // Holds back g2 until the node has dealt with the 410. Otherwise Carol's wake could start while
  // the shared token was still registered.
  ASSERT_TRUE(node_->WaitForLine("push: token invalid for " + bob.pubkey, 10s)) << node_->Stderr();

  // Carol registered the same token: it is gone for her too, so her wake finds no token.
  gate_.set_status(202);
  // Needs a proof of its own, since the recipient's key is part of what is hashed.
  ASSERT_EQ(Send(*a, {"g2", alice.pubkey, carol.pubkey},
                 {{"pow", crypto::Write(MinePow(alice, carol, Now())).Text()}}),
            "send_ack");
  ASSERT_TRUE(node_->WaitForLine("push: no tokens for offline recipient " + carol.pubkey, 10s))
      << node_->Stderr();
  // Still only Bob's wake: the node asked the gateway nothing for Carol.
  EXPECT_EQ(gate_.requests().size(), 1u);
}

}  // namespace
}  // namespace talvenor
