/*
 * Routes a request by its exact path and turns every outcome into a Reply. A wake passes a fixed
 * chain of checks, from the allow-list through the signature to the rate limit, before it is
 * handed to the sender for its platform; the first failing check decides the answer. The admin
 * endpoint edits the same allow-list that wakes are checked against. Gateway takes no lock itself:
 * its own members are const, and the allow-list and limiter are borrowed pointers that must
 * outlive it.
 */
#include "cmd/wakegate/gateway.h"

#include "internal/crypto/crypto.h"
#include "internal/push/wake.h"
#include "platform/crypto/crypto.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace talvenor::wakegate {

namespace {

// The wake as received. A member missing from the JSON keeps its default, so an absent platform
// reads as empty and an absent ts as 0.
struct WakeReq {
  std::string token;
  std::string platform;
  std::string kind;
  int64_t ts = 0;
  std::string sig;
  std::string relay_pubkey;
};

// Compares two secrets without the time taken telling how much of them matched: both sides are
// hashed first, so neither their lengths nor a common prefix leak.
bool SecretEquals(std::string_view a, std::string_view b) {
  const platform::crypto::Sha256Digest ha = platform::crypto::Sha256(a);
  const platform::crypto::Sha256Digest hb = platform::crypto::Sha256(b);
  return platform::crypto::ConstantTimeEqual(
      std::string_view(reinterpret_cast<const char*>(ha.data()), ha.size()),
      std::string_view(reinterpret_cast<const char*>(hb.data()), hb.size()));
}

bool OutsideWindow(int64_t now, int64_t ts, int64_t window) {
  // Computed in 128 bits: a hostile ts near the int64 limits must not wrap around.
  __int128 diff = static_cast<__int128>(now) - ts;
  if (diff < 0) diff = -diff;
  // Both edges belong to the window: with 300, a difference of 300 seconds passes and 301 does
  // not.
  return diff > window;
}

}  // namespace

Reply PlainError(int status, std::string_view text) {
  return Reply{status, "text/plain; charset=utf-8", std::string(text) + "\n"};
}

Gateway::Gateway(Senders senders, Allowlist* allowlist, Limiter* limiter, std::string admin_key,
                 WallClock clock)
    : senders_(std::move(senders)),
      allowlist_(allowlist),
      limiter_(limiter),
      admin_key_(std::move(admin_key)),
      clock_(std::move(clock)) {}

Reply Gateway::Handle(const GatewayRequest& request) {
  if (request.path == "/wake") return Wake(request.body);
  if (request.path == "/admin/allowlist") return AdminAllowlist(request.admin_key, request.body);
  if (request.path == "/healthz") return Healthz();
  return PlainError(404, "404 page not found");
}

Reply Gateway::Healthz() const { return Reply{200, "application/json", R"({"ok":true})"}; }

Reply Gateway::Wake(std::string_view body) {
  WakeReq req;
  {
    platform::Result<platform::json::Reader> r = platform::json::Reader::Parse(body, kMaxWakeBody);
    if (!r) return PlainError(400, "bad json");
    r->String("token", &req.token);
    r->String("platform", &req.platform);
    r->String("kind", &req.kind);
    r->Int64("ts", &req.ts);
    r->String("sig", &req.sig);
    r->String("relay_pubkey", &req.relay_pubkey);
    // The getters above record a wrong type instead of returning it, so one check after the last
    // of them covers all six members.
    if (!r->ok()) return PlainError(400, "bad json");
  }
  // The allow-list comes first, so an unknown node costs no decoding or signature work.
  if (!allowlist_->Has(req.relay_pubkey)) return PlainError(401, "unauthorized relay");
  platform::Result<crypto::PublicKey> key = crypto::DecodePublicKey(req.relay_pubkey);
  if (!key) return PlainError(400, "bad relay pubkey");
  platform::Result<std::string> sig = platform::encoding::RawUrlDecode(req.sig);
  if (!sig) return PlainError(400, "bad sig encoding");
  // ts is not yet verified here. That does no harm, since a changed ts that lands in the window
  // fails the signature check next.
  if (OutsideWindow(UnixSeconds(clock_()), req.ts, kReplayWindow.count())) {
    return PlainError(401, "replay outside window");
  }
  // Built from the fields exactly as sent. The defaults for an empty platform must be filled in
  // after Verify, or the older nodes' signatures would no longer match.
  std::string input = push::WakeSigningInput(req.token, req.ts, req.platform, req.kind);
  if (!crypto::Verify(*key, input, *sig)) return PlainError(401, "bad sig");

  // A node that sends no platform is an older one that only knows FCM; it signed token|ts.
  if (req.platform.empty()) {
    req.platform = std::string(push::kPlatformFcmAndroid);
    // The signature of such a node does not cover the kind, so whatever kind came along is
    // replaced.
    req.kind = std::string(push::kKindMessage);
  }
  if (req.kind != push::kKindMessage && req.kind != push::kKindRequest) {
    return PlainError(400, "bad kind");
  }
  // '|' separates the signed fields, so a token must not contain it.
  if (req.token.empty() || req.token.find('|') != std::string::npos) {
    return PlainError(400, "bad token");
  }
  if (req.platform != push::kPlatformApnsIos && req.platform != push::kPlatformFcmAndroid &&
      req.platform != push::kPlatformApnsIosSandbox) {
    return PlainError(400, "unknown platform");
  }
  auto sender = senders_.by_platform.find(req.platform);
  // A known platform for which no sender was configured.
  if (sender == senders_.by_platform.end()) return PlainError(503, "platform_unavailable");
  // The limiter comes last before sending, so a wake refused earlier uses up none of the quota.
  // Each pair of node and token is counted by itself.
  if (!limiter_->Allow(req.relay_pubkey + "|" + req.token)) {
    return PlainError(429, "rate limited");
  }
  platform::Status sent = sender->second->Send(req.token, req.kind);
  if (sent) return Reply{202, "", ""};
  if (sent.error().Is(ErrUnregistered())) return PlainError(410, "token invalid");
  // The sender's reason goes to the log; the node gets a fixed text.
  platform::log::Printf("wake: %s send failed: %s", req.platform.c_str(), sent.error().c_str());
  return PlainError(502, "push service error");
}

Reply Gateway::AdminAllowlist(const std::optional<std::string>& admin_key, std::string_view body) {
  if (admin_key_.empty()) return PlainError(401, "admin disabled");
  // A missing header compares as an empty key. It cannot match, because an empty admin_key_ was
  // already turned away above.
  if (!SecretEquals(admin_key.value_or(""), admin_key_)) return PlainError(401, "unauthorized");
  std::vector<std::string> add;
  std::vector<std::string> remove;
  platform::Result<platform::json::Reader> r = platform::json::Reader::Parse(body, kMaxAdminBody);
  if (!r) return PlainError(400, "bad json");
  r->StringList("add", &add);
  r->StringList("remove", &remove);
  if (!r->ok()) return PlainError(400, "bad json");
  // The body is fully parsed before the first change, so a malformed one alters nothing. Removals
  // run last and win over additions.
  for (std::string& k : add) allowlist_->Add(std::move(k));
  for (const std::string& k : remove) allowlist_->Remove(k);
  return Reply{204, "", ""};
}

}  // namespace talvenor::wakegate
