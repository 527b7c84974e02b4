/*
 * Tests the authorization of a "send_message" request from three sides. The ValidateTest cases
 * build a message with the fixture's users, attach a token and compare the text Check returns: a
 * refusal's reason, or "ok:request" or "ok:message" for the validator's true-or-false answer. An
 * accepted single-use token is marked as used in state that lasts for the whole test, so the order
 * of the Check calls matters. The UsedTokenCache tests drive that kind of marking directly, and
 * the codec tests hold the fast decoder to the general one's results.
 */
#include "internal/wsapi/send_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/revocations/revocations.h"
#include "internal/wsapi/detail/send_auth_fixture.h"
#include "platform/encoding/encoding.h"

namespace talvenor::wsapi {
namespace {

// The number of leading zero bits of the proof-of-work digest for this token.
int PowBits(const crypto::PowToken& t) {
  // PowInput's result is dereferenced unchecked, so this works only for tokens an input can be
  // built from. The "not-a-key" token further down is therefore written by hand and not mined.
  return crypto::LeadingZeroBits(crypto::Sha256(*crypto::PowInput(t.from, t.to, t.ts, t.nonce)));
}

// Searches nonces until the digest has exactly `bits` leading zero bits (or at least, when
// exact is false).
crypto::PowToken MinePow(const User& from, const User& to, int64_t ts, int bits, bool exact = false,
                         uint64_t start = 0) {
  // The nonce must be exactly 16 bytes: ProofOfWork expects "pow_binding" for 15 and for 17.
  crypto::PowToken t{from.pubkey, to.pubkey, ts, std::string(16, '\0')};
  for (uint64_t n = start;; ++n) {
    // Writes the counter into the first eight bytes, lowest byte first, so n = 258 gives the bytes
    // 2, 1, 0 and so on; the other eight stay zero. The search is deterministic: the same
    // arguments find the same nonce, and so the same token.
    for (int i = 0; i < 8; ++i) t.nonce[i] = static_cast<char>(n >> (8 * i));
    int got = PowBits(t);
    // Reaching at least 8 bits takes about 2^8 = 256 tries on average. An exact count takes twice
    // as long as the matching minimum, because half the digests that reach it go beyond: about
    // 2^18 tries for exactly 17 bits.
    if (exact ? got == bits : got >= bits) return t;
  }
}

// Pins the order of the checks: the session's key against the sender first, then the message to
// oneself, then the number of tokens, and only then what a token says. Each message would also
// fail a later check, so the code returned shows which one ran first.
TEST_F(ValidateTest, SessionAndTokenCountChecksComeFirst) {
  auto m = Msg(alice_, bob_);
  EXPECT_EQ(Check(carol_, m), "from_mismatch");  // even without any token
  m.accept_receipt = Accept(bob_, alice_);
  m.pow = MinePow(alice_, bob_, kT0, 8);
  EXPECT_EQ(Check(alice_, m), "multiple_authorizations");
  // Alone, a nonce of this length would be refused as "pow_binding".
  m.pow->nonce = "short";  // validity of the tokens does not matter
  EXPECT_EQ(Check(alice_, m), "multiple_authorizations");

  auto self = Msg(alice_, alice_);
  // Msg leaves both device fields equal, which is enough for the refusal; naming the same device
  // twice below gives the same answer.
  EXPECT_EQ(Check(alice_, self), "self_message");
  self.envelope.from_device = "phone";
  self.envelope.to_device = "phone";
  EXPECT_EQ(Check(alice_, self), "self_message");
  self.envelope.to_device = "laptop";  // another device of the same user still needs a token
  EXPECT_EQ(Check(alice_, self), "missing_authorization");
  // A user's other device is treated like any other recipient, so the accepted message still
  // counts as a contact request.
  self.pow = MinePow(alice_, alice_, kT0, 8);
  EXPECT_EQ(Check(alice_, self), "ok:request");
}

// A proof of work is good for one message. Its time is part of what identifies it, so a token for
// the next second is a new one even between the same two users.
TEST_F(ValidateTest, ProofOfWork) {
  auto m = Msg(alice_, bob_);
  m.pow = MinePow(alice_, bob_, kT0, 8);
  EXPECT_EQ(Check(alice_, m), "ok:request");
  EXPECT_EQ(Check(alice_, m), "pow_replay");
  // Same nonce, other time: another token (found afresh so it still has enough bits).
  m.pow = MinePow(alice_, bob_, kT0 + 1, 8);
  EXPECT_EQ(Check(alice_, m), "ok:request");

  struct Case {
    std::string what;
    std::function<void(crypto::PowToken&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"other sender", [&](auto& t) { t.from = carol_.pubkey; }, "pow_binding"},
      {"other recipient", [&](auto& t) { t.to = carol_.pubkey; }, "pow_binding"},
      {"15-byte nonce", [](auto& t) { t.nonce.resize(15); }, "pow_binding"},
      {"17-byte nonce", [](auto& t) { t.nonce.push_back('x'); }, "pow_binding"},
  };
  for (const auto& c : cases) {
    auto bad = Msg(alice_, bob_);
    // Mining is deterministic, so each round starts from the same token, at a time neither
    // accepted token above used. Only the field changed next can decide the answer.
    bad.pow = MinePow(alice_, bob_, kT0 + 2, 8);
    // The change comes after mining, so the digest no longer matches the work done. Expecting
    // "pow_binding" and not "pow_insufficient" shows that the binding is judged before the bits.
    c.change(*bad.pow);
    EXPECT_EQ(Check(alice_, bad), c.want) << c.what;
  }
  // A recipient key that is not a key is refused before any input is built.
  auto odd = Msg(alice_, bob_);
  odd.envelope.to = "not-a-key";
  // Both keys match the envelope and the nonce has its 16 bytes, so the recipient key itself is
  // the only thing left to refuse.
  odd.pow = crypto::PowToken{alice_.pubkey, "not-a-key", kT0, std::string(16, 'n')};
  EXPECT_EQ(Check(alice_, odd), "pow_binding");
}

// The window is inclusive on both sides: 3600 seconds before or after now passes, 3601 does not.
// The two int64_t extremes cover times where a plain difference from now can overflow; they must
// come out as stale too.
TEST_F(ValidateTest, ProofOfWorkWindowAndBits) {
  struct Case {
    int64_t ts;
    std::string want;
  };
  const Case cases[] = {{kT0 - 3600, "ok:request"}, {kT0 + 3600, "ok:request"},
                        {kT0 - 3601, "pow_stale"},  {kT0 + 3601, "pow_stale"},
                        {INT64_MIN, "pow_stale"},   {INT64_MAX, "pow_stale"}};
  for (const auto& c : cases) {
    auto m = Msg(alice_, bob_);
    // Each case has its own time and thus its own token, so no case can be answered as a replay of
    // an earlier one.
    m.pow = MinePow(alice_, bob_, c.ts, 8);
    EXPECT_EQ(Check(alice_, m), c.want) << c.ts;
  }

  // The default requirement: exactly 18 leading zero bits pass, 17 do not.
  deps_.required_pow_bits = 0;
  auto m17 = Msg(alice_, bob_);
  // Needs the exact search: a token with at least 17 bits has 18 or more half the time, and would
  // then pass.
  m17.pow = MinePow(alice_, bob_, kT0, 17, /*exact=*/true);
  EXPECT_EQ(Check(alice_, m17), "pow_insufficient");
  EXPECT_EQ(Check(alice_, m17), "pow_insufficient");  // a refused token was not marked
  auto m18 = Msg(alice_, bob_);
  m18.pow = MinePow(alice_, bob_, kT0, 18, /*exact=*/true);
  EXPECT_EQ(Check(alice_, m18), "ok:request");
}

// A receipt is the recipient's signed consent to one sender. It makes the message an ordinary one
// instead of a contact request, and it may be presented any number of times.
TEST_F(ValidateTest, AcceptReceipt) {
  auto m = Msg(alice_, bob_);
  m.accept_receipt = Accept(bob_, alice_);
  EXPECT_EQ(Check(alice_, m), "ok:message");
  EXPECT_EQ(Check(alice_, m), "ok:message");  // not single-use

  const std::pair<crypto::AcceptReceipt, std::string> cases[] = {
      {Accept(carol_, alice_), "receipt_binding"},  // accepted by someone else
      {Accept(bob_, carol_), "receipt_binding"},    // for another sender
      {[&] {
         // The time is covered by the signature, so moving it by one second after signing breaks
         // the receipt.
         auto r = Accept(bob_, alice_);
         r.issued_at += 1;
         return r;
       }(),
       "receipt_invalid"},
      {[&] {
         // Here the signed content is right but the signer is Carol, while the receipt still names
         // Bob as receiver. The binding holds and only the signature check can refuse it.
         auto r = Accept(bob_, alice_);
         r.sig = crypto::Sign(carol_.priv, *crypto::AcceptInput(alice_.pubkey, kT0));
         return r;
       }(),
       "receipt_invalid"},
  };
  for (const auto& [receipt, want] : cases) {
    auto bad = Msg(alice_, bob_);
    bad.accept_receipt = receipt;
    EXPECT_EQ(Check(alice_, bad), want);
  }
  auto odd = Msg(alice_, bob_);
  odd.envelope.to = "short";
  // The receiver equals the envelope's recipient, so the binding check passes and the malformed
  // key surfaces as an invalid receipt.
  odd.accept_receipt = crypto::AcceptReceipt{"short", alice_.pubkey, kT0, std::string(64, 's')};
  EXPECT_EQ(Check(alice_, odd), "receipt_invalid");
}

// With a cache of verified receipts in place, a revocation must still take effect on the very next
// message, and lifting it must restore the same receipt without a new signature.
TEST_F(ValidateTest, RevocationIsCheckedOnEveryMessage) {
  deps_.receipt_cache = std::make_shared<VerifiedReceiptCache>();
  auto m = Msg(alice_, bob_);
  m.accept_receipt = Accept(bob_, alice_);
  ASSERT_EQ(Check(alice_, m), "ok:message");  // now in the verified cache

  // Bob, who gave the receipt, signs the revocation, and the signed input names Alice as the
  // sender being cut off.
  const std::string sig = crypto::Sign(bob_.priv, *revocations::RevocationInput(alice_.pubkey));
  ASSERT_TRUE(deps_.revocations->Publish(bob_.pubkey, alice_.pubkey, sig));
  EXPECT_EQ(Check(alice_, m), "receipt_revoked");
  ASSERT_TRUE(deps_.revocations->Unblock(bob_.pubkey, alice_.pubkey));
  EXPECT_EQ(Check(alice_, m), "ok:message");

  // A cached receipt does not vouch for a forged one that differs only in its signature.
  auto forged = m;
  // Flips the lowest bit of one signature byte and leaves every other field as it was in the
  // cached receipt.
  forged.accept_receipt->sig[5] ^= 1;
  EXPECT_EQ(Check(alice_, forged), "receipt_invalid");

  // A store that cannot answer refuses the message with its own error text, even though the
  // receipt is cached: a failed lookup does not count as "not revoked".
  deps_.revocations->Close();
  EXPECT_EQ(Check(alice_, m), "revocations: database not open");
}

// Alice is the inviter and Bob the claimer who writes to her, so the envelope runs from Bob to
// Alice. Claims live 48 hours, that is 172800 seconds inclusive, and each is consumed by its first
// accepted message.
TEST_F(ValidateTest, InviteClaim) {
  auto m = Msg(bob_, alice_);
  m.invite_claim = Claim(alice_, bob_, kT0 - 172800);  // exactly 48 hours ago still passes
  EXPECT_EQ(Check(bob_, m), "ok:request");
  EXPECT_EQ(Check(bob_, m), "claim_already_consumed");

  auto future = Msg(bob_, alice_);
  future.invite_claim = Claim(alice_, bob_, kT0 + 500);
  // The node's signature covers the invite id, so replacing the id means signing again. A claim
  // issued 500 seconds ahead of the clock is still accepted.
  future.invite_claim->invite_id = platform::encoding::RawUrlEncode(std::string(16, 'f'));
  future.invite_claim->node_sig = crypto::Sign(
      deps_.node_priv,
      *crypto::ClaimInput(future.invite_claim->invite_id, alice_.pubkey, bob_.pubkey, kT0 + 500));
  EXPECT_EQ(Check(bob_, future), "ok:request");

  User other_node;
  auto foreign = Claim(alice_, bob_, kT0);
  // A well-formed signature over the right content, but made with another node's key; only claims
  // signed by this node count.
  foreign.node_sig = crypto::Sign(
      other_node.priv, *crypto::ClaimInput(foreign.invite_id, alice_.pubkey, bob_.pubkey, kT0));
  auto bad_id = Claim(alice_, bob_, kT0);
  bad_id.invite_id = "abc";
  const std::pair<crypto::ClaimReceipt, std::string> cases[] = {
      {Claim(carol_, bob_, kT0), "claim_binding"},
      {Claim(alice_, carol_, kT0), "claim_binding"},
      {foreign, "claim_invalid"},
      {bad_id, "claim_invalid"},
      {Claim(alice_, bob_, kT0 - 172801), "claim_stale"},
  };
  // The last row is one second past the limit: 172801 against 172800.
  for (const auto& [claim, want] : cases) {
    auto bad = Msg(bob_, alice_);
    bad.invite_claim = claim;
    EXPECT_EQ(Check(bob_, bad), want);
  }
}

// Unlike a claim, one QR token serves many senders, once each: Bob and Carol both present the same
// one.
TEST_F(ValidateTest, QrInvite) {
  auto qr = Qr(alice_, kT0 + 60);
  auto from_bob = Msg(bob_, alice_);
  from_bob.qr_invite = qr;
  auto from_carol = Msg(carol_, alice_);
  from_carol.qr_invite = qr;
  EXPECT_EQ(Check(bob_, from_bob), "ok:request");
  EXPECT_EQ(Check(carol_, from_carol), "ok:request");  // one use per sender
  EXPECT_EQ(Check(bob_, from_bob), "qr_already_consumed");

  // The mark lasts until the token's expiry and no longer.
  now_ = kT0 + 59;
  EXPECT_EQ(Check(bob_, from_bob), "qr_already_consumed");
  now_ = kT0 + 60;
  // The token is valid only while now is before its expiry. At the expiry itself the answer
  // changes from consumed to expired, so the mark need not outlive it.
  EXPECT_EQ(Check(bob_, from_bob), "qr_expired");

  // Turns the clock back, since the tokens below expire at kT0 + 60 and would otherwise all be
  // refused as expired.
  now_ = kT0;
  auto bad_tid = Qr(alice_, kT0 + 60);
  bad_tid.tid = platform::encoding::RawUrlEncode(std::string(9, 'q'));
  auto tampered = Qr(alice_, kT0 + 60);
  // The expiry is signed, so extending it by a second invalidates the token.
  tampered.expiry += 1;
  const std::pair<crypto::QrInviteToken, std::string> cases[] = {
      {Qr(carol_, kT0 + 60), "qr_binding"},
      {bad_tid, "qr_invalid"},
      {tampered, "qr_invalid"},
      {Qr(alice_, kT0), "qr_expired"},  // expiry equal to now
  };
  for (const auto& [token, want] : cases) {
    auto bad = Msg(bob_, alice_);
    bad.qr_invite = token;
    EXPECT_EQ(Check(bob_, bad), want);
  }
  auto odd = Msg(bob_, alice_);
  odd.envelope.to = "xyz";
  // The expiry lies five seconds ahead and the key equals the recipient, leaving the malformed key
  // as the reason for the refusal.
  odd.qr_invite = crypto::QrInviteToken{"xyz", "abc", kT0 + 5, std::string(64, 'z')};
  EXPECT_EQ(Check(bob_, odd), "qr_invalid");
}

TEST(UsedTokenCacheTest, ExpiryAndEviction) {
  std::atomic<int64_t> now{kT0};
  WallClock clock = [&] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(now));
  };
  UsedTokenCache cache(clock, 3);
  using std::chrono::seconds;
  EXPECT_FALSE(cache.SeenOrMark("a", seconds(10)));
  EXPECT_TRUE(cache.SeenOrMark("a", seconds(10)));
  now = kT0 + 9;
  // A repeat does not extend the mark. If it did, this call would move the expiry to kT0 + 19 and
  // the next check, at kT0 + 10, would still report the key as seen.
  EXPECT_TRUE(cache.SeenOrMark("a", seconds(10)));
  now = kT0 + 10;  // expired: marked afresh
  EXPECT_FALSE(cache.SeenOrMark("a", seconds(10)));
  EXPECT_TRUE(cache.SeenOrMark("a", seconds(10)));
  EXPECT_EQ(cache.size(), 1u);

