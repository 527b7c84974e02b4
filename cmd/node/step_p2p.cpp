// Step 6: the peer-to-peer host on P+1 with the libp2p identity. The DHT attaches to this host.
#include "cmd/node/steps.h"
#include "platform/log/log.h"
#include "platform/p2p/host/host.h"

namespace talvenor::node {

using platform::Error;
using platform::Status;
namespace p2p = platform::p2p;

Status StepP2pHost(NodeContext& ctx) {
  // The host's tasks await work on these threads, so they stop only after the host has.
  ctx.p2p_workers = std::make_unique<platform::runtime::WorkerPool>();
  ctx.cleanups.Push("stop the p2p worker threads", [w = ctx.p2p_workers.get()] { w->Shutdown(); });
  p2p::HostConfig cfg;
  cfg.identity = ctx.libp2p_key;
  cfg.listen_addrs = {platform::Sprintf("/ip4/0.0.0.0/tcp/%d", ctx.P2pPort())};
  cfg.workers = ctx.p2p_workers.get();
  auto host = p2p::Host::New(*ctx.pool, std::move(cfg));
  if (!host) return Error::Wrap("dht", Error::Wrap("create host", host.error()));
  ctx.p2p_host = *host;
  ctx.cleanups.Push("close the DHT node", [h = *host] { h->Shutdown(std::chrono::seconds(2)); });
  platform::log::Printf("DHT node id: %s", ctx.peer_id.ToString().c_str());
  if (ctx.flags.gossip_port != 0) {
    platform::log::Printf("--gossip-port %d ignored: gossip reuses the DHT host (port %d)",
                          ctx.flags.gossip_port, ctx.P2pPort());
  }
  return platform::Ok();
}

}  // namespace talvenor::node
