// Rooms: membership, fan-out of new tracks, backfill of newcomers, removal and keyframe requests.
#include <optional>
#include <utility>

#include "internal/sfu/sfu.h"
#include "platform/log/log.h"

namespace talvenor::sfu {
namespace {

// The publisher part of a forward key (the whole key when it has no "/").
std::string_view PublisherOf(std::string_view key) {
  // The last slash is the one Attach put before the kind, so a key that itself contains slashes
  // survives: "a/b/video" gives "a/b".
  size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(0, slash);
}

}  // namespace

const platform::Error& ErrRoomClosed() {
  static const platform::Error e = platform::Error::Sentinel("sfu: room closed");
  return e;
}

size_t Room::Size() const {
  std::shared_lock lock(mu_);
  return members_.size();
}

std::vector<std::string> Room::Members() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(members_.size());
  for (const auto& [key, p] : members_) out.push_back(key);
  return out;
}

std::shared_ptr<Participant> Room::Find(std::string_view pubkey) const {
  std::shared_lock lock(mu_);
  auto it = members_.find(std::string(pubkey));
  return it == members_.end() ? nullptr : it->second;
}

bool Room::closed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

void Room::Shutdown() {
  std::unordered_map<std::string, std::shared_ptr<Participant>> members;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    // The members are moved out so that stopping and closing them happens without the room's lock.
    // Once closed_ is set, AddParticipant lets nobody else in.
    members.swap(members_);
  }
  for (const auto& [key, p] : members) {
    p->neg().Stop();
    p->PC().Close();
  }
}

Status Room::AddParticipant(const std::shared_ptr<Participant>& p) {
  {
    std::unique_lock lock(mu_);
    if (closed_) return ErrRoomClosed();
    // Checked before the size, so a member joining again gets ErrAlreadyIn even when the room is
    // full.
    if (members_.contains(p->PubKey())) return ErrAlreadyIn();
    if (members_.size() >= kMaxParticipants) return ErrRoomFull();
    members_.emplace(p->PubKey(), p);
  }
  if (hooks_.on_join) hooks_.on_join(call_id_, p->PubKey());
  return platform::Ok();
}

// Test and closing share one lock, so nobody can join between them.
bool Room::CloseIfEmpty() {
  std::unique_lock lock(mu_);
  if (!members_.empty()) return false;
  closed_ = true;
  return true;
}

// Takes the leaver out of the room and its tracks off the other members. A non-null owner must
// match the member's: a late leave from a connection whose key has since been taken by a new
// participant returns false and leaves that one in place. A null owner removes whoever holds the
// key.
bool Room::RemoveParticipant(std::string_view pubkey, Owner owner) {
  std::shared_ptr<Participant> leaver;
  std::vector<std::shared_ptr<Participant>> lost;
  size_t remaining = 0;
  {
    std::unique_lock lock(mu_);
    auto it = members_.find(std::string(pubkey));
    if (it == members_.end()) return false;
    if (owner != nullptr && it->second->owner() != owner) return false;
    leaver = it->second;
    members_.erase(it);
    remaining = members_.size();
    // Closed under the lock that saw it empty, so a join racing this leave starts a new room
    // instead of entering one that is about to be dropped.
    if (remaining == 0) closed_ = true;
    for (const auto& [key, q] : members_) {
      bool removed = false;
      // The lock order is the room's mu_ first, then one participant's; OnTrack and Backfill keep
      // it too.
      std::lock_guard q_lock(q->mu_);
      for (auto f = q->forwarded_.begin(); f != q->forwarded_.end();) {
        if (PublisherOf(f->first) == pubkey) {
          q->PC().RemoveTrack(f->second);
          f = q->forwarded_.erase(f);
          removed = true;
        } else {
          ++f;
        }
      }
      // Noted once per member, so losing both audio and video costs one renegotiation.
      if (removed) lost.push_back(q);
    }
  }
  // From here on mu_ is free, as the hook and the negotiations should not run under it.
  leaver->neg().Stop();
  leaver->PC().Close();
  for (const auto& q : lost) q->neg().RequestNegotiation(SendTo(q));
  if (hooks_.on_leave) hooks_.on_leave(call_id_, std::string(pubkey), remaining);
  return true;
}

// The caller holds the room's lock and q's. True means that q got a new track and needs a
// negotiation.
bool Room::Attach(const std::string& publisher, const std::string& kind,
                  const std::shared_ptr<LocalTrack>& track, Participant& q) {
  std::string key = publisher + "/" + kind;
  // A join and a new track may meet, so that OnTrack and Backfill both try the same pair; the
  // second finds the key and adds nothing.
  if (q.forwarded_.contains(key)) return false;
  // Weak, because the callback ends up in a sender that q holds and the room holds q: a strong
  // reference would close a circle.
  std::weak_ptr<Room> room = weak_from_this();
  auto on_keyframe_request = [room, publisher, kind] {
    std::shared_ptr<Room> r = room.lock();
    if (!r) return;
    if (std::shared_ptr<Participant> p = r->Find(publisher)) r->RequestKeyframe(p, kind);
  };
  Result<std::shared_ptr<Sender>> sender = q.PC().AddTrack(track, std::move(on_keyframe_request));
  if (!sender) {
    platform::log::Printf("sfu: AddTrack %s to %s: %s", key.c_str(), q.PubKey().c_str(),
                          sender.error().c_str());
    return false;
  }
  q.forwarded_.emplace(std::move(key), std::move(*sender));
  return true;
}

