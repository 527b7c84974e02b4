/*
 * Pins the deliver frame's JSON text and what the decoder makes of it. Fixed envelopes and tokens
 * are encoded and compared with literal text, then decoded again, so a change on either side of
 * the codec shows up. Hand-written JSON covers what the encoder would not produce: unknown
 * members, broken tokens and texts that are no frame at all. The tests share only the two fixture
 * builders and no state, so they can run in any order.
 */
#include "internal/federation/frame.h"

#include <gtest/gtest.h>

#include "internal/router/router.h"

namespace talvenor::federation {
namespace {

// The angle brackets and the ampersand make the HTML escaping visible, and the payload bytes 01 02
// show up as base64 "AQI=".
protocol::Envelope Env() {
  protocol::Envelope e;
  e.id = "e<1>";
  e.from = "alice&co";
  e.to = "bob";
  e.payload = "\x01\x02";
  e.ts = 1700000000;
  return e;
}

TEST(DeliverFrame, StandardEncoderForm) {
  EXPECT_EQ(EncodeDeliverFrame(Env(), false, false),
            R"({"envelope":{"id":"e\u003c1\u003e","from":"alice\u0026co","to":"bob",)"
            R"("payload":"AQI=","ts":1700000000},"is_request":false})");
  // With both flags true, "live_only" appears; the case above shows it left out when false, while
  // "is_request" is written in both.
  EXPECT_EQ(EncodeDeliverFrame(Env(), true, true),
            R"({"envelope":{"id":"e\u003c1\u003e","from":"alice\u0026co","to":"bob",)"
            R"("payload":"AQI=","ts":1700000000},"is_request":true,"live_only":true})");
}

TEST(DeliverFrame, DecodesItsOwnFormAndIgnoresUnknownMembers) {
  auto f = DecodeDeliverFrame(EncodeDeliverFrame(Env(), true, true));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->envelope, Env());
  EXPECT_TRUE(f->is_request);
  EXPECT_TRUE(f->live_only);

  // The unknown member comes first and holds an object, so the decoder has to skip a nested value.
  // The envelope lacks "from" and "ts", and the absent "live_only" reads as false.
  auto extra = DecodeDeliverFrame(
      R"({"token":{"sig":"x"},"envelope":{"id":"1","to":"bob","payload":"AQI="},"is_request":true})");
  ASSERT_TRUE(extra) << extra.error().message();
  EXPECT_EQ(extra->envelope.id, "1");
  EXPECT_EQ(extra->envelope.payload, "\x01\x02");
  EXPECT_TRUE(extra->is_request);
  EXPECT_FALSE(extra->live_only);
}

// Each bit of which adds one token: 5 (1 + 4) gives a pow and an invite claim, 0 gives none.
sendauth::Authorization Tokens(int which) {
  sendauth::Authorization auth;
  if (which & 1) auth.pow = crypto::PowToken{"alice", "bob", 1700000000, std::string(16, '\x07')};
  if (which & 2) auth.accept_receipt = crypto::AcceptReceipt{"bob", "alice", 17, "sig<>"};
  if (which & 4) auth.invite_claim = crypto::ClaimReceipt{"inv", "bob", "alice", 18, "nsig"};
  if (which & 8) auth.qr_invite = crypto::QrInviteToken{"bob", "tid", 19, "qsig"};
  return auth;
}

// The token travels under the member names, and in the JSON form, of "send_message"; every
// combination comes back as it went (the receiver, not the decoder, refuses two tokens).
TEST(DeliverFrame, CarriesTheTokenMembersAsSendMessageDoes) {
  // The signature "sig<>" travels as base64 "c2lnPD4=", so its angle brackets need no escaping.
  EXPECT_EQ(EncodeDeliverFrame(Env(), false, false, Tokens(2)),
            R"({"envelope":{"id":"e\u003c1\u003e","from":"alice\u0026co","to":"bob",)"
            R"("payload":"AQI=","ts":1700000000},"is_request":false,)"
            R"("accept_receipt":{"receiver":"bob","sender":"alice","issued_at":17,)"
            R"("sig":"c2lnPD4="}})");
  // Counting from 0 to 15 covers each subset of the four tokens once.
  for (int which = 0; which < 16; ++which) {
    SCOPED_TRACE(which);
    const sendauth::Authorization sent = Tokens(which);
    auto f = DecodeDeliverFrame(EncodeDeliverFrame(Env(), true, which % 2 == 0, sent));
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_FALSE(f->auth_malformed);
    EXPECT_EQ(f->envelope, Env());
    EXPECT_EQ(f->live_only, which % 2 == 0);
    ASSERT_EQ(f->auth.count(), sent.count());
    if (sent.pow) {
      EXPECT_EQ(f->auth.pow->nonce, sent.pow->nonce);
    }
    if (sent.accept_receipt) {
      EXPECT_EQ(f->auth.accept_receipt->sig, "sig<>");
    }
    if (sent.invite_claim) {
      EXPECT_EQ(f->auth.invite_claim->claimed_at, 18);
    }
    if (sent.qr_invite) {
      EXPECT_EQ(f->auth.qr_invite->tid, "tid");
    }
  }
}

// A bad token member does not make the frame undecodable (so that it can be refused with a byte),
// and leaves no half-read token behind.
TEST(DeliverFrame, MarksABadTokenMember) {
  const std::string envelope = R"({"envelope":{"id":"1","to":"bob"},"is_request":false,)";
  // With the {"sig":" and "} around it the member is 4106 bytes, over the limit of 4096.
  const std::string huge_sig(kMaxTokenMemberBytes, 'A');
  // The last case puts a pow before a qr_invite whose expiry is a boolean: one bad member must
  // empty the whole of auth, including what was read earlier.
  for (const std::string& member : {
           std::string(R"("pow":"text")"),
           std::string(R"("accept_receipt":[1,2])"),
           std::string(R"("invite_claim":{"claimed_at":"soon"})"),
           std::string(R"("qr_invite":{"sig":"not base64!"})"),
           std::string(R"("accept_receipt":{"sig":")") + huge_sig + R"("})",
           std::string(R"("pow":{"ts":1},"qr_invite":{"expiry":true})"),
       }) {
    SCOPED_TRACE(member);
    auto f = DecodeDeliverFrame(envelope + member + "}");
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_TRUE(f->auth_malformed);
    EXPECT_TRUE(f->auth.empty());
    EXPECT_EQ(f->envelope.id, "1");
  }
  // A null member counts as absent, not as malformed.
  auto nulls = DecodeDeliverFrame(envelope + R"("pow":null,"qr_invite":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->auth_malformed);
  EXPECT_TRUE(nulls->auth.empty());
}

// Unlike a bad token member, a wrong type in the envelope or in "is_request" fails the whole
// decode. The last text lacks its closing brace.
TEST(DeliverFrame, RefusesWhatIsNotAFrame) {
  for (const char* text : {
           "",
           "[]",
           "garbage",
           R"({"is_request":true})",
           R"({"envelope":null})",
           R"({"envelope":"text"})",
           R"({"envelope":{"id":7}})",
           R"({"envelope":{"payload":"not base64!"}})",
           R"({"envelope":{"id":"1"},"is_request":"yes"})",
           R"({"envelope":{"id":"1"})",
       }) {
    EXPECT_FALSE(DecodeDeliverFrame(text)) << text;
  }
}

TEST(DeliverFrame, TooLargeIsTheRoutersRefusal) {
  EXPECT_TRUE(ErrTooLarge().Is(router::ErrTooLarge()));
  EXPECT_EQ(ErrTooLarge().message(), "too_large");
}

}  // namespace
}  // namespace talvenor::federation
