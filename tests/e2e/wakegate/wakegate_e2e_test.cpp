// The real wakegate binary between nodes' wake requests (made by the node's own notifier) and a
// local HTTP/2 TLS server standing in for FCM, APNs and the OAuth token endpoint.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <fstream>
#include <map>
#include <thread>

#include "cmd/wakegate/apns.h"
#include "internal/crypto/crypto.h"
#include "internal/push/push.h"
#include "platform/asio/asio.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "tests/e2e/stand-ins/stand_in.h"
#include "tests/support/process/process.h"

namespace talvenor {
namespace {

namespace asio = platform::asio;
namespace json = boost::json;
using standin::StandIn;
using tests::process::Process;
using tests::process::TempDir;
using Env = std::map<std::string, std::string>;

// Both device tokens have 64 characters; Refusals shows that one of 63 is turned away. They differ
// so that a scripted answer or a path filter for one does not match the other.
constexpr char kApnsToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr char kApnsToken2[] = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
constexpr char kAdminKey[] = "admin-key-for-tests";

int64_t Now() { return std::time(nullptr); }

// Each instance makes a new key pair, so every test has its own node identity. text() supplies
// both the allow-list entry and the key text given to the notifier, which keeps the two in
// agreement.
struct NodeKey {
  crypto::PublicKey pub;
  crypto::PrivateKey priv;
  NodeKey() { crypto::GenerateKeyPair(pub, priv); }
  std::string text() const { return crypto::EncodePublicKey(pub); }
};

// Problems come back as marker text instead of an exception, so a failed comparison prints what
// was wrong. A value that is not a string is serialized: a JSON true reads as "true", and a
// missing member as "<absent>", which one test expects on purpose.
std::string Str(const json::value& v, std::string_view key) {
  if (!v.is_object()) return "<not an object>";
  const json::value* f = v.as_object().if_contains(key);
  if (f == nullptr) return "<absent>";
  return f->is_string() ? std::string(f->as_string()) : json::serialize(*f);
}
// rec must be an object with a "headers" member, as at() throws otherwise. The name is matched
// exactly, and callers give it in lower case.
std::string Header(const json::value& rec, std::string_view name) {
  return Str(rec.as_object().at("headers"), name);
}

// One running wakegate.
class Gate {
 public:
  // Returns null after recording a test failure, so callers assert on the pointer before using it.
  // With wait_healthy false it returns right after the launch, which suits runs that are expected
  // to exit by themselves.
  static std::unique_ptr<Gate> Start(std::vector<std::string> args, Env env,
                                     bool wait_healthy = true) {
    // The free port can be taken by another test before the gateway binds it: try a few.
    for (int attempt = 0;; ++attempt) {
      // Each attempt builds a new Gate, so the process and port of a failed attempt are dropped
      // together.
      auto g = std::make_unique<Gate>();
      g->port = static_cast<uint16_t>(tests::process::FreeTcpPort());
      std::vector<std::string> argv = {"-listen", "127.0.0.1:" + std::to_string(g->port)};
      argv.insert(argv.end(), args.begin(), args.end());
      std::string error;
      g->process =
          Process::Start({.binary = TALVENOR_WAKEGATE_BIN, .args = argv, .env = env}, &error);
      EXPECT_TRUE(g->process) << error;
      if (!g->process) return nullptr;
      if (!wait_healthy) return g;
      // A listening port alone is not enough: the gateway must also answer /healthz with 200
      // before a test may use it.
      if (g->process->WaitListening(g->port, std::chrono::seconds(20))) {
        auto r = g->Post("/healthz", "");
        if (r && r->status == 200) return g;
      }
      // Attempts 0, 1 and 2 may be repeated, which makes four launches at most. Any failure other
      // than a port in use is reported at once along with the gateway's log.
      if (attempt < 3 && g->process->ReportedPortInUse()) continue;
      ADD_FAILURE() << "wakegate did not come up: " << g->Log();
      return nullptr;
    }
  }

  // What the gateway logged so far.
  std::string Log() const { return process->Stderr(); }

