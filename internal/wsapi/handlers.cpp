/*
 * Fills the table that maps frame types to handlers: the configuration is split into small
 * dependency bundles, and each family's register function adds its own handlers. The channel and
 * post families share one bundle, completed here with a limiter and a fanout. The rest are helpers
 * for handlers: a sentinel error, a log prefix and the decoding of delete requests.
 */
#include "internal/wsapi/detail/handlers.h"

#include "internal/channels/comments.h"
#include "internal/channels/limiter.h"
#include "internal/router/fanout.h"
#include "internal/wsapi/detail/core.h"
#include "platform/json/json.h"

namespace talvenor::wsapi {

using platform::Error;

const Error& ErrInvalidPayload() {
  static const Error e = Error::Sentinel("invalid_payload");
  return e;
}

// The result borrows from `text` and is not null-terminated at its end, so a caller logging it
// with %s copies it into a string first. Shorter text comes back whole.
std::string_view LogPrefix(std::string_view text) { return text.substr(0, 8); }

DeleteRequest ReadDeleteRequest(std::string_view payload, size_t max_bytes) {
  DeleteRequest req;
  // Checked before parsing, so an oversized payload costs no JSON work; exactly max_bytes still
  // passes.
  if (payload.size() > max_bytes) {
    req.refusal = "too_large";
    return req;
  }
  auto r = platform::json::Reader::Parse(payload);
  if (r) {
    r->String("id", &req.id);
    r->Int64("deleted_at_ms", &req.deleted_at_ms);
    r->String("sig_b64", &req.sig_b64);
  }
  // One check after the three reads covers both a failed parse and a failed read. Fields may
  // already be filled by then, so `refusal` has to be looked at first.
  if (!r || !r->ok()) req.refusal = "bad_json";
  return req;
}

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
  RegisterCallHandlers(
      {config.turn, {}, config.sfu, config.router, config.background, config.sfu_events}, handlers);
  ChannelDeps channel_deps{config.channels,
                           config.posts,
                           config.comments,
                           config.channel_subs,
                           config.reports,
                           config.tombstones,
                           std::make_shared<channels::Limiter>(),
                           config.router,
                           nullptr,
                           config.replication,
                           config.background};
  // One bound for the node on notifications in flight, their routes in the background group.
  channel_deps.fanout = config.fanout;
  // A configured fanout wins; with neither that nor a router the pointer stays null. Settle this
  // before the registrations below receive the bundle.
  if (!channel_deps.fanout && config.router) {
    channel_deps.fanout = router::Fanout::New(config.router, config.background);
  }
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
