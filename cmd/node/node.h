// The node process: start-up in a fixed order of numbered steps, then a wait for SIGINT/SIGTERM,
// then shutdown in the reverse order.
//
// How a component joins start-up
// ------------------------------
// 1. Add what the component needs to keep to NodeContext below, in the section of its step (a
//    std::unique_ptr or std::shared_ptr member; members are destroyed in reverse order, so later
//    steps' objects go first).
// 2. Write the step as `platform::Status StepName(NodeContext& ctx)` in its own file
//    cmd/node/step_<area>.cpp, declare it in cmd/node/steps.h, add the file to cmd_node_lib in
//    cmd/node/CMakeLists.txt and put it at its number in kSteps in cmd/node/startup.cpp (the table
//    lists every number; the comment of a number not yet built says what goes there).
// 3. A step that fails returns the whole fatal line as its error, e.g.
//    `return platform::Error::Wrap("store", err);` gives "store: <err>"; the runner logs that one
//    line and the process exits with status 1. A failure that only logs calls log::Printf and
//    returns platform::Ok().
// 4. Whatever must be closed or stopped at shutdown is pushed onto ctx.cleanups right after it was
//    opened (`ctx.cleanups.Push("close messages.db", [db] { db->Close(); })`); clean-ups run in
//    the reverse of the order they were pushed. A listener that must stop before every clean-up
//    (the WebSocket server) pushes onto ctx.stop_serving instead. A database file that start-up
//    opens itself goes through OpenStartupDb (cmd/node/databases.h), which opens it 0600 with the
//    lock wait, wraps a failure in the step's fatal context and pushes the close.
// 5. Background work is a coroutine spawned into ctx.root (`ctx.root->Spawn(ctx.pool->Next(),
//    Task(...), "name")`); it ends on the root cancellation (runtime::Sleep returns false, other
//    waits end with operation_aborted) or on a stop queue of its own that a clean-up closes.
//    Start-up itself runs on the main thread; a step that must await something runs it on the pool
//    and waits: `asio::co_spawn(ctx.pool->Next(), Op(), asio::use_future).get()` (or an as_tuple
//    token so nothing throws).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/node/keys.h"
#include "cmd/node/settings.h"
#include "config/config.h"
#include "internal/logbuf/logbuf.h"
#include "platform/asio/asio.h"
#include "platform/errors/errors.h"
#include "platform/p2p/host/host.h"
#include "platform/p2p/keys/keys.h"
#include "platform/runtime/runtime.h"

namespace talvenor::homenode {
class Store;
}
namespace talvenor::prekeys {
class Store;
}
namespace talvenor::devices {
class Store;
}
namespace talvenor::dht {
class Node;
}
namespace talvenor::gossip {
class Host;
}
namespace talvenor::identity {
class Registry;
class Store;
}  // namespace talvenor::identity
namespace talvenor::handles {
class Republisher;
class Store;
}  // namespace talvenor::handles
namespace talvenor::presence {
class Provider;
}
namespace talvenor::router {
class Fanout;
class Router;
class WakeNotifier;
}  // namespace talvenor::router
namespace talvenor::sendauth {
struct ValidatorDeps;
}
namespace talvenor::wsapi {
class Server;
using sendauth::ValidatorDeps;
}  // namespace talvenor::wsapi
namespace talvenor::invites {
class Store;
}
namespace talvenor::revocations {
class Store;
}
namespace talvenor::push {
class Store;
}
namespace talvenor::banlist {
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
}  // namespace talvenor::channels
namespace talvenor::reports {
class Store;
}
namespace talvenor::federation {
class Queue;
class Federation;
}  // namespace talvenor::federation
namespace talvenor::fedpeers {
class Store;
class Manager;
}  // namespace talvenor::fedpeers
namespace talvenor::turn {
class Server;
}
namespace talvenor::sfu {
class Manager;
}
namespace talvenor::platform::kv {
class Db;
}
namespace talvenor::backup {
class Store;
}
namespace talvenor::media {
class Store;
}
namespace talvenor::pairing {
class Store;
}

namespace talvenor::node {

// Shutdown actions, run last-pushed first. Each runs once.
class Cleanups {
 public:
  void Push(std::string name, std::function<void()> fn);
  // Runs every action in reverse order and empties the stack.
  void RunAll();
  // Names in the order the actions would run.
  std::vector<std::string> Order() const;

 private:
  struct Action {
    std::string name;
    std::function<void()> fn;
  };
  std::vector<Action> actions_;
};

// Everything start-up steps share. Filled in step order; a step reads only what earlier steps set.
struct NodeContext {
  // The command line as given (without the program name).
  std::vector<std::string> args;
  // When set (by tests), read instead of the process environment.
  config::Getenv getenv;

  // 1: the log ring every log record also goes to.
  std::shared_ptr<logbuf::Ring> log_ring;

  // 2: settings.
  Flags flags;
  std::string admin_token;  // ADMIN_TOKEN; a secret: never log it
  config::Config config;
  // The IP address every listener but the admin service binds; empty: every interface.
  std::string listen_addr;
  int64_t start_time_unix = 0;

  // 3: the event loops, the root task group (its cancellation is the root cancellation signal) and
  //    the termination signals (registered here so a signal during start-up is not lost).
  std::unique_ptr<platform::runtime::IoPool> pool;
  std::unique_ptr<platform::runtime::TaskGroup> root;
  std::unique_ptr<platform::asio::signal_set> signals;

  // 4: the storage directory exists; flags' database paths are filled in (ctx.flags.*_db).
  std::string StoragePath() const { return config.StoragePath; }
  // Port plan.
  int WebSocketPort() const { return config.Port; }
  int P2pPort() const { return config.Port + 1; }
  int TurnPort() const { return config.Port + 2; }
  // The media storage budget in bytes (storage_gb GiB).
  int64_t MediaLimitBytes() const { return config.StorageGB << 30; }

