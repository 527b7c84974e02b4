#include "internal/revocations/revocations.h"
#include "internal/wsapi/detail/handlers.h"

namespace talvenor::wsapi {
namespace {

Task<void> OnPublishRevocation(const RevocationDeps& deps, Session& session, std::string payload) {
  Status st =
      co_await session.Answer(revocations::HandlePublish(*deps.store, session.pub_key(), payload));
  (void)st;  // a failed write ends the session at its next read
}

Task<void> OnUnpublishRevocation(const RevocationDeps& deps, Session& session,
                                 std::string payload) {
  Status st = co_await session.Answer(
      revocations::HandleUnpublish(*deps.store, session.pub_key(), payload));
  (void)st;
}

}  // namespace

void RegisterRevocationHandlers(const RevocationDeps& deps, HandlerTable& handlers) {
  if (!deps.store) return;
  auto shared = std::make_shared<const RevocationDeps>(deps);
  handlers.emplace("publish_revocation", BindHandler(shared, &OnPublishRevocation));
  handlers.emplace("unpublish_revocation", BindHandler(shared, &OnUnpublishRevocation));
}

}  // namespace talvenor::wsapi
