// The client connection service: the HTTP handler that upgrades "/ws" to a WebSocket, proves the
// client's Ed25519 identity with a challenge, refuses banned users and runs one session per
// connection (the session is in detail/session.h, its request families in detail/handlers.h).
//
// Threads: Listen accepts on every context of the pool and hands every new connection round-robin
// to the pool's contexts (in a large pool, not the spare one); a connection and its session stay on
// their context for life.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/turn/credentials.h"
#include "internal/wsapi/safe_conn.h"
#include "platform/asio/asio.h"
#include "platform/errors/errors.h"

namespace talvenor::router {
class Router;
class Fanout;
}  // namespace talvenor::router
namespace talvenor::invites {
class Store;
}
namespace talvenor::revocations {
class Store;
}
namespace talvenor::push {
class Store;
}
namespace talvenor::homenode {
class Store;
}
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
namespace talvenor::groups {
class Store;
}
namespace talvenor::channels {
class Store;
class PostStore;
class CommentStore;
class SubStore;
class Replication;
struct Post;
}  // namespace talvenor::channels
namespace talvenor::reports {
class Store;
}
namespace talvenor::handles {
class Store;
class DhtValues;
}  // namespace talvenor::handles
namespace talvenor::identity {
class Registry;
}
namespace talvenor::prekeys {
class Store;
}
namespace talvenor::devices {
class Store;
}
namespace talvenor::sfu {
class Manager;
}
namespace talvenor::platform::runtime {
class IoPool;
class TaskGroup;
}  // namespace talvenor::platform::runtime
namespace talvenor::platform::http {
class Server;
}

namespace talvenor::sendauth {
struct ValidatorDeps;
}

namespace talvenor::wsapi {

using sendauth::ValidatorDeps;

// Answers whether a user is banned.
class BanChecker {
 public:
  virtual ~BanChecker() = default;
  virtual Result<bool> IsBanned(std::string_view pubkey) = 0;
};

// The device-list store as the session asks it about revoked devices.
class DeviceRevocations {
 public:
  virtual ~DeviceRevocations() = default;
  virtual Result<bool> IsRevoked(std::string_view pubkey, std::string_view device_id) = 0;
};

// Deadlines and periods of a connection. The defaults are the service's; tests shorten them.
struct Timing {
  // A client that connects but never completes its HTTP request would otherwise hold a descriptor
  // for good (a vanished peer never sends a FIN); real clients send it at once.
  std::chrono::steady_clock::duration request_header = std::chrono::seconds(30);
  std::chrono::steady_clock::duration auth_read = std::chrono::seconds(10);
  std::chrono::steady_clock::duration write = std::chrono::seconds(10);
  std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(54);
  // A session whose client sends no pong for this long is dropped.
  std::chrono::steady_clock::duration pong_window = std::chrono::seconds(60);
  // Writers that may wait behind the one in progress on one connection; one more drops it.
  size_t max_queued_writes = 1024;
  // A message that did not arrive in one piece must be complete this long after its first bytes,
  // plus one second for every message_min_rate bytes it brought; pongs do not extend it.
  std::chrono::steady_clock::duration message_grace = std::chrono::seconds(10);
  size_t message_min_rate = 16 * 1024;
};

// The node-wide default of ServerConfig::receive_budget: 1 GiB.
inline constexpr int64_t kDefaultReceiveBudget = int64_t{1} << 30;
// Connections of one source address (IPv6: one /64) between accept and the "ack" of the
// handshake; one more is closed as soon as it is accepted.
inline constexpr size_t kDefaultUnauthenticatedPerAddress = 64;

// Identifiers that become part of storage keys are bounded up front: a longer device ID fails the
// handshake ("auth failed"), a longer envelope ID or to_device fails the send ("invalid_payload").
inline constexpr size_t kMaxDeviceIdLen = 128;
inline constexpr size_t kMaxEnvelopeIdLen = 128;

// What start-up hands the service. A component left empty is absent: its requests are not served,
// or are answered as their family says (detail/handlers.h).
struct ServerConfig {
  // Live delivery; without it nothing is routed and sessions do not register.
  std::shared_ptr<router::Router> router;
  // Offline envelopes: replayed when a device connects, deleted by "envelope_ack".
  std::shared_ptr<homenode::Store> offline_store;
  // The prekey and device-list requests are served only with their store. The device lists also
  // answer the revoked-device check unless device_lists is set.
  std::shared_ptr<prekeys::Store> prekeys;
  std::shared_ptr<devices::Store> devices;
  // Asked when a device connects, and again once it is registered, whether it was revoked.
  std::shared_ptr<DeviceRevocations> device_lists;
  // The invite and revocation requests are served only with their store.
  std::shared_ptr<invites::Store> invites;
  std::shared_ptr<revocations::Store> revocations;
  // Send authorization (send_auth.h); "send_message" answers "internal_error" without it.
  std::shared_ptr<const ValidatorDeps> send_auth;
  // "register_push_token" answers "push_unavailable" without it.
  std::shared_ptr<push::Store> push_store;
  // The group requests are served only with it.
  std::shared_ptr<groups::Store> groups;
  // Deleted channels and groups; without it nothing is judged deleted and deletions answer
  // "internal".
  std::shared_ptr<tombstones::Store> tombstones;
  // The channel requests are served only with the channel store; posts, comments, subscriptions
  // and reports are served with theirs.
  std::shared_ptr<channels::Store> channels;
  std::shared_ptr<channels::PostStore> posts;
  std::shared_ptr<channels::CommentStore> comments;
  std::shared_ptr<channels::SubStore> channel_subs;
  std::shared_ptr<reports::Store> reports;
  // Replication of channels to other nodes; without it channels stay on this node.
  std::shared_ptr<channels::Replication> replication;
  // Channel handles: the records registered here, the DHT they are published in and looked up
  // from, and this node's own dialable peer-to-peer addresses (each ending in "/p2p/<peer ID>"),
  // which replace a registered record's home-node addresses. The handle requests are served with
  // the channel store, the handle store or the DHT.
  std::shared_ptr<handles::Store> handles;
  std::shared_ptr<handles::DhtValues> dht;
  std::function<std::vector<std::string>()> own_p2p_addrs;
  // Where publications to other nodes run after the reply (needed with replication).
  platform::runtime::TaskGroup* background = nullptr;
  // The node's one fan-out of post notifications, shared with what arrives by gossip; made over
  // the Router and `background` when absent.
  std::shared_ptr<router::Fanout> fanout;
  // The pairing rendezvous and the media and backup stores; each family is served only with its
  // store.
  std::shared_ptr<pairing::Store> pairing;
  std::shared_ptr<media::Store> media;
  std::shared_ptr<backup::Store> backup;
  // The user directory of the account requests; a session's username is marked disconnected there
  // when it ends. "publish_prekeys" answers "not_registered" without it.
  std::shared_ptr<identity::Registry> registry;
  // Asked at every connect; without it nobody is banned.
  std::shared_ptr<BanChecker> ban_checker;
  // TURN credentials: "get_turn_credentials" is served with a secret, and hands out credentials
  // only while the relay runs.
  turn::Issuer turn;
  // Group calls: the SFU requests are served only with it. Its frames are
  // written from tasks in `background` on `sfu_events`.
  std::shared_ptr<sfu::Manager> sfu;
  platform::asio::any_io_executor sfu_events;
  // Zero or negative means 52428800 bytes (50 MiB).
  int64_t read_limit = 0;
  // Bytes all connections together may hold of messages being received beyond the first 64 KiB of
  // each; zero or negative means kDefaultReceiveBudget. A connection starting a large message
  // while it is spent waits for room within the message's deadline, or is closed.
  int64_t receive_budget = 0;
  // 0: no limit.
  size_t max_unauthenticated_per_address = kDefaultUnauthenticatedPerAddress;