  // Content-Type is added after the caller's headers, so callers pass just their extras, such as
  // X-Admin-Key. Refusals by the gateway come back as ordinary responses with their status, which
  // ExpectReply checks.
  platform::Result<platform::http::Response> Post(
      const std::string& path, const std::string& body,
      std::vector<std::pair<std::string, std::string>> headers = {}) {
    platform::http::Request req;
    req.url = url() + path;
    req.body = body;
    req.headers = std::move(headers);
    req.headers.emplace_back("Content-Type", "application/json");
    return http.Do(req);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  uint16_t port = 0;
  std::unique_ptr<Process> process;
  platform::http::Client http{platform::http::ClientOptions{}};
};

// A node's wake notifier aimed at the gateway.
class Node {
 public:
  // The gateway's URL is read here once, so the Gate must already have its port. Every node made
  // in these tests leaves now null.
  Node(const Gate& gate, const NodeKey& key, std::function<int64_t()> now = nullptr)
      : notifier_(push::HTTPNotifier::Options{gate.url() + "/wake", key.priv, key.text(),
                                              std::chrono::milliseconds(5000), 1, now}) {}

  // Makes the asynchronous notifier synchronous: the coroutine runs on a private io_context, and
  // run() returns once no work is left. The initial "not run" error means that a completion
  // handler that never fired reads as a failure.
  platform::Status Wake(std::string token, std::string platform, std::string kind) {
    asio::io_context io;
    platform::Status result = platform::Error("not run");
    asio::co_spawn(io, notifier_.Wake(router::Wake{token, platform, kind}),
                   [&result](std::exception_ptr e, platform::Status st) {
                     // An exception from the coroutine becomes a failed status, so the test sees
                     // an ordinary failure instead of an exception escaping run().
                     result = e ? platform::Status(platform::Error("exception")) : st;
                   });
    io.run();
    return result;
  }
  // Gives the request body the notifier would send, without sending it. Tests use it to choose the
  // timestamp themselves and to see the raw HTTP reply, which Wake turns into a status.
  std::string Body(std::string token, std::string platform, std::string kind, int64_t ts) const {
    return notifier_.Body(router::Wake{token, platform, kind}, ts);
  }

 private:
  push::HTTPNotifier notifier_;
};

// The directory, keys and push server are shared by the whole suite because making them is slow,
// while SetUp clears the server's record before each test. Tests that need a gateway start their
// own, so cached access tokens and rate-limit counts do not carry over from one test to the next.
class WakegateE2E : public ::testing::Test {
 protected:
  // The order is fixed: the server needs the key files, and the service-account file needs the
  // server's port for its token URI. A failure before the server is up leaves stand_in_ null,
  // which SetUp checks.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto pki = standin::MakePki(dir_->path());
    ASSERT_TRUE(pki) << pki.error().message();
    pki_ = new standin::Pki(*pki);
    auto s = StandIn::Start(*pki_);
    ASSERT_TRUE(s) << s.error().message();
    // s-> reaches the unique_ptr inside the Result, so release() passes ownership to the static
    // pointer that TearDownTestSuite deletes.
    stand_in_ = s->release();
    auto sa = standin::WriteServiceAccount(*pki_, dir_->path(), stand_in_->base() + "/token");
    ASSERT_TRUE(sa);
    service_account_ = new std::string(*sa);
  }
  // Deleting a null pointer does nothing, so this also works after a set-up that stopped half-way.
  // The directory goes last because the other objects were built on its files.
  static void TearDownTestSuite() {
    delete stand_in_;
    delete pki_;
    delete service_account_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_NE(stand_in_, nullptr);
    // Without the reset, requests and unused scripted answers of an earlier test would upset the
    // exact counts checked below.
    ASSERT_TRUE(stand_in_->Reset());
  }

