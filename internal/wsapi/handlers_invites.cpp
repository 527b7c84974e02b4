#include "internal/invites/invites.h"
#include "internal/wsapi/detail/handlers.h"

namespace talvenor::wsapi {
namespace {

Task<void> OnPublishInvite(const InviteDeps& deps, Session& session, std::string payload) {
  Status st =
      co_await session.Answer(invites::HandlePublish(*deps.store, session.pub_key(), payload));
  (void)st;  // a failed write ends the session at its next read
}

Task<void> OnClaimInvite(const InviteDeps& deps, Session& session, std::string payload) {
  Status st =
      co_await session.Answer(invites::HandleClaim(*deps.store, session.pub_key(), payload));
  (void)st;
}

Task<void> OnCancelInvite(const InviteDeps& deps, Session& session, std::string payload) {
  Status st =
      co_await session.Answer(invites::HandleCancel(*deps.store, session.pub_key(), payload));
  (void)st;
}

}  // namespace

void RegisterInviteHandlers(const InviteDeps& deps, HandlerTable& handlers) {
  if (!deps.store) return;
  auto shared = std::make_shared<const InviteDeps>(deps);
  handlers.emplace("publish_invite", BindHandler(shared, &OnPublishInvite));
  handlers.emplace("cancel_invite", BindHandler(shared, &OnCancelInvite));
  handlers.emplace("claim_invite", BindHandler(shared, &OnClaimInvite));
}

}  // namespace talvenor::wsapi
