/*
 * Checks the FCM sender and the service-account token source against a fake transport that records
 * requests and plays back queued replies. The first tests drive FcmClient::Send with a fixed token
 * and compare the request text and the way HTTP statuses turn into errors. The next ones let
 * ServiceAccountTokenSource fetch tokens under a fake clock, so signing, caching and refetching
 * can be pinned to the second. The rest cover refusals while parsing an account and creating a
 * client. A reply has to be queued before the call that consumes it.
 */
#include "cmd/wakegate/fcm.h"

#include <gtest/gtest.h>

#include "cmd/wakegate/test_support.h"
#include "platform/json/json.h"

namespace talvenor::wakegate {
namespace {

using testing::FakeClock;
using testing::FakeTransport;

// Token source without network or clock: it hands out one token until a test sets fail, so token
// errors can be tested apart from the transport.
class FixedTokens : public TokenSource {
 public:
  platform::Result<std::string> Token() override {
    if (fail) return platform::Error("token endpoint down");
    return {boost::system::in_place_value, "tok-1"};
  }
  bool fail = false;
};

// Credentials text for an account that signs with key. Changing type alone provokes a refusal,
// because the other members stay the same.
std::string AccountJson(const PrivateKey& key, const std::string& type = "service_account") {
  return platform::json::Writer()
      .String("type", type)
      .String("project_id", "demo")
      .String("private_key_id", "kid-7")
      .String("private_key", testing::Pkcs8Pem(key))
      .String("client_email", "pusher@demo.iam.gserviceaccount.com")
      .String("token_uri", "https://oauth.test/token")
      .Text();
}

TEST(Fcm, MessageBodyHeadersAndUrl) {
  auto http = std::make_shared<FakeTransport>();
  auto tokens = std::make_shared<FixedTokens>();
  FcmClient fcm("demo-project", "https://fcm.test", tokens, http);
  // The device token holds <, > and & to exercise the JSON escaping below. The kind "request"
  // leaves no trace in the body, where data.type is "wake".
  ASSERT_TRUE(fcm.Send("dev<tok>&1", "request"));
  ASSERT_EQ(http->requests.size(), 1u);
  EXPECT_EQ(http->requests[0].url, "https://fcm.test/v1/projects/demo-project/messages:send");
  // Compared as exact text, so the member order and the escapes count, not just the parsed
  // meaning.
  EXPECT_EQ(
      http->requests[0].body,
      R"({"message":{"android":{"priority":"HIGH","ttl":"600s"},"data":{"type":"wake"},"token":"dev\u003ctok\u003e\u00261"}})");
  EXPECT_EQ(http->Header(0, "Authorization"), "Bearer tok-1");
  EXPECT_EQ(http->Header(0, "Content-Type"), "application/json");
}

// A 404 and two forms of 400 mean the device token is gone. Another 400 keeps the response body in
// its error, while 401 and 503 report just the status.
TEST(Fcm, StatusMapping) {
  struct Case {
    int status;
    std::string body;
    bool unregistered;
    std::string text;
  };
  const Case cases[] = {
      {404, R"({"error":{"status":"NOT_FOUND"}})", true, ""},
      {400, R"({"error":{"status":"INVALID_ARGUMENT"}})", true, ""},
      {400, R"({"error":{"details":[{"errorCode":"UNREGISTERED"}]}})", true, ""},
      {400, R"({"error":{"status":"FAILED_PRECONDITION"}})", false,
       R"(fcm 400: {"error":{"status":"FAILED_PRECONDITION"}})"},
      {401, "{}", false, "fcm status 401"},
      {503, "", false, "fcm status 503"},
  };
  for (const Case& c : cases) {
    // A new transport and client per case, so no reply is left over for the next one.
    auto http = std::make_shared<FakeTransport>();
    http->Reply(c.status, c.body);
    FcmClient fcm("p", "https://fcm.test", std::make_shared<FixedTokens>(), http);
    platform::Status st = fcm.Send("t", "message");
    ASSERT_FALSE(st) << c.status;
    EXPECT_EQ(st.error().Is(ErrUnregistered()), c.unregistered) << c.body;
    // For an unregistered token callers rely on the error's identity, checked with Is above, so
    // its text is not compared.
    if (!c.unregistered) {
      EXPECT_EQ(st.error().message(), c.text);
    }
  }
}

TEST(Fcm, TokenFailureSendsNothing) {
  auto http = std::make_shared<FakeTransport>();
  auto tokens = std::make_shared<FixedTokens>();
  tokens->fail = true;
  FcmClient fcm("p", "https://fcm.test", tokens, http);
  // Send asks for the token before it builds a request: the failure comes back behind "oauth2
  // token: " and the transport stays untouched.
  platform::Status st = fcm.Send("t", "message");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "oauth2 token: token endpoint down");
  EXPECT_TRUE(http->requests.empty());
}

TEST(ServiceAccountTokens, AssertionIsSignedAndTokenReusedUntilItExpires) {
  PrivateKey key = testing::NewKey("rsa");
  auto account = ParseServiceAccount(AccountJson(key));
  ASSERT_TRUE(account) << account.error().message();
  FakeClock clock;
  auto http = std::make_shared<FakeTransport>();
  ServiceAccountTokenSource source(*account, std::string(kFcmScope), http, clock.clock());

  // expires_in starts the hour that the clock steps below measure out.
  http->Reply(200, R"({"access_token":"ya29.one","expires_in":3600,"token_type":"Bearer"})");
  EXPECT_EQ(*source.Token(), "ya29.one");
  ASSERT_EQ(http->requests.size(), 1u);
  const platform::http::Request& req = http->requests[0];
  EXPECT_EQ(req.url, "https://oauth.test/token");
  EXPECT_EQ(http->Header(0, "Content-Type"), "application/x-www-form-urlencoded");
  const std::string prefix =
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";
  // rfind at position 0 matches at the start or not at all, which makes it a prefix test.
  ASSERT_EQ(req.body.rfind(prefix, 0), 0u) << req.body;
  // A JWT consists of letters, digits, '-', '_' and dots, which form encoding leaves alone, so the
  // rest of the body is the assertion itself.
  std::string assertion = req.body.substr(prefix.size());
  EXPECT_TRUE(testing::VerifyJwt(assertion, key, /*es256=*/false));
  EXPECT_EQ(testing::JwtPart(assertion, 0), R"({"alg":"RS256","typ":"JWT","kid":"kid-7"})");
  // iss and aud come from client_email and token_uri. exp is one hour after iat: 1699999990 + 3600
  // = 1700003590.
  EXPECT_EQ(
      testing::JwtPart(assertion, 1),
      R"({"iss":"pusher@demo.iam.gserviceaccount.com","scope":"https://www.googleapis.com/auth/firebase.messaging","aud":"https://oauth.test/token","exp":1700003590,"iat":1699999990})");

  // Reused while more than ten seconds of its hour remain.
  clock.Advance(std::chrono::seconds(3589));
  // 3600 - 3589 = 11 seconds are left, so the cached token is returned and no second request goes
  // out.
  EXPECT_EQ(*source.Token(), "ya29.one");
  EXPECT_EQ(http->requests.size(), 1u);
  // One more second leaves exactly 10, which no longer counts as fresh, so the next call fetches
  // again.
  clock.Advance(std::chrono::seconds(1));
  http->Reply(200, R"({"access_token":"ya29.two","expires_in":3600})");
  EXPECT_EQ(*source.Token(), "ya29.two");
  EXPECT_EQ(http->requests.size(), 2u);
}

TEST(ServiceAccountTokens, EndpointRefusals) {
  auto account = ParseServiceAccount(AccountJson(testing::NewKey("rsa")));
  ASSERT_TRUE(account);
  FakeClock clock;
  auto http = std::make_shared<FakeTransport>();
  ServiceAccountTokenSource source(*account, std::string(kFcmScope), http, clock.clock());
  // The three calls below take these outcomes in order. Each call reaches the endpoint again, so a
  // failure is not cached.
  http->Reply(400, R"({"error":"invalid_grant"})");
  http->Reply(200, R"({"token_type":"Bearer"})");
  http->Fail("connection refused");
  auto a = source.Token();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), R"(cannot fetch token: status 400: {"error":"invalid_grant"})");
  auto b = source.Token();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "server response missing access_token");
  auto c = source.Token();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "cannot fetch token: connection refused");
}