void Room::OnTrack(const std::shared_ptr<Participant>& p, const RemoteTrack& remote) {
  const std::string& publisher = p->PubKey();
  const std::string& kind = remote.kind;
  Result<std::shared_ptr<LocalTrack>> track =
      stack_.NewLocalTrack(remote, publisher + "-" + kind, "stream-" + publisher);
  if (!track) {
    platform::log::Printf("sfu: NewTrackLocalStaticRTP: %s", track.error().c_str());
    return;
  }
  std::vector<std::shared_ptr<Participant>> collected;
  {
    std::shared_lock lock(mu_);
    auto it = members_.find(publisher);
    // The publisher may have left, or its key may belong to a new participant, while the track was
    // being made.
    if (it == members_.end() || it->second != p) return;
    {
      std::lock_guard p_lock(p->mu_);
      // Recorded before the members are visited. Someone who joins too late for the loop below
      // finds the track here through Backfill.
      p->published_[kind] = *track;
      p->published_ssrc_[kind] = remote.ssrc;
    }
    for (const auto& [key, q] : members_) {
      if (q == p) continue;
      std::lock_guard q_lock(q->mu_);
      if (Attach(publisher, kind, *track, *q)) collected.push_back(q);
    }
  }
  for (const auto& q : collected) q->neg().RequestNegotiation(SendTo(q));
  // Comes last, so the sinks for the present members are queued before packets start to reach the
  // track.
  p->PC().Forward(remote, *track);
}

void Room::Backfill(const std::shared_ptr<Participant>& n) {
  bool added = false;
  {
    std::shared_lock lock(mu_);
    auto it = members_.find(n->PubKey());
    if (it == members_.end() || it->second != n) return;
    for (const auto& [key, o] : members_) {
      if (o == n) continue;
      // Copied so that o's lock is released before n's is taken. Two newcomers backfilling from
      // each other while holding both locks could block one another.
      std::map<std::string, std::shared_ptr<LocalTrack>> published;
      {
        std::lock_guard o_lock(o->mu_);
        published = o->published_;
      }
      std::lock_guard n_lock(n->mu_);
      for (const auto& [kind, track] : published) {
        if (Attach(o->PubKey(), kind, track, *n)) added = true;
      }
    }
  }
  // Ready only after the existing tracks are attached, so the first offer carries them together. A
  // request made earlier was held back and is returned here.
  bool requested = n->neg().MarkReady();
  if (added || requested) n->neg().RequestNegotiation(SendTo(n));
}

// Sends at most one request per kind and interval to the publisher. An early one is put off to the
// end of the interval: were that 3 s and the last request at 10 s, one at 11 s would wait 10 + 3 -
// 11 = 2 s.
void Room::RequestKeyframe(const std::shared_ptr<Participant>& publisher, const std::string& kind) {
  std::optional<uint32_t> ssrc;
  std::optional<Clock::duration> defer;
  {
    std::lock_guard lock(publisher->mu_);
    auto s = publisher->published_ssrc_.find(kind);
    if (s == publisher->published_ssrc_.end()) return;
    const Clock::time_point now = stack_.scheduler().Now();
    auto last = publisher->last_pli_.find(kind);
    if (last != publisher->last_pli_.end() && now - last->second < kKeyframeInterval) {
      // The subscriber asking now may be one whose forwarding just started: dropping its request
      // would leave it without a picture until someone else asks.
      if (publisher->deferred_pli_.insert(kind).second) {
        defer = last->second + kKeyframeInterval - now;
      }
    } else {
      publisher->last_pli_[kind] = now;
      ssrc = s->second;
    }
  }
  if (defer) {
    std::weak_ptr<Room> room = weak_from_this();
    std::weak_ptr<Participant> weak = publisher;
    // Never cancelled: when it fires for a publisher that has left, it finds it gone.
    (void)stack_.scheduler().After(*defer, [room, weak, kind] {
      std::shared_ptr<Room> r = room.lock();
      std::shared_ptr<Participant> p = weak.lock();
      if (!r || !p || r->Find(p->PubKey()) != p) return;
      {
        std::lock_guard lock(p->mu_);
        // Erased before asking again, or a repeat that is still too early could not be deferred a
        // second time.
        p->deferred_pli_.erase(kind);
      }
      r->RequestKeyframe(p, kind);
    });
    return;
  }
  if (ssrc) publisher->PC().WritePli(*ssrc);
}

void Room::RequestKeyframes(const std::shared_ptr<Participant>& q) {
  std::vector<std::shared_ptr<Participant>> publishers;
  {
    std::shared_lock lock(mu_);
    std::lock_guard q_lock(q->mu_);
    for (const auto& [key, sender] : q->forwarded_) {
      // Before the client has accepted the track its sink forwards nothing, so a keyframe now
      // would be wasted; SetRemoteAnswer asks once it is accepted.
      if (!key.ends_with("/video") || !sender->Negotiated()) continue;
      auto it = members_.find(std::string(PublisherOf(key)));
      if (it != members_.end()) publishers.push_back(it->second);
    }
  }
  // Outside the locks, since RequestKeyframe takes the publisher's own mutex.
  for (const auto& p : publishers) RequestKeyframe(p, "video");
}

// The returned function holds the room and the participant strongly, so both outlive a send that
// is still posted or waiting in a timer.
Negotiator::Send Room::SendTo(const std::shared_ptr<Participant>& p) {
  std::shared_ptr<Room> self = shared_from_this();
  return [self, p](const std::string& sdp) {
    if (self->hooks_.on_offer) self->hooks_.on_offer(self->call_id_, p->PubKey(), sdp);
  };
}

}  // namespace talvenor::sfu
