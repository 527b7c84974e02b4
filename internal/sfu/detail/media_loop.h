// What the media plane's parts share: the loop that owns the socket, the local tracks and their
// subscribers, and one client's peer connection. Only internal/sfu's media files include it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/sfu/media.h"
#include "internal/sfu/stack.h"
#include "platform/asio/asio.h"
#include "platform/webrtc/dtls/dtls.h"
#include "platform/webrtc/ice/ice.h"
#include "platform/webrtc/ice/mux.h"
#include "platform/webrtc/rtp/rtp.h"
#include "platform/webrtc/sdp/sdp.h"
#include "platform/webrtc/srtp/srtp.h"

namespace talvenor::sfu::detail {

namespace asio = platform::asio;
namespace sdp = platform::webrtc::sdp;
namespace rtp = platform::webrtc::rtp;
namespace ice = platform::webrtc::ice;
namespace dtls = platform::webrtc::dtls;
namespace srtp = platform::webrtc::srtp;
using Endpoint = ice::Endpoint;

// A random non-zero SSRC; from any thread.
uint32_t RandomSsrc();

class MediaLoop;
class Peer;

// One subscriber of a local track, as the forwarding path sees it.
struct Sink {
  std::shared_ptr<Peer> peer;
  rtp::Rewrite rewrite;
  bool active = false;  // set once the subscriber answered an offer carrying the track
  // Video the subscriber has not yet been sent a keyframe of: it decodes nothing until one comes,
  // so its connection keeps asking the publisher for one.
  bool awaiting_keyframe = false;
  const void* sender = nullptr;
};

class Track : public LocalTrack {
 public:
  Track(std::string id, std::string stream, std::string kind, sdp::Codec codec)
      : id_(std::move(id)),
        stream_(std::move(stream)),
        kind_(std::move(kind)),
        codec_(std::move(codec)),
        ssrc_(RandomSsrc()),
        video_(kind_ == "video") {}
  const std::string& id() const override { return id_; }
  const std::string& stream_id() const override { return stream_; }
  const std::string& kind() const override { return kind_; }
  const sdp::Codec& codec() const { return codec_; }
  uint32_t ssrc() const { return ssrc_; }
  bool video() const { return video_; }

  std::vector<Sink> sinks;  // media loop only

 private:
  const std::string id_, stream_, kind_;
  const sdp::Codec codec_;
  const uint32_t ssrc_;
  const bool video_;
};

class TrackSender : public Sender {
 public:
  bool Negotiated() const override { return negotiated.load(std::memory_order_acquire); }

  std::atomic<bool> negotiated{false};
  std::shared_ptr<Track> track;
  std::function<void()> on_keyframe_request;
  size_t section = 0;
};

// The shared socket, its loop and what every connection shares.
class MediaLoop : public MediaStack, public Scheduler {
 public:
  Result<std::shared_ptr<PeerConnection>> NewPeerConnection(
      std::function<void(RemoteTrack)> on_track) override;
  Result<std::shared_ptr<LocalTrack>> NewLocalTrack(const RemoteTrack& remote, std::string id,
                                                    std::string stream_id) override {
    return std::shared_ptr<LocalTrack>(
        std::make_shared<Track>(std::move(id), std::move(stream_id), remote.kind, remote.codec));
  }
  Scheduler& scheduler() override { return *this; }

  Clock::time_point Now() const override { return Clock::now(); }
  void Post(std::function<void()> fn) override { asio::post(io_, std::move(fn)); }
  std::shared_ptr<Timer> After(Clock::duration delay, std::function<void()> fn) override;

  void Close() override;
  ~MediaLoop() override { Close(); }

  // The media thread: runs the loop until Close, logging what escapes a handler.
  void Run();

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::unique_ptr<ice::UdpMux> mux_;
  std::optional<dtls::Certificate> cert_;
  std::vector<std::string> candidates_;
  std::once_flag closed_;
  uint16_t port_ = 0;

