#include "cmd/wakegate/apns.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "cmd/wakegate/test_support.h"

namespace talvenor::wakegate {
namespace {

using testing::FakeClock;
using testing::FakeTransport;

constexpr char kToken[] = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

struct ApnsFixture : ::testing::Test {
  FakeClock clock;
  PrivateKey key = testing::NewKey("ec");
  std::shared_ptr<ApnsJwt> jwt = std::make_shared<ApnsJwt>(key, "KEY123", "TEAM45", clock.clock());
  std::shared_ptr<FakeTransport> http = std::make_shared<FakeTransport>();
  ApnsClient client{"https://apns.test", "org.example.app", jwt, http, clock.clock()};
};

TEST_F(ApnsFixture, ProviderTokenIsAVerifiableES256Jwt) {
  auto token = jwt->Bearer();
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(testing::JwtPart(*token, 0), R"({"alg":"ES256","kid":"KEY123"})");
  EXPECT_EQ(testing::JwtPart(*token, 1), R"({"iss":"TEAM45","iat":1700000000})");
  EXPECT_TRUE(testing::VerifyJwt(*token, key, /*es256=*/true));
  // A token signed by another key must not verify: the check above is not vacuous.
  EXPECT_FALSE(testing::VerifyJwt(*token, testing::NewKey("ec"), true));
}

TEST_F(ApnsFixture, ProviderTokenReusedForFortyMinutes) {
  auto first = jwt->Bearer();
  clock.Advance(std::chrono::minutes(40) - std::chrono::seconds(1));
  EXPECT_EQ(*jwt->Bearer(), *first);
  clock.Advance(std::chrono::seconds(1));
  auto renewed = jwt->Bearer();
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *first);
  EXPECT_NE(testing::JwtPart(*renewed, 1).find("\"iat\":1700002400"), std::string::npos);
}

TEST_F(ApnsFixture, RejectedTokenBlocksSigningForTwentyMinutes) {
  auto first = jwt->Bearer();
  clock.Advance(std::chrono::minutes(5));
  jwt->Reject(*first);
  auto refused = jwt->Bearer();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "apns: provider token rejected; waiting to sign a new one");
  // Twenty minutes counts from the token's issue time, not from the refusal.
  clock.Advance(std::chrono::minutes(15) - std::chrono::seconds(1));
  EXPECT_FALSE(jwt->Bearer());
  clock.Advance(std::chrono::seconds(1));
  auto fresh = jwt->Bearer();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *first);
  // The new token is not rejected: it is reused.
  EXPECT_EQ(*jwt->Bearer(), *fresh);
}

TEST_F(ApnsFixture, RejectOfAReplacedTokenIsIgnored) {
  auto old_token = jwt->Bearer();
  clock.Advance(std::chrono::minutes(41));
  auto current = jwt->Bearer();
  jwt->Reject(*old_token);
  EXPECT_EQ(*jwt->Bearer(), *current);
}

TEST_F(ApnsFixture, RequestCarriesTheKindsBodyAndHeaders) {
  ASSERT_TRUE(client.Send(kToken, "message"));
  ASSERT_TRUE(client.Send(kToken, "request"));
  ASSERT_EQ(http->requests.size(), 2u);
  const platform::http::Request& msg = http->requests[0];
  EXPECT_EQ(msg.url, std::string("https://apns.test/3/device/") + kToken);
  EXPECT_EQ(
      msg.body,
      R"({"aps":{"alert":{"loc-key":"New message"},"sound":"default","content-available":1,"thread-id":"talvenor-wake"},"type":"wake"})");
  EXPECT_EQ(http->Header(0, "authorization"), "bearer " + *jwt->Bearer());
  EXPECT_EQ(http->Header(0, "apns-topic"), "org.example.app");
  EXPECT_EQ(http->Header(0, "apns-expiration"), std::to_string(1700000000 + 86400));
  EXPECT_EQ(http->Header(0, "apns-push-type"), "alert");
  EXPECT_EQ(http->Header(0, "apns-priority"), "10");
  EXPECT_EQ(http->Header(0, "apns-collapse-id"), "talvenor-wake");
  EXPECT_EQ(http->Header(0, "content-type"), "application/json");

  EXPECT_EQ(http->requests[1].body, R"({"aps":{"content-available":1},"type":"wake"})");
  EXPECT_EQ(http->Header(1, "apns-expiration"), std::to_string(1700000000 + 600));
  EXPECT_EQ(http->Header(1, "apns-push-type"), "background");
  EXPECT_EQ(http->Header(1, "apns-priority"), "5");
  EXPECT_EQ(http->Header(1, "apns-collapse-id"), "<absent>");
  // Both sends used the one provider token.
  EXPECT_EQ(http->Header(0, "authorization"), http->Header(1, "authorization"));
}

