// Step 26: the TURN relay.
#include "cmd/node/addresses.h"
#include "cmd/node/steps.h"
#include "internal/turn/server.h"
#include "platform/log/log.h"

namespace talvenor::node {

using platform::Status;

// Starts the TURN relay from the flags, the listen address and the secret that StepTurnSecret
// stored, so it must run after that step.
Status StepTurnRelay(NodeContext& ctx) {
  turn::ServerConfig config;
  config.public_host = ctx.flags.public_host;
  config.port = ctx.TurnPort();
  config.listen_address = TurnListenAddress(ctx.listen_addr);
  config.min_port = ctx.flags.turn_min_port;
  config.max_port = ctx.flags.turn_max_port;
  config.secret = ctx.turn_secret;
  config.allow_loopback_peers = ctx.flags.turn_allow_loopback_peers;
  auto server = turn::Server::NewServer(std::move(config), ctx.pool->Next());
  if (!server) {
    platform::log::Printf("TURN server warning: %s (continuing without TURN)",
                          server.error().c_str());
    // Start-up goes on without a relay: turn_server is left unset and no clean-up is registered,
    // so code using the pointer must allow for null.
    return platform::Ok();
  }
  ctx.turn_server = std::move(*server);
  std::shared_ptr<turn::Server> relay = ctx.turn_server;
  ctx.cleanups.Push("close the TURN relay", [relay] { relay->Close(); });
  platform::log::Printf("TURN server listening on :%d (url=%s)", ctx.TurnPort(),
                        ctx.turn_url.c_str());
  return platform::Ok();
}

}  // namespace talvenor::node
