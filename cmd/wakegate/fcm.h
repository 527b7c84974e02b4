// The Firebase Cloud Messaging sender (HTTP v1 API) and the OAuth 2.0 service-account token
// source that authorises it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cmd/wakegate/clock.h"
#include "cmd/wakegate/jws.h"
#include "cmd/wakegate/sender.h"
#include "platform/http/client.h"

namespace talvenor::wakegate {

inline constexpr std::string_view kFcmBase = "https://fcm.googleapis.com";
inline constexpr std::string_view kFcmScope = "https://www.googleapis.com/auth/firebase.messaging";
inline constexpr std::string_view kGoogleTokenUri = "https://oauth2.googleapis.com/token";

// The fields of a Google service-account key file that the token source needs.
struct ServiceAccount {
  std::string client_email;
  std::string private_key_id;
  std::string token_uri;
  PrivateKey key;
};
// Parses the key file's text (type "service_account", an RSA private key in PEM).
platform::Result<ServiceAccount> ParseServiceAccount(std::string_view text);

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // A valid access token, fetched again only when the previous one is about to expire.
  virtual platform::Result<std::string> Token() = 0;
};

// Exchanges an RS256-signed assertion at the account's token endpoint for an access token.
class ServiceAccountTokenSource : public TokenSource {
 public:
  ServiceAccountTokenSource(ServiceAccount account, std::string scope,
                            std::shared_ptr<platform::http::Transport> http, WallClock clock);
  platform::Result<std::string> Token() override;

 private:
  const ServiceAccount account_;
  const std::string scope_;
  const std::shared_ptr<platform::http::Transport> http_;
  const WallClock clock_;
  std::mutex mu_;
  std::string access_token_;
  WallTime expiry_{};
};

class FcmClient : public Sender {
 public:
  // base: the endpoint without a trailing slash ("https://fcm.googleapis.com").
  FcmClient(std::string project_id, std::string base, std::shared_ptr<TokenSource> tokens,
            std::shared_ptr<platform::http::Transport> http);

  platform::Status Send(std::string_view token, std::string_view kind) override;

 private:
  const std::string url_;
  const std::shared_ptr<TokenSource> tokens_;
  const std::shared_ptr<platform::http::Transport> http_;
};

// Where the FCM client sends and what it trusts; the defaults are the public services.
struct FcmEndpoints {
  std::string base{kFcmBase};
  std::string token_uri;  // non-empty: replaces the service account's "token_uri"
  std::string ca_file;
};

// The client for project_id with the service account in the file at account_path.
platform::Result<std::shared_ptr<FcmClient>> NewFcmClient(const std::string& project_id,
                                                          const std::string& account_path,
                                                          const FcmEndpoints& endpoints,
                                                          WallClock clock);

}  // namespace talvenor::wakegate
