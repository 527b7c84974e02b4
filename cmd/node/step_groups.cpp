// Steps 16 and 18: the group state store with the group-call SFU on it, and the tombstones of
// deleted channels and groups.
#include "cmd/node/databases.h"
#include "cmd/node/steps.h"
#include "internal/groups/groups.h"
#include "internal/sfu/sfu.h"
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
  // The SFU checks call membership in the group store, so it exists exactly when the store does;
  // its clean-up ends every call before the store closes.
  auto manager = sfu::NewManagerWithNetwork(ctx.groups, ctx.sfu_advertise_ip,
                                            ctx.flags.sfu_udp_port, ctx.flags.sfu_loopback);
  if (!manager) return manager.error();  // "sfu: ..."
  ctx.sfu = std::move(*manager);
  std::shared_ptr<sfu::Manager> calls = ctx.sfu;
  ctx.cleanups.Push("close the SFU", [calls] { calls->Close(); });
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
