#include "platform/p2p/kad/detail/routing.h"

#include <algorithm>
#include <bit>

#include "platform/crypto/crypto.h"

namespace talvenor::platform::p2p::kad::detail {

Key KeyOf(std::string_view bytes) { return crypto::Sha256(bytes); }

Key Xor(const Key& a, const Key& b) {
  Key out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

size_t CommonPrefixLength(const Key& a, const Key& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    uint8_t x = a[i] ^ b[i];
    if (x != 0) return i * 8 + static_cast<size_t>(std::countl_zero(x));
  }
  return kKeyBits;
}

bool Closer(const Key& target, const Key& a, const Key& b) {
  for (size_t i = 0; i < target.size(); ++i) {
    uint8_t da = a[i] ^ target[i], db = b[i] ^ target[i];
    if (da != db) return da < db;
  }
  return false;
}

RoutingTable::RoutingTable(const PeerId& self, size_t k) : self_(KeyOf(self)), k_(k) {}

size_t RoutingTable::BucketOf(const PeerId& peer) const {
  return std::min(CommonPrefixLength(self_, KeyOf(peer)), kKeyBits - 1);
}

std::vector<RoutingTable::Entry>* RoutingTable::Find(const PeerId& peer, size_t* index) {
  auto& bucket = buckets_[BucketOf(peer)];
  for (size_t i = 0; i < bucket.size(); ++i) {
    if (bucket[i].id == peer) {
      *index = i;
      return &bucket;
    }
  }
  return nullptr;
}

RoutingTable::AddOutcome RoutingTable::Add(const PeerId& peer, Clock::time_point now) {
  Key key = KeyOf(peer);
  if (key == self_) return {AddResult::kSelf, {}};
  auto& bucket = buckets_[std::min(CommonPrefixLength(self_, key), kKeyBits - 1)];
  for (size_t i = 0; i < bucket.size(); ++i) {
    if (bucket[i].id == peer) {
      Entry e = std::move(bucket[i]);
      e.last_seen = now;
      bucket.erase(bucket.begin() + static_cast<ptrdiff_t>(i));
      bucket.push_back(std::move(e));
      return {AddResult::kUpdated, {}};
    }
  }
  if (bucket.size() >= k_) return {AddResult::kFull, bucket.front().id};
  bucket.push_back(Entry{peer, key, now});
  ++size_;
  return {AddResult::kAdded, {}};
}

bool RoutingTable::Replace(const PeerId& old, const PeerId& peer, Clock::time_point now) {
  if (Contains(peer) || BucketOf(old) != BucketOf(peer)) return false;
  size_t i = 0;
  auto* bucket = Find(old, &i);
  if (!bucket) return false;
  bucket->erase(bucket->begin() + static_cast<ptrdiff_t>(i));
  bucket->push_back(Entry{peer, KeyOf(peer), now});
  return true;
}

bool RoutingTable::Touch(const PeerId& peer, Clock::time_point now) {
  size_t i = 0;
  auto* bucket = Find(peer, &i);
  if (!bucket) return false;
  Entry e = std::move((*bucket)[i]);
  e.last_seen = now;
  bucket->erase(bucket->begin() + static_cast<ptrdiff_t>(i));
  bucket->push_back(std::move(e));
  return true;
}

bool RoutingTable::Remove(const PeerId& peer) {
  size_t i = 0;
  auto* bucket = Find(peer, &i);
  if (!bucket) return false;
  bucket->erase(bucket->begin() + static_cast<ptrdiff_t>(i));
  --size_;
  return true;
}

bool RoutingTable::Contains(const PeerId& peer) const {
  const auto& bucket = buckets_[BucketOf(peer)];
  return std::any_of(bucket.begin(), bucket.end(), [&](const Entry& e) { return e.id == peer; });
}

std::vector<PeerId> RoutingTable::Closest(const Key& target, size_t n) const {
  std::vector<const Entry*> all;
  all.reserve(size_);
  for (const auto& bucket : buckets_) {
    for (const auto& e : bucket) all.push_back(&e);
  }
  auto by_distance = [&](const Entry* a, const Entry* b) { return Closer(target, a->key, b->key); };
  size_t m = std::min(n, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(m), all.end(), by_distance);
  std::vector<PeerId> out;
  out.reserve(m);
  for (size_t i = 0; i < m; ++i) out.push_back(all[i]->id);
  return out;
}

std::vector<PeerId> RoutingTable::Peers() const {
  std::vector<PeerId> out;
  out.reserve(size_);
  for (const auto& bucket : buckets_) {
    for (const auto& e : bucket) out.push_back(e.id);
  }
  return out;
}

std::optional<size_t> RoutingTable::DeepestBucket() const {
  for (size_t i = kKeyBits; i-- > 0;) {
    if (!buckets_[i].empty()) return i;
  }
  return std::nullopt;
}

}  // namespace talvenor::platform::p2p::kad::detail
