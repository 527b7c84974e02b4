// Step 31: the admin service, when ADMIN_TOKEN and --admin-addr are both set.
#include "cmd/node/admin_deps.h"
#include "cmd/node/admin_files.h"
#include "cmd/node/admin_sources.h"
#include "cmd/node/databases.h"
#include "cmd/node/steps.h"
#include "internal/adminapi/adminapi.h"
#include "internal/audit/audit.h"
#include "internal/banlist/banlist.h"
#include "internal/channels/channels.h"
#include "internal/fedpeers/store.h"
#include "internal/gossip/gossip.h"
#include "internal/identity/identity.h"
#include "internal/media/media.h"
#include "platform/http/server.h"
#include "platform/log/log.h"

namespace talvenor::node {

using platform::Error;
using platform::Status;

namespace {

// Gathers the node's services into one configuration for the admin server and starts that server
// when it is enabled. DepsOf copies shared pointers and wraps live figures in callbacks, so counts
// are read when asked for, while a service absent from the context at this point stays absent.
// StepAdmin therefore has to follow the steps whose services it shows. The audit store is opened
// here and shared between the dependencies and the server.
AdminDepsConfig DepsOf(NodeContext& ctx, std::shared_ptr<audit::Store> ledger) {
  const Flags& f = ctx.flags;
  AdminDepsConfig c{.router = ctx.router,
                    .dht = ctx.dht,
                    .media = ctx.media,
                    .bans = ctx.bans,
                    .users = ctx.user_store,
                    .channels = ctx.channels,
                    .posts = ctx.posts,
                    .comments = ctx.comments,
                    .subs = ctx.channel_subs,
                    .replication = ctx.gossip,
                    .reports = ctx.reports,
                    .offline = ctx.offline_store,
                    .log_ring = ctx.log_ring,
                    .media_limit = ctx.MediaLimitBytes(),
                    .start_unix = ctx.start_time_unix};
  // Paths are listed whether or not the store was opened. Reports, groups and push have a path
  // here but no entry in the counts below.
  c.db_paths = {{"users", f.user_db},  {"channels", f.channel_db},   {"reports", f.report_db},
                {"media", f.media_db}, {"groups", f.group_db},       {"push", f.push_db},
                {"bans", f.ban_db},    {"neighbors", f.neighbor_db}, {"audit", f.audit_db}};
  // An entry is added only for a store that exists, so a missing one has no key in the map rather
  // than a count of zero.
  if (ctx.user_store) c.counts["users"] = [s = ctx.user_store] { return s->Count(); };
  if (ctx.channels) c.counts["channels"] = [s = ctx.channels] { return s->Count(); };
  if (ctx.media) c.counts["media"] = [s = ctx.media] { return s->Count(); };
  if (ctx.bans) c.counts["bans"] = [s = ctx.bans] { return s->Count(); };
  if (ctx.neighbor_store) {
    c.counts["neighbors"] = [s = ctx.neighbor_store] { return s->Count(); };
  }
  // Needs no test, as StepAdmin calls this only after the audit store opened. The parameter is
  // moved into the callback, which then shares ownership.
  c.counts["audit"] = [s = std::move(ledger)] { return s->Count(); };
  // A borrowed pointer: the context owns the root group and must keep it for as long as the
  // callback can run. The figure covers this group only, so the invite janitor's separate group is
  // not in it.
  platform::runtime::TaskGroup* root = ctx.root.get();
  c.tasks = [root] { return static_cast<int64_t>(root->Active()); };
  if (ctx.neighbors) c.neighbors = NeighborsOf(ctx.neighbors);
  if (ctx.federation) c.metric_sources.push_back(FederationMetrics());
  if (ctx.gossip) c.metric_sources.push_back(GossipMetrics(ctx.gossip));
  c.metric_sources.push_back(SendRefusalMetrics());
  if (ctx.sfu) {
    std::shared_ptr<sfu::Manager> calls = ctx.sfu;
    c.metric_sources.push_back(SfuMetrics([calls] { return calls->Counts(); }));
  }
  return c;
}

}  // namespace

Status StepAdmin(NodeContext& ctx) {
  // Both values are required; with either one empty, the step succeeds without opening the audit
  // database.
  ctx.admin_enabled = !ctx.admin_token.empty() && !ctx.flags.admin_addr.empty();
  if (!ctx.admin_enabled) {
    platform::log::Print("admin UI disabled (no ADMIN_TOKEN)");
    return platform::Ok();
  }
  auto db = OpenStartupDb(ctx, ctx.flags.audit_db, kLockWait, "open audit db");
  if (!db) return db.error();
  auto ledger = audit::Store::NewStore(*db);
  if (!ledger) return Error::Wrap("init audit store", ledger.error());

  adminapi::ServerConfig config{
      .addr = ctx.flags.admin_addr,
      .allowed_hosts = ctx.flags.admin_allowed_hosts,
      .token = ctx.admin_token,
      .deps = std::make_shared<AdminDeps>(DepsOf(ctx, *ledger)),
      .audit = *ledger,
      .files = AdminFiles(),
  };
  auto admin = std::make_shared<adminapi::Server>(std::move(config));
  // The service is an operator's convenience: a node that cannot bind it goes on relaying.
  auto http = admin->ListenAndServe(*ctx.pool, admin);
  // From here a failure is only logged, whereas a failure to open the audit database or its store
  // is returned as an error.
  if (!http) {
    platform::log::Printf("admin server stopped: %s", http.error().c_str());
    return platform::Ok();
  }
  std::shared_ptr<platform::http::Server> server = std::move(*http);
  // Goes on the stop_serving list instead of the clean-ups; the callback's shared pointer keeps
  // the server alive until then.
  ctx.stop_serving.push_back([server] { server->Shutdown(std::chrono::seconds(1)); });
  return platform::Ok();
}

}  // namespace talvenor::node
