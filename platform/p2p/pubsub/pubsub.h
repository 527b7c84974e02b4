// Gossipsub v1.1 publish-subscribe on our libp2p host, speaking "/meshsub/1.1.0" and
// "/meshsub/1.0.0", and "/floodsub/1.0.0" for older peers ("/meshsub/1.2.0" is refused with "na":
// IDONTWANT is not built). Messages are StrictSign: every message we publish is signed with the
// host's key (8-byte seqno, key included) and every message we receive must be signed by its
// author; message IDs are the js and go defaults (the author's public key protobuf followed by the
// seqno). Our own messages are flood-published to every peer of their topic. Peer exchange and
// peer scoring are off.
//
// One long-lived stream per peer and direction: we open ours once identify shows the peer speaks
// pubsub (or once it opens one to us), and read the peer's until it ends. Inbound RPCs are bounded
// in size and in every repeated field; a peer that sends bad RPCs or too many invalid messages is
// disconnected. With Params::validate on, a received message reaches our subscriptions first and
// other peers only once the application accepted it (Validated). Every outbound queue is bounded: a
// peer that stops reading loses messages, and its connection is closed by the host's write
// deadline.
//
// Threading: every operation is thread-safe. The protocol state (detail/core.h) is guarded by one
// mutex, never held across a co_await or a signature check. Subscriptions are read from any
// executor. Every task belongs to the router's task group: Close() cancels and awaits them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/errors/errors.h"
#include "platform/p2p/host/host.h"
#include "platform/p2p/pubsub/detail/core.h"

namespace talvenor::platform::p2p::pubsub {

inline constexpr std::string_view kMeshsub11 = "/meshsub/1.1.0";
inline constexpr std::string_view kMeshsub10 = "/meshsub/1.0.0";
inline constexpr std::string_view kFloodsub = "/floodsub/1.0.0";

// "pubsub closed".
const Error& ErrClosed();
// "subscription cancelled": Next() after Cancel() (or the router's Close()).
const Error& ErrSubscriptionCancelled();

using Params = detail::Params;

struct Config {
  Params params;
  size_t max_rpc_size = 1 << 20;
  // Bytes waiting for one peer's stream; RPCs past it are dropped.
  size_t max_queued_bytes = 16 << 20;
  // Invalid messages one peer may send before it is disconnected.
  size_t max_invalid_messages = 64;
  // Messages waiting in one subscription; past it the newest are dropped (and logged).
  size_t subscription_buffer = 4096;
  // Seeds the mesh choices; 0 takes a random seed.
  uint64_t seed = 0;
};

// A message of a topic, as a subscription receives it.
struct Message {
  std::string topic;
  PeerId from;  // its author
  std::string data;
  std::string id;
};

class Router;

class Subscription {
 public:
  struct State;
  explicit Subscription(std::shared_ptr<State> state);
  // Cancel().
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  const std::string& topic() const;
  // The next message, in arrival order; ErrSubscriptionCancelled() once cancelled (messages
  // still queued then are dropped). May be
  // awaited from any executor, by one task at a time; the task's cancellation ends the wait.
  Task<Result<Message>> Next();
  // Ends the subscription (a waiting Next() returns); the router leaves the topic when its last
  // subscription ends. Idempotent; thread-safe.
  void Cancel();

 private:
  std::shared_ptr<State> s_;
};

class Router : public std::enable_shared_from_this<Router> {
 public:
  // Registers the protocols on the host and follows its peer events; the host outlives the
  // router.
  static Result<std::shared_ptr<Router>> New(std::shared_ptr<Host> host, Config config = {});
  ~Router();

  const std::shared_ptr<Host>& host() const;

  // Joins the topic's mesh (when not joined yet) and returns a new subscription to it.
  Result<std::shared_ptr<Subscription>> Subscribe(std::string topic);
  // Signs data and sends it to every peer subscribed to the topic; subscriptions of this
  // router receive it too. Succeeds with no peer to send to.
  Status Publish(std::string topic, std::string data);
  // With Params::validate: what a subscriber made of a message it took (by Message::id), so that
  // only accepted messages are relayed. The first verdict on a message counts.
  void Validated(const std::string& message_id, bool accepted);
  // Peers that are subscribed to the topic.
  std::vector<PeerId> TopicPeers(const std::string& topic) const;
  std::vector<PeerId> MeshPeers(const std::string& topic) const;
  // Peers with an open outbound pubsub stream.
  std::vector<PeerId> Peers() const;

  // Stops serving, ends every subscription and stream, cancels and awaits the tasks.
  void Close();

  struct Impl;

 private:
  friend class Subscription;
  explicit Router(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvenor::platform::p2p::pubsub
