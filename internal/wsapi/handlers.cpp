#include "internal/wsapi/detail/handlers.h"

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
  RegisterAccountHandlers({config.registry, config.router, config.prekeys, config.devices,
                           config.offline_store, config.push_store, config.revocations},
                          handlers);
  RegisterInviteHandlers({config.invites}, handlers);
  RegisterRevocationHandlers({config.revocations}, handlers);
  RegisterPrekeyHandlers({config.prekeys, config.registry}, handlers);
  RegisterDeviceHandlers({config.devices, config.router, config.offline_store}, handlers);
}

}  // namespace talvenor::wsapi