  // The counter gives every call a new file (allow-0.json, allow-1.json and so on), so one
  // gateway's list never replaces another's. The content is a JSON array of key texts.
  std::string Allowlist(const std::vector<std::string>& keys) {
    std::string path = dir_->path() + "/allow-" + std::to_string(counter_++) + ".json";
    std::ofstream(path) << json::serialize(json::value_from(keys));
    return path;
  }
  // One server plays both APNs environments. The two path prefixes let a test tell from the
  // recorded path which environment a push was meant for.
  Env GateEnv() const {
    const std::string& b = stand_in_->base();
    return {{"WAKEGATE_TEST_FCM_URL", b},
            {"WAKEGATE_TEST_APNS_URL", b + "/production"},
            {"WAKEGATE_TEST_APNS_SANDBOX_URL", b + "/sandbox"},
            {"WAKEGATE_TEST_CA_FILE", pki_->ca_cert},
            {"ADMIN_KEY", kAdminKey}};
  }
  std::vector<std::string> FcmArgs() const {
    return {"-fcm-project-id", "stand-in-project", "-fcm-service-account", *service_account_};
  }
  std::vector<std::string> ApnsArgs() const {
    return {"-apns-key",     pki_->apns_key, "-apns-key-id", "KEYID12345",
            "-apns-team-id", "TEAM987654",   "-apns-topic",  "org.talvenor.test"};
  }
  // Configures both push services and admits exactly one node. Extra arguments go at the end of
  // the command line.
  std::unique_ptr<Gate> StartFull(const NodeKey& node, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = FcmArgs();
    for (auto& a : ApnsArgs()) args.push_back(a);
    args.push_back("-allowlist");
    args.push_back(Allowlist({node.text()}));
    for (auto& a : extra) args.push_back(a);
    return Gate::Start(args, GateEnv());
  }
  // On failure the test is marked failed and gets an empty array, so the code after it can still
  // run its own checks.
  json::array Requests() {
    auto r = stand_in_->Requests();
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : json::array{};
  }
  // Keeps the recorded order, so index 0 is the oldest match. Just the path is searched, not the
  // body, so FCM sends are picked out by "/messages:send" and not by device token.
  static json::array Only(const json::array& all, std::string_view path_part) {
    json::array out;
    for (const auto& r : all) {
      if (Str(r, "path").find(path_part) != std::string::npos) out.push_back(r);
    }
    return out;
  }

