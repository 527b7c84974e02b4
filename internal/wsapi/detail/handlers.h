// The request families. Each lives in handlers_<area>.cpp and is added to the dispatch table by
// one registration function that takes the family's dependencies; RegisterHandlers
// (handlers.cpp) builds every family's deps from the ServerConfig. A handler only decodes, calls
// its package and replies; the logic and the stores stay in the packages.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/protocol/protocol.h"
#include "internal/turn/credentials.h"
#include "internal/wsapi/detail/session.h"
#include "internal/wsapi/send_auth.h"
#include "platform/clock/clock.h"

namespace talvenor::channels {
class Store;
class PostStore;
class CommentStore;
class SubStore;
class Replication;
class Limiter;
}  // namespace talvenor::channels
namespace talvenor::groups {
class Store;
}
namespace talvenor::reports {
class Store;
}
namespace talvenor::platform::runtime {
class TaskGroup;
}
namespace talvenor::devices {
class Store;
}
namespace talvenor::homenode {
class Store;
}
namespace talvenor::identity {
class Registry;
}
namespace talvenor::invites {
class Store;
}
namespace talvenor::prekeys {
class Store;
}
namespace talvenor::push {
class Store;
}
namespace talvenor::revocations {
class Store;
}
namespace talvenor::router {
class Router;
class Fanout;
}  // namespace talvenor::router
namespace talvenor::pairing {
class Store;
}
namespace talvenor::media {
class Store;
}
namespace talvenor::backup {
class Store;
}
namespace talvenor::tombstones {
class Store;
}
namespace talvenor::sfu {
class Manager;
}

