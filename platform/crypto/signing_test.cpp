#include "platform/crypto/signing.h"

#include <gtest/gtest.h>

#include <string>

namespace talvenor::platform::crypto {
namespace {

using Kind = SigningKey::TestKind;
using Type = SigningKey::Type;

// Keys are slow to make (RSA above all), so the suite shares one of each.
class SigningTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    p256_ = new SigningKey(*SigningKey::NewForTest(Kind::kEcP256));
    p384_ = new SigningKey(*SigningKey::NewForTest(Kind::kEcP384));
    rsa_ = new SigningKey(*SigningKey::NewForTest(Kind::kRsa2048));
  }
  static void TearDownTestSuite() {
    delete p256_;
    delete p384_;
    delete rsa_;
  }
  static SigningKey* p256_;
  static SigningKey* p384_;
  static SigningKey* rsa_;
};
SigningKey* SigningTest::p256_ = nullptr;
SigningKey* SigningTest::p384_ = nullptr;
SigningKey* SigningTest::rsa_ = nullptr;

TEST_F(SigningTest, KeysGoThroughPemAndPkcs8AndKeepTheirType) {
  struct Case {
    const char* name;
    const SigningKey* key;
    Type type;
  };
  const Case cases[] = {
      {"p256", p256_, Type::kEcP256},
      {"p384", p384_, Type::kEcOther},
      {"rsa", rsa_, Type::kRsa},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.key->type(), c.type);
    auto pem = c.key->Pkcs8Pem();
    ASSERT_TRUE(pem) << pem.error().message();
    EXPECT_EQ(pem->rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);

    auto loaded = LoadPrivateKeyPem(*pem);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_TRUE(loaded->SameKey(*c.key));
    EXPECT_EQ(loaded->type(), c.type);

    auto der = FirstPemBlock("text before the block\n" + *pem);
    ASSERT_TRUE(der) << der.error().message();
    auto parsed = ParsePkcs8(*der);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_TRUE(parsed->SameKey(*c.key));
  }
  EXPECT_FALSE(p256_->SameKey(*p384_));
  EXPECT_FALSE(p256_->SameKey(SigningKey()));
  EXPECT_TRUE(SigningKey().SameKey(SigningKey()));
  EXPECT_EQ(SigningKey().type(), Type::kNone);
}

TEST_F(SigningTest, LoadRefusals) {
  auto no_pem = FirstPemBlock("MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg");
  ASSERT_FALSE(no_pem);
  EXPECT_EQ(no_pem.error().message(), "no PEM block");
  EXPECT_FALSE(ParsePkcs8(""));
  EXPECT_FALSE(ParsePkcs8(std::string(3, '\0')));
  auto der = FirstPemBlock(*p256_->Pkcs8Pem());
  ASSERT_TRUE(der);
  EXPECT_FALSE(ParsePkcs8(der->substr(0, der->size() - 1))) << "truncated";
  EXPECT_FALSE(LoadPrivateKeyPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
  EXPECT_FALSE(LoadPrivateKeyPem(""));
}

TEST_F(SigningTest, SignaturesVerifyOnlyForTheirKeyAndInput) {
  const std::string input = "eyJhbGciOiJFUzI1NiJ9.eyJpc3MiOiJ0ZWFtIn0";
  auto es = SignEs256(*p256_, input);
  ASSERT_TRUE(es) << es.error().message();
  EXPECT_EQ(es->size(), 64u);
  auto rs = SignRs256(*rsa_, input);
  ASSERT_TRUE(rs) << rs.error().message();
  EXPECT_EQ(rs->size(), 256u);

  const SigningKey other = *SigningKey::NewForTest(Kind::kEcP256);
  std::string es_flipped = *es;
  es_flipped[40] = static_cast<char>(es_flipped[40] ^ 0x01);
  std::string rs_flipped = *rs;
  rs_flipped[0] = static_cast<char>(rs_flipped[0] ^ 0x01);
  struct Case {
    const char* name;
    bool got, want;
  };
  const Case cases[] = {
      {"es256", VerifyEs256(*p256_, input, *es), true},
      {"es256 other key", VerifyEs256(other, input, *es), false},
      {"es256 other input", VerifyEs256(*p256_, input + "x", *es), false},
      {"es256 altered s", VerifyEs256(*p256_, input, es_flipped), false},
      {"es256 short", VerifyEs256(*p256_, input, es->substr(0, 63)), false},
      {"es256 as rs256", VerifyRs256(*p256_, input, *es), false},
      {"es256 without key", VerifyEs256(SigningKey(), input, *es), false},
      {"rs256", VerifyRs256(*rsa_, input, *rs), true},
      {"rs256 other input", VerifyRs256(*rsa_, input + "x", *rs), false},
      {"rs256 altered", VerifyRs256(*rsa_, input, rs_flipped), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // RSASSA-PKCS1-v1_5 is deterministic; ECDSA here is not.
  EXPECT_EQ(*SignRs256(*rsa_, input), *rs);
  EXPECT_NE(*SignEs256(*p256_, input), *es);
}

TEST_F(SigningTest, SigningRefusesKeysOfTheWrongKind) {
  EXPECT_FALSE(SignEs256(*rsa_, "input")) << "an RSA signature is no ECDSA signature";
  EXPECT_FALSE(SignEs256(SigningKey(), "input"));
  EXPECT_FALSE(SignRs256(SigningKey(), "input"));
}

}  // namespace
}  // namespace talvenor::platform::crypto
