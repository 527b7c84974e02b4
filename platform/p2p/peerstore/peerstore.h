// What a libp2p node knows about other peers: their addresses (each with a lifetime), the
// protocols and agent they announced, and their public keys. The host fills it from dials and
// identify; the DHT and gossip read and add to it. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/p2p/keys/keys.h"
#include "platform/p2p/multiformats/multiformats.h"

namespace talvenor::platform::p2p::peerstore {

using Clock = std::chrono::steady_clock;

// Address lifetimes.
namespace addr_ttl {
// Addresses given for one dial.
inline constexpr Clock::duration kTemporary = std::chrono::minutes(2);
// Addresses a peer was reached at or announced itself.
inline constexpr Clock::duration kOneHour = std::chrono::hours(1);
inline constexpr Clock::duration kPermanent = Clock::duration::max();
}  // namespace addr_ttl

class PeerStore {
 public:
  // Adds addresses; an address already known keeps the longer of the two lifetimes. Empty
  // addresses are skipped.
  void AddAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs, Clock::duration ttl);
  // Addresses that have not expired.
  std::vector<Multiaddr> Addrs(const PeerId& peer) const;
  void ClearAddrs(const PeerId& peer);
  void SetProtocols(const PeerId& peer, std::vector<std::string> protocols);
  std::vector<std::string> Protocols(const PeerId& peer) const;
  bool SupportsProtocol(const PeerId& peer, std::string_view protocol) const;
  void SetAgent(const PeerId& peer, std::string agent);
  std::string Agent(const PeerId& peer) const;
  void SetPublicKey(const PeerId& peer, PublicKey key);
  std::optional<PublicKey> GetPublicKey(const PeerId& peer) const;
  // Every peer with a record.
  std::vector<PeerId> Peers() const;

 private:
  struct Entry {
    std::map<Multiaddr, Clock::time_point> addrs;  // address -> expiry
    std::vector<std::string> protocols;
    std::string agent;
    std::optional<PublicKey> key;
  };
  mutable std::mutex mu_;
  std::map<PeerId, Entry> peers_;
};

}  // namespace talvenor::platform::p2p::peerstore
