// Step 27: the ban list on relay_bans.db.
#include "cmd/node/databases.h"
#include "cmd/node/steps.h"
#include "internal/banlist/banlist.h"

namespace talvenor::node {

using platform::Error;
using platform::Status;

// OpenStartupDb puts the given label on its own error, so only the store's error is wrapped here.
// ctx.bans is set last and stays unset on failure.
Status StepBans(NodeContext& ctx) {
  auto db = OpenStartupDb(ctx, ctx.flags.ban_db, kLockWait, "open ban db");
  if (!db) return db.error();
  auto store = banlist::Store::NewStore(*db);
  if (!store) return Error::Wrap("init ban store", store.error());
  ctx.bans = *store;
  return platform::Ok();
}

}  // namespace talvenor::node
