// The Apple Push Notification service sender: HTTP/2 requests signed with an ES256 provider token.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cmd/wakegate/clock.h"
#include "cmd/wakegate/jws.h"
#include "cmd/wakegate/sender.h"
#include "platform/http/client.h"

namespace talvenor::wakegate {

inline constexpr std::string_view kApnsProductionBase = "https://api.push.apple.com";
inline constexpr std::string_view kApnsSandboxBase = "https://api.sandbox.push.apple.com";

// The fixed push of one kind.
struct ApnsPush {
  std::string_view body;
  std::chrono::seconds lifetime;
  std::string_view push_type;
  std::string_view priority;
  std::string_view collapse_id;  // empty: no "apns-collapse-id" header
};
// The push for "message" or "request"; nullptr for any other kind.
const ApnsPush* ApnsPushFor(std::string_view kind);

// Reads the .p8 auth key: a PKCS #8 PEM file holding a P-256 ECDSA key.
platform::Result<PrivateKey> LoadApnsKey(const std::string& path);

// The provider token shared by the production and the sandbox client.
class ApnsJwt {
 public:
  static constexpr std::chrono::minutes kReuseFor{40};
  static constexpr std::chrono::minutes kRejectedWait{20};

  ApnsJwt(PrivateKey key, std::string key_id, std::string team_id, WallClock clock);

  // The current token, a new one when it is 40 minutes old, or an error during the 20 minutes
  // after APNs refused the current one.
  platform::Result<std::string> Bearer();
  // Marks `token` refused by APNs, unless a newer token has replaced it meanwhile.
  void Reject(std::string_view token);

 private:
  const PrivateKey key_;
  const std::string key_id_;
  const std::string team_id_;
  const WallClock clock_;
  std::mutex mu_;
  std::string token_;
  WallTime issued_{};
  bool rejected_ = false;
};

class ApnsClient : public Sender {
 public:
  // base: the endpoint without a trailing slash ("https://api.push.apple.com").
  ApnsClient(std::string base, std::string topic, std::shared_ptr<ApnsJwt> jwt,
             std::shared_ptr<platform::http::Transport> http, WallClock clock);

  platform::Status Send(std::string_view token, std::string_view kind) override;

 private:
  const std::string base_;
  const std::string topic_;
  const std::shared_ptr<ApnsJwt> jwt_;
  const std::shared_ptr<platform::http::Transport> http_;
  const WallClock clock_;
};

// The options of the HTTP client both APNs clients share.
platform::http::ClientOptions ApnsHttpOptions();

}  // namespace talvenor::wakegate
