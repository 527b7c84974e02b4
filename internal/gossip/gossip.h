// Channel replication between nodes: gossipsub over the node's libp2p host with three topics per
// channel (state, posts, comments), a provider record per carried channel in the DHT, and the
// catch-up stream protocol that hands a node meeting an unknown channel its state and latest
// posts. Received documents go to a TopicHandler, which applies them through the same store rules
// as a client's; catch-up answers come from a CatchupSource.
//
// Names: topics "/talvenor/channel/<id>/state", ".../posts", ".../comments"; the provider key is
// the CID (v1, raw, identity multihash) of "/talvenor/channels/<id>"; the catch-up protocol
// "/talvenor/channels-catchup/1.0.0" carries one CatchupRequest JSON line and answers one
// CatchupResponse JSON line (requests of at most 4096 bytes, answers of at most 2 MiB; an answer
// holds only as many posts as fit).
//
// Threading: every operation is thread-safe and may be awaited from any executor. A channel once
// joined stays joined until Close(); each joined channel runs three receive tasks and an
// advertise task, all in the host's task group.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/channels/replication.h"
#include "platform/errors/errors.h"
#include "platform/p2p/host/host.h"
#include "platform/p2p/kad/kad.h"
#include "platform/p2p/pubsub/pubsub.h"
#include "platform/runtime/runtime.h"

namespace talvenor::gossip {

using platform::Error;
using platform::Result;
using platform::Status;
using platform::Task;

inline constexpr std::string_view kCatchupProtocol = "/talvenor/channels-catchup/1.0.0";
inline constexpr size_t kMaxCatchupRequest = 4096;
inline constexpr size_t kMaxCatchupResponse = 2 * 1024 * 1024;
inline constexpr int64_t kDefaultCatchupLimit = 50;

std::string StateTopic(std::string_view channel_id);
std::string PostsTopic(std::string_view channel_id);
std::string CommentsTopic(std::string_view channel_id);
// The multihash bytes the DHT keeps the channel's providers under.
std::string ProviderKey(std::string_view channel_id);

// "no peers available for catch-up".
const Error& ErrNoCatchupPeer();
// "gossip bootstrap: no peers connected".
const Error& ErrNoBootstrapPeer();

// Where received documents go; called from the receive tasks, concurrently for different topics.
// Each answers whether it accepted the document: only accepted messages are relayed to other
// nodes, so a document this node's rules refuse goes no further through it.
class TopicHandler {
 public:
  virtual ~TopicHandler() = default;
  virtual Task<bool> OnState(std::string channel_id, std::string snapshot_json,
                             std::string sig_b64) = 0;
  virtual Task<bool> OnPost(std::string channel_id, std::string post_json) = 0;
  virtual Task<bool> OnComment(std::string channel_id, std::string comment_json) = 0;
};

// What this node answers catch-up requests from. A read error is no state or no posts.
class CatchupSource {
 public:
  virtual ~CatchupSource() = default;
  struct State {
    std::string snapshot_json, sig_b64;
  };
  virtual std::optional<State> GetState(std::string_view channel_id) = 0;
  virtual std::vector<std::string> ListPostsLast(std::string_view channel_id, size_t limit) = 0;
  virtual std::pair<std::vector<std::string>, int64_t> ListPostsSince(std::string_view channel_id,
                                                                      int64_t since_ms,
                                                                      size_t limit) = 0;
};

struct CatchupRequest {
  std::string channel_id;
  int64_t since_ms = 0;
  int64_t limit = 0;
};
std::string EncodeCatchupRequest(const CatchupRequest& req);
Result<CatchupRequest> DecodeCatchupRequest(std::string_view line);
// One JSON line of at most max_bytes: posts that would pass it are left out, the oldest first
// when the answer is the channel's latest posts (since_ms 0), else the newest, and then
// next_since_ms is where the left-out ones start.
std::string EncodeCatchupResponse(channels::CatchupResponse resp, bool latest,
                                  size_t max_bytes = kMaxCatchupResponse);
Result<channels::CatchupResponse> DecodeCatchupResponse(std::string_view line);

struct HostDeps {
  std::shared_ptr<platform::p2p::Host> host;
  std::shared_ptr<platform::p2p::kad::Dht> dht;  // may be null: no providers then
  std::shared_ptr<TopicHandler> handler;
  platform::p2p::pubsub::Config pubsub;  // its validate switch is always turned on
};

class Host : public channels::Replication, public std::enable_shared_from_this<Host> {
 public:
  // Creates the gossipsub router ("new gossipsub: ...") and registers the catch-up handler.
  static Result<std::shared_ptr<Host>> NewHost(HostDeps deps);
  ~Host() override;

