/*
 * Drives the gateway through Handle with really signed wakes, recording senders and a fake clock.
 * The fixture builds a gateway with one listed node and senders for two platforms; Signed produces
 * a request body at the clock's current time, and tests vary one field or tamper with the finished
 * JSON. ExpectRefusal then compares status, text and content type, while the recorded sends and
 * captured log lines show what happened behind the reply. Clock, allow-list and limiter are shared
 * with the gateway, so a test can change them between two wakes.
 */
#include "cmd/wakegate/gateway.h"

#include <gtest/gtest.h>

#include "cmd/wakegate/test_support.h"
#include "internal/crypto/crypto.h"
#include "internal/push/wake.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace talvenor::wakegate {
namespace {

using testing::FakeClock;

// Stores what it is asked to send and succeeds, unless next is set.
class RecordingSender : public Sender {
 public:
  platform::Status Send(std::string_view token, std::string_view kind) override {
    sent.emplace_back(std::string(token), std::string(kind));
    if (!next.has_value()) return platform::Ok();
    platform::Status st = *next;
    // One-shot: an injected result answers a single Send, and later ones succeed again.
    next.reset();
    return st;
  }
  std::vector<std::pair<std::string, std::string>> sent;
  std::optional<platform::Status> next;
};

// A relay node with a fresh key pair; key() is the text form used both in the allow-list and as
// relay_pubkey.
struct Node {
  crypto::PublicKey pub;
  crypto::PrivateKey priv;
  Node() { crypto::GenerateKeyPair(pub, priv); }
  std::string key() const { return crypto::EncodePublicKey(pub); }
};

// An aggregate with a valid wake as its defaults, so a test names just the fields it changes.
struct WakeFields {
  std::string token = "fcm-token-1";
  std::string platform = "fcm-android";
  std::string kind = "message";
  // Seconds relative to the fake clock; negative values lie in the past.
  int64_t ts_offset = 0;
};

struct GatewayFixture : ::testing::Test {
  FakeClock clock;
  Allowlist allowlist;
  // Has to be declared after clock, because members are initialized in order of declaration and
  // this one uses it. Six wakes per node and token are allowed.
  Limiter limiter{6, clock.clock()};
  std::shared_ptr<RecordingSender> fcm = std::make_shared<RecordingSender>();
  std::shared_ptr<RecordingSender> apns = std::make_shared<RecordingSender>();
  std::unique_ptr<Gateway> gw;
  Node node;
  std::vector<std::string> logs;

  void SetUp() override {
    Senders s;
    s.by_platform["fcm-android"] = fcm;
    s.by_platform["apns-ios"] = apns;
    gw = std::make_unique<Gateway>(std::move(s), &allowlist, &limiter, "s3cret", clock.clock());
    allowlist.Add(node.key());
    platform::log::SetStderrEnabled(false);
    // The sink captures this, so TearDown must remove it before the fixture is destroyed.
    platform::log::SetSink([this](std::string_view r) { logs.emplace_back(r); });
  }
  void TearDown() override {
    platform::log::SetSink(nullptr);
    platform::log::SetStderrEnabled(true);
  }

  // A wake signed the way a node signs it; only APNs platforms carry platform and kind.
  std::string Signed(const WakeFields& f, const Node& signer, bool send_platform = true) {
    int64_t ts = clock.unix() + f.ts_offset;
    // platform and kind always go into the signing input, even when they are left out of the JSON
    // below.
    std::string sig =
        crypto::Sign(signer.priv, push::WakeSigningInput(f.token, ts, f.platform, f.kind));
    platform::json::Writer w;
    w.String("token", f.token).Int("ts", ts).String("sig", platform::encoding::RawUrlEncode(sig));
    w.String("relay_pubkey", signer.key());
    // If left out, the gateway reads an empty platform, so the signature matches only when
    // f.platform is empty too.
    if (send_platform) w.String("platform", f.platform).String("kind", f.kind);
    return w.Text();
  }
  Reply Wake(const std::string& body) { return gw->Handle({"/wake", std::nullopt, body}); }
};

void ExpectRefusal(const Reply& r, int status, const std::string& text) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.body, text + "\n");
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
}

