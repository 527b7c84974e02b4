// The node's place in the network's DHT: the one libp2p host (which federation, neighbours and
// gossip share) and the Kademlia DHT on it, with protocol prefix "/talvenor", server mode, and the
// directory's record validator under the namespace "talvenor".
//
// The node keeps its own copy of every value it puts (`values`): lookups of those never go to the
// network, so this node answers for its own users even while its peers are unreachable. The copy
// is neither pruned nor persisted; the republishers refill it after a restart.
//
// Threads: every operation may be awaited from any executor; the accessors are thread-safe.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/handles/validator.h"
#include "internal/handles/values.h"
#include "platform/p2p/host/host.h"
#include "platform/p2p/kad/kad.h"

namespace talvenor::dht {

using handles::Clock;
using platform::Result;
using platform::Status;
using platform::Task;
namespace p2p = platform::p2p;

inline constexpr char kProtocolPrefix[] = "/talvenor";

struct NodeOptions {
  // Tuning of the DHT (tests shorten its timers); its prefix and validator are the node's own.
  p2p::kad::Config kad;
};

class Node : public handles::DhtValues {
 public:
  // Builds the DHT on host and asks it to fill its routing table (without waiting).
  // "create dht: <cause>"; the host is the caller's to close then.
  static Result<std::shared_ptr<Node>> NewNode(std::shared_ptr<p2p::Host> host,
                                               handles::RecordValidator::UserRecordCheck check,
                                               NodeOptions options = {});
  ~Node() override;

  // The peer ID text (base58btc of the identity multihash).
  std::string ID() const;
  // Listen addresses as others dial them.
  std::vector<std::string> Addrs() const;
  const std::shared_ptr<p2p::Host>& Host() const { return host_; }
  const std::shared_ptr<p2p::kad::Dht>& DHT() const { return dht_; }
  // Peers connected now.
  size_t PeerCount() const;

  // Keeps the value as this node's own, then puts it into the DHT; a failed network write is
  // logged ("dht: PutValue \"<key>\": network write failed (will retry via republisher): ..")
  // and success is returned.
  Task<Status> PutValue(std::string key, std::string value, Clock::time_point deadline) override;
  // This node's own copy; else, with no peer connected, the DHT's not-found at once; else the
  // DHT's lookup (its selection among the values found, not kept here).
  Task<Result<std::string>> GetValue(std::string key, Clock::time_point deadline) override;

  // Dials the peer and waits until it has identified itself as a peer of this DHT, so that the
  // DHT's next lookup can ask it.
  Task<Status> Connect(p2p::AddrInfo info, Clock::time_point deadline);

  // Closes the DHT, then the host. Idempotent; not from one of the host's contexts.
  void Close();

 private:
  Node(std::shared_ptr<p2p::Host> host, std::shared_ptr<p2p::kad::Dht> dht)
      : host_(std::move(host)), dht_(std::move(dht)) {}
  Task<bool> WaitIdentified(p2p::PeerId peer, Clock::time_point deadline);

  std::shared_ptr<p2p::Host> host_;
  std::shared_ptr<p2p::kad::Dht> dht_;
  std::atomic<bool> closed_{false};

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> values_;
};

}  // namespace talvenor::dht
