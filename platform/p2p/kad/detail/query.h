// One iterative lookup without I/O: which peers to ask next (at most alpha in flight), what their
// answers add, and when it is over: when the k nearest peers that have not failed have all
// answered, or nobody is left to ask. GET_VALUE lookups also collect validated values, and
// GET_PROVIDERS lookups collect providers until they have enough.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/p2p/kad/detail/core.h"

namespace talvenor::platform::p2p::kad::detail {

struct QueryParams {
  PeerId self;
  size_t k = 20;
  size_t alpha = 3;
  // Values that fail it are dropped (GET_VALUE); must outlive the query.
  const Validator* validator = nullptr;
  // A GET_PROVIDERS lookup ends once it has this many providers (0: never early).
  size_t want_providers = 0;
};

struct PeerValue {
  PeerId peer;
  std::string value;
};

class Query {
 public:
  // type is FIND_NODE, GET_VALUE or GET_PROVIDERS; seeds are the first peers to ask.
  Query(MessageType type, std::string key, QueryParams params, const std::vector<PeerId>& seeds);

  const Message& request() const { return request_; }
  const Key& target() const { return target_; }
  // Peers to ask now; each counts as in flight until its answer or failure is reported.
  std::vector<PeerId> Next();
  // An answer; returns the peers it introduced that carry addresses (for the peer store). An
  // answer of another type counts as a failure.
  std::vector<AddrInfo> OnReply(const PeerId& from, const Message& reply);
  void OnFailure(const PeerId& from);

  bool Done() const;
  size_t InFlight() const { return in_flight_; }
  // Up to k peers that answered, nearest first.
  std::vector<PeerId> Closest() const;
  const std::vector<PeerValue>& values() const { return values_; }
  const std::vector<AddrInfo>& providers() const { return providers_; }

 private:
  enum class State : uint8_t { kWaiting, kAsked, kAnswered, kFailed };
  struct Candidate {
    PeerId id;
    Key key;
    State state;
  };
  void AddCandidate(const PeerId& id);
  Candidate* Find(const PeerId& id);

  Message request_;
  Key target_;
  QueryParams params_;
  std::vector<Candidate> candidates_;  // nearest first
  std::unordered_set<PeerId> seen_;
  size_t in_flight_ = 0;
  std::vector<PeerValue> values_;
  std::vector<AddrInfo> providers_;
  std::unordered_set<PeerId> provider_ids_;
};

// The value to keep among the local one (if any) and those found, by the validator's Select, and
// the peers that returned another value (to be sent the kept one). ErrNotFound() when there is no
// value at all.
struct Resolution {
  std::string best;
  std::vector<PeerId> outdated;
};
Result<Resolution> Resolve(const Validator& validator, std::string_view key,
                           const std::optional<std::string>& local,
                           const std::vector<PeerValue>& found);

}  // namespace talvenor::platform::p2p::kad::detail