TEST_F(GatewayFixture, AcceptedWakesReachTheirSender) {
  Reply a = Wake(Signed({"fcm-1", "fcm-android", "message"}, node));
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(a.body, "");
  WakeFields apns_wake{std::string(64, 'a'), "apns-ios", "request"};
  EXPECT_EQ(Wake(Signed(apns_wake, node)).status, 202);
  ASSERT_EQ(fcm->sent.size(), 1u);
  EXPECT_EQ(fcm->sent[0], std::make_pair(std::string("fcm-1"), std::string("message")));
  ASSERT_EQ(apns->sent.size(), 1u);
  EXPECT_EQ(apns->sent[0].second, "request");
}

TEST_F(GatewayFixture, EmptyPlatformIsCheckedOverTokenAndTimeAndSentAsFcmMessage) {
  // The node signs token|ts and sends neither platform nor kind.
  WakeFields f{"legacy-token", "", "request"};
  EXPECT_EQ(Wake(Signed(f, node, /*send_platform=*/false)).status, 202);
  ASSERT_EQ(fcm->sent.size(), 1u);
  EXPECT_EQ(fcm->sent[0].second, "message");
}

TEST_F(GatewayFixture, RefusalsInCheckOrder) {
  Node stranger;
  std::string good = Signed({}, node);
  // Rewrites one member of a correctly signed body and keeps the old signature. raw is JSON text,
  // which is why string values carry their own quotes.
  auto with = [&](const std::string& key, const std::string& raw) {
    auto members = platform::json::ScanObject(good);
    platform::json::Writer w;
    for (const auto& m : *members) w.Raw(m.key, m.key == key ? std::string_view(raw) : m.value);
    return w.Text();
  };
  // The bogus kind is signed too, so the signature passes and the kind check is what answers.
  std::string apns_63 = Signed({std::string(63, 'a'), "apns-ios", "bogus"}, node);
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string text;
  };
  // Bodies made with Signed have a matching signature, so they fail at the named check and not at
  // "bad sig". The extreme ts is merely patched in, yet gets the window's answer because the
  // window is checked before the signature; it also exercises the 128-bit difference.
  const Case cases[] = {
      {"not json", "{", 400, "bad json"},
      {"wrong type", with("ts", "\"123\""), 400, "bad json"},
      {"array", "[]", 400, "bad json"},
      {"unlisted", Signed({}, stranger), 401, "unauthorized relay"},
      // An unlisted key is refused before its form is even looked at.
      {"unlisted garbage key", with("relay_pubkey", "\"!!\""), 401, "unauthorized relay"},
      {"stale", Signed({.ts_offset = -301}, node), 401, "replay outside window"},
      {"future", Signed({.ts_offset = 301}, node), 401, "replay outside window"},
      {"extreme ts", with("ts", "-9223372036854775808"), 401, "replay outside window"},
      {"bad sig encoding", with("sig", "\"a+b/\""), 400, "bad sig encoding"},
      {"wrong signer",
       with("sig", platform::json::Quote(platform::encoding::RawUrlEncode(std::string(64, 'x')))),
       401, "bad sig"},
      {"platform changed after signing", with("platform", "\"apns-ios\""), 401, "bad sig"},
      // The kind is checked before the token and the platform.
      {"bad kind", apns_63, 400, "bad kind"},
      {"empty token", Signed({.token = ""}, node), 400, "bad token"},
      {"token with bar", Signed({.token = "a|b"}, node), 400, "bad token"},
      {"unknown platform", Signed({.platform = "web-push"}, node), 400, "unknown platform"},
      {"no sender", Signed({std::string(64, 'b'), "apns-ios-sandbox", "message"}, node), 503,
       "platform_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefusal(Wake(c.body), c.status, c.text);
  }
  // None of the refused wakes may have reached a sender.
  EXPECT_TRUE(fcm->sent.empty());
  EXPECT_TRUE(apns->sent.empty());
}

TEST_F(GatewayFixture, BadRelayPubkeyOnTheList) {
  // Listing the malformed key carries it past the allow-list, so decoding it is what fails. The
  // signature is not examined by then.
  allowlist.Add("c2hvcnQ");
  std::string body = platform::json::Writer()
                         .String("token", "t")
                         .Int("ts", clock.unix())
                         .String("sig", "AAAA")
                         .String("relay_pubkey", "c2hvcnQ")
                         .Text();
  ExpectRefusal(Wake(body), 400, "bad relay pubkey");
}