TEST(ServiceAccountTokens, ParseRefusals) {
  PrivateKey rsa = testing::NewKey("rsa");
  // The account without client_email has a malformed key as well, yet the missing address is what
  // gets reported: that check comes before the key is parsed.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", ""},
      {AccountJson(rsa, "authorized_user"), "credentials type"},
      {R"({"type":"service_account","private_key":"x"})", "no client_email"},
      {R"({"type":"service_account","client_email":"a@b"})", "no private_key"},
      {AccountJson(testing::NewKey("ec")), "private_key: private key is not an RSA key"},
  };
  for (const auto& [text, want] : cases) {
    auto r = ParseServiceAccount(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().message().find(want), std::string::npos) << r.error().message();
  }
  // Without "token_uri" the public Google endpoint is used.
  auto account = ParseServiceAccount(platform::json::Writer()
                                         .String("type", "service_account")
                                         .String("client_email", "a@b")
                                         .String("private_key", testing::Pkcs8Pem(rsa))
                                         .Text());
  ASSERT_TRUE(account);
  EXPECT_EQ(account->token_uri, "https://oauth2.googleapis.com/token");
}

TEST(NewFcm, CreationErrors) {
  FcmEndpoints e;
  // The path is no readable account either, so this also shows that the project id is checked
  // before the file is opened.
  auto empty = NewFcmClient("", "/nonexistent", e, SystemWallClock());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "fcm: empty project id");
  auto missing = NewFcmClient("p", "/nonexistent/sa.json", e, SystemWallClock());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("read service account: open /nonexistent/sa.json", 0),
            0u);
  // On Linux this file is readable but holds the command line, not JSON, so reading succeeds and
  // parsing fails.
  auto unparsable = NewFcmClient("p", "/proc/self/cmdline", e, SystemWallClock());
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().message().rfind("parse service account: ", 0), 0u);
}

}  // namespace
}  // namespace talvenor::wakegate
