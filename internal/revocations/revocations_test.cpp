/*
 * Tests the revocation store and its request handlers with real keys and signatures on a database
 * in a temporary directory. The store tests cover publishing, refusal and deletion by revoker; the
 * last test sends JSON payloads through the handlers, then closes the store to reach the internal
 * error path.
 */
#include "internal/revocations/revocations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/crypto/crypto.h"
#include "platform/encoding/encoding.h"
#include "tests/support/client.h"

namespace talvenor::revocations {
namespace {

// A user with a fresh key pair who can sign a block of another user.
struct User : testsupport::Identity {
  User() : testsupport::Identity(Generate()) {}
  std::string Revoke(const std::string& sender) const {
    // The result is dereferenced unchecked, so sender must be a valid public key; the broken-key
    // rows below therefore sign over a good one.
    return crypto::Sign(priv, *RevocationInput(sender));
  }
};

class RevocationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this buffer, so it must be a writable array.
    char tmpl[] = "/tmp/revocations_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/revocations.db";
    auto s = Store::NewStore(path_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
  }
  void TearDown() override {
    // The store is released before its directory is deleted, so the database file is no longer in
    // use.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  // True if a has blocked b. A read error fails the test and counts as not revoked.
  bool Revoked(const User& a, const User& b) {
    auto r = store_->IsRevoked(a.pubkey, b.pubkey);
    EXPECT_TRUE(r) << r.error().message();
    return r && *r;
  }
  std::string dir_, path_;
  std::shared_ptr<Store> store_;
};

TEST_F(RevocationsTest, PublishCheckUnblock) {
  User alice, bob, carol;
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask keeps the permission bits only: the file is readable and writable by its owner and
  // nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // 32 key bytes and 6 for "revoke" make 38.
  EXPECT_EQ(RevocationInput(bob.pubkey)->size(), 38u);
  ASSERT_TRUE(store_->Publish(alice.pubkey, bob.pubkey, alice.Revoke(bob.pubkey)));
  EXPECT_TRUE(Revoked(alice, bob));
  EXPECT_FALSE(Revoked(bob, alice));  // direction matters
  EXPECT_FALSE(Revoked(alice, carol));
  // Repeating overwrites without error.
  ASSERT_TRUE(store_->Publish(alice.pubkey, bob.pubkey, alice.Revoke(bob.pubkey)));

  ASSERT_TRUE(store_->Unblock(alice.pubkey, bob.pubkey));
  EXPECT_FALSE(Revoked(alice, bob));
  EXPECT_TRUE(store_->Unblock(alice.pubkey, bob.pubkey));  // nothing there is fine
}

TEST_F(RevocationsTest, RefusesBadSignatures) {
  User alice, bob, carol;
  struct Case {
    std::string revoker, sender, sig, what;
  };
  // Each row spoils one part of a valid request: what was signed, who signed it, the signature
  // itself or one of the two keys.
  const Case cases[] = {
      {alice.pubkey, bob.pubkey, alice.Revoke(carol.pubkey), "signature over another sender"},
      {alice.pubkey, bob.pubkey, bob.Revoke(bob.pubkey), "signed by someone else"},
      {alice.pubkey, bob.pubkey, "", "no signature"},
      {"not-a-key", bob.pubkey, alice.Revoke(bob.pubkey), "revoker not a key"},
      {alice.pubkey, bob.pubkey + "A", alice.Revoke(bob.pubkey), "sender not a key"},
  };
  for (const auto& c : cases) {
    auto st = store_->Publish(c.revoker, c.sender, c.sig);
    // The loop reads error() next, so an unexpected success has to stop the test here.
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().Is(ErrInvalidSignature())) << c.what;
  }
  // None of the refused attempts may have written a record for this pair.
  EXPECT_FALSE(Revoked(alice, bob));
}

TEST_F(RevocationsTest, DeleteByRevokerKeepsOthers) {
  User alice, bob, carol;
  ASSERT_TRUE(store_->Publish(alice.pubkey, bob.pubkey, alice.Revoke(bob.pubkey)));
  ASSERT_TRUE(store_->Publish(alice.pubkey, carol.pubkey, alice.Revoke(carol.pubkey)));
  ASSERT_TRUE(store_->Publish(bob.pubkey, alice.pubkey, bob.Revoke(alice.pubkey)));
  ASSERT_TRUE(store_->DeleteByRevoker(alice.pubkey));
  EXPECT_FALSE(Revoked(alice, bob));
  EXPECT_FALSE(Revoked(alice, carol));
  // Bob's record names alice as the sender, not the revoker, so deleting by her key must leave it.
  EXPECT_TRUE(Revoked(bob, alice));
}

TEST_F(RevocationsTest, Requests) {
  User alice, bob, carol;
  // Builds the payload by hand; sig travels as base64 because raw signature bytes do not fit in a
  // JSON string.
  auto publish = [&](const std::string& revoker, const std::string& sender,
                     const std::string& sig) {
    return "{\"revoker\":\"" + revoker + "\",\"sender\":\"" + sender +
           "\",\"revoked_at\":1700000000,\"sig\":\"" + platform::encoding::StdEncode(sig) + "\"}";
  };
  // Folds both outcomes into one string, the reply type or the reason code, so that a table can
  // compare them.
  auto code = [](const Result<protocol::WireFrame>& r) {
    return r ? r->type : r.error().message();
  };
  struct Case {
    std::string payload, want;
  };
  // All rows run in alice's session. Bob's correctly signed request is still a mismatch, which
  // shows that the session check comes before the signature check.
  const Case publishes[] = {
      {"[1]", "invalid_payload"},
      {"{\"revoker\":5}", "invalid_payload"},
      {publish(bob.pubkey, carol.pubkey, bob.Revoke(carol.pubkey)), "revoker_mismatch"},
      {publish(alice.pubkey, bob.pubkey, alice.Revoke(carol.pubkey)), "invalid_signature"},
      {publish(alice.pubkey, bob.pubkey, alice.Revoke(bob.pubkey)), "revocation_ack"},
  };
  for (const auto& c : publishes) {
    EXPECT_EQ(code(HandlePublish(*store_, alice.pubkey, c.payload)), c.want) << c.payload;
  }
  EXPECT_TRUE(Revoked(alice, bob));

  const std::string unpublish =
      "{\"revoker\":\"" + alice.pubkey + "\",\"sender\":\"" + bob.pubkey + "\"}";
  // The same payload that works for alice below is refused in bob's session.
  EXPECT_EQ(code(HandleUnpublish(*store_, bob.pubkey, unpublish)), "revoker_mismatch");
  EXPECT_EQ(code(HandleUnpublish(*store_, alice.pubkey, "nope")), "invalid_payload");
  // Neither refused request may have lifted the block.
  EXPECT_TRUE(Revoked(alice, bob));
  EXPECT_EQ(code(HandleUnpublish(*store_, alice.pubkey, unpublish)), "unrevocation_ack");
  EXPECT_FALSE(Revoked(alice, bob));

  // A store that can no longer write answers internal_error.
  store_->Close();
  // The payloads are valid and the session matches, so only the closed database can cause these
  // errors.
  EXPECT_EQ(code(HandleUnpublish(*store_, alice.pubkey, unpublish)), "internal_error");
  EXPECT_EQ(code(HandlePublish(*store_, alice.pubkey,
                               publish(alice.pubkey, bob.pubkey, alice.Revoke(bob.pubkey)))),
            "internal_error");
  // A failed read must come back as an error, not as "not revoked".
  EXPECT_FALSE(store_->IsRevoked(alice.pubkey, bob.pubkey).has_value());
}

}  // namespace
}  // namespace talvenor::revocations
