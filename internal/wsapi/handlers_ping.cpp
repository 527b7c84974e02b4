#include "internal/wsapi/detail/handlers.h"

namespace talvenor::wsapi {
namespace {

Task<void> OnPing(Session& session, std::string payload) {
  (void)payload;
  Status st = co_await session.Reply("pong");
  (void)st;  // a failed write ends the session at its next read
}

}  // namespace

void RegisterPingHandlers(HandlerTable& handlers) { handlers.emplace("ping", &OnPing); }

}  // namespace talvenor::wsapi
