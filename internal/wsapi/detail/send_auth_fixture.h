// The send-authorization fixture shared by the validator's tests and the messages family's: a
// node key, a revocation store in a temporary directory, a settable clock and three users with
// helpers that sign each kind of token.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/crypto/crypto.h"
#include "internal/crypto/tokens.h"
#include "internal/revocations/revocations.h"
#include "internal/wsapi/send_auth.h"
#include "platform/encoding/encoding.h"
#include "tests/support/client.h"

namespace talvenor::wsapi {

inline constexpr int64_t kT0 = 1700000000;

struct User {
  crypto::PublicKey pub;
  crypto::PrivateKey priv;
  std::string pubkey;
  User() {
    crypto::GenerateKeyPair(pub, priv);
    pubkey = crypto::EncodePublicKey(pub);
  }
};

class ValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/validate_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto rev = revocations::Store::NewStore(dir_ + "/revocations.db");
    ASSERT_TRUE(rev) << rev.error().message();
    deps_.revocations = *rev;
    crypto::GenerateKeyPair(deps_.node_pub, deps_.node_priv);
    WallClock clock = [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load()));
    };
    deps_.now = clock;
    deps_.token_cache = std::make_shared<UsedTokenCache>(clock);
    // Cheap proofs keep most cases fast; the default of 18 bits has its own test.
    deps_.required_pow_bits = 8;
  }
  void TearDown() override {
    deps_.revocations.reset();
    std::filesystem::remove_all(dir_);
  }

  SendMessage Msg(const User& from, const User& to) const {
    SendMessage m;
    m.envelope.id = "env-1";
    m.envelope.from = from.pubkey;
    m.envelope.to = to.pubkey;
    m.envelope.payload = "ciphertext";
    m.envelope.ts = kT0;
    return m;
  }
  crypto::AcceptReceipt Accept(const User& receiver, const User& sender, int64_t at = kT0) const {
    crypto::AcceptReceipt r{receiver.pubkey, sender.pubkey, at, ""};
    r.sig = crypto::Sign(receiver.priv, *crypto::AcceptInput(sender.pubkey, at));
    return r;
  }
  crypto::ClaimReceipt Claim(const User& owner, const User& claimer, int64_t at) const {
    crypto::ClaimReceipt c{platform::encoding::RawUrlEncode(std::string(16, 'k')), owner.pubkey,
                           claimer.pubkey, at, ""};
    c.node_sig =
        crypto::Sign(deps_.node_priv, *crypto::ClaimInput(c.invite_id, c.owner, c.claimer, at));
    return c;
  }
  crypto::QrInviteToken Qr(const User& owner, int64_t expiry) const {
    crypto::QrInviteToken q{owner.pubkey, platform::encoding::RawUrlEncode(std::string(8, 'q')),
                            expiry, ""};
    q.sig = crypto::Sign(owner.priv, *crypto::QrInput(q.owner, q.tid, expiry));
    return q;
  }
  // "ok:request", "ok:message" or the reason code.
  std::string Check(const User& session, const SendMessage& m) {
    auto r = ValidateSendMessage(deps_, session.pubkey, m);
    if (!r) return r.error().message();
    return *r ? "ok:request" : "ok:message";
  }

  std::string dir_;
  std::atomic<int64_t> now_{kT0};
  ValidatorDeps deps_;
  User alice_, bob_, carol_;
};

}  // namespace talvenor::wsapi