  void SetCatchupSource(std::shared_ptr<CatchupSource> source);
  // Dials every address at once and waits for all; ErrNoBootstrapPeer() when none connected. An
  // empty list succeeds.
  Task<Status> Bootstrap(std::vector<std::string> multiaddrs);

  // Joins the three topics and starts their receive tasks and the advertisement, once; a call
  // while another is joining the channel returns when that join has ended.
  Task<Status> Join(std::string channel_id) override;
  Task<Status> PublishState(std::string channel_id, std::string snapshot_json,
                            std::string sig_b64) override;
  Task<Status> PublishPost(std::string channel_id, std::string post_json) override;
  Task<Status> PublishComment(std::string channel_id, std::string comment_json) override;
  Task<Result<std::string>> PickCatchupPeer(std::string channel_id) override;
  // The posts topic's other peers in random order, then the DHT's providers (at most 8) that are
  // not among them; ErrNoCatchupPeer() when there is nobody.
  Task<Result<std::vector<std::string>>> CatchupPeers(std::string channel_id) override;
  // Stops this node's provider announcements of the channel; the advertise task announces it
  // again only once the catch-up source holds its state again.
  void Dropped(std::string_view channel_id) override;
  // Dials each multiaddr (with /p2p/<id>) in turn and returns the first peer that connects.
  Task<Result<std::string>> ConnectAndPickPeer(std::vector<std::string> multiaddrs) override;
  Task<Result<channels::CatchupResponse>> Catchup(std::string peer, std::string channel_id,
                                                  int64_t since_ms, int64_t limit) override;

  bool Joined(std::string_view channel_id) const;
  // Messages of other nodes taken off a subscription, and messages this node published, since
  // the host was made.
  uint64_t Received() const { return received_.load(std::memory_order_relaxed); }
  uint64_t Published() const { return published_.load(std::memory_order_relaxed); }
  const std::shared_ptr<platform::p2p::pubsub::Router>& router() const { return router_; }

  // Ends every subscription, stops serving catch-up, cancels and awaits the tasks.
  void Close();

 private:
  struct Topics {
    std::shared_ptr<platform::p2p::pubsub::Subscription> state, posts, comments;
  };
  enum class Kind { kState, kPost, kComment };

  explicit Host(HostDeps deps, std::shared_ptr<platform::p2p::pubsub::Router> router);
  Status JoinLocked(const std::string& channel_id);
  Task<Status> Publish(std::string channel_id, Kind kind, std::string data);
  static Task<void> Receive(std::shared_ptr<Host> self, std::string channel_id, Kind kind,
                            std::shared_ptr<platform::p2p::pubsub::Subscription> sub);
  static Task<void> Advertise(std::shared_ptr<Host> self, std::string channel_id);
  static Task<void> Serve(std::weak_ptr<Host> w, platform::p2p::StreamPtr s);
  std::shared_ptr<CatchupSource> Source() const;
  // Whether the catch-up source has the channel's state (true without a source).
  bool Holds(std::string_view channel_id) const;
  // The posts topic's peers other than this node, in random order (none when not joined).
  std::vector<std::string> OtherTopicPeers(const std::string& channel_id) const;
  // The DHT's providers of the channel other than this node, in arrival order.
  Task<std::vector<std::string>> OtherProviders(std::string channel_id);

  const HostDeps deps_;
  const std::shared_ptr<platform::p2p::pubsub::Router> router_;
  platform::runtime::TaskGroup tasks_;
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> published_{0};

  mutable std::mutex mu_;  // guards joined_ and source_; never held across a co_await
  std::unordered_map<std::string, Topics> joined_;
  std::shared_ptr<CatchupSource> source_;
  bool closed_ = false;
};

}  // namespace talvenor::gossip