  // Full: each new key drops the oldest entry, which can then be used again.
  EXPECT_FALSE(cache.SeenOrMark("b", seconds(100)));
  EXPECT_FALSE(cache.SeenOrMark("c", seconds(100)));
  EXPECT_FALSE(cache.SeenOrMark("d", seconds(100)));  // evicts "a"
  EXPECT_EQ(cache.size(), 3u);
  // The cache goes from a, b, c to b, c, d and now to c, d, a; marking "b" again below then pushes
  // out one more, so the size stays at 3.
  EXPECT_FALSE(cache.SeenOrMark("a", seconds(100)));  // evicts "b"
  EXPECT_TRUE(cache.SeenOrMark("c", seconds(100)));
  EXPECT_FALSE(cache.SeenOrMark("b", seconds(100)));
  EXPECT_EQ(cache.size(), 3u);
}

// Fills the default capacity with marks long enough that none expires during the run, so only
// eviction can remove one.
TEST(UsedTokenCacheTest, FullCapacity) {
  UsedTokenCache cache;
  for (size_t i = 0; i < UsedTokenCache::kCapacity; ++i) {
    ASSERT_FALSE(cache.SeenOrMark(std::to_string(i), std::chrono::seconds(3600)));
  }
  EXPECT_EQ(cache.size(), UsedTokenCache::kCapacity);
  // Looking up "0" does not make it younger: the next new key still drops it as the oldest.
  EXPECT_TRUE(cache.SeenOrMark("0", std::chrono::seconds(3600)));
  EXPECT_FALSE(cache.SeenOrMark("new", std::chrono::seconds(3600)));  // drops "0"
  EXPECT_EQ(cache.size(), UsedTokenCache::kCapacity);
  EXPECT_FALSE(cache.SeenOrMark("0", std::chrono::seconds(3600)));
}

