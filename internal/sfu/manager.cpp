// The manager: rooms by call id, membership checks, joins and the requests that reach a member.
#include <algorithm>

#include "internal/groups/groups.h"
#include "internal/sfu/sfu.h"

namespace talvenor::sfu {

using platform::Error;

// Each use defines an accessor whose Error is built on the first call, so it is ready even during
// another file's static initialization, and every caller gets a reference to the same object.
#define TALVENOR_SFU_SENTINEL(name, text)         \
  const Error& name() {                           \
    static const Error e = Error::Sentinel(text); \
    return e;                                     \
  }
TALVENOR_SFU_SENTINEL(ErrUnknownGroup, "unknown_group")
TALVENOR_SFU_SENTINEL(ErrNotInGroup, "not_in_group")
TALVENOR_SFU_SENTINEL(ErrAlreadyIn, "already_in_room")
TALVENOR_SFU_SENTINEL(ErrRoomFull, "room_full")
TALVENOR_SFU_SENTINEL(ErrUnknownCall, "unknown_call")
TALVENOR_SFU_SENTINEL(ErrNotInCall, "not_in_call")
TALVENOR_SFU_SENTINEL(ErrNoPendingOffer, "no_pending_offer")
TALVENOR_SFU_SENTINEL(ErrBadAnswer, "bad_answer")
#undef TALVENOR_SFU_SENTINEL

namespace {

// Where the stack's track callback finds its participant: the connection exists before the
// participant that owns it, and media cannot flow before the join's answer, by which time the
// slot is filled.
struct TrackSlot {
  std::mutex mu;
  std::weak_ptr<Room> room;
  std::weak_ptr<Participant> participant;

