// Group calls through a selective forwarding unit. Every participant has one peer connection with
// the node; what it publishes (one audio and/or one video track) is copied, never decoded, into a
// local track per publisher and kind, and that track is added to every other participant's
// connection. Each added or removed track renegotiates: the node sends the participant an offer
// and the participant answers.
//
// Rooms are keyed by call id and hold at most 8 participants, one per user. A user may join only
// calls of groups whose stored snapshot lists it.
//
// Renegotiation, per participant: no offer before the participant is ready (its join answer was
// sent and the room's tracks were attached), at most one offer cycle in flight, requests that come
// meanwhile fold into one follow-up cycle. An unanswered offer is sent again after offer_timeout
// and once more after twice that; after the third failure nothing is re-sent until the next
// negotiation request. The callbacks run without any lock of the SFU held.
//
// Lock order: Manager::mu_ is never held while a room lock is taken; room lock before a
// participant's mutex; one participant mutex at a time; a negotiator's mutex is never held while
// an offer is sent, an SDP is applied or a callback runs.
//
// Threads: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/sfu/stack.h"
#include "platform/errors/errors.h"

namespace talvenor::groups {
class Store;
}

namespace talvenor::sfu {

// Refusals; each text is the reason word.
const platform::Error& ErrUnknownGroup();    // "unknown_group"
const platform::Error& ErrNotInGroup();      // "not_in_group"
const platform::Error& ErrAlreadyIn();       // "already_in_room"
const platform::Error& ErrRoomFull();        // "room_full"
const platform::Error& ErrUnknownCall();     // "unknown_call"
const platform::Error& ErrNotInCall();       // "not_in_call"
const platform::Error& ErrNoPendingOffer();  // "no_pending_offer"
const platform::Error& ErrBadAnswer();       // "bad_answer"
// A room its last member left: a join that meets it starts again with a fresh room.
const platform::Error& ErrRoomClosed();  // "sfu: room closed"

inline constexpr size_t kMaxParticipants = 8;
// A call id is the clients' name of a room and comes back in every frame about the call, so it
// is bounded like the group ids it lives beside: 1 to 511 bytes, the longest key of a store.
inline constexpr size_t kMaxCallIdBytes = 511;
inline bool ValidCallId(std::string_view call_id) {
  return !call_id.empty() && call_id.size() <= kMaxCallIdBytes;
}
inline constexpr Clock::duration kOfferTimeout = std::chrono::seconds(12);
// Failed offer cycles after which an offer is no longer re-sent on its own.
inline constexpr int kFailureLimit = 3;
// Keyframe requests towards one publisher, per kind, however many subscribers ask.
inline constexpr Clock::duration kKeyframeInterval = std::chrono::milliseconds(500);

// What the connection service is told; each may be empty. Called without any SFU lock held.
struct Callbacks {
  // The two SSRCs are always 0.
  std::function<void(const std::string& call_id, const std::string& pubkey, uint32_t ssrc_audio,
                     uint32_t ssrc_video)>
      on_participant_joined;
  std::function<void(const std::string& call_id, const std::string& pubkey)> on_participant_left;
  // An offer that must reach `pubkey`.
  std::function<void(const std::string& call_id, const std::string& pubkey, const std::string& sdp)>
      on_offer;
};

// Who joined: the connection a participant was created for. Its disconnect clean-up removes only
// the participant it created, never one a newer connection of the same user made since.
using Owner = const void*;

class Room;

// A participant's renegotiation state; see the file comment. Public for its tests.
class Negotiator {
 public:
  using Send = std::function<void(const std::string& sdp)>;

  Negotiator(PeerConnection& pc, Scheduler& scheduler, Clock::duration offer_timeout)
      : pc_(pc), scheduler_(scheduler), offer_timeout_(offer_timeout) {}

  void RequestNegotiation(Send send);
  // Applies the participant's answer to the pending offer: ErrNoPendingOffer, ErrBadAnswer.
  Status ApplyAnswer(std::string_view sdp, Send send);
  // Marks the participant ready; returns whether a negotiation was requested before.
  bool MarkReady();
  // The participant left: nothing more is sent, late timers and offers are dropped.
  void Stop();

