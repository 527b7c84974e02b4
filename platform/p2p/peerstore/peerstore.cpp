/*
 * Keeps one record per peer in a map guarded by a single mutex, and hands out copies so that no
 * caller holds a reference into the map. Setters create a missing record through operator[], while
 * getters use find and return an empty result for an unknown peer. Address expiry is applied when
 * addresses are read.
 */
#include "platform/p2p/peerstore/peerstore.h"

#include <algorithm>

namespace talvenor::platform::p2p::peerstore {

void PeerStore::AddAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs,
                         Clock::duration ttl) {
  // Adding kPermanent, the largest duration, to the current time would overflow, so it maps to the
  // largest time point instead.
  auto expiry = ttl == addr_ttl::kPermanent ? Clock::time_point::max() : Clock::now() + ttl;
  std::lock_guard lock(mu_);
  // This creates the record even if no address ends up stored, so the peer then shows up in
  // Peers().
  auto& e = peers_[peer];
  for (const auto& a : addrs) {
    if (a.Empty()) continue;
    auto& slot = e.addrs[a];
    // Taking the maximum means a one-hour address added again for two minutes keeps its hour.
    slot = std::max(slot, expiry);
  }
}

std::vector<Multiaddr> PeerStore::Addrs(const PeerId& peer) const {
  auto now = Clock::now();
  std::vector<Multiaddr> out;
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return out;
  for (const auto& [a, exp] : it->second.addrs) {
    if (exp > now) out.push_back(a);
  }
  return out;
}

void PeerStore::ClearAddrs(const PeerId& peer) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  // Only the addresses go; the protocols, agent and key stay, and Peers() still lists the peer.
  if (it != peers_.end()) it->second.addrs.clear();
}

void PeerStore::SetProtocols(const PeerId& peer, std::vector<std::string> protocols) {
  std::lock_guard lock(mu_);
  peers_[peer].protocols = std::move(protocols);
}

std::vector<std::string> PeerStore::Protocols(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::vector<std::string>() : it->second.protocols;
}

bool PeerStore::SupportsProtocol(const PeerId& peer, std::string_view protocol) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return false;
  const auto& p = it->second.protocols;
  return std::find(p.begin(), p.end(), protocol) != p.end();
}

void PeerStore::SetAgent(const PeerId& peer, std::string agent) {
  std::lock_guard lock(mu_);
  peers_[peer].agent = std::move(agent);
}

std::string PeerStore::Agent(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::string() : it->second.agent;
}

void PeerStore::SetPublicKey(const PeerId& peer, PublicKey key) {
  std::lock_guard lock(mu_);
  peers_[peer].key = std::move(key);
}

std::optional<PublicKey> PeerStore::GetPublicKey(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::nullopt : it->second.key;
}

std::vector<PeerId> PeerStore::Peers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  for (const auto& [p, e] : peers_) out.push_back(p);
  return out;
}

}  // namespace talvenor::platform::p2p::peerstore
