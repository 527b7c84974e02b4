// Steps 12, 14, 20 and 25 (its invite janitor): the invite and revocation stores, the push-token
// store with the wake notifier, the send-authorization dependencies, and the hourly janitor.
#include <chrono>

#include "cmd/node/databases.h"
#include "cmd/node/steps.h"
#include "internal/invites/invites.h"
#include "internal/push/push.h"
#include "internal/revocations/revocations.h"
#include "internal/wsapi/send_auth.h"
#include "platform/encoding/encoding.h"

namespace talvenor::node {

using platform::Error;
using platform::Status;

// Prepares what message sending depends on: invites, revocations, push wake-ups and the token
// checks. The signing key must be in the context first, since three of the four steps sign or
// check with it or hand it on. StepSendAuth copies the revocation store's pointer and
// StepInviteJanitor the invite store's, so both come after this step.
Status StepInvitesAndRevocations(NodeContext& ctx) {
  auto inv = invites::Store::NewStore(ctx.StoragePath() + "/invites.db", ctx.signer.private_key);
  if (!inv) return Error::Wrap("invites", inv.error());
  ctx.invites = *inv;
  std::shared_ptr<invites::Store> i = ctx.invites;
  // Registered before the next store is opened, so invites.db already has its clean-up if opening
  // revocations.db fails.
  ctx.cleanups.Push("close invites.db", [i] { i->Close(); });

  auto rev = revocations::Store::NewStore(ctx.StoragePath() + "/revocations.db");
  if (!rev) return Error::Wrap("revocations", rev.error());
  ctx.revocations = *rev;
  std::shared_ptr<revocations::Store> r = ctx.revocations;
  ctx.cleanups.Push("close revocations.db", [r] { r->Close(); });
  return platform::Ok();
}

Status StepPush(NodeContext& ctx) {
  auto db = OpenStartupDb(ctx, ctx.flags.push_db, kLockWait, "open push db");
  if (!db) return db.error();
  auto store = push::Store::NewStore(*db);
  if (!store) return Error::Wrap("init push store", store.error());
  ctx.push_store = *store;
  if (!ctx.flags.wakegate_url.empty()) {
    push::HTTPNotifier::Options options;
    options.url = ctx.flags.wakegate_url;
    options.node_priv = ctx.signer.private_key;
    options.node_pub = platform::encoding::RawUrlEncode(ctx.signer.public_key.Bytes());
    options.timeout = std::chrono::seconds(5);
    ctx.push_notifier = std::make_shared<push::HTTPNotifier>(std::move(options));
  } else {
    // Without a URL a notifier object is still set, so push_notifier is not null after this step
    // succeeds.
    ctx.push_notifier = std::make_shared<push::NoopNotifier>();
  }
  return platform::Ok();
}

Status StepSendAuth(NodeContext& ctx) {
  auto deps = std::make_shared<wsapi::ValidatorDeps>();
  deps->node_pub = ctx.signer.public_key;
  deps->node_priv = ctx.signer.private_key;
  deps->token_cache = std::make_shared<wsapi::UsedTokenCache>();
  deps->revocations = ctx.revocations;
  deps->receipt_cache = std::make_shared<wsapi::VerifiedReceiptCache>();
  ctx.send_auth = std::move(deps);
  return platform::Ok();
}

Status StepInviteJanitor(NodeContext& ctx) {
  // The janitor gets a group of its own, so it can be stopped apart from the tasks in the root
  // group.
  ctx.invite_janitor = std::make_unique<platform::runtime::TaskGroup>();
  ctx.invite_janitor->Spawn(ctx.pool->Next(), invites::RunJanitor(ctx.invites), "invites-janitor");
  // The clean-up borrows this pointer from the context, so the context must keep the group until
  // the clean-ups have run.
  platform::runtime::TaskGroup* group = ctx.invite_janitor.get();
  ctx.cleanups.Push("stop invite janitor", [group] { group->Shutdown(std::chrono::seconds(2)); });
  return platform::Ok();
}

}  // namespace talvenor::node
