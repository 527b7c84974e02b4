// The DHT's protocol core without I/O: the routing table, the stores, and the answer to every
// inbound request. The host binding feeds it decoded messages and sends what it returns; the
// simulated networks of the tests drive it directly. Not thread-safe: the binding guards it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/p2p/kad/detail/message.h"
#include "platform/p2p/kad/detail/routing.h"
#include "platform/p2p/kad/detail/store.h"
#include "platform/p2p/kad/kad.h"

namespace talvenor::platform::p2p::kad::detail {

// "record refused": a PUT_VALUE whose record fails validation, does not match its key, or loses
// to the record held already.
const Error& ErrRecordRefused();
// "store full".
const Error& ErrStoreFull();

struct CoreConfig {
  PeerId self;
  std::shared_ptr<const Validator> validator;
  size_t k = 20;
  Clock::duration record_ttl = std::chrono::hours(36);
  Clock::duration provider_ttl = std::chrono::hours(48);
  size_t max_records = 100'000;
  size_t max_provider_keys = 100'000;
  size_t max_providers_per_key = 64;
  // How a peer named in an answer is described (its addresses and our connection to it).
  std::function<WirePeer(const PeerId&)> describe;
};

// The WirePeer of a peer ID and addresses.
WirePeer ToWire(const PeerId& id, const std::vector<Multiaddr>& addrs, ConnectionType connection);
// The peer and the addresses that decode; an error for an ID that does not.
Result<AddrInfo> FromWire(const WirePeer& p);

class Core {
 public:
  explicit Core(CoreConfig config);

  RoutingTable& table() { return table_; }
  const RoutingTable& table() const { return table_; }
  const CoreConfig& config() const { return config_; }

  // The answer to a request from `from`: a reply, none (ADD_PROVIDER), or an error, after which
  // the stream is reset.
  Result<std::optional<Message>> Handle(const PeerId& from, const Message& request,
                                        Clock::time_point now);

  // Validates value and keeps it (or the one held already, when Select prefers that). Refusals
  // wrap ErrRecordRefused() or ErrStoreFull().
  Status PutRecord(std::string_view key, std::string value, Clock::time_point now);
  // The record of key, validated again (a record may have aged out of validity).
  std::optional<std::string> GetRecord(std::string_view key, Clock::time_point now);
  // Keeps a provider entry (at least one address, and a well-formed multihash key).
  Status AddProvider(std::string_view key, AddrInfo provider, Clock::time_point now);
  std::vector<AddrInfo> Providers(std::string_view key, Clock::time_point now);
  void RemoveProvider(std::string_view key, const PeerId& provider);
  void Expire(Clock::time_point now);

  size_t RecordCount() const { return records_.Size(); }
  size_t ProviderKeyCount() const { return providers_.Keys(); }

 private:
  const RecordStore::Entry* ValidRecord(std::string_view key, Clock::time_point now);
  std::vector<WirePeer> CloserPeers(std::string_view key, const PeerId& requester) const;

  CoreConfig config_;
  RoutingTable table_;
  RecordStore records_;
  ProviderStore providers_;
};

}  // namespace talvenor::platform::p2p::kad::detail
