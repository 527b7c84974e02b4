// Step 18: the tombstones of deleted channels and groups.
#include "cmd/node/steps.h"
#include "internal/tombstones/tombstones.h"

namespace talvenor::node {

using platform::Error;
using platform::Status;

Status StepTombstones(NodeContext& ctx) {
  auto store = tombstones::Store::NewStore(ctx.flags.tombstone_db);
  if (!store) return Error::Wrap("tombstones store", store.error());
  ctx.tombstones = *store;
  std::shared_ptr<tombstones::Store> s = ctx.tombstones;
  ctx.cleanups.Push("close tombstones.db", [s] { s->Close(); });
  return platform::Ok();
}

}  // namespace talvenor::node