  Timing timing;
};

inline constexpr int64_t kDefaultReadLimit = 52428800;

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Builds the service. Fails only when a component it must create fails.
  static Result<std::unique_ptr<Server>> NewServerWithConfig(ServerConfig config);

  // Binds `address` ("host:port", ":port" for every interface; port 0 picks a free one) and
  // starts accepting on every pool context; connections go to the pool's contexts in turn,
  // passing over `spare` in a pool of four contexts or more (platform/http's kMinPoolForSpare):
  // the context of the peer-to-peer host, whose one-threaded DHT announces every signed-in user,
  // so that the sessions there would wait behind those announcements.
  // Returns the bound endpoint.
  // Callable once.
  Result<asio::ip::tcp::endpoint> Listen(const std::string& address,
                                         platform::runtime::IoPool& pool,
                                         const asio::io_context* spare = nullptr);

  // Stops accepting, closes every open connection and waits (at most 2 seconds, and not when
  // called on a pool thread) for their sessions to end, so that nothing uses the stores once
  // start-up closes them. Safe from any thread; idempotent.
  void Shutdown();

  // The read limit in effect (after the default was applied).
  int64_t read_limit() const;
  // The receive budget in effect, and how much of it connections hold now.
  int64_t receive_budget() const;
  int64_t receive_budget_used() const;

  // The ban check of a freshly authenticated user: false without a checker, and false (with a log
  // line) when the checker fails.
  bool IsBanned(std::string_view pubkey) const;

  struct Core;

 private:
  explicit Server(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
  std::unique_ptr<platform::http::Server> http_;
  bool listening_ = false;
  platform::runtime::IoPool* pool_ = nullptr;
};

// "send_message" refusals since start, by reason code, in the codes' ascending order.
std::vector<std::pair<std::string, uint64_t>> SendRefusals();

// Tells `recipients` that `post` was accepted: one "channel_post_notify" envelope from `from` to
// each, routed on a task of its own through the node's fan-out, so a recipient that stopped reading
// delays nobody else. Completes once every route has started; false when shutdown came first.
// `on_failure` logs a route that failed.
Task<bool> NotifyPost(router::Fanout& fanout, std::vector<std::string> recipients,
                      const channels::Post& post, std::string from,
                      void (*on_failure)(const std::string& recipient, const platform::Error& err));

}  // namespace talvenor::wsapi
