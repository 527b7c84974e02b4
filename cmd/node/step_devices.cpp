// Step 10: the prekey store on prekeys.db and the device-list store on devices.db.
#include "cmd/node/steps.h"
#include "internal/devices/devices.h"
#include "internal/prekeys/prekeys.h"

namespace talvenor::node {

using platform::Error;
using platform::Status;

Status StepPrekeysAndDevices(NodeContext& ctx) {
  auto prekeys = prekeys::Store::NewStore(ctx.StoragePath() + "/prekeys.db");
  if (!prekeys) return Error::Wrap("prekeys.NewStore", prekeys.error());
  ctx.prekeys = *prekeys;
  // The clean-up holds its own reference, so the store outlives any reset of the field in ctx.
  std::shared_ptr<prekeys::Store> p = ctx.prekeys;
  ctx.cleanups.Push("close prekeys.db", [p] { p->Close(); });

  auto devices = devices::Store::NewStore(ctx.StoragePath() + "/devices.db");
  if (!devices) return Error::Wrap("devices.NewStore", devices.error());
  ctx.devices = *devices;
  std::shared_ptr<devices::Store> d = ctx.devices;
  ctx.cleanups.Push("close devices.db", [d] { d->Close(); });
  return platform::Ok();
}

}  // namespace talvenor::node
