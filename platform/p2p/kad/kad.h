// A Kademlia DHT on our libp2p host, speaking the libp2p kad-dht wire protocol
// ("<prefix>/kad/1.0.0"): values under validated keys, provider records, peer routing.
//
// The node always runs in server mode. Membership follows the host: a peer joins the routing
// table once identify shows it speaks our kad protocol and a check of it succeeds; it leaves when
// it stops answering, and a full bucket replaces its stalest entry only when that entry fails its
// check. Every value is checked by the validator before it is stored and before it is used, and
// every inbound message is bounded in size; the record and provider stores have caps.
//
// Threading: every operation may be awaited from any executor; the accessors are thread-safe.
// Every task the DHT starts belongs to its own task group: Close() cancels and awaits them.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/errors/errors.h"
#include "platform/p2p/host/host.h"

namespace talvenor::platform::p2p::kad {

// "routing: not found": no peer had the value (or no peer could be asked).
const Error& ErrNotFound();
// "dht closed".
const Error& ErrClosed();
// "invalid record keytype": a key outside every namespace the validator knows.
const Error& ErrInvalidRecordKeyType();

// Judges the values under one key namespace.
class Validator {
 public:
  virtual ~Validator() = default;
  // A value that fails is neither stored nor returned nor forwarded.
  virtual Status Validate(std::string_view key, std::string_view value) const = 0;
  // The index of the value to keep among several valid ones for one key.
  virtual Result<size_t> Select(std::string_view key,
                                const std::vector<std::string>& values) const = 0;
};

// Sends "/<ns>/rest" to the validator registered for <ns>; any other key fails with
// ErrInvalidRecordKeyType().
class NamespacedValidator : public Validator {
 public:
  void Add(std::string ns, std::shared_ptr<const Validator> validator);
  Status Validate(std::string_view key, std::string_view value) const override;
  Result<size_t> Select(std::string_view key,
                        const std::vector<std::string>& values) const override;

 private:
  std::map<std::string, std::shared_ptr<const Validator>, std::less<>> namespaces_;
};

struct Config {
  // "/talvenor" gives the protocol "/talvenor/kad/1.0.0".
  std::string protocol_prefix = "/ipfs";
  std::shared_ptr<const Validator> validator;
  size_t bucket_size = 20;  // k
  size_t alpha = 3;         // requests in flight per lookup
  // One request to one peer, and a whole iterative lookup.
  Clock::duration query_timeout = std::chrono::seconds(10);
  Clock::duration lookup_timeout = std::chrono::seconds(30);
  // Records we hold for others, and provider entries.
  Clock::duration record_ttl = std::chrono::hours(36);
  Clock::duration provider_ttl = std::chrono::hours(48);
  // Our own provider announcements are repeated this often while we keep them.
  Clock::duration provider_republish = std::chrono::hours(22);
  // While the routing table holds fewer peers than this, it is refreshed every refresh_interval.
  size_t low_water = 10;
  Clock::duration refresh_interval = std::chrono::minutes(1);
  // Inbound bounds.
  size_t max_message_size = 64 * 1024;
  size_t max_records = 100'000;
  size_t max_provider_keys = 100'000;
  size_t max_providers_per_key = 64;
};

class Dht : public std::enable_shared_from_this<Dht> {
 public:
  // Registers the protocol handler on the host and follows its peer events. The host outlives
  // the DHT.
  static Result<std::shared_ptr<Dht>> New(std::shared_ptr<Host> host, Config config);
  ~Dht();

  const std::string& protocol() const;

  // Validates, stores locally, and sends PUT_VALUE to the k closest peers found. Fails only when
  // the value is invalid or no peer accepted it.
  Task<Status> PutValue(std::string key, std::string value, Clock::time_point deadline);
  // The selected value among the local one and those the closest peers return (each validated);
  // peers that returned another value are sent the selected one. ErrNotFound() when none.
  Task<Result<std::string>> GetValue(std::string key, Clock::time_point deadline);

  // Announces this host as a provider of key (the bytes of a multihash, as a CID's hash) to the
  // k closest peers (broadcast), or only records it locally; kept and republished until the DHT
  // closes.
  Task<Status> Provide(std::string key, bool broadcast, Clock::time_point deadline);
  // This host no longer provides key: it is not republished, and this node stops naming itself
  // among the key's providers. What other peers took from earlier announcements stays there until
  // it expires.
  void StopProviding(std::string_view key);
  // Up to count providers of key, the local store first, in arrival order, without duplicates.
  Task<Result<std::vector<AddrInfo>>> FindProviders(std::string key, size_t count,
                                                    Clock::time_point deadline);

  // The k closest peers to key that answered an iterative lookup.
  Task<Result<std::vector<PeerId>>> GetClosestPeers(std::string key, Clock::time_point deadline);

  // Asks for a routing-table refresh now (without waiting for it).
  void Bootstrap();
  size_t RoutingTableSize() const;
  std::vector<PeerId> RoutingTablePeers() const;

  // Stops serving the protocol, cancels and awaits every task of the DHT.
  void Close();

  struct Impl;

 private:
  explicit Dht(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvenor::platform::p2p::kad
