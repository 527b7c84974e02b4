#include "internal/turn/credentials.h"
#include "internal/wsapi/detail/handlers.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace talvenor::wsapi {
namespace {

// "turn_credentials_result" {"turn_url","username","password","ttl_sec"}: no field is left out,
// so a client without TURN sees the empty values.
std::string CredentialsPayload(std::string_view url, const turn::Credentials& c) {
  return platform::json::Writer()
      .String("turn_url", url)
      .String("username", c.username)
      .String("password", c.password)
      .Int("ttl_sec", c.ttl_sec)
      .Text();
}

Task<void> OnGetTurnCredentials(const CallDeps& deps, Session& session, std::string payload) {
  (void)payload;  // the request has no fields
  const std::string& pubkey = session.pub_key();
  if (!deps.turn.Configured()) {
    platform::log::Printf("get_turn_credentials: turn not configured for %s",
                          std::string(LogPrefix(pubkey)).c_str());
    // Built before the co_await: GCC 12 destroys temporaries of a co_await's full expression
    // wrongly.
    const std::string empty = CredentialsPayload("", turn::Credentials{});
    Status st = co_await session.Reply("turn_credentials_result", empty);
    (void)st;  // a failed write ends the session at its next read
    co_return;
  }
  auto issued = turn::Issue(deps.turn.secret, pubkey, platform::UnixSeconds(deps.clock));
  if (!issued) {
    platform::log::Printf("get_turn_credentials: %s", issued.error().c_str());
    Status st = co_await session.ReplyError("internal_error");
    (void)st;
    co_return;
  }
  platform::log::Printf("get_turn_credentials: ok pubKey=%s url=%s",
                        std::string(LogPrefix(pubkey)).c_str(), deps.turn.url.c_str());
  const std::string payload_out = CredentialsPayload(deps.turn.url, *issued);
  Status st = co_await session.Reply("turn_credentials_result", payload_out);
  (void)st;
}

}  // namespace

void RegisterCallHandlers(const CallDeps& deps, HandlerTable& handlers) {
  if (deps.turn.secret.empty()) return;
  AddHandlers(deps, handlers, {{"get_turn_credentials", &OnGetTurnCredentials}});
}

}  // namespace talvenor::wsapi