TEST(SendMessageCodecTest, RoundTripAndTokenPresence) {
  SendMessage m;
  m.envelope.id = "e";
  m.envelope.from = "f";
  m.envelope.to = "t";
  // The length is given because the first byte is zero, and a plain C string would end there. It
  // also makes the payload binary, which the JSON text must carry unharmed.
  m.envelope.payload = std::string("\x00\xff", 2);
  m.pow = crypto::PowToken{"f", "t", 5, std::string(16, '\x01')};
  const std::string text = EncodeSendMessage(m);
  EXPECT_EQ(text.find("accept_receipt"), std::string::npos);  // absent tokens are left out
  auto back = DecodeSendMessage(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->envelope, m.envelope);
  ASSERT_TRUE(back->pow);
  EXPECT_EQ(back->pow->nonce, m.pow->nonce);
  EXPECT_FALSE(back->accept_receipt || back->invite_claim || back->qr_invite);

  auto nulls = DecodeSendMessage(R"({"envelope":{"id":"x"},"pow":null,"qr_invite":{}})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->pow);
  EXPECT_TRUE(nulls->qr_invite);  // an empty object is a (bad) token, not an absent one

  // One refusal for each way to be wrong: not an object, an envelope or token of the wrong type, a
  // signature that is not base64, and a string where a number belongs.
  for (const char* bad : {"[]", R"({"envelope":5})", R"({"pow":"x"})",
                          R"({"accept_receipt":{"sig":"***"}})", R"({"envelope":{"ts":"1"}})"}) {
    EXPECT_FALSE(DecodeSendMessage(bad)) << bad;
  }
}

// Whichever decoder reads a payload, the result is the general decoder's: the same envelope and
// tokens, or the same refusal.
TEST(SendMessageCodecTest, PlainShapeDecodesAsTheGeneralDecoder) {
  const std::string env = R"({"id":"e1","from":"f","to":"t","payload":"AAE=","ts":9})";
  const std::string receipt = R"({"receiver":"t","sender":"f","issued_at":3,"sig":"AAAA"})";
  // A payload takes the fast path only if it starts with the envelope member and no space after
  // the brace. There the members behind it are parsed as an object of their own, while a second
  // envelope member sends the whole text to the general decoder.
  const std::vector<std::string> payloads = {
      R"({"envelope":)" + env + "}",
      R"({"envelope":)" + env + R"(,"accept_receipt":)" + receipt + "}",
      " \n{\"envelope\":" + env + " ,\n \"accept_receipt\" : " + receipt + " } \n",
      R"({"envelope":)" + env + R"(,"pow":null,"qr_invite":{}})",
      R"({"envelope":)" + env + R"(,"future":[1,{"x":null}],"accept_receipt":)" + receipt + "}",
      // A later envelope member wins, in any letter case.
      R"({"envelope":)" + env + R"(,"envelope":{"id":"second"}})",
      R"({"envelope":)" + env + R"(,"Envelope":{"id":"folded"}})",
      R"({"envelope":)" + env + R"(,"envelope":null})",
      // Envelopes outside the plain shape.
      R"({"envelope":{"id":"e\u00e9","payload":"QR==","ts":1}})",
      R"({"envelope":{"id":"e","payload":"AAE=","ID":"x"}})",
      R"({"envelope":null,"accept_receipt":)" + receipt + "}",
      R"({"accept_receipt":)" + receipt + R"(,"envelope":)" + env + "}",
      R"({ "envelope":)" + env + "}",
      // Refusals, syntax and types.
      R"({"envelope":)" + env + ",}",
      R"({"envelope":)" + env + ",",
      R"({"envelope":)" + env,
      R"({"envelope":)" + env + "} x",
      R"({"envelope":)" + env + R"(,"accept_receipt":{"issued_at":"3"}})",
      R"({"envelope":)" + env + R"(,"pow":"x"})",
      R"({"envelope":)" + env + R"(,"pow":{"ts":1})",
      R"({"envelope":)" + env + R"(,"accept_receipt":)" + receipt + R"(,"accept_receipt":5})",
      R"({"envelope":{"ts":"1"}})",
      R"({"envelope":5})",
      R"({"envelope":{"id":"x","payload":"not base64"}})",
  };
  for (const std::string& p : payloads) {
    auto fast = DecodeSendMessage(p);
    auto general = DecodeSendMessageGeneral(p);
    // Stops the test here on a difference, since the branches below read a value or an error from
    // both results.
    ASSERT_EQ(fast.has_value(), general.has_value()) << p;
    if (fast) {
      EXPECT_EQ(fast->envelope, general->envelope) << p;
      EXPECT_EQ(fast->count(), general->count()) << p;
      // Compares the tokens' contents by writing both messages out again; equal counts alone would
      // not show a differing field.
      EXPECT_EQ(EncodeSendMessage(*fast), EncodeSendMessage(*general)) << p;
    } else {
      EXPECT_EQ(fast.error().message(), general.error().message()) << p;
    }
  }
}

}  // namespace
}  // namespace talvenor::wsapi
