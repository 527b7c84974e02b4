// The neighbour list: the nodes an operator paired this node with, and those that asked to pair,
// kept in relay_neighbors.db (bucket "neighbors", key = peer ID text, value = Neighbor as JSON).
// Every operation is one transaction; a read-modify-write of one neighbour is one Update, so a
// failure mark, a merge and an operator's Remove never undo each other.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/kv/kv.h"

namespace talvenor::fedpeers {

using platform::Result;
using platform::Status;

inline constexpr std::string_view kBucket = "neighbors";

inline constexpr std::string_view kOut = "out";    // we asked
inline constexpr std::string_view kIn = "in";      // they asked
inline constexpr std::string_view kBoth = "both";  // both asked

inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kIncoming = "incoming";
inline constexpr std::string_view kActive = "active";
inline constexpr std::string_view kError = "error";

struct Neighbor {
  std::string peer_id;             // "peerID"
  std::vector<std::string> addrs;  // "addrs": multiaddrs, the first one dialled
  std::string label;               // "label"
  std::string direction;           // "direction"
  std::string state;               // "state"
  int64_t added_at = 0;            // "addedAt", Unix ms
  int64_t last_seen = 0;           // "lastSeen", Unix ms of the last announcement received
  std::string last_error;          // "lastError", left out when empty

  bool operator==(const Neighbor&) const = default;
};

std::string EncodeNeighbor(const Neighbor& n);
Result<Neighbor> DecodeNeighbor(std::string_view text);

class Store {
 public:
  // Creates the bucket on db ("fedpeers: create bucket: ...").
  static Result<std::shared_ptr<Store>> New(std::shared_ptr<platform::kv::Db> db);

  Status Put(const Neighbor& n);
  // (neighbour or nullopt); a value that does not decode is an error.
  Result<std::optional<Neighbor>> Get(std::string_view peer_id);
  // Every neighbour that decodes, in key order.
  Result<std::vector<Neighbor>> List();
  Status Delete(std::string_view peer_id);
  Result<uint64_t> Count();

  // One read-modify-write in one transaction. fn gets the stored neighbour (nullopt when none, or
  // when its value does not decode) and the number of stored neighbours whose direction is "in"
  // (counted only when none is stored under peer_id; 0 otherwise); what fn leaves in it is
  // stored, nullopt deletes. A failure of fn rolls back and is returned.
  using UpdateFn = std::function<Status(std::optional<Neighbor>& n, size_t incoming)>;
  Status Update(std::string_view peer_id, const UpdateFn& fn);

  explicit Store(std::shared_ptr<platform::kv::Db> db) : db_(std::move(db)) {}

 private:
  std::shared_ptr<platform::kv::Db> db_;
};

}  // namespace talvenor::fedpeers