  static inline TempDir* dir_ = nullptr;
  static inline standin::Pki* pki_ = nullptr;
  static inline StandIn* stand_in_ = nullptr;
  static inline std::string* service_account_ = nullptr;
  static inline int counter_ = 0;
};

// A non-empty text is expected with a newline after it: "bad json" must arrive as "bad json\n". An
// empty text means an empty body. The fatal assertion leaves only this helper, so the calling test
// carries on.
void ExpectReply(const platform::Result<platform::http::Response>& r, int status,
                 const std::string& text) {
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, status) << r->body;
  EXPECT_EQ(r->body, text.empty() ? "" : text + "\n");
}

TEST_F(WakegateE2E, FcmWakeFromANodeIsPushedWithAServiceAccountToken) {
  NodeKey key;
  auto gate = StartFull(key);
  ASSERT_TRUE(gate);
  Node node(*gate, key);
  ASSERT_TRUE(node.Wake("fcm-device-token-1", "fcm-android", "request"));
  // The second wake uses another device token, so the single token request checked below cannot be
  // explained by a repeated device.
  ASSERT_TRUE(node.Wake("fcm-device-token-2", "fcm-android", "message"));

  json::array all = Requests();
  json::array tokens = Only(all, "/token");
  ASSERT_EQ(tokens.size(), 1u) << "the access token is reused";
  const json::value& t = tokens[0];
  EXPECT_EQ(Str(t, "form_grant_type"), "urn:ietf:params:oauth:grant-type:jwt-bearer");
  const json::value& jwt = t.at("jwt");
  EXPECT_EQ(Str(jwt, "valid"), "true") << "assertion verifies with the service account key";
  // The header is compared as exact text, so member order counts. The kid is the private_key_id
  // that WriteServiceAccount puts in the key file.
  EXPECT_EQ(Str(jwt, "header_text"), R"({"alg":"RS256","typ":"JWT","kid":"sa-key-1"})");
  EXPECT_EQ(Str(jwt.at("claims"), "iss"), "wakegate@stand-in-project.iam.example");
  EXPECT_EQ(Str(jwt.at("claims"), "scope"), "https://www.googleapis.com/auth/firebase.messaging");
  EXPECT_EQ(Str(jwt.at("claims"), "aud"), stand_in_->base() + "/token");

  json::array sends = Only(all, "/messages:send");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(Str(sends[0], "path"), "/v1/projects/stand-in-project/messages:send");
  // This wake was of kind "request", yet the pushed data says only "wake": the kind is not passed
  // on to FCM.
  EXPECT_EQ(
      Str(sends[0], "body"),
      R"({"message":{"android":{"priority":"HIGH","ttl":"600s"},"data":{"type":"wake"},"token":"fcm-device-token-1"}})");
  EXPECT_EQ(Str(sends[0], "auth_known"), "true");
  EXPECT_EQ(Header(sends[0], "authorization"), Header(sends[1], "authorization"));
  EXPECT_EQ(Header(sends[0], "content-type"), "application/json");
}

TEST_F(WakegateE2E, ApnsWakesCarryExactBodiesHeadersAndShareOneProviderToken) {
  NodeKey key;
  auto gate = StartFull(key);
  ASSERT_TRUE(gate);
  Node node(*gate, key);
  // The gateway reads its clock somewhere between before and after, so its times are checked as
  // ranges and not as exact values.
  int64_t before = Now();
  ASSERT_TRUE(node.Wake(kApnsToken, "apns-ios", "message"));
  ASSERT_TRUE(node.Wake(kApnsToken2, "apns-ios-sandbox", "request"));
  int64_t after = Now();

  json::array all = Requests();
  ASSERT_EQ(all.size(), 2u);
  const json::value& msg = all[0];
  const json::value& req = all[1];
  EXPECT_EQ(Str(msg, "path"), std::string("/production/3/device/") + kApnsToken);
  EXPECT_EQ(Str(req, "path"), std::string("/sandbox/3/device/") + kApnsToken2);
  EXPECT_EQ(
      Str(msg, "body"),
      R"({"aps":{"alert":{"loc-key":"New message"},"sound":"default","content-available":1,"thread-id":"talvenor-wake"},"type":"wake"})");
  EXPECT_EQ(Str(req, "body"), R"({"aps":{"content-available":1},"type":"wake"})");
  EXPECT_EQ(Header(msg, "apns-topic"), "org.talvenor.test");
  EXPECT_EQ(Header(msg, "apns-push-type"), "alert");
  EXPECT_EQ(Header(msg, "apns-priority"), "10");
  EXPECT_EQ(Header(msg, "apns-collapse-id"), "talvenor-wake");
  EXPECT_EQ(Header(msg, "content-type"), "application/json");
  // A message may wait 86400 seconds, one day. With before = 1000 and after = 1002, the accepted
  // expiry is 87400 to 87402. The request further down gets 600 seconds, ten minutes.
  int64_t exp = std::stoll(Header(msg, "apns-expiration"));
  EXPECT_GE(exp, before + 86400);
  EXPECT_LE(exp, after + 86400);
  // A request wake is a silent background push with priority 5 and no collapse id, whereas the
  // message above is a visible alert with priority 10.
  EXPECT_EQ(Header(req, "apns-push-type"), "background");
  EXPECT_EQ(Header(req, "apns-priority"), "5");
  EXPECT_EQ(Header(req, "apns-collapse-id"), "<absent>");
  exp = std::stoll(Header(req, "apns-expiration"));
  EXPECT_GE(exp, before + 600);
  EXPECT_LE(exp, after + 600);

  const json::value& jwt = msg.at("jwt");
  EXPECT_EQ(Str(jwt, "valid"), "true") << "provider token verifies with the .p8 key";
  EXPECT_EQ(Str(jwt, "header_text"), R"({"alg":"ES256","kid":"KEYID12345"})");
  std::string claims = Str(jwt, "claims_text");
  // rfind with position 0 tests for a prefix. The text stops just before the iat number, which
  // changes from run to run and is checked separately.
  EXPECT_EQ(claims.rfind(R"({"iss":"TEAM987654","iat":)", 0), 0u) << claims;
  int64_t iat = jwt.at("claims").at("iat").to_number<int64_t>();
  EXPECT_GE(iat, before);
  EXPECT_LE(iat, after);
  // The same header on a production and a sandbox push shows that both environments share one
  // signed token.
  EXPECT_EQ(Header(msg, "authorization"), Header(req, "authorization"));
  EXPECT_EQ(Header(msg, "authorization").rfind("bearer ", 0), 0u);
}

TEST_F(WakegateE2E, TokenEndpointCanBePointedAtALocalServer) {
  NodeKey key;
  // Names under .invalid never resolve, so this wake can succeed only if the environment variable
  // overrides the file's token_uri. The separate file name leaves the shared service-account file
  // untouched.
  auto sa = standin::WriteServiceAccount(*pki_, dir_->path(), "https://oauth2.invalid/token",
                                         "public-token-uri.json");
  ASSERT_TRUE(sa);
  Env env = GateEnv();
  env["WAKEGATE_TEST_OAUTH_TOKEN_URL"] = stand_in_->base() + "/token";
  auto gate = Gate::Start({"-fcm-project-id", "stand-in-project", "-fcm-service-account", *sa,
                           "-allowlist", Allowlist({key.text()})},
                          env);
  ASSERT_TRUE(gate);
  ASSERT_TRUE(Node(*gate, key).Wake("fcm-token", "fcm-android", "message"));
  json::array tokens = Only(Requests(), "/token");
  ASSERT_EQ(tokens.size(), 1u);
  // The assertion's audience follows the override too, not the address written in the key file.
  EXPECT_EQ(Str(tokens[0].at("jwt").at("claims"), "aud"), stand_in_->base() + "/token");
}

TEST_F(WakegateE2E, EmptyPlatformIsVerifiedOverTokenAndTimeAndSentThroughFcm) {
  NodeKey key;
  auto gate = StartFull(key);
  ASSERT_TRUE(gate);
  Node node(*gate, key);
  // The node signs token|ts and sends neither "platform" nor "kind" for the empty platform.
  std::string body = node.Body("old-client-token", "", "request", Now());
  EXPECT_EQ(body.find("platform"), std::string::npos);
  ExpectReply(gate->Post("/wake", body), 202, "");
  json::array sends = Only(Requests(), "/messages:send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_NE(Str(sends[0], "body").find(R"("token":"old-client-token")"), std::string::npos);
}

TEST_F(WakegateE2E, Refusals) {
  NodeKey key;
  NodeKey stranger;
  auto gate = StartFull(key);
  ASSERT_TRUE(gate);
  Node node(*gate, key);
  Node unlisted(*gate, stranger);
  // Each answer is scripted for one request, just enough for its row in the table; that is why
  // fcm-gone is scripted again near the end. FCM rules also match on the body, so a device token
  // can select them.
  ASSERT_TRUE(stand_in_->Script("fcm-gone", 404, R"({"error":{"status":"NOT_FOUND"}})"));
  ASSERT_TRUE(stand_in_->Script("fcm-broken", 500, "{}"));
  ASSERT_TRUE(stand_in_->Script(kApnsToken2, 410, R"({"reason":"Unregistered"})"));
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string text;
  };
  std::string short_apns(63, 'a');
  // The bodies are signed while the table is built, so the fresh ones must be posted before they
  // reach the age refused in the first row. The unlisted node signs with its own key and is
  // refused because that key is not on the allow-list.
  const Case cases[] = {
      {"301 s old", node.Body("t-old", "fcm-android", "message", Now() - 301), 401,
       "replay outside window"},
      {"unlisted node", unlisted.Body("t-x", "fcm-android", "message", Now()), 401,
       "unauthorized relay"},
      {"not json", "{\"token\":", 400, "bad json"},
      {"apns token of 63 characters", node.Body(short_apns, "apns-ios", "message", Now()), 410,
       "token invalid"},
      {"fcm 404", node.Body("fcm-gone", "fcm-android", "message", Now()), 410, "token invalid"},
      {"apns 410", node.Body(kApnsToken2, "apns-ios", "request", Now()), 410, "token invalid"},
      {"fcm 500", node.Body("fcm-broken", "fcm-android", "message", Now()), 502,
       "push service error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectReply(gate->Post("/wake", c.body), c.status, c.text);
  }
  json::array all = Requests();
  EXPECT_TRUE(Only(all, short_apns).empty()) << "a 63-character token never reaches APNs";
  // Of the seven rows, the first four are refused inside the gateway. The other three reach a push
  // service: one APNs request and two for FCM, which also shows that the 500 answer was not
  // retried.
  EXPECT_EQ(Only(all, "/3/device/").size(), 1u);
  EXPECT_EQ(Only(all, "/messages:send").size(), 2u);
  EXPECT_NE(gate->Log().find("wake: fcm-android send failed: fcm status 500"), std::string::npos);

  // The node's notifier reads 410 as a dead token.
  ASSERT_TRUE(stand_in_->Script("fcm-gone", 404, "{}"));
  platform::Status gone = node.Wake("fcm-gone", "fcm-android", "message");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(push::ErrTokenInvalid()));
}

TEST_F(WakegateE2E, SeventhWakeWithinAMinuteIsRateLimitedPerToken) {
  NodeKey key;
  auto gate = StartFull(key);
  ASSERT_TRUE(gate);
  Node node(*gate, key);
  // The bodies are posted directly because the HTTP status is what matters here. All seven wakes
  // for this token must fall within the same minute for the limit to apply.
  for (int i = 0; i < 6; ++i) {
    ExpectReply(gate->Post("/wake", node.Body("busy-token", "fcm-android", "message", Now())), 202,
                "");
  }
  ExpectReply(gate->Post("/wake", node.Body("busy-token", "fcm-android", "message", Now())), 429,
              "rate limited");
  ExpectReply(gate->Post("/wake", node.Body("other-token", "fcm-android", "message", Now())), 202,
              "");
  // Six accepted wakes for the busy token and one for the other make seven sends; the wake
  // answered with 429 never reached FCM.
  EXPECT_EQ(Only(Requests(), "/messages:send").size(), 7u);
}

TEST_F(WakegateE2E, RejectedProviderTokenStopsApnsSendsAtOnce) {
  NodeKey key;
  auto gate = StartFull(key);
  ASSERT_TRUE(gate);
  Node node(*gate, key);
  // The path part matches both APNs environments, but the rule is spent after one request. A
  // second request, if sent, would get the normal answer.
  ASSERT_TRUE(stand_in_->Script("/3/device/", 403, R"({"reason":"ExpiredProviderToken"})"));
  ExpectReply(gate->Post("/wake", node.Body(kApnsToken, "apns-ios", "message", Now())), 502,
              "push service error");
  // Timed to show that the gateway answers straight away instead of holding the wake until it can
  // sign a new token.
  auto t0 = std::chrono::steady_clock::now();
  ExpectReply(gate->Post("/wake", node.Body(kApnsToken2, "apns-ios-sandbox", "request", Now())),
              502, "push service error");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // The second wake was for another device in the sandbox and was still held back, because the
  // refusal concerns the provider token both environments share.
  EXPECT_EQ(Only(Requests(), "/3/device/").size(), 1u) << "no request while the token is refused";
  std::string log = gate->Log();
  EXPECT_NE(log.find("wake: apns-ios send failed: apns 403 ExpiredProviderToken"),
            std::string::npos);
  EXPECT_NE(log.find("wake: apns-ios-sandbox send failed: apns: provider token rejected; waiting "
                     "to sign a new one"),
            std::string::npos);
  // FCM is not affected.
  ExpectReply(gate->Post("/wake", node.Body("fcm-ok", "fcm-android", "message", Now())), 202, "");
}

TEST_F(WakegateE2E, ConnectionDroppedUnderAWakeIsSentOnceMore) {
  NodeKey key;
  auto gate = StartFull(key);
  ASSERT_TRUE(gate);
  Node node(*gate, key);
  // Status 0 drops one connection. The repeat gets the normal answer, so the caller sees 202 while
  // the server has recorded two requests.
  ASSERT_TRUE(stand_in_->Script(kApnsToken, 0, ""));
  ExpectReply(gate->Post("/wake", node.Body(kApnsToken, "apns-ios", "message", Now())), 202, "");
  EXPECT_EQ(Only(Requests(), kApnsToken).size(), 2u);
  // Only once: a second broken connection is the push service's failure.
  ASSERT_TRUE(stand_in_->Script(kApnsToken2, 0, "", 2));
  ExpectReply(gate->Post("/wake", node.Body(kApnsToken2, "apns-ios", "message", Now())), 502,
              "push service error");
  // Both drops are used up by the first try and its repeat. Two records and not three show that
  // the gateway stops there.
  EXPECT_EQ(Only(Requests(), kApnsToken2).size(), 2u);
}

TEST_F(WakegateE2E, OnlyApnsConfiguredAndNoAllowlistFile) {
  NodeKey key;
  auto gate = Gate::Start(ApnsArgs(), GateEnv());
  ASSERT_TRUE(gate);
  Node node(*gate, key);
  // Without an allow-list file nobody is admitted until the admin adds the node.
  ExpectReply(gate->Post("/wake", node.Body("t", "fcm-android", "message", Now())), 401,
              "unauthorized relay");
  std::string add = R"({"add":[")" + key.text() + R"("]})";
  // The refused call must leave the list unchanged; the same body is then accepted with the right
  // key.
  ExpectReply(gate->Post("/admin/allowlist", add, {{"X-Admin-Key", "wrong"}}), 401, "unauthorized");
  ExpectReply(gate->Post("/admin/allowlist", add, {{"X-Admin-Key", kAdminKey}}), 204, "");

  // The same kind of wake that got 401 above now gets 503, so admission is decided before the
  // gateway looks at whether the platform is configured.
  ExpectReply(gate->Post("/wake", node.Body("t", "fcm-android", "message", Now())), 503,
              "platform_unavailable");
  platform::Status st = node.Wake("t", "fcm-android", "message");
  ASSERT_FALSE(st);
  // The node's notifier turns this 503 into its own error, distinct from the dead-token error that
  // a 410 produces.
  EXPECT_TRUE(st.error().Is(push::ErrPlatformUnavailable()));
  EXPECT_TRUE(node.Wake(kApnsToken, "apns-ios", "request"));
  std::string log = gate->Log();
  EXPECT_NE(log.find("apns enabled (topic org.talvenor.test, key KEYID12345)"), std::string::npos);
  EXPECT_NE(log.find("wakegate listening on 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(log.find("fcm enabled"), std::string::npos);

  auto health = gate->Post("/healthz", "");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, R"({"ok":true})");
  // SIGTERM ends the gateway cleanly.
  EXPECT_EQ(gate->process->Stop(std::chrono::seconds(15)), std::optional<int>(0));
}

TEST_F(WakegateE2E, StartUpFailures) {
  std::string bad_list = dir_->path() + "/bad-allow.json";
  std::ofstream(bad_list) << "{\"not\":\"a list\"}";
  std::string not_pem = dir_->path() + "/not-a-key.p8";
  std::ofstream(not_pem) << "hello";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string line;
  };
  // The APNs arguments are valid, so the allow-list is the one thing wrong in this case.
  std::vector<std::string> with_bad_list = ApnsArgs();
  with_bad_list.push_back("-allowlist");
  with_bad_list.push_back(bad_list);
  const Case cases[] = {
      {"nothing configured",
       {},
       "init: no push service configured: give FCM (--fcm-project-id) and/or APNs (--apns-key)"},
      {"service account alone",
       {"-fcm-service-account", *service_account_},
       "init: fcm: --fcm-service-account needs --fcm-project-id"},
      {"apns key that is not PEM",
       {"-apns-key", not_pem, "-apns-key-id", "K", "-apns-team-id", "T"},
       "init: apns: key is not PEM"},
      {"bad allow-list", with_bad_list, "load allowlist: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These gateways are meant to exit, so waiting for a healthy one would itself fail the test.
    auto gate = Gate::Start(c.args, GateEnv(), /*wait_healthy=*/false);
    ASSERT_TRUE(gate);
    // The exit is awaited before the log is searched. A gateway still running after 20 seconds
    // fails here too, as no exit status equals 1.
    EXPECT_EQ(gate->process->Wait(std::chrono::seconds(20)), std::optional<int>(1));
    EXPECT_NE(gate->Log().find(c.line), std::string::npos) << gate->Log();
  }
}

TEST_F(WakegateE2E, AdbBridgeRunsAdbWithAnArgumentVector) {
  std::string bin = dir_->path() + "/fake-adb";
  mkdir(bin.c_str(), 0700);
  std::string record = dir_->path() + "/adb-args.txt";
  {
    // The inner block closes the stream, so the script is fully written before the gateway runs
    // it.
    std::ofstream adb(bin + "/adb");
    // The script appends each argument to the record on its own line. Its last command decides the
    // exit status: 0 while the .fail file is absent, 1 once it exists.
    adb << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record << "'; done\n"
        << "[ ! -e '" << record << ".fail' ]\n";
  }
  chmod((bin + "/adb").c_str(), 0700);
  NodeKey key;
  Env env = GateEnv();
  // The directory with the fake adb comes first, so a lookup of adb finds it before any installed
  // one.
  env["PATH"] = bin + ":/usr/bin:/bin";
  // A shell would split this value at the space and semicolon and expand $(x). Arriving whole, as
  // one line of the record, shows that adb is started without one.
  env["WAKEGATE_ADB_COMPONENT"] = "org.example.app/.Wake Activity;$(x)";
  auto gate = Gate::Start(
      {"-test-adb-bridge", "emulator 5554", "-allowlist", Allowlist({key.text()})}, env);
  ASSERT_TRUE(gate);
  Node node(*gate, key);
  ASSERT_TRUE(node.Wake("any-token", "fcm-android", "message"));
  // Seven arguments give seven lines. This is checked before the second wake because the script
  // would append to the same file.
  EXPECT_EQ(tests::process::ReadFile(record),
            "-s\nemulator 5554\nshell\nam\nstart\n-n\norg.example.app/.Wake Activity;$(x)\n");
  std::ofstream(record + ".fail") << "";
  ExpectReply(gate->Post("/wake", node.Body("any-token", "fcm-android", "message", Now())), 502,
              "push service error");
  std::string log = gate->Log();
  EXPECT_NE(log.find("test-adb-bridge enabled, target device=emulator 5554"), std::string::npos);
  EXPECT_NE(log.find("test-bridge: waking device emulator 5554 for token any-token"),
            std::string::npos);
  EXPECT_NE(log.find("wake: fcm-android send failed: exit status 1"), std::string::npos);
}

// The kernel's timer on this process's idle TCP connections to port: ticks left before the next
// keep-alive probe, for each connection whose keep-alive timer runs.
std::vector<long> KeepAliveTimers(uint16_t port, std::string* seen = nullptr) {
  std::vector<long> out;
  constexpr int kEstablished = 1;
  for (const auto& s : tests::process::TcpSockets()) {
    // Matching the remote port picks the client's end of each connection, and sockets that are
    // closing are left out.
    if (s.remote_port != port || s.state != kEstablished) continue;
    if (seen != nullptr) *seen += s.row + "\n";
    // The field holds a timer kind, a colon and the remaining ticks in hexadecimal. For
    // "02:00000BB8" the part after the colon is 3000 ticks, or 30 seconds at 100 ticks per second.
    if (s.timer.rfind("02:", 0) == 0) out.push_back(std::stol(s.timer.substr(3), nullptr, 16));
  }
  return out;
}

// The keep-alive timers once they show: while a retransmission or loss probe is pending on a
// connection, the kernel lists that timer instead.
std::vector<long> ArmedKeepAliveTimers(uint16_t port, std::string* seen) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // Cleared on each round so that a failure message shows just the last snapshot. After ten
    // seconds without a timer the result is empty, and the caller's size check fails.
    seen->clear();
    std::vector<long> timers = KeepAliveTimers(port, seen);
    if (!timers.empty() || std::chrono::steady_clock::now() > deadline) return timers;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST_F(WakegateE2E, SilentApnsConnectionsAreProbed) {
  // Takes the client options from the gateway's own APNs code and adds just the test authority, so
  // the probing settings under test are the gateway's. The connection is opened from this process,
  // where its sockets can be inspected.
  platform::http::ClientOptions options = wakegate::ApnsHttpOptions();
  options.ca_file = pki_->ca_cert;
  platform::http::Client client(options);
  platform::http::Request req;
  req.url = stand_in_->base() + "/production/3/device/" + kApnsToken;
  auto first = client.Do(req);
  ASSERT_TRUE(first) << first.error().message();
  uint16_t port =
      static_cast<uint16_t>(std::stoi(stand_in_->base().substr(stand_in_->base().rfind(':') + 1)));
  std::string seen;
  std::vector<long> timers = ArmedKeepAliveTimers(port, &seen);
  ASSERT_EQ(timers.size(), 1u) << "one kept-alive connection with its probe armed:\n" << seen;
  // Converts kernel ticks to seconds. At 100 ticks per second the timer must lie above 5000 and at
  // most at 6000, so the countdown starts from no more than 60 seconds and the wait for it may use
  // up nearly ten.
  long hz = sysconf(_SC_CLK_TCK);
  EXPECT_GT(timers[0], 50 * hz);
  EXPECT_LE(timers[0], 60 * hz);
  // The connection is reused, not reopened.
  ASSERT_TRUE(client.Do(req));
  EXPECT_EQ(ArmedKeepAliveTimers(port, &seen).size(), 1u) << seen;
}

}  // namespace
}  // namespace talvenor
