// The pending-forward queue: envelopes federation could not hand to another node, kept in
// relay_fedqueue.db until a retry delivers them or they expire.
//
// Buckets:
//   "pending_forward"        <target> 0x00 <ref>                  -> Pending as JSON
//   "pending_forward_age"    <target> 0x00 <enqueued_at, 20 digits> 0x00 <ref>  -> empty
//   "pending_forward_count"  <target>                             -> entries of the target
//   (decimal)
// The target is a peer ID text (store fan-out) or a home address (address forward). The ref names
// the envelope by its recipient, device and ID together (IDs are unique only per recipient): 32 hex
// digits of SHA-256 over the three, each behind its length. An envelope is thus queued once per
// target. The age index lets a full target evict its oldest entry, as the offline store does.
//
// Every operation is one transaction (PurgeExpired one per batch); the queue holds no lock of its
// own and may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/sendauth/sendauth.h"
#include "platform/errors/errors.h"
#include "platform/kv/kv.h"

namespace talvenor::federation {

using platform::Result;
using platform::Status;

inline constexpr std::string_view kQueueBucket = "pending_forward";
inline constexpr std::string_view kQueueAgeBucket = "pending_forward_age";
inline constexpr std::string_view kQueueCountBucket = "pending_forward_count";

// Entries one target may hold; the oldest is evicted beyond it.
inline constexpr size_t kMaxPendingPerTarget = 10000;
inline constexpr int kPurgeBatch = 500;

struct Pending {
  std::string target;           // "target"
  protocol::Envelope envelope;  // "envelope"
  bool is_request = false;      // "is_request"
  int64_t enqueued_at = 0;      // "enqueued_at", Unix seconds
  // The sender's token, so that a retry carries it: the members of the deliver frame, left out
  // when absent (entries written before tokens travelled have none).
  sendauth::Authorization auth;
};

std::string EncodePending(const Pending& p);
Result<Pending> DecodePending(std::string_view text);

// The envelope's ref: which envelope it is, whatever its target.
std::string EnvelopeRef(const protocol::Envelope& env);

class Queue {
 public:
  // Creates the buckets on db ("federation queue: create bucket: ...").
  static Result<std::shared_ptr<Queue>> New(std::shared_ptr<platform::kv::Db> db,
                                            size_t max_per_target = kMaxPendingPerTarget);

  // Stores the entry, replacing one of the same target and envelope; a new entry for a full target
  // first evicts that target's oldest.
  Status Put(const Pending& p);
  // Every entry that decodes, in key order.
  Result<std::vector<Pending>> List();
  // The keys in key order, for a pass that loads one entry at a time (Get).
  Result<std::vector<std::string>> Keys();
  // The entry under a key from Keys(); nullopt when it is gone or does not decode.
  Result<std::optional<Pending>> Get(std::string_view key);
  // Removes the envelope's entry for that target; a missing entry is not an error.
  Status Delete(std::string_view target, std::string_view ref);
  // Removes the envelope's entries for every target, in one transaction.
  Status DeleteAllForEnv(std::string_view ref);
  // Removes the entries queued before cutoff (Unix seconds), kPurgeBatch per transaction.
  Status PurgeExpired(int64_t cutoff);
  // Entries queued for the target.
  Result<uint64_t> CountFor(std::string_view target);

  explicit Queue(std::shared_ptr<platform::kv::Db> db, size_t max_per_target);

 private:
  std::shared_ptr<platform::kv::Db> db_;
  size_t max_per_target_;
};

}  // namespace talvenor::federation
