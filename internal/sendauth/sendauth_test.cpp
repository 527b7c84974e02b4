// What a node that did not take the client's request can check of a token: claims signed by
// another node, retries of one envelope against the replay memory, and which failures are
// refusals. (The client path's cases are the validator's tests in internal/wsapi.)
#include "internal/sendauth/sendauth.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/revocations/revocations.h"
#include "platform/encoding/encoding.h"
#include "tests/support/client.h"

namespace talvenor::sendauth {
namespace {

constexpr int64_t kNow = 1700000000;

using Key = testsupport::Identity;

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    crypto::GenerateKeyPair(deps_.node_pub, deps_.node_priv);
    deps_.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
    deps_.token_cache = std::make_shared<UsedTokenCache>(deps_.now);
    deps_.required_pow_bits = 4;
    env_.id = "env-1";
    env_.from = alice_.pubkey;
    env_.to = bob_.pubkey;
  }

  Authorization Claim(const crypto::PrivateKey& signer, int64_t at = kNow,
                      const std::string& owner = "") const {
    crypto::ClaimReceipt c{platform::encoding::RawUrlEncode(std::string(16, 'i')),
                           owner.empty() ? bob_.pubkey : owner, alice_.pubkey, at, ""};
    c.node_sig = crypto::Sign(signer, *crypto::ClaimInput(c.invite_id, c.owner, c.claimer, at));
    Authorization auth;
    auth.invite_claim = c;
    return auth;
  }
  Authorization Pow() const {
    crypto::PowToken pow{alice_.pubkey, bob_.pubkey, kNow, std::string(16, '\0')};
    for (uint32_t n = 0;; ++n) {
      std::memcpy(pow.nonce.data(), &n, sizeof n);
      auto input = crypto::PowInput(pow.from, pow.to, pow.ts, pow.nonce);
      if (crypto::LeadingZeroBits(crypto::Sha256(*input)) >= deps_.required_pow_bits) break;
    }
    Authorization auth;
    auth.pow = pow;
    return auth;
  }
  // "request", "message" or the refusal's text.
  std::string Check(const Authorization& auth, CheckOptions options = {}) {
    auto r = CheckAuthorization(deps_, env_, auth, options);
    if (!r) return r.error().message();
    return *r ? "request" : "message";
  }

  ValidatorDeps deps_;
  protocol::Envelope env_;
  Key alice_ = Key::Generate(), bob_ = Key::Generate(), other_node_ = Key::Generate();
};

TEST_F(CheckTest, AClaimOfAnotherNodeIsHeldToEverythingButItsSignature) {
  struct Case {
    const char* name;
    bool own_signature;
    int64_t claimed_at;
    bool foreign_owner;
    const char* this_node;  // with ClaimSigner::kThisNode
    const char* any_node;   // with ClaimSigner::kAnyNode
  };
  const Case cases[] = {
      {"signed here", true, kNow, false, "request", "request"},
      {"signed elsewhere", false, kNow, false, "claim_invalid", "request"},
      {"signed elsewhere, 48 hours old", false, kNow - kClaimLifetimeSeconds, false,
       "claim_invalid", "request"},
      {"signed elsewhere, stale", false, kNow - kClaimLifetimeSeconds - 1, false, "claim_invalid",
       "claim_stale"},
      {"signed elsewhere, for another recipient", false, kNow, true, "claim_binding",
       "claim_binding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Authorization auth = Claim(c.own_signature ? deps_.node_priv : other_node_.priv,
                                     c.claimed_at, c.foreign_owner ? alice_.pubkey : "");
    deps_.token_cache = std::make_shared<UsedTokenCache>(deps_.now);
    EXPECT_EQ(Check(auth, {.claim_signer = ClaimSigner::kThisNode}), c.this_node);
    deps_.token_cache = std::make_shared<UsedTokenCache>(deps_.now);
    EXPECT_EQ(Check(auth, {.claim_signer = ClaimSigner::kAnyNode}), c.any_node);
  }
  // Accepted without its signature, it still admits one envelope only.
  deps_.token_cache = std::make_shared<UsedTokenCache>(deps_.now);
  const Authorization foreign = Claim(other_node_.priv);
  EXPECT_EQ(Check(foreign, {.claim_signer = ClaimSigner::kAnyNode}), "request");
  env_.id = "env-2";
  EXPECT_EQ(Check(foreign, {.claim_signer = ClaimSigner::kAnyNode}), "claim_already_consumed");
}

TEST_F(CheckTest, TheSameEnvelopeAgainIsNoReplayAnotherOneIs) {
  const Authorization pow = Pow();
  // A node's retry of one envelope (a lost acknowledgement, a live try that found nobody) names it
  // with the same tag; the client path has no tag and every second use is a replay.
  EXPECT_EQ(Check(pow, {.replay_tag = "envelope-a"}), "request");
  EXPECT_EQ(Check(pow, {.replay_tag = "envelope-a"}), "request");
  EXPECT_EQ(Check(pow, {.replay_tag = "envelope-b"}), "pow_replay");
  EXPECT_EQ(Check(pow), "pow_replay");

  deps_.token_cache = std::make_shared<UsedTokenCache>(deps_.now);
  EXPECT_EQ(Check(pow), "request");
  EXPECT_EQ(Check(pow, {.replay_tag = "envelope-a"}), "pow_replay");
}

TEST_F(CheckTest, OnlyTokenFailuresAreRefusals) {
  char tmpl[] = "/tmp/sendauth_test_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  auto store = revocations::Store::NewStore(dir + "/revocations.db");
  ASSERT_TRUE(store);
  deps_.revocations = *store;
  Authorization receipt;
  receipt.accept_receipt = crypto::AcceptReceipt{bob_.pubkey, alice_.pubkey, kNow, ""};
  receipt.accept_receipt->sig = crypto::Sign(bob_.priv, *crypto::AcceptInput(alice_.pubkey, kNow));
  EXPECT_EQ(Check(receipt), "message");

  auto two = receipt;
  two.pow = Pow().pow;
  auto revoked = receipt;
  ASSERT_TRUE(
      (*store)->Publish(bob_.pubkey, alice_.pubkey,
                        crypto::Sign(bob_.priv, *revocations::RevocationInput(alice_.pubkey))));
  for (const auto& [auth, code] :
       {std::pair{Authorization{}, "missing_authorization"},
        std::pair{two, "multiple_authorizations"}, std::pair{revoked, "receipt_revoked"}}) {
    auto r = CheckAuthorization(deps_, env_, auth);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), code);
    EXPECT_TRUE(IsRefusal(r.error())) << code;
  }
  // A revocation store that cannot be read refuses nothing: that is the node's fault.
  (*store)->Close();
  auto broken = CheckAuthorization(deps_, env_, receipt);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("revocations: ")) << broken.error().message();
  EXPECT_FALSE(IsRefusal(broken.error()));
  EXPECT_FALSE(IsRefusal(ErrInternal()));
  deps_.revocations.reset();
  store->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace talvenor::sendauth
