#include "cmd/wakegate/apns.h"

#include <cctype>

#include "cmd/wakegate/files.h"
#include "platform/json/json.h"

namespace talvenor::wakegate {

using platform::Error;
using platform::Errorf;
using platform::Result;
using platform::Status;

namespace {

constexpr ApnsPush kMessagePush{
    R"({"aps":{"alert":{"loc-key":"New message"},"sound":"default","content-available":1,"thread-id":"talvenor-wake"},"type":"wake"})",
    std::chrono::hours(24), "alert", "10", "talvenor-wake"};
constexpr ApnsPush kRequestPush{R"({"aps":{"content-available":1},"type":"wake"})",
                                std::chrono::seconds(600), "background", "5", ""};

bool IsApnsToken(std::string_view token) {
  if (token.size() < 64 || token.size() > 200 || token.size() % 2 != 0) return false;
  for (char c : token) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

const ApnsPush* ApnsPushFor(std::string_view kind) {
  if (kind == "message") return &kMessagePush;
  if (kind == "request") return &kRequestPush;
  return nullptr;
}

Result<PrivateKey> LoadApnsKey(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text) return Error::Wrap("apns: read key", text.error());
  Result<std::string> der = platform::crypto::FirstPemBlock(*text);
  if (!der) return Error("apns: key is not PEM");
  Result<PrivateKey> key = platform::crypto::ParsePkcs8(*der);
  if (!key) return Error::Wrap("apns: parse key", key.error());
  if (key->type() != PrivateKey::Type::kEcP256) return Error("apns: key is not a P-256 ECDSA key");
  return key;
}

ApnsJwt::ApnsJwt(PrivateKey key, std::string key_id, std::string team_id, WallClock clock)
    : key_(std::move(key)),
      key_id_(std::move(key_id)),
      team_id_(std::move(team_id)),
      clock_(std::move(clock)) {}

Result<std::string> ApnsJwt::Bearer() {
  std::lock_guard lock(mu_);
  WallTime now = clock_();
  if (!token_.empty() && rejected_ && now - issued_ < kRejectedWait) {
    return Error("apns: provider token rejected; waiting to sign a new one");
  }
  if (!token_.empty() && !rejected_ && now - issued_ < kReuseFor) {
    return {boost::system::in_place_value, token_};
  }
  std::string header =
      platform::json::Writer().String("alg", "ES256").String("kid", key_id_).Text();
  std::string claims =
      platform::json::Writer().String("iss", team_id_).Int("iat", UnixSeconds(now)).Text();
  Result<std::string> token = Compact(header, claims, platform::crypto::SignEs256, key_);
  if (!token) return Error::Wrap("apns: sign jwt", token.error());
  token_ = *token;
  issued_ = now;
  rejected_ = false;
  return {boost::system::in_place_value, token_};
}

void ApnsJwt::Reject(std::string_view token) {
  std::lock_guard lock(mu_);
  if (token == token_) rejected_ = true;
}

ApnsClient::ApnsClient(std::string base, std::string topic, std::shared_ptr<ApnsJwt> jwt,
                       std::shared_ptr<platform::http::Transport> http, WallClock clock)
    : base_(std::move(base)),
      topic_(std::move(topic)),
      jwt_(std::move(jwt)),
      http_(std::move(http)),
      clock_(std::move(clock)) {}

Status ApnsClient::Send(std::string_view token, std::string_view kind) {
  // A token that cannot be an APNs device token never reaches Apple.
  if (!IsApnsToken(token)) return Error::Detail(ErrUnregistered(), "not an APNs token");
  const ApnsPush* push = ApnsPushFor(kind);
  if (push == nullptr) return Errorf("apns: unknown kind %s", platform::json::Quote(kind).c_str());
  Result<std::string> bearer = jwt_->Bearer();
  if (!bearer) return bearer.error();

  platform::http::Request req;
  req.url = base_ + "/3/device/" + std::string(token);
  req.body = std::string(push->body);
  req.max_body = 4096;
  int64_t expiration = UnixSeconds(clock_() + push->lifetime);
  req.headers = {{"authorization", "bearer " + *bearer},
                 {"apns-topic", topic_},
                 {"apns-expiration", std::to_string(expiration)},
                 {"apns-push-type", std::string(push->push_type)},
                 {"apns-priority", std::string(push->priority)}};
  if (!push->collapse_id.empty()) {
    req.headers.emplace_back("apns-collapse-id", std::string(push->collapse_id));
  }
  req.headers.emplace_back("content-type", "application/json");

  Result<platform::http::Response> resp = http_->Do(req);
  if (!resp) return Error::Wrap("apns", resp.error());
  if (resp->status == 200) return platform::Ok();

  std::string reason;
  if (Result<platform::json::Reader> r = platform::json::Reader::Parse(resp->body)) {
    r->String("reason", &reason);
  }
  std::string what = platform::Sprintf("apns %d %s", resp->status, reason.c_str());
  if (resp->status == 410 ||
      (resp->status == 400 && (reason == "BadDeviceToken" || reason == "DeviceTokenNotForTopic"))) {
    return Error::Detail(ErrUnregistered(), what);
  }
  if (resp->status == 403 &&
      (reason == "ExpiredProviderToken" || reason == "InvalidProviderToken")) {
    jwt_->Reject(*bearer);
  }
  return Error(what);
}

platform::http::ClientOptions ApnsHttpOptions() {
  platform::http::ClientOptions o;
  o.force_http2 = true;
  o.connect_timeout = std::chrono::seconds(10);
  o.timeout = std::chrono::seconds(10);
  o.health_pings = true;
  o.ping_after = std::chrono::seconds(60);
  o.ping_timeout = std::chrono::seconds(15);
  return o;
}

}  // namespace talvenor::wakegate