  // Both pointers are weak because the connection's callback holds this slot while the participant
  // holds the connection; strong ones would form a cycle. They are locked under mu, but OnTrack
  // runs after mu is released. A track that arrives before the slot is filled, or after the room
  // or participant is gone, is dropped silently.
  void Deliver(const RemoteTrack& track) {
    std::shared_ptr<Room> r;
    std::shared_ptr<Participant> p;
    {
      std::lock_guard lock(mu);
      r = room.lock();
      p = participant.lock();
    }
    if (r && p) r->OnTrack(p, track);
  }
};

}  // namespace

Manager::Manager(ManagerDeps deps) : deps_(std::move(deps)) {}

Manager::~Manager() { Close(); }

// The whole set is replaced at once. A hook that copied the old set just before may still call
// into it after this returns.
void Manager::SetCallbacks(Callbacks callbacks) {
  std::unique_lock lock(mu_);
  callbacks_ = std::move(callbacks);
}

Callbacks Manager::callbacks() const {
  std::shared_lock lock(mu_);
  return callbacks_;
}

// A missing store, a failed lookup, an absent group and a snapshot that does not parse all come
// back as unknown_group. Only a readable snapshot without the key gives not_in_group.
Status Manager::AssertMember(const std::string& group_id, const std::string& pubkey) const {
  if (!deps_.groups) return ErrUnknownGroup();
  auto stored = deps_.groups->Get(group_id);
  if (!stored || !stored->has_value()) return ErrUnknownGroup();
  auto snapshot = groups::ParseSnapshot((*stored)->snapshot_json);
  if (!snapshot) return ErrUnknownGroup();
  if (!snapshot->HasMember(pubkey)) return ErrNotInGroup();
  return platform::Ok();
}

// Lookup and insertion share one exclusive lock, so two simultaneous joins of a new call cannot
// each make a room. *created is true only for the caller that inserted it, which tells Join
// whether it may undo the room on failure.
std::shared_ptr<Room> Manager::TakeRoom(const std::string& call_id, const std::string& group_id,
                                        bool* created) {
  *created = false;
  std::unique_lock lock(mu_);
  auto it = rooms_.find(call_id);
  if (it != rooms_.end()) {
    // A call id stays bound to the group that opened it. Join checked membership of the group the
    // caller named, so a different group must not lead into this room; Join reports the null as
    // not_in_group.
    if (it->second->GroupID() != group_id) return nullptr;
    return it->second;
  }
  // The hooks keep a plain pointer to this manager. Each copies the callbacks under mu_ and calls
  // the copy with the lock released, so a callback may call back into the manager.
  Room::Hooks hooks;
  hooks.on_join = [this](const std::string& call, const std::string& pubkey) {
    Callbacks cb = callbacks();
    if (cb.on_participant_joined) cb.on_participant_joined(call, pubkey, 0, 0);
  };
  hooks.on_leave = [this](const std::string& call, const std::string& pubkey, size_t remaining) {
    Callbacks cb = callbacks();
    if (cb.on_participant_left) cb.on_participant_left(call, pubkey);
    // DropRoom takes mu_ exclusively, so the manager must not be holding mu_ when it calls
    // anything on a room that can fire this hook.
    if (remaining == 0) DropRoom(call);
  };
  hooks.on_offer = [this](const std::string& call, const std::string& pubkey,
                          const std::string& sdp) {
    Callbacks cb = callbacks();
    if (cb.on_offer) cb.on_offer(call, pubkey, sdp);
  };
  auto room = std::make_shared<Room>(call_id, group_id, *deps_.stack, std::move(hooks));
  rooms_.emplace(call_id, room);
  *created = true;
  return room;
}

void Manager::DropRoom(const std::string& call_id) {
  std::unique_lock lock(mu_);
  auto it = rooms_.find(call_id);
  // Only a closed room goes: a join may already have put a fresh one under the same call id.
  if (it != rooms_.end() && it->second->closed()) rooms_.erase(it);
}

// Membership is checked before any room or connection exists. The loop repeats only when the room
// it took was closed before the participant got in; each other failure undoes its own steps and
// returns.
Result<Manager::Joined> Manager::Join(const std::string& call_id, const std::string& group_id,
                                      const std::string& pubkey, std::string_view offer_sdp,
                                      Owner owner) {
  Status member = AssertMember(group_id, pubkey);
  if (!member) return member.error();
  while (true) {
    bool created = false;
    std::shared_ptr<Room> room = TakeRoom(call_id, group_id, &created);
    if (!room) return ErrNotInGroup();
    auto slot = std::make_shared<TrackSlot>();
    auto pc = deps_.stack->NewPeerConnection([slot](RemoteTrack t) { slot->Deliver(t); });
    if (!pc) {
      // Only the join that created the room may discard it, and only while it is still empty:
      // another join may have entered in the meantime.
      if (created && room->CloseIfEmpty()) DropRoom(call_id);
      return pc.error();
    }
    auto p = std::make_shared<Participant>(pubkey, owner, *pc, deps_.stack->scheduler(),
                                           deps_.offer_timeout);
    Status added = room->AddParticipant(p);
    if (!added) {
      (*pc)->Close();
      if (added.error().Is(ErrRoomClosed())) {
        // Without this the next pass could find the same closed room in the map and fail again;
        // once it is erased, TakeRoom builds a fresh one.
        DropRoom(call_id);
        continue;
      }
      if (created && room->CloseIfEmpty()) DropRoom(call_id);
      return added.error();
    }
    {
      // Filled only once the room has accepted the participant, so a refused one is never handed a
      // track.
      std::lock_guard lock(slot->mu);
      slot->room = room;
      slot->participant = p;
    }
    Result<std::string> answer = p->PC().Answer(offer_sdp);
    if (!answer) {
      // The participant is already in the room, so a failed answer is undone through the room
      // instead of by closing the connection alone.
      room->RemoveParticipant(pubkey, owner);
      return answer.error();
    }
    return Joined{std::move(*answer), std::move(room)};
  }
}

std::shared_ptr<Room> Manager::FindRoom(const std::string& call_id) const {
  std::shared_lock lock(mu_);
  auto it = rooms_.find(call_id);
  return it == rooms_.end() ? nullptr : it->second;
}

// Keyframes are requested only after the answer has been applied; if ApplyAnswer fails, its error
// is returned and nothing is requested.
Status Manager::AnswerOffer(const std::string& call_id, const std::string& pubkey,
                            std::string_view sdp) {
  std::shared_ptr<Room> room = FindRoom(call_id);
  if (!room) return ErrUnknownCall();
  std::shared_ptr<Participant> p = room->Find(pubkey);
  if (!p) return ErrNotInCall();
  Status st = p->neg().ApplyAnswer(sdp, room->SendTo(p));
  if (!st) return st;
  room->RequestKeyframes(p);
  return platform::Ok();
}

Status Manager::AddICECandidate(const std::string& call_id, const std::string& pubkey,
                                const IceCandidate& candidate) {
  std::shared_ptr<Room> room = FindRoom(call_id);
  if (!room) return ErrUnknownCall();
  std::shared_ptr<Participant> p = room->Find(pubkey);
  if (!p) return ErrNotInCall();
  return p->PC().AddIceCandidate(candidate);
}

void Manager::Backfill(const std::string& call_id, const std::string& pubkey) {
  std::shared_ptr<Room> room = FindRoom(call_id);
  if (!room) return;
  if (std::shared_ptr<Participant> p = room->Find(pubkey)) room->Backfill(p);
}

void Manager::Leave(const std::string& call_id, const std::string& pubkey, Owner owner) {
  std::shared_ptr<Room> room = FindRoom(call_id);
  if (room) room->RemoveParticipant(pubkey, owner);
}

std::vector<std::string> Manager::RoomMembers(const std::string& call_id) const {
  std::shared_ptr<Room> room = FindRoom(call_id);
  return room ? room->Members() : std::vector<std::string>{};
}

// The room pointers are copied under the lock and each size is read after it is released, so the
// total may mix slightly different moments when members come and go.
Gauges Manager::Counts() const {
  std::vector<std::shared_ptr<Room>> rooms;
  {
    std::shared_lock lock(mu_);
    rooms.reserve(rooms_.size());
    for (const auto& [id, room] : rooms_) rooms.push_back(room);
  }
  Gauges g{.rooms = rooms.size()};
  for (const auto& room : rooms) g.participants += room->Size();
  return g;
}

// The map is emptied under the lock but the rooms are shut down outside it, so a hook that reaches
// DropRoom can take mu_ and simply finds nothing to erase. The stack is closed last because the
// rooms' connections still need it while they shut down.
void Manager::Close() {
  std::call_once(closed_, [this] {
    std::unordered_map<std::string, std::shared_ptr<Room>> rooms;
    {
      std::unique_lock lock(mu_);
      rooms.swap(rooms_);
    }
    for (const auto& [id, room] : rooms) room->Shutdown();
    // The callbacks may hold what holds this manager.
    SetCallbacks({});
    if (deps_.close) deps_.close();
  });
}

void JoinedCalls::Add(const std::string& call_id) {
  std::lock_guard lock(mu_);
  // A call is kept once however often it is added, so a single Remove forgets it and LeaveAll
  // leaves it once.
  if (std::find(calls_.begin(), calls_.end(), call_id) == calls_.end()) calls_.push_back(call_id);
}

void JoinedCalls::Remove(const std::string& call_id) {
  std::lock_guard lock(mu_);
  std::erase(calls_, call_id);
}

size_t JoinedCalls::size() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

// The list is swapped out first so that Leave, which can run callbacks, is called without mu_
// held. A call added meanwhile lands in the emptied list and waits for the next LeaveAll.
void JoinedCalls::LeaveAll(Manager& manager, const std::string& pubkey, Owner owner) {
  std::vector<std::string> calls;
  {
    std::lock_guard lock(mu_);
    calls.swap(calls_);
  }
  for (const std::string& call : calls) manager.Leave(call, pubkey, owner);
}

}  // namespace talvenor::sfu
