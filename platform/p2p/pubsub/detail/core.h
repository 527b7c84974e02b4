// The gossipsub router without I/O: peers and their subscriptions, the mesh and fanout of every
// topic, GRAFT/PRUNE with backoff, IHAVE/IWANT gossip from the message cache, and the seen cache.
// The host binding feeds it decoded RPCs whose messages already passed StrictSign (rpc.h's
// Validate) and writes what it returns; the tests drive it directly with their own clock.
// Not thread-safe: the binding guards it.
#pragma once

#include <chrono>
#include <deque>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/p2p/keys/keys.h"
#include "platform/p2p/pubsub/detail/rpc.h"

namespace talvenor::platform::p2p::pubsub::detail {

using Clock = std::chrono::steady_clock;

enum class Protocol { kFloodsub, kMeshsub10, kMeshsub11 };

struct Params {
  size_t d = 6, d_lo = 5, d_hi = 12, d_lazy = 6;
  // Gossip goes to max(d_lazy, gossip_factor × the peers that could take it).
  double gossip_factor = 0.25;
  Clock::duration heartbeat = std::chrono::seconds(1);
  Clock::duration fanout_ttl = std::chrono::seconds(60);
  size_t history_length = 5, history_gossip = 3;
  Clock::duration seen_ttl = std::chrono::minutes(2);
  size_t max_seen = 200'000;
  Clock::duration prune_backoff = std::chrono::minutes(1);
  Clock::duration unsubscribe_backoff = std::chrono::seconds(10);
  // A PRUNE may ask for a longer backoff, up to this.
  Clock::duration max_backoff = std::chrono::hours(1);
  // Per peer and heartbeat: IHAVEs looked at, and IDs asked for in all.
  size_t max_ihave_messages = 10, max_ihave_length = 5000;
  // A message is sent to one peer at most this often in answer to its IWANTs.
  size_t gossip_retransmission = 3;
  // Topics one peer may be subscribed to; further subscriptions are ignored.
  size_t max_topics_per_peer = 10'000;
  // With validate on, a received message goes to our subscribers first and to other peers (mesh
  // forwards and IWANT answers) only once Validated() says the application accepted it; one left
  // undecided for validation_timeout is dropped. At most max_validating messages of at most
  // max_validating_bytes in all wait at once; past that, new messages are ignored unseen, so a
  // later copy may still come through.
  bool validate = false;
  Clock::duration validation_timeout = std::chrono::seconds(30);
  size_t max_validating = 8192;
  size_t max_validating_bytes = 64 << 20;
};

struct Outgoing {
  PeerId to;
  std::string rpc;  // one encoded RPC
};

struct Output {
  std::vector<Outgoing> send;
  // New messages on topics we joined, for the local subscribers.
  std::vector<CheckedPtr> deliver;
};

// An RPC whose messages were validated.
struct Inbound {
  std::vector<SubOpt> subscriptions;
  std::vector<CheckedPtr> messages;
  Control control;
};

class Core {
 public:
  Core(PeerId self, Params params, uint64_t seed);

  const Params& params() const { return params_; }

  // Our stream to the peer is open: it is sent our subscriptions and may join meshes.
  void AddPeer(const PeerId& peer, Protocol protocol, Output& out);
  // The peer is gone: it leaves every mesh, fanout and topic.
  void RemovePeer(const PeerId& peer);

  void Join(const std::string& topic, Clock::time_point now, Output& out);
  void Leave(const std::string& topic, Clock::time_point now, Output& out);

  // True for a message ID seen within the seen TTL.
  bool Seen(const std::string& id) const { return seen_.contains(id); }
  void HandleRpc(const PeerId& from, Inbound rpc, Clock::time_point now, Output& out);
  // Our own message: sent to every peer of the topic (flood publishing), whether or not we
  // joined it. False when the message was seen already.
  bool Publish(CheckedPtr msg, Clock::time_point now, Output& out);
  // What the application made of a delivered message (Params::validate): accepted, it is relayed
  // and kept for gossip; refused, it stays seen and goes no further. Unknown IDs (decided
  // already, timed out) are ignored.
  void Validated(const std::string& id, bool accepted, Clock::time_point now, Output& out);
  size_t Validating() const { return validating_.size(); }
  // Mesh maintenance, fanout expiry, gossip, and the shift of every cache.
  void Heartbeat(Clock::time_point now, Output& out);

