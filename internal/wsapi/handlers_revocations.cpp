/*
 * Adds the revocation publish and unpublish requests to the handler table.
 */
#include "internal/revocations/revocations.h"
#include "internal/wsapi/detail/handlers.h"

namespace talvenor::wsapi {

void RegisterRevocationHandlers(const RevocationDeps& deps, HandlerTable& handlers) {
  // Without a store neither type enters the table, so these handlers never see a null one.
  if (!deps.store) return;
  AddHandlers(
      deps, handlers,
      {{"publish_revocation", &AnswerStoreRequest<&revocations::HandlePublish, RevocationDeps>},
       {"unpublish_revocation",
        &AnswerStoreRequest<&revocations::HandleUnpublish, RevocationDeps>}});
}

}  // namespace talvenor::wsapi
