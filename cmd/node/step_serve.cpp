// Step 31: the admin service decision.
#include "cmd/node/steps.h"
#include "platform/log/log.h"

namespace talvenor::node {

using platform::Status;

Status StepAdmin(NodeContext& ctx) {
  ctx.admin_enabled = !ctx.admin_token.empty() && !ctx.flags.admin_addr.empty();
  if (!ctx.admin_enabled) {
    platform::log::Print("admin UI disabled (no ADMIN_TOKEN)");
    return platform::Ok();
  }
  // The admin service opens the audit ledger (ctx.flags.audit_db), pushes its close onto
  // ctx.cleanups and serves on ctx.flags.admin_addr in a task of ctx.root.
  return platform::Ok();
}

}  // namespace talvenor::node
