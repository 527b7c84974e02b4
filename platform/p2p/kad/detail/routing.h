// The Kademlia key space and the routing table. A key is the SHA-256 of a peer ID's bytes (or of
// any DHT key); distance is their XOR, compared as a 256-bit big-endian number. Bucket i holds up
// to k peers whose keys share exactly i leading bits with ours. Not thread-safe: the DHT guards it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/p2p/keys/keys.h"

namespace talvenor::platform::p2p::kad::detail {

using Clock = std::chrono::steady_clock;

using Key = std::array<uint8_t, 32>;
inline constexpr size_t kKeyBits = 256;

Key KeyOf(std::string_view bytes);
inline Key KeyOf(const PeerId& id) { return KeyOf(id.Bytes()); }
Key Xor(const Key& a, const Key& b);
// Leading bits a and b share (256 for equal keys).
size_t CommonPrefixLength(const Key& a, const Key& b);
// True when a is closer to target than b.
bool Closer(const Key& target, const Key& a, const Key& b);

class RoutingTable {
 public:
  RoutingTable(const PeerId& self, size_t k);

  enum class AddResult {
    kAdded,    // a new entry
    kUpdated,  // already present; now the most recently seen of its bucket
    kFull,     // the bucket is full: `stalest` should be checked, and replaced if it fails
    kSelf,     // our own ID never enters the table
  };
  struct AddOutcome {
    AddResult result;
    PeerId stalest;  // kFull only: the least recently seen peer of the bucket
  };
  AddOutcome Add(const PeerId& peer, Clock::time_point now);
  // Replaces `old` (which failed its check) by `peer` in old's bucket; false when old is gone or
  // peer belongs to another bucket (then Add it instead).
  bool Replace(const PeerId& old, const PeerId& peer, Clock::time_point now);
  // Marks a peer seen (a check of it succeeded); false when absent.
  bool Touch(const PeerId& peer, Clock::time_point now);
  bool Remove(const PeerId& peer);
  bool Contains(const PeerId& peer) const;

  // Up to n peers nearest to target, nearest first.
  std::vector<PeerId> Closest(const Key& target, size_t n) const;
  size_t Size() const { return size_; }
  std::vector<PeerId> Peers() const;
  // The highest bucket index that holds a peer, or nullopt when the table is empty.
  std::optional<size_t> DeepestBucket() const;
  size_t BucketOf(const PeerId& peer) const;
  const Key& self_key() const { return self_; }

 private:
  struct Entry {
    PeerId id;
    Key key;
    Clock::time_point last_seen;
  };
  // Each bucket is ordered least recently seen first.
  std::vector<Entry>* Find(const PeerId& peer, size_t* index);

  Key self_;
  size_t k_;
  size_t size_ = 0;
  std::array<std::vector<Entry>, kKeyBits> buckets_;
};

}  // namespace talvenor::platform::p2p::kad::detail
