// What the SFU needs of a WebRTC stack, as an interface so the rooms and the renegotiation state
// machine run the same over the real media plane (media.h) and over a scripted one in tests:
// peer connections with a track callback, local tracks that copy a publisher's packets to every
// connection carrying them, add/remove of such tracks, offers and answers with complete
// candidates, keyframe requests both ways, and a scheduler for deferred work and timers.
//
// Threads: every operation may be called from any thread. Callbacks (a new remote track, a
// subscriber's keyframe request) come on the stack's own threads, never with a lock of the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/webrtc/sdp/sdp.h"

namespace talvenor::sfu {

using platform::Result;
using platform::Status;
using Clock = std::chrono::steady_clock;

// A timer of Scheduler::After; cancelling one that already ran does nothing.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void Cancel() = 0;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual Clock::time_point Now() const = 0;
  // Runs `fn` soon on the scheduler's thread, never inside the caller's stack frame.
  virtual void Post(std::function<void()> fn) = 0;
  // Runs `fn` on the scheduler's thread once `delay` has passed, unless cancelled first.
  virtual std::shared_ptr<Timer> After(Clock::duration delay, std::function<void()> fn) = 0;
};

// A track a participant sends, as its connection first sees media of it.
struct RemoteTrack {
  std::string kind;  // "audio" or "video"
  uint32_t ssrc = 0;
  platform::webrtc::sdp::Codec codec;
};

// The node's copy of one publisher's track of one kind; added to the connection of every other
// participant, each of which receives the publisher's packets through it.
class LocalTrack {
 public:
  virtual ~LocalTrack() = default;
  virtual const std::string& id() const = 0;         // publisher + "-" + kind
  virtual const std::string& stream_id() const = 0;  // "stream-" + publisher
  virtual const std::string& kind() const = 0;
};

// How one local track is sent on one connection; RemoveTrack takes it back.
class Sender {
 public:
  virtual ~Sender() = default;
  // Whether the client has answered an offer that carries the track, so what is sent on it is
  // received. A keyframe asked for before that would be wasted on nobody.
  virtual bool Negotiated() const { return true; }
};

struct IceCandidate {
  std::string candidate;  // "candidate:..." or the value after it
  std::string sdp_mid;
  uint16_t sdp_mline_index = 0;
  std::string username_fragment;
};

class PeerConnection {
 public:
  enum class Signaling { kStable, kHaveLocalOffer, kClosed };

  virtual ~PeerConnection() = default;

  // Sets the client's offer as remote description and returns the local answer, which carries
  // every candidate (the node does not trickle).
  virtual Result<std::string> Answer(std::string_view offer) = 0;
  // A new offer set as local description, with every candidate and every track added so far.
  virtual Result<std::string> CreateOffer() = 0;
  // Sets the client's answer to the offer last created.
  virtual Status SetRemoteAnswer(std::string_view answer) = 0;
  virtual Signaling signaling() const = 0;

  // Sends `track` on this connection from the next offer on. `on_keyframe_request` runs for each
  // Picture Loss Indication or Full Intra Request the client sends about it.
  virtual Result<std::shared_ptr<Sender>> AddTrack(std::shared_ptr<LocalTrack> track,
                                                   std::function<void()> on_keyframe_request) = 0;
  virtual void RemoveTrack(const std::shared_ptr<Sender>& sender) = 0;

  // Copies the packets of the client's `remote` track into `local`, until the connection closes.
  virtual void Forward(const RemoteTrack& remote, std::shared_ptr<LocalTrack> local) = 0;
  // Asks the client for a keyframe of its stream `media_ssrc`.
  virtual void WritePli(uint32_t media_ssrc) = 0;

  virtual Status AddIceCandidate(const IceCandidate& candidate) = 0;
  // Ends the connection; idempotent.
  virtual void Close() = 0;
};

class Stack {
 public:
  virtual ~Stack() = default;
  // `on_track` runs once for each track the client sends.
  virtual Result<std::shared_ptr<PeerConnection>> NewPeerConnection(
      std::function<void(RemoteTrack)> on_track) = 0;
  virtual Result<std::shared_ptr<LocalTrack>> NewLocalTrack(const RemoteTrack& remote,
                                                            std::string id,
                                                            std::string stream_id) = 0;
  virtual Scheduler& scheduler() = 0;
};

}  // namespace talvenor::sfu