  struct State {
    bool ready = false;
    bool awaiting = false;
    bool need_again = false;
    bool closed = false;
    bool pending = false;
    int failures = 0;
  };
  State state() const;

 private:
  void Offer(Send send);
  void Arm(Send send);  // under mu_
  void Disarm();        // under mu_
  void OfferExpired(uint64_t seq, Send send);
  void NegotiationDone(Send send, bool retry);

  PeerConnection& pc_;
  Scheduler& scheduler_;
  const Clock::duration offer_timeout_;

  mutable std::mutex mu_;
  bool ready_ = false;
  bool awaiting_ = false;
  bool need_again_ = false;
  std::string pending_;
  bool closed_ = false;
  uint64_t seq_ = 0;
  std::shared_ptr<Timer> timer_;
  int failures_ = 0;
};

class Participant {
 public:
  Participant(std::string pubkey, Owner owner, std::shared_ptr<PeerConnection> pc,
              Scheduler& scheduler, Clock::duration offer_timeout)
      : pubkey_(std::move(pubkey)),
        owner_(owner),
        pc_(std::move(pc)),
        neg_(*pc_, scheduler, offer_timeout) {}

  const std::string& PubKey() const { return pubkey_; }
  Owner owner() const { return owner_; }
  PeerConnection& PC() const { return *pc_; }
  Negotiator& neg() { return neg_; }

 private:
  friend class Room;
  const std::string pubkey_;
  const Owner owner_;
  const std::shared_ptr<PeerConnection> pc_;

  std::mutex mu_;                                                 // over the maps and the set
  std::map<std::string, std::shared_ptr<LocalTrack>> published_;  // kind -> local track
  std::map<std::string, uint32_t> published_ssrc_;                // kind -> the client's SSRC
  std::map<std::string, Clock::time_point> last_pli_;             // kind -> last request
  std::set<std::string> deferred_pli_;  // kinds with a request waiting for the window to open
  std::map<std::string, std::shared_ptr<Sender>> forwarded_;  // publisher/kind -> sender

  Negotiator neg_;
};

class Room : public std::enable_shared_from_this<Room> {
 public:
  struct Hooks {
    std::function<void(const std::string& call_id, const std::string& pubkey)> on_join;
    std::function<void(const std::string& call_id, const std::string& pubkey, size_t remaining)>
        on_leave;
    std::function<void(const std::string& call_id, const std::string& pubkey,
                       const std::string& sdp)>
        on_offer;
  };

  Room(std::string call_id, std::string group_id, Stack& stack, Hooks hooks)
      : call_id_(std::move(call_id)),
        group_id_(std::move(group_id)),
        stack_(stack),
        hooks_(std::move(hooks)) {}

  const std::string& CallID() const { return call_id_; }
  const std::string& GroupID() const { return group_id_; }
  size_t Size() const;
  // Public keys of the members, in no fixed order.
  std::vector<std::string> Members() const;
  std::shared_ptr<Participant> Find(std::string_view pubkey) const;

  // ErrRoomClosed, ErrAlreadyIn or ErrRoomFull. Calls on_join after the insert.
  Status AddParticipant(const std::shared_ptr<Participant>& p);
  // Closes the room when it has no member (a join that created it failed); false otherwise.
  bool CloseIfEmpty();
  // Removes the member (only when owned by `owner`, unless that is null); false when it was not
  // removed. The last member's removal closes the room.
  bool RemoveParticipant(std::string_view pubkey, Owner owner = nullptr);
  // Attaches the room's published tracks to the newcomer and starts its first renegotiation.
  void Backfill(const std::shared_ptr<Participant>& n);
  // A new track of publisher p (the stack's track handler).
  void OnTrack(const std::shared_ptr<Participant>& p, const RemoteTrack& remote);
  // One keyframe request to `publisher` for `kind`, at most one per kKeyframeInterval. One the
  // limit refuses is not lost: it goes out once the window opens, folded with every other request
  // for that publisher and kind made meanwhile.
  void RequestKeyframe(const std::shared_ptr<Participant>& publisher, const std::string& kind);
  // Keyframes of every video the subscriber receives (after each applied answer).
  void RequestKeyframes(const std::shared_ptr<Participant>& q);
  // The send function bound to this room and participant.
  Negotiator::Send SendTo(const std::shared_ptr<Participant>& p);

