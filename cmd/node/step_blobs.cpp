// Steps 13, 15, 25 (its pairing half) and 29: the backup store on backup.db, the media store on
// relay_media.db, the pairing rendezvous with its janitor, and the media expiry task.
#include <chrono>

#include "cmd/node/databases.h"
#include "cmd/node/steps.h"
#include "internal/backup/backup.h"
#include "internal/media/media.h"
#include "internal/pairing/pairing.h"

namespace talvenor::node {

using platform::Error;
using platform::Status;

// The path is built from the storage path and a fixed file name, while the media database below
// takes its path from a flag.
Status StepBackups(NodeContext& ctx) {
  auto db = OpenStartupDb(ctx, FixedPath(ctx.StoragePath(), "backup.db"), kNoLockWait, "backup db");
  if (!db) return db.error();
  auto store = backup::Store::NewStore(*db);
  if (!store) return Error::Wrap("backup store", store.error());
  ctx.backups = *store;
  return platform::Ok();
}

Status StepMedia(NodeContext& ctx) {
  auto db = OpenStartupDb(ctx, ctx.flags.media_db, kLockWait, "open media db");
  if (!db) return db.error();
  auto store = media::Store::NewStore(*db, media::kDefaultMaxPerUser, ctx.MediaLimitBytes());
  if (!store) return Error::Wrap("init media store", store.error());
  ctx.media = *store;
  return platform::Ok();
}

// The store gets no database here. Its janitor runs in a group of its own, so it can be stopped
// separately from the root's tasks.
Status StepPairing(NodeContext& ctx) {
  ctx.pairing = std::make_shared<pairing::Store>(pairing::kSessionTtl);
  ctx.pairing_janitor = std::make_unique<platform::runtime::TaskGroup>();
  ctx.pairing_janitor->Spawn(ctx.pool->Next(), pairing::RunJanitor(ctx.pairing), "pairing-janitor");
  // The clean-up holds a plain pointer while ctx keeps ownership, so the clean-ups must run before
  // ctx is destroyed.
  platform::runtime::TaskGroup* group = ctx.pairing_janitor.get();
  ctx.cleanups.Push("stop pairing janitor", [group] { group->Shutdown(std::chrono::seconds(2)); });
  return platform::Ok();
}

// Needs ctx.media from StepMedia. The task belongs to the root and ends with its cancellation, so
// no clean-up is pushed here.
Status StepMediaExpiry(NodeContext& ctx) {
  ctx.root->Spawn(ctx.pool->Next(), media::RunExpiry(ctx.media), "media-expiry");
  return platform::Ok();
}

}  // namespace talvenor::node
