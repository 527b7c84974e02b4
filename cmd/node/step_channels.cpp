// Step 17: channels.db with the channel state, post, comment, subscription and channel handle
// stores, and reports.db with the report store.
#include "cmd/node/databases.h"
#include "cmd/node/steps.h"
#include "internal/channels/channels.h"
#include "internal/channels/comments.h"
#include "internal/channels/posts.h"
#include "internal/channels/subs.h"
#include "internal/handles/store.h"
#include "internal/reports/reports.h"

namespace talvenor::node {

using platform::Error;
using platform::Status;

// Five stores share channels.db, and their order matters: posts need the channel store, and
// comments need both channels and posts. An error returns at once and leaves the fields set so far
// in ctx; Run then performs the clean-ups pushed up to that point.
Status StepChannels(NodeContext& ctx) {
  auto db = OpenStartupDb(ctx, ctx.flags.channel_db, kShortLockWait, "open channel db");
  if (!db) return db.error();
  ctx.channels_db = *db;
  auto channels = channels::Store::NewStore(ctx.channels_db);
  if (!channels) return Error::Wrap("init channel store", channels.error());
  ctx.channels = *channels;

  // Opened after channels.db, so it is closed before it, as clean-ups run in reverse.
  auto report_db = OpenStartupDb(ctx, ctx.flags.report_db, kShortLockWait, "open report db");
  if (!report_db) return report_db.error();
  auto reports = reports::Store::NewStore(*report_db);
  if (!reports) return Error::Wrap("init report store", reports.error());
  ctx.reports = *reports;

  // The last argument caps the posts kept for a channel.
  auto posts = channels::PostStore::NewStore(ctx.channels_db, ctx.channels,
                                             channels::kNodeMaxPostsPerChannel);
  if (!posts) return Error::Wrap("init post store", posts.error());
  ctx.posts = *posts;
  auto comments = channels::CommentStore::NewStore(ctx.channels_db, ctx.channels, ctx.posts);
  if (!comments) return Error::Wrap("init comment store", comments.error());
  ctx.comments = *comments;
  auto subs = channels::SubStore::NewStore(ctx.channels_db);
  if (!subs) return Error::Wrap("init channelsubs store", subs.error());
  ctx.channel_subs = *subs;
  // Channel handles live in channels.db too, so this store needs no open or close of its own.
  auto handle_store = handles::Store::NewStore(ctx.channels_db);
  if (!handle_store) return Error::Wrap("init handle store", handle_store.error());
  ctx.handle_store = *handle_store;
  return platform::Ok();
}

}  // namespace talvenor::node