namespace talvenor::wsapi {

// "invalid_payload": a request whose payload does not decode.
const platform::Error& ErrInvalidPayload();

// The first 8 characters of a key or identifier for log lines (all of it when shorter).
std::string_view LogPrefix(std::string_view text);

// A family's handler with the deps it was registered with. The table owns the deps, and the
// table outlives every session, so the handler may keep the reference across its co_awaits.
template <class Deps>
using FamilyHandler = Task<void> (*)(const Deps& deps, Session& session, std::string payload);

// Adds a family's handlers, sharing one copy of its deps.
template <class Deps>
void AddHandlers(const Deps& deps, HandlerTable& handlers,
                 std::initializer_list<std::pair<std::string_view, FamilyHandler<Deps>>> family) {
  auto shared = std::make_shared<const Deps>(deps);
  for (const auto& entry : family) {
    // Not itself a coroutine: it returns the handler's task, which the session awaits at once.
    handlers.emplace(entry.first,
                     [shared, handler = entry.second](Session& session, std::string payload) {
                       return handler(*shared, session, std::move(payload));
                     });
  }
}

// The usual request: the package's handler takes the family's store, the session's key and the
// payload and returns the reply, or an error whose text is the reason code.
template <auto kHandle, class Deps>
Task<void> AnswerStoreRequest(const Deps& deps, Session& session, std::string payload) {
  Status st = co_await session.Answer(kHandle(*deps.store, session.pub_key(), payload));
  (void)st;  // a failed write ends the session at its next read
}

// ---- ping ----

// "ping": answered "pong".
void RegisterPingHandlers(HandlerTable& handlers);

// ---- messages ----

struct MessageDeps {
  // Without it "send_message" answers "internal_error".
  std::shared_ptr<const ValidatorDeps> send_auth;
  // Without it nothing is routed (sends are still acknowledged).
  std::shared_ptr<router::Router> router;
  // Without it "envelope_ack" does nothing.
  std::shared_ptr<homenode::Store> offline_store;
};

// "send_message" and "envelope_ack".
void RegisterMessageHandlers(const MessageDeps& deps, HandlerTable& handlers);

// "send_message": validates the request, routes the envelope and answers "send_ack"
// {"envelope_id"}. The error text is the code of the error reply: "internal_error" without
// validator dependencies or when routing failed (the sender keeps the message and retries, since
// the only routing failure left is an offline store that refused the write), "invalid_payload"
// (also for an empty envelope ID, or an ID or to_device over its bound in server.h), or the
// validator's reason. Logs each refusal and each routed envelope with 8-character key
// prefixes. router may be null (nothing is routed).
Task<Result<protocol::WireFrame>> HandleSendMessage(const ValidatorDeps* deps,
                                                    router::Router* router,
                                                    std::string session_pubkey,
                                                    std::string payload);

// "envelope_ack" {"envelope_id","from"}: tells the sender with a "delivered_notify" envelope
// (when "from" is a public key and there is a router) and deletes the envelope from the device's
// own queue and from the queue shared by all devices of the user; when "from" is a public key,
// only that sender's envelope of the ID is deleted. Sends no reply; does nothing
// without an offline store or with a payload that does not decode. now is Unix seconds.
Task<void> HandleEnvelopeAck(router::Router* router, homenode::Store* store,
                             std::string session_pubkey, std::string device_id, std::string payload,
                             int64_t now);

// ---- push tokens ----

struct PushDeps {
  // Without it "register_push_token" answers "push_unavailable".
  std::shared_ptr<push::Store> store;
};

// "register_push_token" and "unregister_push_token", served with or without a store.
void RegisterPushHandlers(const PushDeps& deps, HandlerTable& handlers);

// ---- accounts ----

struct AccountDeps {
  // Without it "register_user" answers "dht_unavailable" and lookups find nobody.
  std::shared_ptr<identity::Registry> registry;
  // Disconnects the user's sessions after "delete_account".
  std::shared_ptr<router::Router> router;
  // What "delete_account" wipes besides the registry; an absent store is skipped.
  std::shared_ptr<prekeys::Store> prekeys;
  std::shared_ptr<devices::Store> devices;
  std::shared_ptr<homenode::Store> offline_store;
  std::shared_ptr<push::Store> push_store;
  std::shared_ptr<revocations::Store> revocations;
  std::shared_ptr<backup::Store> backups;
};

// "register_user", "lookup_user", "lookup_by_pubkey" and "delete_account".
void RegisterAccountHandlers(const AccountDeps& deps, HandlerTable& handlers);

// ---- invites ----

struct InviteDeps {
  std::shared_ptr<invites::Store> store;
};

// "publish_invite", "claim_invite" and "cancel_invite"; none without a store.
void RegisterInviteHandlers(const InviteDeps& deps, HandlerTable& handlers);

// ---- revocations ----

struct RevocationDeps {
  std::shared_ptr<revocations::Store> store;
};

// "publish_revocation" and "unpublish_revocation"; none without a store.
void RegisterRevocationHandlers(const RevocationDeps& deps, HandlerTable& handlers);

// ---- deletions of channels and groups ----

// {"id","deleted_at_ms","sig_b64"} of "channel_delete" and "group_delete". `refusal` is empty when
// the payload decoded, else the reason to refuse it with: "too_large" over max_bytes, "bad_json".
struct DeleteRequest {
  std::string id;
  int64_t deleted_at_ms = 0;
  std::string sig_b64;
  std::string_view refusal;
};
DeleteRequest ReadDeleteRequest(std::string_view payload, size_t max_bytes);

// ---- groups ----

struct GroupDeps {
  std::shared_ptr<groups::Store> store;
  // Without it nothing is judged deleted and "group_delete" of a stored group answers "internal".
  std::shared_ptr<tombstones::Store> tombstones;
};

// "group_state_publish", "group_state_fetch" and "group_delete"; none without a group store.
// Refusals are "group_error" {"group_id","reason"}; a payload over its bound is "too_large" before
// it is decoded.
void RegisterGroupHandlers(const GroupDeps& deps, HandlerTable& handlers);

// ---- channels, posts, comments, reports ----

struct ChannelDeps {
  std::shared_ptr<channels::Store> channels;
  // Each family below is answered "internal" without its store ("report_publish": "report_error"
  // "internal").
  std::shared_ptr<channels::PostStore> posts;
  std::shared_ptr<channels::CommentStore> comments;
  std::shared_ptr<channels::SubStore> subs;
  std::shared_ptr<reports::Store> reports;
  // Without it nothing is judged deleted and deleting a stored channel answers "internal".
  std::shared_ptr<tombstones::Store> tombstones;
  // Subscriptions (and comments, inside the comment store) are limited by it.
  std::shared_ptr<channels::Limiter> limiter;
  std::shared_ptr<router::Router> router;
  // Post notifications go through it (onto the router); without it nobody is notified.
  std::shared_ptr<router::Fanout> fanout;
  // Without both, nothing is replicated, caught up or joined.
  std::shared_ptr<channels::Replication> replication;
  platform::runtime::TaskGroup* background = nullptr;
};

// "channel_subscribe", "channel_unsubscribe", "channel_subs_count", "channel_subs_fetch",
// "channel_state_fetch", "channel_state_publish", "channel_delete" (handlers_channels.cpp) and
// "channel_post_publish", "channel_posts_fetch", "channel_comment_publish",
// "channel_comments_fetch", "report_publish" (handlers_posts.cpp); none without a channel store.
// Refusals are "channel_error" {"channel_id","reason","retry_after_ms" (left out when 0)}; a
// payload that does not parse has an empty channel_id; a payload over its bound is "too_large"
// before it is decoded.
void RegisterChannelHandlers(const ChannelDeps& deps, HandlerTable& handlers);
void RegisterPostHandlers(const ChannelDeps& deps, HandlerTable& handlers);

// ---- calls ----

struct CallDeps {
  turn::Issuer turn;
  platform::WallClock clock;  // empty: the system clock
  // The SFU requests are served only with it.
  std::shared_ptr<sfu::Manager> sfu;
  // The SFU's frames ("sfu_offer", "sfu_participant_joined", "sfu_participant_left") go to the
  // users' connections through it, each write a task in `background` on `events`; without all
  // three nothing is pushed.
  std::shared_ptr<router::Router> router;
  platform::runtime::TaskGroup* background = nullptr;
  platform::asio::any_io_executor events;
};

// "get_turn_credentials", served with a TURN secret (start-up always has one): the
// "turn_credentials_result" with a fresh credential, or with empty fields while the relay is not
// running. "sfu_join" (answered "sfu_answer", then one "sfu_participant_joined" per other member),
// "sfu_answer" (no reply on success), "sfu_candidate" and "sfu_leave" (never a reply); refusals
// are "sfu_error" {"callId","reason"}. Installs the SFU's callbacks. None of the four without an
// SFU.
void RegisterCallHandlers(const CallDeps& deps, HandlerTable& handlers);

// Shared by both files.
namespace channel_detail {
// Payload bounds: a request of IDs only, and one carrying a document of max_text bytes as a JSON
// string (escaping can grow a text sixfold).
inline constexpr size_t kMaxSmallPayload = 8192;
constexpr size_t MaxDocumentPayload(size_t max_text) { return 6 * max_text + 8192; }
// The reason sent for a failure: the store's refusal code, "internal" for anything else.
std::string ReasonOf(const platform::Error& err);
Task<void> ReplyChannelError(Session& session, std::string channel_id, std::string reason,
                             std::chrono::milliseconds retry_after = {});
// Runs a publication to other nodes after the reply, named as the task log says, with its
// deadline; a failure logs "<log_context> ch=<channel>: <cause>".
void StartPublication(const ChannelDeps& deps, platform::asio::any_io_executor executor,
                      std::string name, std::string log_context, std::string channel_id,
                      Task<Status> publish);
}  // namespace channel_detail
// ---- pairing ----

struct PairingDeps {
  std::shared_ptr<pairing::Store> store;
};

// "pairing_begin", "pairing_join", "pairing_relay" and "pairing_cancel"; none without a store.
void RegisterPairingHandlers(const PairingDeps& deps, HandlerTable& handlers);

// ---- media ----

struct MediaDeps {
  std::shared_ptr<media::Store> store;
};

// "media_upload" and "media_fetch"; none without a store.
void RegisterMediaHandlers(const MediaDeps& deps, HandlerTable& handlers);

// ---- backups ----

struct BackupDeps {
  std::shared_ptr<backup::Store> store;
};

// "backup_upload" and "backup_fetch"; none without a store.
void RegisterBackupHandlers(const BackupDeps& deps, HandlerTable& handlers);
// ---- prekeys ----

struct PrekeyDeps {
  std::shared_ptr<prekeys::Store> store;
  // Publishing needs the connection's key registered; without a registry it is "not_registered".
  std::shared_ptr<identity::Registry> registry;
};

// "publish_prekeys" ("ack") and "fetch_prekeys" ("prekey_bundle"); none without a store.
void RegisterPrekeyHandlers(const PrekeyDeps& deps, HandlerTable& handlers);

// ---- device lists ----

struct DeviceDeps {
  std::shared_ptr<devices::Store> store;
  // A removed device is told and disconnected through it, and loses its queue in the offline
  // store; either may be absent.
  std::shared_ptr<router::Router> router;
  std::shared_ptr<homenode::Store> offline_store;
};

// "publish_device_list" (no reply on success) and "fetch_device_list" ("device_list"); none
// without a store.
void RegisterDeviceHandlers(const DeviceDeps& deps, HandlerTable& handlers);

// The session's revoked-device check answered by the device-list store.
std::shared_ptr<DeviceRevocations> DeviceRevocationsOf(std::shared_ptr<devices::Store> store);

}  // namespace talvenor::wsapi