  bool closed() const;
  // At shutdown: closes the room and every member's connection, without callbacks.
  void Shutdown();

 private:
  // Under p's mutex: adds the sender of publisher/kind; true when one was added.
  bool Attach(const std::string& publisher, const std::string& kind,
              const std::shared_ptr<LocalTrack>& track, Participant& q);

  const std::string call_id_;
  const std::string group_id_;
  Stack& stack_;
  const Hooks hooks_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Participant>> members_;
  bool closed_ = false;
};

struct ManagerDeps {
  std::shared_ptr<groups::Store> groups;
  std::shared_ptr<Stack> stack;
  Clock::duration offer_timeout = kOfferTimeout;
  // Closed by Close(); may be empty.
  std::function<void()> close;
};

struct Gauges {
  uint64_t rooms = 0;
  uint64_t participants = 0;
};

class Manager {
 public:
  explicit Manager(ManagerDeps deps);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Set once, before the first join.
  void SetCallbacks(Callbacks callbacks);

  struct Joined {
    std::string answer;
    std::shared_ptr<Room> room;
  };
  // ErrUnknownGroup, ErrNotInGroup (also for a call of another group), ErrAlreadyIn, ErrRoomFull,
  // or the stack's error. `owner` names the joining connection.
  Result<Joined> Join(const std::string& call_id, const std::string& group_id,
                      const std::string& pubkey, std::string_view offer_sdp, Owner owner);
  // ErrUnknownCall, ErrNotInCall, ErrNoPendingOffer, ErrBadAnswer.
  Status AnswerOffer(const std::string& call_id, const std::string& pubkey, std::string_view sdp);
  // ErrUnknownCall, ErrNotInCall, or the stack's error.
  Status AddICECandidate(const std::string& call_id, const std::string& pubkey,
                         const IceCandidate& candidate);
  // After the join answer was sent: attaches the room's tracks to the newcomer.
  void Backfill(const std::string& call_id, const std::string& pubkey);
  // Removes the participant; with an owner, only when that connection made it. Nothing for an
  // unknown call or participant.
  void Leave(const std::string& call_id, const std::string& pubkey, Owner owner = nullptr);
  std::vector<std::string> RoomMembers(const std::string& call_id) const;
  std::shared_ptr<Room> FindRoom(const std::string& call_id) const;
  Gauges Counts() const;
  // Ends every call (no callbacks run) and closes the media plane (the shared UDP socket).
  // Idempotent.
  void Close();

 private:
  Status AssertMember(const std::string& group_id, const std::string& pubkey) const;
  std::shared_ptr<Room> TakeRoom(const std::string& call_id, const std::string& group_id,
                                 bool* created);
  void DropRoom(const std::string& call_id);
  Callbacks callbacks() const;

  ManagerDeps deps_;
  mutable std::shared_mutex mu_;  // over rooms_ and callbacks_
  std::unordered_map<std::string, std::shared_ptr<Room>> rooms_;
  Callbacks callbacks_;
  std::once_flag closed_;
};

// The manager over the node's own media plane (media.h): one UDP port shared by every connection
// (a free port when udp_port is 0), host candidates from the interfaces (loopback ones with
// include_loopback), each replaced by advertise_ip when given. Error: "sfu: listen udp4 :%d: ...".
Result<std::unique_ptr<Manager>> NewManagerWithNetwork(std::shared_ptr<groups::Store> groups,
                                                       std::string advertise_ip, int udp_port,
                                                       bool include_loopback);

// The set of calls one connection joined and has not left; its clean-up leaves them all.
class JoinedCalls {
 public:
  void Add(const std::string& call_id);
  void Remove(const std::string& call_id);
  // Leaves every call as `owner`, and empties the set.
  void LeaveAll(Manager& manager, const std::string& pubkey, Owner owner);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace talvenor::sfu
