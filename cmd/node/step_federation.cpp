// Steps 22 and 24: federation and the neighbour relays. Federation takes envelopes for users
// without a session here to other nodes over the shared host, keeps the hand-offs that failed in
// relay_fedqueue.db for its retrier, and serves the deliver protocol into the Router behind the
// gate of federation_auth, which checks the senders' tokens with this node's own send
// authorization (and answers other nodes' revocation questions). The neighbour manager keeps
// relay_neighbors.db and announces this node to its neighbours.
#include <chrono>

#include "cmd/node/databases.h"
#include "cmd/node/steps.h"
#include "internal/federation/federation.h"
#include "internal/federation/gate.h"
#include "internal/fedpeers/manager.h"
#include "internal/fedpeers/store.h"
#include "internal/identity/registry.h"
#include "internal/presence/presence.h"
#include "internal/router/router.h"
#include "internal/wsapi/send_auth.h"
#include "platform/log/log.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::node {

using platform::Error;
using platform::Status;
namespace p2p = platform::p2p;

namespace {

// A resolver lookup shares the bound of one transfer.
constexpr auto kResolveLimit = std::chrono::seconds(15);

platform::Task<Status> RouteLocal(std::shared_ptr<router::Router> router, protocol::Envelope env,
                                  bool is_request) {
  if (!router) co_return platform::Errorf("router stopped");
  Status st = co_await router->RouteLocal(std::move(env), is_request);
  co_return st;
}

platform::Task<std::vector<p2p::PeerId>> FindHomes(std::shared_ptr<presence::Provider> presence,
                                                   std::string pubkey) {
  if (!presence) co_return std::vector<p2p::PeerId>{};
  auto homes = co_await presence->FindHomes(std::move(pubkey));
  co_return homes;
}

}  // namespace

Status StepFederation(NodeContext& ctx) {
  auto mode =
      federation::ParseAuthMode(FederationAuthSetting(ctx.flags, ctx.config.FederationAuth));
  if (!mode) return Error::Wrap("federation_auth", mode.error());
  auto db = OpenStartupDb(ctx, ctx.flags.fedqueue_db, kLockWait, "fedqueue db");
  if (!db) return db.error();
  auto queue = federation::Queue::New(*db);
  if (!queue) return Error::Wrap("fedqueue", queue.error());
  ctx.fed_queue = *queue;

  federation::FederationDeps deps;
  deps.queue = ctx.fed_queue;
  deps.self = ctx.home_node_addr;
  deps.self_id = ctx.p2p_host->ID();
  deps.resolve = [registry = ctx.registry](std::string pubkey) {
    return registry->LookupByPubKey(std::move(pubkey), identity::Clock::now() + kResolveLimit);
  };
  // The Router holds the federation, so the federation holds the Router only weakly.
  deps.route_local = [weak = std::weak_ptr<router::Router>(ctx.router)](protocol::Envelope env,
                                                                        bool is_request) {
    return RouteLocal(weak.lock(), std::move(env), is_request);
  };
  federation::BindForwarders(deps, ctx.p2p_host);
  deps.find_hosts = [p = ctx.presence](std::string pubkey) {
    return p->FindHosts(std::move(pubkey));
  };
  deps.find_homes = [p = ctx.presence](std::string pubkey) {
    return p->FindHomes(std::move(pubkey));
  };
  ctx.federation = std::make_shared<federation::Federation>(std::move(deps));

  federation::GateDeps gate;
  gate.mode = *mode;
  gate.validator = ctx.send_auth;
  // Weakly: the gate lives in the host's stream handler, and the presence provider holds the host.
  gate.ask_homes = [weak_host = std::weak_ptr<p2p::Host>(ctx.p2p_host),
                    weak_presence = std::weak_ptr<presence::Provider>(ctx.presence)](
                       std::string revoker, std::string sender) {
    federation::FindFn find_homes = [weak_presence](std::string pubkey) {
      return FindHomes(weak_presence.lock(), std::move(pubkey));
    };
    return federation::AskHomes(weak_host.lock(), std::move(find_homes), std::move(revoker),
                                std::move(sender));
  };
  if (ctx.revocations) federation::RegisterRevokedHandler(*ctx.p2p_host, ctx.revocations);
  federation::RegisterDeliverHandler(*ctx.p2p_host, ctx.router,
                                     std::make_shared<federation::Gate>(std::move(gate)));
  platform::log::Printf("federation_auth: %s",
                        std::string(federation::AuthModeName(*mode)).c_str());
  ctx.router->SetFederation(ctx.federation);
  ctx.federation->StartRetrier(ctx.pool->Next().get_executor());
  ctx.cleanups.Push("stop the federation retrier", [f = ctx.federation] { f->Stop(); });
  return platform::Ok();
}

Status StepNeighbors(NodeContext& ctx) {
  auto db = OpenStartupDb(ctx, ctx.flags.neighbor_db, kLockWait, "open neighbor db");
  if (!db) return db.error();
  auto store = fedpeers::Store::New(*db);
  if (!store) return Error::Wrap("init neighbor store", store.error());
  ctx.neighbor_store = *store;
  fedpeers::ManagerDeps deps;
  deps.host = ctx.p2p_host;
  deps.store = ctx.neighbor_store;
  deps.self_addrs = {ctx.home_node_addr};
  ctx.neighbors = std::make_shared<fedpeers::Manager>(std::move(deps));
  ctx.neighbors->Start(ctx.pool->Next().get_executor());
  ctx.cleanups.Push("stop the neighbour manager", [m = ctx.neighbors] { m->Stop(); });
  return platform::Ok();
}

}  // namespace talvenor::node