// Offsets of exactly 300 seconds are accepted in both directions; the refusal cases above use 301.
TEST_F(GatewayFixture, WindowEdgesPass) {
  EXPECT_EQ(Wake(Signed({.token = "old", .ts_offset = -300}, node)).status, 202);
  EXPECT_EQ(Wake(Signed({.token = "early", .ts_offset = 300}, node)).status, 202);
}

TEST_F(GatewayFixture, RateLimitPerNodeAndToken) {
  // Six wakes use up the limit for this node and token, and the seventh is refused. Another token,
  // or another node with the same token, has a count of its own.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Wake(Signed({.token = "t1"}, node)).status, 202);
  ExpectRefusal(Wake(Signed({.token = "t1"}, node)), 429, "rate limited");
  EXPECT_EQ(Wake(Signed({.token = "t2"}, node)).status, 202);
  Node other;
  allowlist.Add(other.key());
  EXPECT_EQ(Wake(Signed({.token = "t1"}, other)).status, 202);
  // Signed reads the clock anew, so the wake after the jump carries a current ts and meets only
  // the limiter.
  clock.Advance(std::chrono::seconds(61));
  EXPECT_EQ(Wake(Signed({.token = "t1"}, node)).status, 202);
}

TEST_F(GatewayFixture, SenderErrors) {
  fcm->next = ErrUnregistered();
  ExpectRefusal(Wake(Signed({.token = "dead"}, node)), 410, "token invalid");
  fcm->next = platform::Error("fcm status 500");
  ExpectRefusal(Wake(Signed({.token = "flaky"}, node)), 502, "push service error");
  // Just the second failure is logged; a dead token is an expected answer and leaves no line.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("wake: fcm-android send failed: fcm status 500"), std::string::npos);
}

TEST_F(GatewayFixture, AdminAllowlist) {
  Node newcomer;
  // Signed once and sent twice: the fake clock stands still, so the same body is refused before
  // the key is listed and accepted afterwards.
  std::string wake = Signed({}, newcomer);
  ExpectRefusal(Wake(wake), 401, "unauthorized relay");

  auto admin = [&](std::optional<std::string> key, std::string body) {
    return gw->Handle({"/admin/allowlist", std::move(key), std::move(body)});
  };
  const std::string add = R"({"add":[")" + newcomer.key() + R"("]})";
  ExpectRefusal(admin(std::nullopt, add), 401, "unauthorized");
  // One character short and one too many: neither a prefix of the key nor an extension of it is
  // accepted.
  ExpectRefusal(admin("s3cre", add), 401, "unauthorized");
  ExpectRefusal(admin("s3cret ", add), 401, "unauthorized");
  // The right key with a wrongly typed member: the body is looked at only after the key has
  // matched.
  ExpectRefusal(admin("s3cret", R"({"add":"x"})"), 400, "bad json");
  EXPECT_EQ(admin("s3cret", add).status, 204);
  EXPECT_EQ(Wake(wake).status, 202);
  // A key both added and removed ends up removed.
  EXPECT_EQ(admin("s3cret", R"({"add":["k1"],"remove":["k1",")" + newcomer.key() + "\"]}").status,
            204);
  EXPECT_FALSE(allowlist.Has("k1"));
  ExpectRefusal(Wake(Signed({.token = "again"}, newcomer)), 401, "unauthorized relay");

  Gateway closed(Senders{}, &allowlist, &limiter, "", clock.clock());
  ExpectRefusal(closed.Handle({"/admin/allowlist", "", add}), 401, "admin disabled");
}

TEST_F(GatewayFixture, HealthAndUnknownPaths) {
  Reply h = gw->Handle({"/healthz", std::nullopt, ""});
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.content_type, "application/json");
  EXPECT_EQ(h.body, R"({"ok":true})");
  // Paths are compared whole, so one that merely starts with "/wake" is unknown.
  EXPECT_EQ(gw->Handle({"/wakeup", std::nullopt, ""}).status, 404);
}

}  // namespace
}  // namespace talvenor::wakegate
