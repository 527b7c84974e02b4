/*
 * Connects the two push-token requests to the push module, passing the store from the deps and the
 * public key from the session rather than from the payload.
 */
#include "internal/push/push.h"
#include "internal/wsapi/detail/handlers.h"

namespace talvenor::wsapi {
namespace {

Task<void> OnRegisterPushToken(const PushDeps& deps, Session& session, std::string payload) {
  Status st = co_await session.Answer(push::HandleRegister(
      deps.store.get(), session.pub_key(), payload, UnixSeconds(std::chrono::system_clock::now())));
  (void)st;  // a failed write ends the session at its next read
}

// Unlike registration, this sends no answer through the session.
Task<void> OnUnregisterPushToken(const PushDeps& deps, Session& session, std::string payload) {
  push::HandleUnregister(deps.store.get(), session.pub_key(), payload);
  co_return;
}

}  // namespace

void RegisterPushHandlers(const PushDeps& deps, HandlerTable& handlers) {
  AddHandlers(deps, handlers,
              {{"register_push_token", &OnRegisterPushToken},
               {"unregister_push_token", &OnUnregisterPushToken}});
}

}  // namespace talvenor::wsapi
