// Steps 16 and 18: the group state store and the tombstones of deleted channels and groups.
#include "cmd/node/databases.h"
#include "cmd/node/steps.h"
#include "internal/groups/groups.h"
#include "internal/tombstones/tombstones.h"

namespace talvenor::node {

using platform::Error;
using platform::Status;

Status StepGroups(NodeContext& ctx) {
  auto db = OpenStartupDb(ctx, ctx.flags.group_db, kShortLockWait, "open group db");
  if (!db) return db.error();
  auto store = groups::Store::NewStore(*db);
  if (!store) return Error::Wrap("init group store", store.error());
  ctx.groups = *store;
  return platform::Ok();
}

Status StepTombstones(NodeContext& ctx) {
  auto store = tombstones::Store::NewStore(ctx.flags.tombstone_db);
  if (!store) return Error::Wrap("tombstones store", store.error());
  ctx.tombstones = *store;
  std::shared_ptr<tombstones::Store> s = ctx.tombstones;
  ctx.cleanups.Push("close tombstones.db", [s] { s->Close(); });
  return platform::Ok();
}

}  // namespace talvenor::node
