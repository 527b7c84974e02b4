#include "internal/wsapi/detail/handlers.h"

#include "internal/channels/comments.h"
#include "internal/channels/limiter.h"
#include "internal/wsapi/detail/core.h"

namespace talvenor::wsapi {

using platform::Error;

const Error& ErrInvalidPayload() {
  static const Error e = Error::Sentinel("invalid_payload");
  return e;
}

std::string_view LogPrefix(std::string_view text) { return text.substr(0, 8); }

void RegisterHandlers(const ServerConfig& config, HandlerTable& handlers) {
  RegisterPingHandlers(handlers);
  RegisterMessageHandlers({config.send_auth, config.router, config.offline_store}, handlers);
  RegisterPushHandlers({config.push_store}, handlers);
  RegisterAccountHandlers(
      {config.registry, config.router, config.prekeys, config.devices, config.offline_store,
       config.push_store, config.revocations, config.backup},
      handlers);
  RegisterInviteHandlers({config.invites}, handlers);
  RegisterRevocationHandlers({config.revocations}, handlers);
  RegisterGroupHandlers({config.groups, config.tombstones}, handlers);
  RegisterCallHandlers({config.turn, {}}, handlers);
  ChannelDeps channel_deps{config.channels,
                           config.posts,
                           config.comments,
                           config.channel_subs,
                           config.reports,
                           config.tombstones,
                           std::make_shared<channels::Limiter>(),
                           config.router,
                           config.replication,
                           config.background};
  // One limiter for the node: comments and subscriptions share it.
  if (config.comments) config.comments->SetLimiter(channel_deps.limiter);
  RegisterChannelHandlers(channel_deps, handlers);
  RegisterPostHandlers(channel_deps, handlers);
  RegisterPairingHandlers({config.pairing}, handlers);
  RegisterMediaHandlers({config.media}, handlers);
  RegisterBackupHandlers({config.backup}, handlers);
  RegisterPrekeyHandlers({config.prekeys, config.registry}, handlers);
  RegisterDeviceHandlers({config.devices, config.router, config.offline_store}, handlers);
}

}  // namespace talvenor::wsapi
