// Steps 6 (the DHT on the host), 7, 19 and 21 (presence): the user directory. The DHT joins the
// host of step 6; the registry and its store come next; the republisher waits for the bootstrap
// peers, and so does the re-seed of the stored user records: put before any peer is connected,
// they would reach nobody.
#include <chrono>

#include "cmd/node/databases.h"
#include "cmd/node/steps.h"
#include "internal/channels/subs.h"
#include "internal/dht/dht.h"
#include "internal/handles/republisher.h"
#include "internal/identity/registry.h"
#include "internal/presence/presence.h"
#include "internal/router/router.h"
#include "platform/log/log.h"
#include "platform/p2p/host/host.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::node {

using platform::Error;
using platform::Status;
using platform::Task;
namespace p2p = platform::p2p;

namespace {

constexpr auto kBootstrapDialLimit = std::chrono::seconds(10);

// The presence provider as the Router and the registry see it.
class PresenceHooks : public router::Presence, public identity::HomeAdvertiser {
 public:
  explicit PresenceHooks(std::shared_ptr<presence::Provider> p) : p_(std::move(p)) {}
  void Online(std::string pubkey) override { p_->Online(std::move(pubkey)); }
  void Offline(std::string pubkey) override { p_->Offline(std::move(pubkey)); }
  void AdvertiseHome(std::string pubkey) override { p_->AdvertiseHome(std::move(pubkey)); }

 private:
  std::shared_ptr<presence::Provider> p_;
};

// The subscription store as the republisher asks it: a channel nobody here subscribes to is not
// put into the DHT again.
class SubscriberCount : public handles::SubscriberCounter {
 public:
  explicit SubscriberCount(std::shared_ptr<channels::SubStore> subs) : subs_(std::move(subs)) {}
  platform::Result<uint64_t> CountChannel(std::string_view channel_id) override {
    return subs_->CountChannel(channel_id);
  }

 private:
  std::shared_ptr<channels::SubStore> subs_;
};

// Dials every bootstrap peer, then puts the stored user records into the DHT again and starts
// the republisher, whose first pass then reaches the network too.
Task<void> JoinNetwork(std::shared_ptr<dht::Node> node, std::vector<p2p::AddrInfo> peers,
                       std::shared_ptr<identity::Registry> registry,
                       std::shared_ptr<handles::Republisher> republisher) {
  for (p2p::AddrInfo& info : peers) {
    const std::string id = info.id.ToString();
    Status st =
        co_await node->Connect(std::move(info), handles::Clock::now() + kBootstrapDialLimit);
    if (st) {
      platform::log::Printf("bootstrap-peer: connected %s", id.c_str());
    } else {
      platform::log::Printf("bootstrap-peer: dial %s: %s", id.c_str(), st.error().c_str());
    }
  }
  node->DHT()->Bootstrap();
  Status seeded = co_await registry->RepublishAll();
  if (!seeded) platform::log::Printf("registry re-seed: %s", seeded.error().c_str());
  if (republisher) {
    auto executor = co_await platform::asio::this_coro::executor;
    republisher->Start(std::move(executor));
  }
}

}  // namespace

Status StepDhtNode(NodeContext& ctx) {
  auto node = dht::Node::NewNode(ctx.p2p_host, identity::VerifyRecord);
  if (!node) {
    ctx.p2p_host->Shutdown(std::chrono::seconds(2));
    return Error::Wrap("dht", node.error());
  }
  ctx.dht = *node;
  ctx.cleanups.Push("close the DHT node", [n = ctx.dht] { n->Close(); });
  platform::log::Printf("DHT node id: %s", ctx.dht->ID().c_str());
  if (ctx.flags.gossip_port != 0) {
    platform::log::Printf("--gossip-port %d ignored: gossip reuses the DHT host (port %d)",
                          ctx.flags.gossip_port, ctx.P2pPort());
  }
  return platform::Ok();
}

Status StepRegistry(NodeContext& ctx) {
  auto db = OpenStartupDb(ctx, ctx.flags.user_db, kLockWait, "user db");
  if (!db) return db.error();
  auto store = identity::Store::NewStore(*db);
  if (!store) return Error::Wrap("user store", store.error());
  ctx.user_store = *store;
  ctx.registry = std::make_shared<identity::Registry>(
      identity::RegistryDeps{ctx.dht, ctx.user_store, ctx.home_node_addr});
  for (const std::string& text : ctx.flags.bootstrap_peers) {
    auto info = p2p::AddrInfoFromString(text);
    if (!info) {
      platform::log::Printf("bootstrap-peer: bad multiaddr \"%s\": %s", text.c_str(),
                            info.error().c_str());
      continue;
    }
    ctx.bootstrap_peers.push_back(std::move(*info));
  }
  return platform::Ok();
}

Status StepHandleRepublisher(NodeContext& ctx) {
  handles::RepublisherDeps deps;
  deps.dht = ctx.dht;
  deps.store = ctx.handle_store;
  deps.users = ctx.registry;
  if (ctx.channel_subs) deps.subscribers = std::make_shared<SubscriberCount>(ctx.channel_subs);
  ctx.republisher = std::make_shared<handles::Republisher>(std::move(deps));
  ctx.cleanups.Push("cancel the channel handle republisher", [r = ctx.republisher] { r->Stop(); });
  return platform::Ok();
}

Status StepPresence(NodeContext& ctx) {
  auto provider = std::make_shared<presence::Provider>(ctx.dht);
  provider->Start();
  auto hooks = std::make_shared<PresenceHooks>(provider);
  ctx.router->SetPresence(hooks);
  ctx.registry->SetHomeAdvertiser(hooks);
  provider->StartHome([store = ctx.user_store] {
    std::vector<std::string> keys;
    auto records = store->List();
    if (records) {
      for (const auto& rec : *records) keys.push_back(rec.pubkey);
    }
    return keys;
  });
  ctx.presence = provider;
  ctx.cleanups.Push("stop presence", [provider] { provider->Stop(); });

  // Joining the network runs beside the rest of start-up; it ends before the stores it reads
  // close.
  ctx.directory_tasks = std::make_unique<platform::runtime::TaskGroup>();
  ctx.directory_tasks->Spawn(
      ctx.pool->Next(), JoinNetwork(ctx.dht, ctx.bootstrap_peers, ctx.registry, ctx.republisher),
      "join-network");
  ctx.cleanups.Push("stop joining the network", [g = ctx.directory_tasks.get()] {
    (void)g->Shutdown(std::chrono::seconds(2));
  });
  return platform::Ok();
}

}  // namespace talvenor::node
