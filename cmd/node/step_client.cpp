// Steps 9, 21, 28 and 30: the offline envelope store, the Router, the client connection service
// and the WebSocket listener.
#include "cmd/node/addresses.h"
#include "cmd/node/steps.h"
#include "internal/banlist/banlist.h"
#include "internal/dht/dht.h"
#include "internal/gossip/gossip.h"
#include "internal/handles/store.h"
#include "internal/homenode/store.h"
#include "internal/push/push.h"
#include "internal/router/fanout.h"
#include "internal/router/router.h"
#include "internal/turn/server.h"
#include "internal/wsapi/server.h"
#include "platform/log/log.h"

namespace talvenor::node {

using platform::Error;
using platform::Status;

// This store opens its file itself instead of going through OpenStartupDb, so the step has to push
// the closing clean-up too.
Status StepOfflineStore(NodeContext& ctx) {
  auto store = homenode::Store::NewStore(ctx.StoragePath() + "/messages.db");
  if (!store) return Error::Wrap("store", store.error());
  ctx.offline_store = *store;
  std::shared_ptr<homenode::Store> s = ctx.offline_store;
  // The captured shared pointer keeps the store alive until it is closed. The result of Close is
  // dropped, so a failure there does not hold up the remaining clean-ups.
  ctx.cleanups.Push("close messages.db", [s] { (void)s->Close(); });
  ctx.root->Spawn(ctx.pool->Next(), homenode::RunExpiry(ctx.offline_store), "homenode-expiry");
  return platform::Ok();
}

// Runs after the offline store and push steps, whose results it hands to the router as they are at
// that moment.
Status StepRouter(NodeContext& ctx) {
  ctx.router = std::make_shared<router::Router>();
  ctx.router->SetStore(ctx.offline_store);
  ctx.router->SetPush(ctx.push_store, ctx.push_notifier);
  // Wakes belong to their own group so shutdown cancels and waits for them while the push and
  // offline stores they read are still open.
  ctx.wake_tasks = std::make_unique<platform::runtime::TaskGroup>();
  ctx.router->SetTaskGroup(ctx.wake_tasks.get());
  ctx.fanout = router::Fanout::New(ctx.router, ctx.root.get());
  platform::runtime::TaskGroup* wakes = ctx.wake_tasks.get();
  // Pushed later than the clean-ups of those stores, so it runs earlier and gives the wakes up to
  // two seconds to end.
  ctx.cleanups.Push("stop push wakes", [wakes] { (void)wakes->Shutdown(std::chrono::seconds(2)); });
  return platform::Ok();
}

// Gathers what the earlier steps built into one configuration. The fields are read now, so a
// component whose step ran after this one would not reach the server; a new dependency needs its
// step placed before 28.
Status StepClientService(NodeContext& ctx) {
  wsapi::ServerConfig config;
  config.router = ctx.router;
  config.offline_store = ctx.offline_store;
  config.invites = ctx.invites;
  config.revocations = ctx.revocations;
  config.send_auth = ctx.send_auth;
  config.push_store = ctx.push_store;
  config.groups = ctx.groups;
  config.tombstones = ctx.tombstones;
  config.channels = ctx.channels;
  config.posts = ctx.posts;
  config.comments = ctx.comments;
  config.channel_subs = ctx.channel_subs;
  config.reports = ctx.reports;
  config.background = ctx.root.get();
  config.pairing = ctx.pairing;
  config.media = ctx.media;
  config.backup = ctx.backups;
  config.registry = ctx.registry;
  config.prekeys = ctx.prekeys;
  config.devices = ctx.devices;
  config.replication = ctx.gossip;
  config.handles = ctx.handle_store;
  config.dht = ctx.dht;
  // Without a DHT the callback stays unset. With one, the node's addresses are asked for at each
  // call, while the home address is fixed at this point.
  if (ctx.dht) {
    config.own_p2p_addrs = [dht = ctx.dht, home = ctx.home_node_addr] {
      return DialableAddresses(dht->Addrs(), dht->ID(), home);
    };
  }
  config.fanout = ctx.fanout;
  config.ban_checker = ctx.bans;
  config.receive_budget = ReceiveBudgetBytes(ctx.flags, ctx.config.ReceiveBudgetMB);
  // The last value tells the server whether the relay really started, which is why step 26 comes
  // first.
  config.turn = {ctx.turn_secret, ctx.turn_url, ctx.turn_server != nullptr};
  config.sfu = ctx.sfu;
  config.sfu_events = ctx.pool->Next().get_executor();
  auto server = wsapi::Server::NewServerWithConfig(std::move(config));
  // Passed on without a prefix, unlike the store errors in the other steps.
  if (!server) return server.error();
  ctx.ws_server = std::move(*server);
  return platform::Ok();
}

// Returns Ok whether or not the port could be bound, so a busy port does not end start-up.
Status StepServeWebSocket(NodeContext& ctx) {
  std::string address = WebSocketListenAddress(ctx.listen_addr, ctx.WebSocketPort());
  // Bound before the line is logged, so whoever waits for the line can connect at once. A
  // listener that cannot start is logged; the node goes on without it.
  const platform::asio::io_context* spare = ctx.p2p_host ? &ctx.p2p_host->context() : nullptr;
  auto bound = ctx.ws_server->Listen(address, *ctx.pool, spare);
  platform::log::Printf("WebSocket API listening on %s", address.c_str());
  if (!bound) {
    platform::log::Printf("http: %s", bound.error().c_str());
    return platform::Ok();
  }
  wsapi::Server* server = ctx.ws_server.get();
  // Shutdown runs the stop_serving entries before any clean-up, so the listener is stopped while
  // the stores behind it are still open. It is added only after a successful bind.
  ctx.stop_serving.push_back([server] { server->Shutdown(); });
  return platform::Ok();
}

}  // namespace talvenor::node
