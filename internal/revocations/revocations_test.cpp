#include "internal/revocations/revocations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/crypto/crypto.h"
#include "platform/encoding/encoding.h"

namespace talvenor::revocations {
namespace {

struct User {
  crypto::PublicKey pub;
  crypto::PrivateKey priv;
  std::string text;
  User() {
    crypto::GenerateKeyPair(pub, priv);
    text = crypto::EncodePublicKey(pub);
  }
  std::string Revoke(const std::string& sender) const {
    return crypto::Sign(priv, *RevocationInput(sender));
  }
};

class RevocationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/revocations_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/revocations.db";
    auto s = Store::NewStore(path_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  bool Revoked(const User& a, const User& b) {
    auto r = store_->IsRevoked(a.text, b.text);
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
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(RevocationInput(bob.text)->size(), 38u);
  ASSERT_TRUE(store_->Publish(alice.text, bob.text, alice.Revoke(bob.text)));
  EXPECT_TRUE(Revoked(alice, bob));
  EXPECT_FALSE(Revoked(bob, alice));  // direction matters
  EXPECT_FALSE(Revoked(alice, carol));
  // Repeating overwrites without error.
  ASSERT_TRUE(store_->Publish(alice.text, bob.text, alice.Revoke(bob.text)));

  ASSERT_TRUE(store_->Unblock(alice.text, bob.text));
  EXPECT_FALSE(Revoked(alice, bob));
  EXPECT_TRUE(store_->Unblock(alice.text, bob.text));  // nothing there is fine
}

TEST_F(RevocationsTest, RefusesBadSignatures) {
  User alice, bob, carol;
  struct Case {
    std::string revoker, sender, sig, what;
  };
  const Case cases[] = {
      {alice.text, bob.text, alice.Revoke(carol.text), "signature over another sender"},
      {alice.text, bob.text, bob.Revoke(bob.text), "signed by someone else"},
      {alice.text, bob.text, "", "no signature"},
      {"not-a-key", bob.text, alice.Revoke(bob.text), "revoker not a key"},
      {alice.text, bob.text + "A", alice.Revoke(bob.text), "sender not a key"},
  };
  for (const auto& c : cases) {
    auto st = store_->Publish(c.revoker, c.sender, c.sig);
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().Is(ErrInvalidSignature())) << c.what;
  }
  EXPECT_FALSE(Revoked(alice, bob));
}

TEST_F(RevocationsTest, DeleteByRevokerKeepsOthers) {
  User alice, bob, carol;
  ASSERT_TRUE(store_->Publish(alice.text, bob.text, alice.Revoke(bob.text)));
  ASSERT_TRUE(store_->Publish(alice.text, carol.text, alice.Revoke(carol.text)));
  ASSERT_TRUE(store_->Publish(bob.text, alice.text, bob.Revoke(alice.text)));
  ASSERT_TRUE(store_->DeleteByRevoker(alice.text));
  EXPECT_FALSE(Revoked(alice, bob));
  EXPECT_FALSE(Revoked(alice, carol));
  EXPECT_TRUE(Revoked(bob, alice));
}

TEST_F(RevocationsTest, Requests) {
  User alice, bob, carol;
  auto publish = [&](const std::string& revoker, const std::string& sender,
                     const std::string& sig) {
    return "{\"revoker\":\"" + revoker + "\",\"sender\":\"" + sender +
           "\",\"revoked_at\":1700000000,\"sig\":\"" + platform::encoding::StdEncode(sig) + "\"}";
  };
  auto code = [](const Result<protocol::WireFrame>& r) {
    return r ? r->type : r.error().message();
  };
  struct Case {
    std::string payload, want;
  };
  const Case publishes[] = {
      {"[1]", "invalid_payload"},
      {"{\"revoker\":5}", "invalid_payload"},
      {publish(bob.text, carol.text, bob.Revoke(carol.text)), "revoker_mismatch"},
      {publish(alice.text, bob.text, alice.Revoke(carol.text)), "invalid_signature"},
      {publish(alice.text, bob.text, alice.Revoke(bob.text)), "revocation_ack"},
  };
  for (const auto& c : publishes) {
    EXPECT_EQ(code(HandlePublish(*store_, alice.text, c.payload)), c.want) << c.payload;
  }
  EXPECT_TRUE(Revoked(alice, bob));

  const std::string unpublish =
      "{\"revoker\":\"" + alice.text + "\",\"sender\":\"" + bob.text + "\"}";
  EXPECT_EQ(code(HandleUnpublish(*store_, bob.text, unpublish)), "revoker_mismatch");
  EXPECT_EQ(code(HandleUnpublish(*store_, alice.text, "nope")), "invalid_payload");
  EXPECT_TRUE(Revoked(alice, bob));
  EXPECT_EQ(code(HandleUnpublish(*store_, alice.text, unpublish)), "unrevocation_ack");
  EXPECT_FALSE(Revoked(alice, bob));

  // A store that can no longer write answers internal_error.
  store_->Close();
  EXPECT_EQ(code(HandleUnpublish(*store_, alice.text, unpublish)), "internal_error");
  EXPECT_EQ(code(HandlePublish(*store_, alice.text,
                               publish(alice.text, bob.text, alice.Revoke(bob.text)))),
            "internal_error");
  EXPECT_FALSE(store_->IsRevoked(alice.text, bob.text).has_value());
}

}  // namespace
}  // namespace talvenor::revocations
