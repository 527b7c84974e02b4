// The gateway's three endpoints as plain functions of a request: "/wake", "/admin/allowlist" and
// "/healthz". The HTTP server hands every request here on a worker thread; sending may block.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/wakegate/allowlist.h"
#include "cmd/wakegate/clock.h"
#include "cmd/wakegate/limiter.h"
#include "cmd/wakegate/senders.h"

namespace talvenor::wakegate {

struct Reply {
  int status = 200;
  std::string content_type;  // empty: no body
  std::string body;
};

struct GatewayRequest {
  std::string path;                      // without the query
  std::optional<std::string> admin_key;  // the "X-Admin-Key" header
  std::string body;
};

// Request bodies beyond these sizes are refused before they are read whole.
inline constexpr size_t kMaxWakeBody = 64 << 10;
inline constexpr size_t kMaxAdminBody = 4 << 20;

class Gateway {
 public:
  static constexpr std::chrono::seconds kReplayWindow{300};

  Gateway(Senders senders, Allowlist* allowlist, Limiter* limiter, std::string admin_key,
          WallClock clock);

  Reply Handle(const GatewayRequest& request);

  Reply Wake(std::string_view body);
  Reply AdminAllowlist(const std::optional<std::string>& admin_key, std::string_view body);
  Reply Healthz() const;

 private:
  const Senders senders_;
  Allowlist* const allowlist_;
  Limiter* const limiter_;
  const std::string admin_key_;
  const WallClock clock_;
};

// A plain-text refusal: the status and the text followed by a line feed.
Reply PlainError(int status, std::string_view text);

}  // namespace talvenor::wakegate