  bool Joined(const std::string& topic) const { return mesh_.contains(topic); }
  std::vector<PeerId> MeshPeers(const std::string& topic) const;
  std::vector<PeerId> FanoutPeers(const std::string& topic) const;
  // Peers that told us they subscribe to the topic.
  std::vector<PeerId> TopicPeers(const std::string& topic) const;
  bool InBackoff(const std::string& topic, const PeerId& peer, Clock::time_point now) const;
  size_t SeenSize() const { return seen_.size(); }
  size_t PeerCount() const { return peers_.size(); }

 private:
  struct PeerState {
    Protocol protocol = Protocol::kMeshsub11;
    bool ready = false;  // AddPeer has run
    std::unordered_set<std::string> topics;
    size_t ihaves = 0, asked = 0;  // this heartbeat
  };
  struct Fanout {
    std::unordered_set<PeerId> peers;
    Clock::time_point last_publish;
  };
  struct CacheEntry {
    CheckedPtr msg;
    std::vector<std::pair<PeerId, size_t>> sent;  // IWANT answers per peer
  };
  // What one call sends a peer, encoded when the call ends.
  struct Pending {
    std::vector<SubOpt> subs;
    std::vector<CheckedPtr> msgs;
    Control control;
  };

  PeerState* Ready(const PeerId& peer);
  bool Meshable(const PeerId& peer) const;
  Pending& To(const PeerId& peer);
  void Flush(Output& out);
  void Subscribe(const PeerId& peer, PeerState& st, const SubOpt& s, Clock::time_point now);
  void Accept(const PeerId& from, CheckedPtr msg, Clock::time_point now, Output& out);
  void Forward(const PeerId& from, const CheckedPtr& msg);
  void OnIHave(const PeerId& from, PeerState& st, std::vector<IHave>& ihave);
  void OnIWant(const PeerId& from, const std::vector<std::string>& ids);
  void OnGraft(const PeerId& from, const PeerState& st, const std::vector<std::string>& topics,
               Clock::time_point now);
  void OnPrune(const PeerId& from, const std::vector<Prune>& prunes, Clock::time_point now);
  void SendPrune(const PeerId& peer, const std::string& topic, Clock::duration backoff,
                 Clock::time_point now);
  void SetBackoff(const std::string& topic, const PeerId& peer, Clock::time_point until);
  void MarkSeen(const std::string& id, Clock::time_point now);
  void Remember(const CheckedPtr& msg);
  void Gossip(const std::string& topic, const std::unordered_set<PeerId>& exclude);
  // Up to n peers of the topic for which keep holds, in random order.
  template <class Keep>
  std::vector<PeerId> Pick(const std::string& topic, size_t n, Keep&& keep);

  const PeerId self_;
  const Params params_;
  std::mt19937_64 rng_;

  std::unordered_map<PeerId, PeerState> peers_;
  std::unordered_map<std::string, std::unordered_set<PeerId>> topic_peers_;
  std::unordered_map<std::string, std::unordered_set<PeerId>> mesh_;  // the topics we joined
  std::unordered_map<std::string, Fanout> fanout_;
  std::unordered_map<std::string, std::unordered_map<PeerId, Clock::time_point>> backoff_;

  struct Awaiting {
    PeerId from;
    CheckedPtr msg;
    Clock::time_point until;
  };
  std::unordered_map<std::string, Awaiting> validating_;
  size_t validating_bytes_ = 0;

  std::unordered_set<std::string> seen_;
  std::deque<std::pair<Clock::time_point, const std::string*>> seen_order_;

  std::unordered_map<std::string, CacheEntry> cache_;
  std::deque<std::vector<std::pair<std::string, std::string>>> windows_;  // (id, topic)

  std::vector<std::pair<PeerId, Pending>> pending_;
};

}  // namespace talvenor::platform::p2p::pubsub::detail
