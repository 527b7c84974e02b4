#include "cmd/wakegate/fcm.h"

#include <cctype>

#include "cmd/wakegate/files.h"
#include "platform/json/json.h"

namespace talvenor::wakegate {

using platform::Error;
using platform::Errorf;
using platform::Result;
using platform::Status;

namespace {

// Tokens are refreshed this long before they expire, so none expires in flight.
constexpr std::chrono::seconds kExpiryMargin{10};

std::string FormEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<PrivateKey> ParseRsaPem(const std::string& pem) {
  Result<PrivateKey> key = platform::crypto::LoadPrivateKeyPem(pem);
  if (!key) return key.error();
  if (key->type() != PrivateKey::Type::kRsa) return Error("private key is not an RSA key");
  return key;
}

}  // namespace

Result<ServiceAccount> ParseServiceAccount(std::string_view text) {
  Result<platform::json::Reader> r = platform::json::Reader::Parse(text);
  if (!r) return r.error();
  std::string type, private_key;
  ServiceAccount account;
  r->String("type", &type);
  r->String("client_email", &account.client_email);
  r->String("private_key_id", &account.private_key_id);
  r->String("private_key", &private_key);
  r->String("token_uri", &account.token_uri);
  if (!r->ok()) return r->status().error();
  if (type != "service_account") {
    return Errorf("credentials type %s is not \"service_account\"",
                  platform::json::Quote(type).c_str());
  }
  if (account.client_email.empty()) return Error("no client_email");
  if (private_key.empty()) return Error("no private_key");
  Result<PrivateKey> key = ParseRsaPem(private_key);
  if (!key) return Error::Wrap("private_key", key.error());
  account.key = *key;
  if (account.token_uri.empty()) account.token_uri = std::string(kGoogleTokenUri);
  return account;
}

ServiceAccountTokenSource::ServiceAccountTokenSource(
    ServiceAccount account, std::string scope, std::shared_ptr<platform::http::Transport> http,
    WallClock clock)
    : account_(std::move(account)),
      scope_(std::move(scope)),
      http_(std::move(http)),
      clock_(std::move(clock)) {}

Result<std::string> ServiceAccountTokenSource::Token() {
  // One refresh at a time: concurrent senders wait for it instead of each fetching a token.
  std::lock_guard lock(mu_);
  WallTime now = clock_();
  if (!access_token_.empty() && now + kExpiryMargin < expiry_) {
    return {boost::system::in_place_value, access_token_};
  }

  // Issued a little in the past, so a token endpoint whose clock runs behind still accepts it.
  int64_t iat = UnixSeconds(now) - 10;
  platform::json::Writer header;
  header.String("alg", "RS256")
      .String("typ", "JWT")
      .StringOmitEmpty("kid", account_.private_key_id);
  std::string claims = platform::json::Writer()
                           .String("iss", account_.client_email)
                           .String("scope", scope_)
                           .String("aud", account_.token_uri)
                           .Int("exp", iat + 3600)
                           .Int("iat", iat)
                           .Text();
  Result<std::string> assertion =
      Compact(header.Text(), claims, platform::crypto::SignRs256, account_.key);
  if (!assertion) return Error::Wrap("sign assertion", assertion.error());

  platform::http::Request req;
  req.url = account_.token_uri;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = "grant_type=" + FormEscape("urn:ietf:params:oauth:grant-type:jwt-bearer") +
             "&assertion=" + FormEscape(*assertion);
  req.max_body = 64 << 10;
  Result<platform::http::Response> resp = http_->Do(req);
  if (!resp) return Error::Wrap("cannot fetch token", resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return Errorf("cannot fetch token: status %d: %s", resp->status, resp->body.c_str());
  }
  Result<platform::json::Reader> r = platform::json::Reader::Parse(resp->body);
  if (!r) return Error::Wrap("cannot parse token response", r.error());
  std::string access_token;
  int64_t expires_in = 0;
  r->String("access_token", &access_token);
  r->Int64("expires_in", &expires_in);
  if (!r->ok()) return Error::Wrap("cannot parse token response", r->status().error());
  if (access_token.empty()) return Error("server response missing access_token");
  access_token_ = access_token;
  // Without a lifetime the token is used once; the next send fetches another.
  expiry_ = expires_in > 0 ? now + std::chrono::seconds(expires_in) : now;
  return {boost::system::in_place_value, access_token_};
}

FcmClient::FcmClient(std::string project_id, std::string base, std::shared_ptr<TokenSource> tokens,
                     std::shared_ptr<platform::http::Transport> http)
    : url_(base + "/v1/projects/" + FormEscape(project_id) + "/messages:send"),
      tokens_(std::move(tokens)),
      http_(std::move(http)) {}

Status FcmClient::Send(std::string_view token, std::string_view /*kind*/) {
  // Every kind wakes the app the same way: a high-priority data message.
  platform::json::Writer android;
  android.String("priority", "HIGH").String("ttl", "600s");
  platform::json::Writer data;
  data.String("type", "wake");
  platform::json::Writer message;
  message.Object("android", android).Object("data", data).String("token", token);
  std::string body = platform::json::Writer().Object("message", message).Text();

  Result<std::string> access = tokens_->Token();
  if (!access) return Error::Wrap("oauth2 token", access.error());

  platform::http::Request req;
  req.url = url_;
  req.headers = {{"Authorization", "Bearer " + *access}, {"Content-Type", "application/json"}};
  req.body = std::move(body);
  Result<platform::http::Response> resp = http_->Do(req);
  if (!resp) return Error::Wrap(platform::Sprintf("Post \"%s\"", url_.c_str()), resp.error());
  switch (resp->status) {
    case 200:
      return platform::Ok();
    case 400:
      if (resp->body.find("UNREGISTERED") != std::string::npos ||
          resp->body.find("INVALID_ARGUMENT") != std::string::npos) {
        return ErrUnregistered();
      }
      return Errorf("fcm 400: %s", resp->body.c_str());
    case 404:
      return ErrUnregistered();
    default:
      return Errorf("fcm status %d", resp->status);
  }
}

Result<std::shared_ptr<FcmClient>> NewFcmClient(const std::string& project_id,
                                                const std::string& account_path,
                                                const FcmEndpoints& endpoints, WallClock clock) {
  if (project_id.empty()) return Error("fcm: empty project id");
  Result<std::string> text = ReadFile(account_path);
  if (!text) return Error::Wrap("read service account", text.error());
  Result<ServiceAccount> account = ParseServiceAccount(*text);
  if (!account) return Error::Wrap("parse service account", account.error());
  if (!endpoints.token_uri.empty()) account->token_uri = endpoints.token_uri;

  platform::http::ClientOptions options;
  options.timeout = std::chrono::seconds(10);
  options.ca_file = endpoints.ca_file;
  auto http = std::make_shared<platform::http::Client>(options);
  auto tokens = std::make_shared<ServiceAccountTokenSource>(*account, std::string(kFcmScope), http,
                                                            std::move(clock));
  return std::make_shared<FcmClient>(project_id, endpoints.base, tokens, http);
}

}  // namespace talvenor::wakegate
