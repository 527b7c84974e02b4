// Step 6: the peer-to-peer host on P+1 with the libp2p identity. The DHT attaches to this host.
#include "cmd/node/addresses.h"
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
  cfg.listen_addrs = {P2pListenAddress(ctx.listen_addr, ctx.config.Port)};
  cfg.workers = ctx.p2p_workers.get();
  auto host = p2p::Host::New(*ctx.pool, std::move(cfg));
  if (!host) return Error::Wrap("dht", Error::Wrap("create host", host.error()));
  // The DHT node (StepDhtNode) owns the host from here and closes it.
  ctx.p2p_host = *host;
  return platform::Ok();
}

}  // namespace talvenor::node