TEST_F(ApnsFixture, TokensThatCannotBeApnsTokensNeverReachTheNetwork) {
  const std::string cases[] = {
      std::string(63, 'a'),        // too short
      std::string(65, 'a'),        // odd
      std::string(202, 'a'),       // too long
      std::string(63, 'a') + "g",  // not hex
      "",
  };
  for (const std::string& token : cases) {
    platform::Status st = client.Send(token, "message");
    ASSERT_FALSE(st) << token;
    EXPECT_TRUE(st.error().Is(ErrUnregistered())) << token;
  }
  EXPECT_TRUE(client.Send(std::string(200, 'F'), "message"));
  EXPECT_EQ(http->requests.size(), 1u);
}

TEST_F(ApnsFixture, UnknownKindIsRefused) {
  platform::Status st = client.Send(kToken, "call");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "apns: unknown kind \"call\"");
  EXPECT_TRUE(http->requests.empty());
}

TEST_F(ApnsFixture, StatusMapping) {
  struct Case {
    int status;
    std::string body;
    bool unregistered;
    std::string text;  // for errors that are not unregistered
  };
  const Case cases[] = {
      {410, R"({"reason":"Unregistered"})", true, ""},
      {400, R"({"reason":"BadDeviceToken"})", true, ""},
      {400, R"({"reason":"DeviceTokenNotForTopic"})", true, ""},
      {400, R"({"reason":"BadTopic"})", false, "apns 400 BadTopic"},
      {429, R"({"reason":"TooManyRequests"})", false, "apns 429 TooManyRequests"},
      {500, "not json", false, "apns 500 "},
  };
  for (const Case& c : cases) {
    http->Reply(c.status, c.body);
    platform::Status st = client.Send(kToken, "message");
    ASSERT_FALSE(st) << c.status << " " << c.body;
    EXPECT_EQ(st.error().Is(ErrUnregistered()), c.unregistered) << c.body;
    if (!c.unregistered) {
      EXPECT_EQ(st.error().message(), c.text);
    }
  }
}

TEST_F(ApnsFixture, TransportFailureIsWrapped) {
  http->Fail("Failed to connect to apns.test port 443");
  platform::Status st = client.Send(kToken, "message");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "apns: Failed to connect to apns.test port 443");
}

TEST_F(ApnsFixture, ExpiredProviderTokenStopsSendsUntilANewOneMayBeSigned) {
  for (const char* reason : {"ExpiredProviderToken", "InvalidProviderToken"}) {
    http->Reply(403, std::string(R"({"reason":")") + reason + "\"}");
    platform::Status st = client.Send(kToken, "message");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), std::string("apns 403 ") + reason);
    size_t sent = http->requests.size();
    clock.Advance(std::chrono::minutes(19));
    EXPECT_FALSE(client.Send(kToken, "message"));
    EXPECT_EQ(http->requests.size(), sent) << "no request while the token is refused";
    clock.Advance(std::chrono::minutes(1));
    EXPECT_TRUE(client.Send(kToken, "message"));
    EXPECT_EQ(http->requests.size(), sent + 1);
  }
}

TEST(ApnsKey, LoadErrors) {
  char dir_template[] = "/tmp/apnskeyXXXXXX";
  std::string dir = mkdtemp(dir_template);
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name) << text;
    return dir + "/" + name;
  };
  PrivateKey ec = testing::NewKey("ec");
  std::string good = write("good.p8", "leading text\n" + testing::Pkcs8Pem(ec));
  std::string rsa = write("rsa.p8", testing::Pkcs8Pem(testing::NewKey("rsa")));
  std::string p384 = write("p384.p8", testing::Pkcs8Pem(testing::NewKey("ec384")));
  std::string not_pem = write("plain.p8", "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg");
  std::string bad_der =
      write("bad.p8", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");

  auto loaded = LoadApnsKey(good);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->SameKey(ec));

  struct Case {
    std::string path;
    std::string prefix;
  };
  const Case cases[] = {
      {dir + "/missing.p8", "apns: read key: open "},
      {not_pem, "apns: key is not PEM"},
      {bad_der, "apns: parse key: "},
      {rsa, "apns: key is not a P-256 ECDSA key"},
      {p384, "apns: key is not a P-256 ECDSA key"},
  };
  for (const Case& c : cases) {
    auto r = LoadApnsKey(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
  }
  for (const char* f : {"good.p8", "rsa.p8", "p384.p8", "plain.p8", "bad.p8"}) {
    std::remove((dir + "/" + f).c_str());
  }
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace talvenor::wakegate
