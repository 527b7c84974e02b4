/*
 * Adds three invite requests to the handler table, each answered through AnswerStoreRequest by its
 * own invites function.
 */
#include "internal/invites/invites.h"
#include "internal/wsapi/detail/handlers.h"

namespace talvenor::wsapi {

void RegisterInviteHandlers(const InviteDeps& deps, HandlerTable& handlers) {
  // Without a store the three names stay out of the table.
  if (!deps.store) return;
  AddHandlers(deps, handlers,
              {{"publish_invite", &AnswerStoreRequest<&invites::HandlePublish, InviteDeps>},
               {"cancel_invite", &AnswerStoreRequest<&invites::HandleCancel, InviteDeps>},
               {"claim_invite", &AnswerStoreRequest<&invites::HandleClaim, InviteDeps>}});
}

}  // namespace talvenor::wsapi