  // The forwarding path's buffers: the loop is one thread, so one pair serves every packet.
  std::string in_;
  std::string out_;
  std::vector<rtp::KeyframeRequest> requests_;
};

// Both directions' SRTP, built in place: a Context is never moved.
struct SrtpContexts {
  explicit SrtpContexts(const dtls::SrtpKeys& keys)
      : in(srtp::Context::New(keys.profile, keys.remote, srtp::Direction::kInbound)),
        out(srtp::Context::New(keys.profile, keys.local, srtp::Direction::kOutbound)) {}
  Result<srtp::Context> in;
  Result<srtp::Context> out;
};

// One m-line of a connection, in the order the descriptions list them.
struct Section {
  std::string kind;
  std::string mid;
  bool own = false;       // the client's m-line; otherwise a forwarded track
  bool accepted = false;  // own: a codec was agreed
  bool client_sends = false;
  std::string proto;
  std::vector<std::string> formats;  // rejected m-lines keep the client's
  sdp::Codec codec;
  std::vector<uint32_t> ssrcs;   // own: the client's SSRCs
  std::shared_ptr<Track> track;  // forwarded: null once removed
  std::shared_ptr<TrackSender> sender;
};

class Peer : public PeerConnection,
             public ice::MuxSession,
             public std::enable_shared_from_this<Peer> {
 public:
  Peer(MediaLoop& loop, std::function<void(RemoteTrack)> on_track, ice::Credentials local)
      : loop_(loop), on_track_(std::move(on_track)), local_(std::move(local)) {}

  Result<std::string> Answer(std::string_view offer) override;
  Result<std::string> CreateOffer() override;
  Status SetRemoteAnswer(std::string_view answer) override;
  Signaling signaling() const override {
    std::lock_guard lock(mu_);
    return signaling_;
  }
  Result<std::shared_ptr<Sender>> AddTrack(std::shared_ptr<LocalTrack> track,
                                           std::function<void()> on_keyframe_request) override;
  void RemoveTrack(const std::shared_ptr<Sender>& sender) override;
  void Forward(const RemoteTrack& remote, std::shared_ptr<LocalTrack> local) override;
  void WritePli(uint32_t media_ssrc) override;
  Status AddIceCandidate(const IceCandidate&) override {
    // A lite agent answers the client's checks; the client's candidates are not needed.
    return platform::Ok();
  }
  void Close() override;

  // ice::MuxSession, on the loop.
  bool OnCheck(const platform::stun::Message& request, const Endpoint& from) override;
  void OnDatagram(std::string_view datagram, const Endpoint& from) override;

  bool closed() const { return closed_.load(std::memory_order_relaxed); }
  // On the loop: encrypts loop_.out_ and sends it to the client; false when nothing was sent.
  bool SendProtectedRtp(Clock::time_point now);

 private:
  struct Inbound {
    uint32_t ssrc = 0;
    std::string kind;
    std::shared_ptr<Track> track;  // null until the room forwards it
  };

  uint8_t PayloadTypeFor(const std::string& kind) const;  // under mu_
  void FlushDtls(const Endpoint& to);                     // loop
  void ArmDtlsTimer();                                    // loop
  void OnRtp(std::string_view datagram);                  // loop
  void OnRtcp(std::string_view datagram);                 // loop
  // Whether what is sent reaches the client: SRTP keys, a selected address and fresh consent.
  bool Live(Clock::time_point now) const;  // loop
  // Asks for a keyframe of every video whose forwarding is live and has had none yet, and
  // repeats that every kKeyframeInterval while one is still missing. Called whenever forwarding
  // may just have become live: an answer switched a track on, DTLS finished, consent came back.
  void AskForKeyframes(Clock::time_point now);  // loop
  void CloseOnLoop();                           // loop

  MediaLoop& loop_;
  const std::function<void(RemoteTrack)> on_track_;
  const ice::Credentials local_;
  std::atomic<bool> closed_{false};

  // Descriptions, under mu_.
  mutable std::mutex mu_;
  Signaling signaling_ = Signaling::kStable;
  std::vector<Section> sections_;
  size_t offered_ = 0;  // sections in the offer last created
  std::string session_id_;
  uint64_t version_ = 1;
  int next_mid_ = 0;
  bool answered_ = false;

  // The transport, on the loop only (built by Answer before the ufrag is registered).
  std::optional<ice::Agent> agent_;
  std::unique_ptr<dtls::Session> dtls_;
  std::optional<asio::steady_timer> dtls_timer_;
  std::optional<asio::steady_timer> keyframe_timer_;
  bool keyframe_timer_armed_ = false;
  std::unique_ptr<SrtpContexts> srtp_;
  std::optional<Endpoint> to_;
  std::vector<Inbound> inbound_;
  std::vector<std::pair<uint32_t, uint8_t>> kind_by_pt_;        // payload type -> 0 audio, 1 video
  std::vector<std::pair<uint32_t, std::string>> primary_ssrc_;  // the client's first SSRC, by kind
  std::vector<std::shared_ptr<TrackSender>> senders_;
  uint32_t rtcp_ssrc_ = RandomSsrc();
};

}  // namespace talvenor::sfu::detail
