/*
 * Runs a gossip-style publish/subscribe state machine with no network or clock of its own: callers
 * pass in peers, decoded RPCs, verdicts and the current time, and collect encoded RPCs and
 * deliveries from an Output. Internal steps queue work per peer through To, and Flush turns that
 * queue into RPCs at the end of a call. A topic counts as joined exactly while it has a key in
 * mesh_; topics published to without joining use fanout_. Heartbeat has to be called regularly,
 * since it repairs meshes, sends gossip and expires old state. Nothing here takes a lock, so calls
 * must not overlap.
 */
#include "platform/p2p/pubsub/detail/core.h"

#include <algorithm>

namespace talvenor::platform::p2p::pubsub::detail {

namespace {

// Rounds toward zero, so 1500 ms becomes 1.
uint64_t Seconds(Clock::duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

Core::Core(PeerId self, Params params, uint64_t seed)
    : self_(std::move(self)), params_(params), rng_(seed) {
  // At least one window must exist, because Remember writes to the front one and Heartbeat removes
  // the back one.
  windows_.resize(std::max<size_t>(params_.history_length, 1));
}

// ---- output

Core::Pending& Core::To(const PeerId& peer) {
  // Each peer has one Pending, so everything queued for it during a call leaves in a single RPC.
  for (auto& [p, pending] : pending_) {
    if (p == peer) return pending;
  }
  return pending_.emplace_back(peer, Pending{}).second;
}

void Core::Flush(Output& out) {
  for (auto& [peer, p] : pending_) {
    // Work for a peer that is gone or not yet added is dropped, since the queue is cleared below
    // in any case.
    auto it = peers_.find(peer);
    if (it == peers_.end() || !it->second.ready) continue;
    // Floodsub peers get subscriptions and messages but no control part.
    if (it->second.protocol == Protocol::kFloodsub) p.control = Control{};
    if (p.subs.empty() && p.msgs.empty() && p.control.Empty()) continue;
    std::string rpc;
    // Only a reservation to avoid regrowth: two messages of 100 encoded bytes reserve 64 + 2 * 108
    // = 280.
    size_t size = 64;
    for (const auto& m : p.msgs) size += m->encoded.size() + 8;
    rpc.reserve(size);
    AppendSubscriptions(rpc, p.subs);
    for (const auto& m : p.msgs) AppendPublished(rpc, m->encoded);
    AppendControl(rpc, p.control);
    out.send.push_back(Outgoing{peer, std::move(rpc)});
  }
  pending_.clear();
}

// ---- peers

Core::PeerState* Core::Ready(const PeerId& peer) {
  // A record alone is not enough, because HandleRpc also creates one for a sender that AddPeer has
  // not announced.
  auto it = peers_.find(peer);
  return it != peers_.end() && it->second.ready ? &it->second : nullptr;
}

bool Core::Meshable(const PeerId& peer) const {
  auto it = peers_.find(peer);
  return it != peers_.end() && it->second.ready && it->second.protocol != Protocol::kFloodsub;
}

void Core::AddPeer(const PeerId& peer, Protocol protocol, Output& out) {
  if (peer == self_) return;
  // A record left by an earlier HandleRpc is reused, so subscriptions that arrived before this
  // call are kept.
  auto& st = peers_[peer];
  st.protocol = protocol;
  st.ready = true;
  auto& p = To(peer);
  for (const auto& [topic, mesh] : mesh_) p.subs.push_back(SubOpt{true, topic});
  Flush(out);
}

void Core::RemovePeer(const PeerId& peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  // Walking the peer's own topics is enough: mesh and fanout members are drawn from subscribers,
  // and Subscribe removes them again when they unsubscribe. Backoffs are left in place, so
  // reconnecting does not cut them short.
  for (const auto& topic : it->second.topics) {
    auto tp = topic_peers_.find(topic);
    if (tp != topic_peers_.end()) {
      tp->second.erase(peer);
      if (tp->second.empty()) topic_peers_.erase(tp);
    }
    if (auto m = mesh_.find(topic); m != mesh_.end()) m->second.erase(peer);
    if (auto f = fanout_.find(topic); f != fanout_.end()) f->second.peers.erase(peer);
  }
  peers_.erase(it);
}

// ---- topics

void Core::Join(const std::string& topic, Clock::time_point now, Output& out) {
  // The key is created even if no peer qualifies, and from then on the topic is joined with an
  // empty mesh.
  if (mesh_.contains(topic)) return;
  auto& mesh = mesh_[topic];
  // The fanout peers we published to are the first members, topped up to D.
  if (auto f = fanout_.find(topic); f != fanout_.end()) {
    for (const auto& p : f->second.peers) {
      if (Meshable(p) && !InBackoff(topic, p, now)) mesh.insert(p);
    }
    fanout_.erase(f);
  }
  if (mesh.size() < params_.d) {
    auto more = Pick(topic, params_.d - mesh.size(), [&](const PeerId& p) {
      return !mesh.contains(p) && Meshable(p) && !InBackoff(topic, p, now);
    });
    mesh.insert(more.begin(), more.end());
  }
  for (const auto& [peer, st] : peers_) {
    if (st.ready) To(peer).subs.push_back(SubOpt{true, topic});
  }
  for (const auto& p : mesh) To(p).control.graft.push_back(topic);
  Flush(out);
}

void Core::Leave(const std::string& topic, Clock::time_point now, Output& out) {
  auto it = mesh_.find(topic);
  if (it == mesh_.end()) return;
  for (const auto& [peer, st] : peers_) {
    if (st.ready) To(peer).subs.push_back(SubOpt{false, topic});
  }
  // SendPrune also records the backoff on our side, so a quick rejoin does not graft the same
  // peers at once.
  for (const auto& p : it->second) SendPrune(p, topic, params_.unsubscribe_backoff, now);
  mesh_.erase(it);
  Flush(out);
}

// ---- inbound

void Core::HandleRpc(const PeerId& from, Inbound rpc, Clock::time_point now, Output& out) {
  if (from == self_) return;
  auto& st = peers_[from];
  // Subscriptions come first because OnGraft refuses topics the sender has not subscribed to, and
  // Join sends both in one RPC.
  for (const auto& s : rpc.subscriptions) Subscribe(from, st, s, now);
  // Messages are taken before IHAVEs, so an ID just accepted from this RPC is not requested again.
  for (auto& m : rpc.messages) Accept(from, std::move(m), now, out);
  if (st.protocol != Protocol::kFloodsub) {
    OnIHave(from, st, rpc.control.ihave);
    OnIWant(from, rpc.control.iwant);
    OnGraft(from, st, rpc.control.graft, now);
    OnPrune(from, rpc.control.prune, now);
  }
  Flush(out);
}

void Core::Subscribe(const PeerId& peer, PeerState& st, const SubOpt& s, Clock::time_point now) {
  if (s.subscribe) {
    // At the cap a further subscription is ignored, and the peer is not indexed under that topic.
    if (st.topics.contains(s.topic) || st.topics.size() >= params_.max_topics_per_peer) return;
    st.topics.insert(s.topic);
    topic_peers_[s.topic].insert(peer);
    return;
  }
  if (st.topics.erase(s.topic) == 0) return;
  if (auto tp = topic_peers_.find(s.topic); tp != topic_peers_.end()) {
    tp->second.erase(peer);
    if (tp->second.empty()) topic_peers_.erase(tp);
  }
  // Leaving the mesh and fanout here keeps their members a subset of the topic's subscribers,
  // which RemovePeer relies on.
  if (auto m = mesh_.find(s.topic); m != mesh_.end()) m->second.erase(peer);
  if (auto f = fanout_.find(s.topic); f != fanout_.end()) f->second.peers.erase(peer);
  (void)now;
}

void Core::Accept(const PeerId& from, CheckedPtr msg, Clock::time_point now, Output& out) {
  if (!msg || seen_.contains(msg->id)) return;
  // Messages of topics we did not join are neither kept nor relayed.
  if (!mesh_.contains(msg->msg.topic)) return;
  if (params_.validate) {
    const size_t bytes = msg->encoded.size();
    // A message over budget is dropped before it is marked seen, so a later copy can still get in.
    // With a limit of 300 bytes and 200 waiting, one of 150 is turned away.
    if (validating_.size() >= params_.max_validating ||
        validating_bytes_ + bytes > params_.max_validating_bytes) {
      return;
    }
    // Marking it seen now stops further copies from being delivered while the verdict is pending.
    // It is not put in the cache, so it is neither gossiped nor served to an IWANT.
    MarkSeen(msg->id, now);
    validating_bytes_ += bytes;
    validating_.emplace(msg->id, Awaiting{from, msg, now + params_.validation_timeout});
    out.deliver.push_back(std::move(msg));
    return;
  }
  MarkSeen(msg->id, now);
  Remember(msg);
  Forward(from, msg);
  // The pointer is moved last because Remember and Forward still need it.
  out.deliver.push_back(std::move(msg));
}

void Core::Validated(const std::string& id, bool accepted, Clock::time_point now, Output& out) {
  auto it = validating_.find(id);
  if (it == validating_.end()) return;
  // The entry is moved out before the erase, which invalidates the iterator.
  Awaiting a = std::move(it->second);
  validating_.erase(it);
  validating_bytes_ -= a.msg->encoded.size();
  // A verdict arriving exactly at the deadline is already late, and one for a topic left meanwhile
  // has no effect. The budget was given back above in every case, and the ID stays seen, so new
  // copies are not delivered again.
  if (!accepted || a.until <= now || !mesh_.contains(a.msg->msg.topic)) return;
  Remember(a.msg);
  Forward(a.from, a.msg);
  Flush(out);
}

void Core::Forward(const PeerId& from, const CheckedPtr& msg) {
  const auto& topic = msg->msg.topic;
  auto send = [&](const PeerId& p) {
    // Neither the peer that sent the message nor its author needs it back.
    if (p == from || p == msg->author || p == self_) return;
    if (Ready(p)) To(p).msgs.push_back(msg);
  };
  if (auto m = mesh_.find(topic); m != mesh_.end()) {
    for (const auto& p : m->second) send(p);
  }
  // Floodsub peers have no mesh: they take every message of their topics.
  if (auto tp = topic_peers_.find(topic); tp != topic_peers_.end()) {
    for (const auto& p : tp->second) {
      auto it = peers_.find(p);
      if (it != peers_.end() && it->second.protocol == Protocol::kFloodsub) send(p);
    }
  }
}

void Core::OnIHave(const PeerId& from, PeerState& st, std::vector<IHave>& ihave) {
  std::vector<std::string> want;
  for (auto& h : ihave) {
    // The counter rises for IHAVEs of unjoined topics too, and Heartbeat resets it. With limits of
    // 10 messages and 5000 IDs, twenty IHAVEs of 1000 new IDs each fill the quota in the first
    // five, and the eleventh ends the loop.
    if (++st.ihaves > params_.max_ihave_messages) break;
    if (!mesh_.contains(h.topic)) continue;
    for (auto& id : h.ids) {
      if (st.asked >= params_.max_ihave_length) break;
      // IDs already seen or already in this request do not use up the quota.
      if (seen_.contains(id) || std::find(want.begin(), want.end(), id) != want.end()) continue;
      want.push_back(std::move(id));
      ++st.asked;
    }
  }
  if (want.empty()) return;
  auto& iwant = To(from).control.iwant;
  iwant.insert(iwant.end(), std::make_move_iterator(want.begin()),
               std::make_move_iterator(want.end()));
}

void Core::OnIWant(const PeerId& from, const std::vector<std::string>& ids) {
  // Without this check, a peer that is not ready would use up its retransmissions on messages
  // Flush then drops.
  if (ids.empty() || !Ready(from)) return;
  for (const auto& id : ids) {
    auto it = cache_.find(id);
    if (it == cache_.end()) continue;
    auto& sent = it->second.sent;
    auto s = std::find_if(sent.begin(), sent.end(), [&](const auto& e) { return e.first == from; });
    if (s == sent.end()) {
      sent.emplace_back(from, 0);
      // The append may have moved the elements, so the iterator is taken anew.
      s = sent.end() - 1;
    }
    // The count is per message and peer: with a limit of 3, the fourth request from the same peer
    // gets nothing.
    if (s->second >= params_.gossip_retransmission) continue;
    ++s->second;
    To(from).msgs.push_back(it->second.msg);
  }
}

void Core::OnGraft(const PeerId& from, const PeerState& st, const std::vector<std::string>& topics,
                   Clock::time_point now) {
  for (const auto& topic : topics) {
    auto m = mesh_.find(topic);
    if (m == mesh_.end()) {
      // Not ours: tell the peer to look elsewhere.
      SendPrune(from, topic, params_.prune_backoff, now);
      continue;
    }
    // A repeated GRAFT from a member changes nothing.
    if (m->second.contains(from)) continue;
    if (InBackoff(topic, from, now)) {
      // Grafting during a backoff restarts it.
      SendPrune(from, topic, params_.prune_backoff, now);
      continue;
    }
    // The peer must subscribe to the topic and the mesh must be below d_hi. Acceptance sends no
    // reply; only a refusal is answered, with a PRUNE.
    if (!st.topics.contains(topic) || m->second.size() >= params_.d_hi) {
      SendPrune(from, topic, params_.prune_backoff, now);
      continue;
    }
    m->second.insert(from);
  }
}

void Core::OnPrune(const PeerId& from, const std::vector<Prune>& prunes, Clock::time_point now) {
  for (const auto& p : prunes) {
    auto m = mesh_.find(p.topic);
    if (m == mesh_.end()) continue;
    m->second.erase(from);
    Clock::duration backoff = params_.prune_backoff;
    // Zero means the peer named no time, so our own default applies.
    if (p.backoff_seconds > 0) {
      // The count is clamped as an integer first, because a huge value from the wire could
      // overflow once converted to a duration. With a maximum of one hour, a request for 10^18
      // seconds becomes 3600.
      backoff = std::min<Clock::duration>(
          std::chrono::seconds(std::min<uint64_t>(p.backoff_seconds, Seconds(params_.max_backoff))),
          params_.max_backoff);
    }
    SetBackoff(p.topic, from, now + backoff);
  }
}

void Core::SendPrune(const PeerId& peer, const std::string& topic, Clock::duration backoff,
                     Clock::time_point now) {
  // Only the backoff and the message are handled here; removing the peer from the mesh is up to
  // the caller.
  SetBackoff(topic, peer, now + backoff);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  // Only kMeshsub11 peers are told the backoff; others get 0, though we still observe it
  // ourselves.
  Prune p{topic, it->second.protocol == Protocol::kMeshsub11 ? Seconds(backoff) : 0};
  To(peer).control.prune.push_back(std::move(p));
}

void Core::SetBackoff(const std::string& topic, const PeerId& peer, Clock::time_point until) {
  auto& b = backoff_[topic][peer];
  // A backoff is never shortened: with 60 s left, a PRUNE asking for 10 s changes nothing.
  b = std::max(b, until);
}

bool Core::InBackoff(const std::string& topic, const PeerId& peer, Clock::time_point now) const {
  auto t = backoff_.find(topic);
  if (t == backoff_.end()) return false;
  auto p = t->second.find(peer);
  // The backoff is over at the very instant it names, which matches the cleanup in Heartbeat.
  return p != t->second.end() && p->second > now;
}

// ---- publishing

bool Core::Publish(CheckedPtr msg, Clock::time_point now, Output& out) {
  if (!msg || seen_.contains(msg->id)) return false;
  const std::string& topic = msg->msg.topic;
  // Marked seen so that our own message, coming back through other peers, is not delivered to us.
  MarkSeen(msg->id, now);
  Remember(msg);
  // Our own messages go to every ready subscriber, not just the mesh.
  if (auto tp = topic_peers_.find(topic); tp != topic_peers_.end()) {
    for (const auto& p : tp->second) {
      if (Ready(p)) To(p).msgs.push_back(msg);
    }
  }
  if (!mesh_.contains(topic)) {
    // Gossip about what we publish goes on through the fanout peers while we keep publishing.
    auto& f = fanout_[topic];
    f.last_publish = now;
    if (f.peers.size() < params_.d) {
      auto more = Pick(topic, params_.d - f.peers.size(),
                       [&](const PeerId& p) { return !f.peers.contains(p) && Meshable(p); });
      f.peers.insert(more.begin(), more.end());
    }
  }
  Flush(out);
  return true;
}

// ---- caches

void Core::MarkSeen(const std::string& id, Clock::time_point now) {
  auto [it, inserted] = seen_.insert(id);
  if (!inserted) return;
  // The queue points at the strings stored inside seen_, so an ID has to leave both together:
  // first the set entry, through the pointer, then the queue entry.
  seen_order_.emplace_back(now, &*it);
  while (seen_order_.size() > params_.max_seen) {
    seen_.erase(*seen_order_.front().second);
    seen_order_.pop_front();
  }
}

void Core::Remember(const CheckedPtr& msg) {
  auto [it, inserted] = cache_.try_emplace(msg->id, CacheEntry{msg, {}});
  // Each cached ID is listed in one window only, the newest at the time, and that window's removal
  // ends its stay in the cache.
  if (inserted) windows_.front().emplace_back(msg->id, msg->msg.topic);
}

// Returns up to n subscribers that pass the filter, in random order. Shuffling before the cut
// gives each candidate the same chance.
template <class Keep>
std::vector<PeerId> Core::Pick(const std::string& topic, size_t n, Keep&& keep) {
  std::vector<PeerId> out;
  auto tp = topic_peers_.find(topic);
  if (n == 0 || tp == topic_peers_.end()) return out;
  for (const auto& p : tp->second) {
    if (keep(p)) out.push_back(p);
  }
  std::shuffle(out.begin(), out.end(), rng_);
  if (out.size() > n) out.resize(n);
  return out;
}

void Core::Gossip(const std::string& topic, const std::unordered_set<PeerId>& exclude) {
  std::vector<std::string> ids;
  // Only the newest history_gossip windows are advertised, while OnIWant serves whatever is still
  // cached.
  for (size_t w = 0; w < std::min(params_.history_gossip, windows_.size()); ++w) {
    for (const auto& [id, t] : windows_[w]) {
      if (t == topic) ids.push_back(id);
    }
  }
  if (ids.empty()) return;
  auto candidates = Pick(topic, SIZE_MAX, [&](const PeerId& p) {
    return !exclude.contains(p) && Meshable(p) && p != self_;
  });
  // With d_lazy 6 and a factor of 0.25, 40 candidates give 10 targets, while 12 give 3 and are
  // raised to 6. Pick already shuffled them, so the cut below is random.
  size_t n = std::max(params_.d_lazy, static_cast<size_t>(params_.gossip_factor *
                                                          static_cast<double>(candidates.size())));
  if (candidates.size() > n) candidates.resize(n);
  if (ids.size() > params_.max_ihave_length) {
    // One random subset is drawn and sent to all the chosen peers.
    std::shuffle(ids.begin(), ids.end(), rng_);
    ids.resize(params_.max_ihave_length);
  }
  for (const auto& p : candidates) To(p).control.ihave.push_back(IHave{topic, ids});
}

void Core::Heartbeat(Clock::time_point now, Output& out) {
  for (auto& [peer, st] : peers_) {
    st.ihaves = 0;
    st.asked = 0;
  }
  // Messages whose verdict never came give their bytes back and are not forwarded.
  std::erase_if(validating_, [&](const auto& e) {
    if (e.second.until > now) return false;
    validating_bytes_ -= e.second.msg->encoded.size();
    return true;
  });
  // Backoffs that ran out.
  for (auto t = backoff_.begin(); t != backoff_.end();) {
    std::erase_if(t->second, [&](const auto& e) { return e.second <= now; });
    t = t->second.empty() ? backoff_.erase(t) : std::next(t);
  }

  for (auto& entry : mesh_) {
    // Named references, not structured bindings: clang before 16 cannot capture those.
    const std::string& topic = entry.first;
    auto& mesh = entry.second;
    std::erase_if(mesh, [&](const PeerId& p) { return !Meshable(p); });
    // Meshes are brought back to d, not just to the bound they crossed, so they do not change on
    // every beat. With bounds 5 and 12 and d of 6, 4 members are topped up towards 6, 13 are cut
    // to 6, and 5 to 12 stay as they are.
    if (mesh.size() < params_.d_lo) {
      auto more = Pick(topic, params_.d - mesh.size(), [&](const PeerId& p) {
        return !mesh.contains(p) && Meshable(p) && !InBackoff(topic, p, now);
      });
      for (const auto& p : more) {
        mesh.insert(p);
        To(p).control.graft.push_back(topic);
      }
    } else if (mesh.size() > params_.d_hi) {
      // A copy is shuffled because the set itself is being erased from.
      std::vector<PeerId> members(mesh.begin(), mesh.end());
      std::shuffle(members.begin(), members.end(), rng_);
      for (size_t i = params_.d; i < members.size(); ++i) {
        mesh.erase(members[i]);
        SendPrune(members[i], topic, params_.prune_backoff, now);
      }
    }
    // Mesh members are excluded, as they are sent the full messages.
    Gossip(topic, mesh);
  }

  for (auto it = fanout_.begin(); it != fanout_.end();) {
    if (it->second.last_publish + params_.fanout_ttl < now) {
      it = fanout_.erase(it);
      continue;
    }
    auto& peers = it->second.peers;
    const std::string& topic = it->first;
    // Fanout peers that disconnected or unsubscribed make room for new ones.
    std::erase_if(peers, [&](const PeerId& p) {
      auto st = peers_.find(p);
      return st == peers_.end() || !st->second.topics.contains(topic);
    });
    if (peers.size() < params_.d) {
      auto more = Pick(topic, params_.d - peers.size(),
                       [&](const PeerId& p) { return !peers.contains(p) && Meshable(p); });
      peers.insert(more.begin(), more.end());
    }
    Gossip(topic, peers);
    ++it;
  }

  // The oldest window of the message cache goes.
  for (const auto& [id, topic] : windows_.back()) cache_.erase(id);
  // Rotation comes after the gossip, so messages from the last interval are advertised before they
  // age. With five windows, a message is dropped on the fifth heartbeat after it was stored.
  windows_.pop_back();
  windows_.emplace_front();

  // Entries are queued in the order they were seen, so the scan can stop at the first one still
  // within its lifetime.
  while (!seen_order_.empty() && seen_order_.front().first + params_.seen_ttl <= now) {
    seen_.erase(*seen_order_.front().second);
    seen_order_.pop_front();
  }
  Flush(out);
}

// ---- views

std::vector<PeerId> Core::MeshPeers(const std::string& topic) const {
  // Returns a copy, and an empty list if the topic is not joined.
  auto it = mesh_.find(topic);
  if (it == mesh_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::vector<PeerId> Core::FanoutPeers(const std::string& topic) const {
  auto it = fanout_.find(topic);
  if (it == fanout_.end()) return {};
  return {it->second.peers.begin(), it->second.peers.end()};
}

std::vector<PeerId> Core::TopicPeers(const std::string& topic) const {
  auto it = topic_peers_.find(topic);
  if (it == topic_peers_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

}  // namespace talvenor::platform::p2p::pubsub::detail
