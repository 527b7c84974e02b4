/*
 * Drives a lookup as a state machine over candidates sorted by distance to the target. The caller
 * sends request() to the peers Next returns and reports each outcome through OnReply or OnFailure,
 * which frees an in-flight slot and may add nearer candidates. It repeats this until Done. Resolve
 * then settles which of the collected values to keep.
 */
#include "platform/p2p/kad/detail/query.h"

#include <algorithm>

namespace talvenor::platform::p2p::kad::detail {
namespace {

// Candidates past this many are dropped from the far end: a lookup's memory stays bounded
// whatever the answers name.
constexpr size_t kCandidatesPerK = 8;

}  // namespace

Query::Query(MessageType type, std::string key, QueryParams params,
             const std::vector<PeerId>& seeds)
    : target_(KeyOf(key)), params_(std::move(params)) {
  request_.type = type;
  request_.key = std::move(key);
  for (const auto& s : seeds) AddCandidate(s);
}

void Query::AddCandidate(const PeerId& id) {
  // seen_ keeps an ID for the life of the query, so a peer that failed or was cut from the list is
  // not taken up again when another answer names it.
  if (id == params_.self || id.Empty() || !seen_.insert(id).second) return;
  Candidate c{id, KeyOf(id), State::kWaiting};
  auto at = std::lower_bound(
      candidates_.begin(), candidates_.end(), c,
      [&](const Candidate& a, const Candidate& b) { return Closer(target_, a.key, b.key); });
  candidates_.insert(at, std::move(c));
  size_t cap = std::max<size_t>(params_.k * kCandidatesPerK, 1);
  // Only waiting peers are cut. Dropping an asked one would make Find miss its answer, and
  // in_flight_ would never come down. With k = 20 the cap is 160, but the list can exceed it while
  // the farthest entry is not waiting.
  while (candidates_.size() > cap && candidates_.back().state == State::kWaiting) {
    candidates_.pop_back();
  }
}

Query::Candidate* Query::Find(const PeerId& id) {
  for (auto& c : candidates_) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

std::vector<PeerId> Query::Next() {
  std::vector<PeerId> out;
  if (Done()) return out;
  size_t live = 0;
  for (auto& c : candidates_) {
    // Failed peers do not count towards k, so each failure lets the next farther candidate in.
    // With alpha = 3 and all peers waiting, the first call returns the three nearest and the next
    // returns none until one of them is reported.
    if (live >= params_.k || in_flight_ >= params_.alpha) break;
    if (c.state == State::kFailed) continue;
    ++live;
    if (c.state == State::kWaiting) {
      c.state = State::kAsked;
      ++in_flight_;
      out.push_back(c.id);
    }
  }
  return out;
}

std::vector<AddrInfo> Query::OnReply(const PeerId& from, const Message& reply) {
  std::vector<AddrInfo> learned;
  Candidate* c = Find(from);
  // A late, repeated or unrequested answer stops here, so in_flight_ is lowered once per asked
  // peer.
  if (!c || c->state != State::kAsked) return learned;
  if (reply.type != request_.type) {
    OnFailure(from);
    return learned;
  }
  // c is finished with before AddCandidate runs below, since that can move the vector's elements.
  c->state = State::kAnswered;
  --in_flight_;

  if (request_.type == MessageType::kGetValue && reply.record && params_.validator &&
      reply.record->key == request_.key &&
      params_.validator->Validate(request_.key, reply.record->value)) {
    values_.push_back(PeerValue{from, reply.record->value});
  }
  if (request_.type == MessageType::kGetProviders) {
    for (const auto& wp : reply.provider_peers) {
      auto info = FromWire(wp);
      // The first entry for a provider is kept; addresses for it in later answers are ignored.
      if (!info || !provider_ids_.insert(info->id).second) continue;
      providers_.push_back(std::move(*info));
    }
  }
  for (const auto& wp : reply.closer_peers) {
    auto info = FromWire(wp);
    if (!info || info->id == params_.self) continue;
    AddCandidate(info->id);
    if (!info->addrs.empty()) learned.push_back(std::move(*info));
  }
  return learned;
}

void Query::OnFailure(const PeerId& from) {
  Candidate* c = Find(from);
  if (!c || c->state != State::kAsked) return;
  c->state = State::kFailed;
  --in_flight_;
}

// Example with k = 2 and states, nearest first, answered, failed, answered, waiting: two live
// peers have answered, so the lookup is over. If the second were still asked, it would not be.
bool Query::Done() const {
  if (params_.want_providers > 0 && providers_.size() >= params_.want_providers) return true;
  size_t live = 0;
  for (const auto& c : candidates_) {
    if (live >= params_.k) break;
    if (c.state == State::kFailed) continue;
    ++live;
    if (c.state != State::kAnswered) return false;
  }
  return true;
}

std::vector<PeerId> Query::Closest() const {
  std::vector<PeerId> out;
  for (const auto& c : candidates_) {
    if (out.size() >= params_.k) break;
    if (c.state == State::kAnswered) out.push_back(c.id);
  }
  return out;
}

Result<Resolution> Resolve(const Validator& validator, std::string_view key,
                           const std::optional<std::string>& local,
                           const std::vector<PeerValue>& found) {
  std::vector<std::string> values;
  values.reserve(found.size() + 1);
  // The local value, if present, takes index 0 and shifts the found ones by one, so the pick
  // indexes values and not found.
  if (local) values.push_back(*local);
  for (const auto& pv : found) values.push_back(pv.value);
  if (values.empty()) return ErrNotFound();
  auto pick = validator.Select(key, values);
  if (!pick) return pick.error();
  if (*pick >= values.size()) return Error("select: index out of range");
  Resolution r;
  r.best = values[*pick];
  for (const auto& pv : found) {
    // Comparing values rather than indexes spares every peer that returned the same bytes as the
    // winner.
    if (pv.value != r.best) r.outdated.push_back(pv.peer);
  }
  return r;
}

}  // namespace talvenor::platform::p2p::kad::detail