  // 5: the peer identity and the addresses derived from settings and identity.
  platform::p2p::PrivateKey libp2p_key;
  platform::p2p::PeerId peer_id;
  std::string home_node_addr;
  std::string turn_url;
  std::string sfu_advertise_ip;

  // 6: the peer-to-peer host (DHT, federation, neighbours, gossip share it) and the threads it
  //    seals and opens large batches on.
  std::unique_ptr<platform::runtime::WorkerPool> p2p_workers;
  std::shared_ptr<platform::p2p::Host> p2p_host;
  //    and the DHT node on it, which closes the host.
  std::shared_ptr<dht::Node> dht;

  // 7: the user store and registry, and the bootstrap peers that parsed (dialled in step 21).
  std::shared_ptr<identity::Store> user_store;
  std::shared_ptr<identity::Registry> registry;
  std::vector<platform::p2p::AddrInfo> bootstrap_peers;

  // 8: the TURN relay's shared secret (never log it).
  std::string turn_secret;

  // 9: the offline envelope store.
  std::shared_ptr<homenode::Store> offline_store;

  // 10: the prekey and device-list stores.
  std::shared_ptr<prekeys::Store> prekeys;
  std::shared_ptr<devices::Store> devices;

  // 11: the node signing key pair.
  NodeSigner signer;

  // 12: the invite and revocation stores.
  std::shared_ptr<invites::Store> invites;
  std::shared_ptr<revocations::Store> revocations;

  // 13: the backup store.
  std::shared_ptr<backup::Store> backups;

  // 14: the push-token store and the wake notifier (HTTP with --wakegate-url, else no-op).
  std::shared_ptr<push::Store> push_store;
  std::shared_ptr<router::WakeNotifier> push_notifier;

  // 16: the group state store, and the group-call SFU that reads it.
  std::shared_ptr<groups::Store> groups;
  std::shared_ptr<sfu::Manager> sfu;

  // 17: channels.db, shared by the channel state, post, comment, subscription and channel handle
  //     stores (each creates its buckets on it), and the report store on reports.db.
  std::shared_ptr<platform::kv::Db> channels_db;
  std::shared_ptr<channels::Store> channels;
  std::shared_ptr<reports::Store> reports;
  std::shared_ptr<channels::PostStore> posts;
  std::shared_ptr<channels::CommentStore> comments;
  std::shared_ptr<channels::SubStore> channel_subs;

  // 18: the tombstones of deleted channels and groups.
  std::shared_ptr<tombstones::Store> tombstones;
  // 15: the media store.
  std::shared_ptr<media::Store> media;

  // 17: the channel handle store on channels.db (absent until the channel stores open it).
  std::shared_ptr<handles::Store> handle_store;

  // 19: the channel handle and user republisher.
  std::shared_ptr<handles::Republisher> republisher;

  // 20: the send-authorization dependencies shared by every session.
  std::shared_ptr<wsapi::ValidatorDeps> send_auth;

  // 21: the Router.
  std::shared_ptr<router::Router> router;
  // The one fan-out of post notifications, for client publishes and gossip alike.
  std::shared_ptr<router::Fanout> fanout;
  // The Router's wake requests: stopped before the stores they read are closed.
  std::unique_ptr<platform::runtime::TaskGroup> wake_tasks;
  //     the presence provider, and the task that dials the bootstrap peers and re-seeds.
  std::shared_ptr<presence::Provider> presence;
  std::unique_ptr<platform::runtime::TaskGroup> directory_tasks;

  // 25: the pairing rendezvous, and its janitor's own group, stopped by its clean-up.
  std::shared_ptr<pairing::Store> pairing;
  std::unique_ptr<platform::runtime::TaskGroup> pairing_janitor;
  // 23: channel replication between nodes.
  std::shared_ptr<gossip::Host> gossip;
  // 22: the pending-forward queue and federation (the Router's federation, the deliver handler).
  std::shared_ptr<federation::Queue> fed_queue;
  std::shared_ptr<federation::Federation> federation;

  // 24: the neighbour store and manager.
  std::shared_ptr<fedpeers::Store> neighbor_store;
  std::shared_ptr<fedpeers::Manager> neighbors;

  // 25: the invite janitor's own group, stopped by its clean-up.
  std::unique_ptr<platform::runtime::TaskGroup> invite_janitor;

  // 26: the TURN relay; absent when it did not start.
  std::shared_ptr<turn::Server> turn_server;

  // 27: the ban list the client endpoint asks at every connect.
  std::shared_ptr<banlist::Store> bans;

  // 28: the client connection service.
  std::shared_ptr<wsapi::Server> ws_server;

  // 31: whether the admin service runs (ADMIN_TOKEN and --admin-addr both non-empty).
  bool admin_enabled = false;

  // Shutdown: stop_serving runs first in the order pushed, then cleanups in reverse.
  std::vector<std::function<void()>> stop_serving;
  Cleanups cleanups;
};

// Runs start-up to the end. Error: the fatal line of the first failing step.
platform::Status Startup(NodeContext& ctx);

// Blocks until SIGINT or SIGTERM (registered in step 3).
void WaitForSignal(NodeContext& ctx);

// Logs "shutting down...", stops serving, runs the clean-ups in reverse order, then stops the
// event loops.
void Shutdown(NodeContext& ctx);

// The whole process: start-up, wait, shutdown. Returns the exit status (1 after a fatal start-up
// failure, logged as one line; 0 after a signal). -h prints the flags and exits 0; a bad flag
// prints the usage and exits 2.
int Run(int argc, const char* const* argv);

}  // namespace talvenor::node
