// The media plane: peer connections on one shared UDP socket and the forwarding path.
#include "internal/sfu/media.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "internal/sfu/sfu.h"
#include "internal/sfu/vp8.h"
#include "platform/asio/asio.h"
#include "platform/log/log.h"
#include "platform/webrtc/dtls/dtls.h"
#include "platform/webrtc/ice/ice.h"
#include "platform/webrtc/ice/mux.h"
#include "platform/webrtc/rtp/rtp.h"
#include "platform/webrtc/sdp/sdp.h"
#include "platform/webrtc/srtp/srtp.h"

namespace talvenor::sfu {
namespace {

namespace asio = platform::asio;
namespace sdp = platform::webrtc::sdp;
namespace rtp = platform::webrtc::rtp;
namespace ice = platform::webrtc::ice;
namespace dtls = platform::webrtc::dtls;
namespace srtp = platform::webrtc::srtp;
using platform::Error;
using Endpoint = ice::Endpoint;

// Room for the largest datagram plus what SRTP appends.
constexpr size_t kPacketRoom = 65536 + srtp::kMaxTrailer;

// The codec the node takes for a kind, and what it offers for it.
bool Wanted(const std::string& kind, const sdp::Codec& c) {
  if (kind == "audio") return c.name == "opus" && c.clock_rate == 48000;
  if (kind == "video") return c.name == "VP8" && c.clock_rate == 90000;
  return false;
}

// Keyframe feedback is all a subscriber's RTCP is read for; other feedback stays off.
std::vector<std::string> KeptFeedback(const std::vector<std::string>& offered) {
  std::vector<std::string> out;
  for (const std::string& f : offered) {
    if (f == "nack pli" || f == "ccm fir") out.push_back(f);
  }
  return out;
}

uint32_t RandomSsrc() {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  uint32_t v = 0;
  while (v == 0) v = gen();
  return v;
}

class MediaLoop;
class Peer;

class AsioTimer : public Timer {
 public:
  explicit AsioTimer(asio::io_context& io) : timer_(io) {}
  void Cancel() override {
    cancelled_ = true;
    asio::post(timer_.get_executor(), [self = shared_from_this_timer()] { self->timer_.cancel(); });
  }
  std::shared_ptr<AsioTimer> shared_from_this_timer() { return self_.lock(); }

  asio::steady_timer timer_;
  std::atomic<bool> cancelled_{false};
  std::weak_ptr<AsioTimer> self_;
};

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
  std::shared_ptr<Timer> After(Clock::duration delay, std::function<void()> fn) override {
    auto t = std::make_shared<AsioTimer>(io_);
    t->self_ = t;
    t->timer_.expires_after(delay);
    t->timer_.async_wait([t, fn = std::move(fn)](boost::system::error_code ec) {
      if (!ec && !t->cancelled_) fn();
    });
    return t;
  }

  void Close() override;
  ~MediaLoop() override { Close(); }

  void Run() {
    while (true) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        platform::log::Printf("sfu: media loop: %s", e.what());
      }
    }
  }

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

Result<std::shared_ptr<PeerConnection>> MediaLoop::NewPeerConnection(
    std::function<void(RemoteTrack)> on_track) {
  auto creds = ice::NewCredentials();
  if (!creds) return creds.error();
  return std::shared_ptr<PeerConnection>(
      std::make_shared<Peer>(*this, std::move(on_track), std::move(*creds)));
}

void MediaLoop::Close() {
  std::call_once(closed_, [this] {
    // Let the work queued so far run first: the connections closed just before (the calls
    // ending at shutdown) drop their hold on one another only on the loop.
    if (thread_.joinable()) {
      auto drained = std::make_shared<std::promise<void>>();
      std::future<void> done = drained->get_future();
      asio::post(io_, [drained] { drained->set_value(); });
      (void)done.wait_for(std::chrono::seconds(2));
    }
    if (mux_) mux_->Close();
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  });
}

Result<std::string> Peer::Answer(std::string_view offer_text) {
  auto offer = sdp::Parse(offer_text);
  if (!offer) return offer.error();
  std::lock_guard lock(mu_);
  if (answered_) return Error("sfu: connection already answered");
  if (offer->media.empty()) return Error("sfu: offer without media");
  const sdp::Media& first = offer->media.front();
  std::string remote_ufrag = offer->IceUfrag(first);
  std::string remote_fingerprint = offer->Fingerprint(first);
  std::string remote_setup = offer->Setup(first);
  if (remote_fingerprint.empty()) return Error("sfu: offer without a fingerprint");
  const bool we_are_client = remote_setup == "passive";

  sdp::Session answer;
  session_id_ = std::to_string(RandomSsrc());
  answer.session_id = session_id_;
  answer.session_version = std::to_string(version_);
  answer.ice_lite = true;
  answer.msid_semantic = " WMS *";
  bool candidates_placed = false;
  for (const sdp::Media& m : offer->media) {
    Section s;
    s.own = true;
    s.kind = m.kind;
    s.mid = m.mid;
    s.proto = m.proto;
    s.client_sends =
        m.direction == sdp::Direction::kSendRecv || m.direction == sdp::Direction::kSendOnly;
    s.ssrcs = m.ssrcs;
    for (const sdp::Codec& c : m.codecs) {
      if (m.port != 0 && Wanted(m.kind, c)) {
        s.accepted = true;
        s.codec = c;
        s.codec.feedback = KeptFeedback(c.feedback);
        break;
      }
    }
    sdp::Media a;
    a.kind = m.kind;
    a.mid = m.mid;
    a.proto = m.proto;
    a.rtcp_mux = true;
    a.rtcp_rsize = m.rtcp_rsize;
    a.ice_ufrag = local_.ufrag;
    a.ice_pwd = local_.pwd;
    a.fingerprint = loop_.cert_->fingerprint();
    a.setup = we_are_client ? "active" : "passive";
    if (s.accepted) {
      a.codecs = {s.codec};
      a.formats = {std::to_string(s.codec.payload_type)};
      a.direction = s.client_sends ? sdp::Direction::kRecvOnly : sdp::Direction::kInactive;
      if (!candidates_placed) {
        a.candidates = loop_.candidates_;
        a.end_of_candidates = true;
        candidates_placed = true;
      }
      answer.bundle.push_back(m.mid);
    } else {
      a.port = 0;
      a.formats = m.formats;
      a.direction = sdp::Direction::kInactive;
    }
    s.formats = a.formats;
    sections_.push_back(std::move(s));
    answer.media.push_back(std::move(a));
  }
  if (!candidates_placed) return Error("sfu: offer has no audio or video the node takes");
  next_mid_ = static_cast<int>(sections_.size());
  for (const Section& s : sections_) {
    if (!s.accepted) continue;
    kind_by_pt_.emplace_back(s.codec.payload_type, s.kind == "audio" ? 0 : 1);
    if (!s.ssrcs.empty()) primary_ssrc_.emplace_back(s.ssrcs.front(), s.kind);
  }

  auto session = dtls::Session::New(
      *loop_.cert_, we_are_client ? dtls::Role::kClient : dtls::Role::kServer, remote_fingerprint);
  if (!session) return session.error();
  dtls_ = std::move(*session);
  agent_.emplace(local_, remote_ufrag);
  answered_ = true;
  std::shared_ptr<Peer> self = shared_from_this();
  asio::post(loop_.io_, [self, we_are_client] {
    if (self->closed()) return;
    if (!self->loop_.mux_->demux().Add(self->local_.ufrag, self.get())) {
      platform::log::Printf("sfu: ICE ufrag already taken");
      return;
    }
    self->dtls_timer_.emplace(self->loop_.io_);
    self->keyframe_timer_.emplace(self->loop_.io_);
    if (we_are_client) {
      Status st = self->dtls_->Start();
      if (!st) platform::log::Printf("sfu: dtls start: %s", st.error().c_str());
    }
  });
  return Result<std::string>(boost::system::in_place_value, sdp::Write(answer));
}

uint8_t Peer::PayloadTypeFor(const std::string& kind) const {
  std::vector<int> used;
  for (const Section& s : sections_) {
    if (!s.own || !s.accepted) continue;
    if (s.kind == kind) return static_cast<uint8_t>(s.codec.payload_type);
    used.push_back(s.codec.payload_type);
  }
  int pt = kind == "audio" ? 111 : 96;
  while (std::find(used.begin(), used.end(), pt) != used.end()) pt = pt >= 127 ? 96 : pt + 1;
  return static_cast<uint8_t>(pt);
}

Result<std::string> Peer::CreateOffer() {
  std::lock_guard lock(mu_);
  if (signaling_ == Signaling::kClosed) return Error("sfu: connection closed");
  if (!answered_) return Error("sfu: no session yet");
  sdp::OfferParams params;
  params.session_id = session_id_;
  params.session_version = ++version_;
  params.ice_ufrag = local_.ufrag;
  params.ice_pwd = local_.pwd;
  params.fingerprint = loop_.cert_->fingerprint();
  params.candidates = loop_.candidates_;
  for (const Section& s : sections_) {
    sdp::TrackOffer t;
    t.kind = s.kind;
    t.mid = s.mid;
    if (s.own) {
      t.direction =
          s.accepted && s.client_sends ? sdp::Direction::kRecvOnly : sdp::Direction::kInactive;
      if (s.accepted) t.codecs = {s.codec};
    } else {
      t.codecs = {s.codec};
      if (s.track) {
        t.direction = sdp::Direction::kSendOnly;
        t.ssrc = s.track->ssrc();
        t.cname = s.track->stream_id();
        t.stream_id = s.track->stream_id();
        t.track_id = s.track->id();
      } else {
        t.direction = sdp::Direction::kInactive;
      }
    }
    params.tracks.push_back(std::move(t));
  }
  sdp::ExtensionIds ids;  // no extension is offered: forwarded packets carry none
  sdp::Session offer = sdp::BuildOffer(params, ids);
  // An m-line the node rejected stays rejected: port 0, its formats as the client gave them,
  // outside the bundle.
  for (size_t i = 0; i < sections_.size(); ++i) {
    const Section& s = sections_[i];
    if (!s.own || s.accepted) continue;
    sdp::Media& m = offer.media[i];
    m.port = 0;
    m.proto = s.proto;
    m.formats = s.formats;
    m.codecs.clear();
    std::erase(offer.bundle, s.mid);
  }
  offered_ = sections_.size();
  signaling_ = Signaling::kHaveLocalOffer;
  return Result<std::string>(boost::system::in_place_value, sdp::Write(offer));
}

Status Peer::SetRemoteAnswer(std::string_view text) {
  std::vector<std::shared_ptr<Track>> now_sent;
  {
    std::lock_guard lock(mu_);
    if (signaling_ != Signaling::kHaveLocalOffer) return Error("sfu: no offer to answer");
    auto answer = sdp::Parse(text);
    if (!answer) return answer.error();
    if (answer->media.size() != offered_) {
      return platform::Errorf("sfu: answer has %zu m-lines, the offer %zu", answer->media.size(),
                              offered_);
    }
    signaling_ = Signaling::kStable;
    for (size_t i = 0; i < offered_; ++i) {
      const Section& s = sections_[i];
      const sdp::Media& m = answer->media[i];
      bool receives = m.port != 0 && (m.direction == sdp::Direction::kRecvOnly ||
                                      m.direction == sdp::Direction::kSendRecv);
      if (!s.own && s.track && receives) {
        now_sent.push_back(s.track);
        s.sender->negotiated.store(true, std::memory_order_release);
      }
    }
  }
  std::shared_ptr<Peer> self = shared_from_this();
  asio::post(loop_.io_, [self, now_sent = std::move(now_sent)] {
    for (const auto& track : now_sent) {
      for (Sink& sink : track->sinks) {
        if (sink.peer == self) sink.active = true;
      }
    }
    if (!self->closed()) self->AskForKeyframes(Clock::now());
  });
  return platform::Ok();
}

Result<std::shared_ptr<Sender>> Peer::AddTrack(std::shared_ptr<LocalTrack> local,
                                               std::function<void()> on_keyframe_request) {
  auto track = std::dynamic_pointer_cast<Track>(local);
  if (!track) return Error("sfu: track of another stack");
  auto sender = std::make_shared<TrackSender>();
  sender->track = track;
  sender->on_keyframe_request = std::move(on_keyframe_request);
  Sink sink;
  {
    std::lock_guard lock(mu_);
    if (signaling_ == Signaling::kClosed) return Error("sfu: connection closed");
    Section s;
    s.kind = track->kind();
    // A mid of its own: the client may have given its m-lines numbers of any kind.
    do {
      s.mid = std::to_string(next_mid_++);
    } while (std::any_of(sections_.begin(), sections_.end(),
                         [&](const Section& other) { return other.mid == s.mid; }));
    s.codec = track->codec();
    s.codec.payload_type = PayloadTypeFor(s.kind);
    s.codec.feedback = s.kind == "video" ? std::vector<std::string>{"nack pli", "ccm fir"}
                                         : std::vector<std::string>{};
    s.track = track;
    s.sender = sender;
    sender->section = sections_.size();
    sink.rewrite.ssrc = track->ssrc();
    sink.rewrite.payload_type = static_cast<uint8_t>(s.codec.payload_type);
    sink.awaiting_keyframe = track->video();
    sections_.push_back(std::move(s));
  }
  sink.peer = shared_from_this();
  sink.sender = sender.get();
  asio::post(loop_.io_, [self = shared_from_this(), sender, sink = std::move(sink)]() mutable {
    if (self->closed()) return;
    sender->track->sinks.push_back(std::move(sink));
    self->senders_.push_back(sender);
  });
  return std::shared_ptr<Sender>(sender);
}

void Peer::RemoveTrack(const std::shared_ptr<Sender>& s) {
  auto sender = std::dynamic_pointer_cast<TrackSender>(s);
  if (!sender) return;
  {
    std::lock_guard lock(mu_);
    if (sender->section < sections_.size()) sections_[sender->section].track.reset();
  }
  asio::post(loop_.io_, [self = shared_from_this(), sender] {
    std::erase_if(sender->track->sinks,
                  [&](const Sink& sink) { return sink.sender == sender.get(); });
    std::erase(self->senders_, sender);
  });
}

void Peer::Forward(const RemoteTrack& remote, std::shared_ptr<LocalTrack> local) {
  auto track = std::dynamic_pointer_cast<Track>(local);
  if (!track) return;
  asio::post(loop_.io_, [self = shared_from_this(), ssrc = remote.ssrc, track] {
    for (Inbound& in : self->inbound_) {
      if (in.ssrc == ssrc) in.track = track;
    }
  });
}

void Peer::WritePli(uint32_t media_ssrc) {
  asio::post(loop_.io_, [self = shared_from_this(), media_ssrc] {
    if (self->closed() || !self->srtp_ || !self->to_ || !self->agent_->ConsentFresh(Clock::now())) {
      return;
    }
    auto pli = rtp::BuildPli(self->rtcp_ssrc_, media_ssrc);
    std::string& out = self->loop_.out_;
    out.assign(reinterpret_cast<const char*>(pli.data()), pli.size());
    if (self->srtp_->out->ProtectRtcp(&out)) self->loop_.mux_->Send(out, *self->to_);
  });
}

void Peer::Close() {
  {
    std::lock_guard lock(mu_);
    signaling_ = Signaling::kClosed;
  }
  if (closed_.exchange(true)) return;
  asio::post(loop_.io_, [self = shared_from_this()] { self->CloseOnLoop(); });
}

void Peer::CloseOnLoop() {
  loop_.mux_->demux().Remove(this);
  if (dtls_timer_) dtls_timer_->cancel();
  if (keyframe_timer_) keyframe_timer_->cancel();
  // What this connection received stops with it; what it sent is taken off the tracks it came
  // from, which also breaks the references between the two.
  for (const auto& sender : senders_) {
    std::erase_if(sender->track->sinks,
                  [&](const Sink& sink) { return sink.sender == sender.get(); });
  }
  senders_.clear();
  inbound_.clear();
}

bool Peer::OnCheck(const platform::stun::Message& request, const Endpoint& from) {
  if (closed() || !agent_) return false;
  std::string reply;
  const Clock::time_point now = Clock::now();
  const bool was_live = Live(now);
  ice::Outcome outcome = agent_->Handle(request, from, now, &reply);
  if (outcome.respond) loop_.mux_->Send(reply, from);
  if (outcome.valid && !to_) to_ = from;
  if (outcome.nominated && agent_->selected()) to_ = *agent_->selected();
  if (!was_live && Live(now)) AskForKeyframes(now);
  return outcome.valid;
}

void Peer::FlushDtls(const Endpoint& to) {
  std::string datagram;
  while (dtls_->NextOutgoing(&datagram)) loop_.mux_->Send(datagram, to);
  ArmDtlsTimer();
}

void Peer::ArmDtlsTimer() {
  if (!dtls_timer_ || dtls_->connected() || dtls_->closed()) return;
  auto due = dtls_->RetransmitIn();
  if (!due) return;
  dtls_timer_->expires_after(*due);
  std::weak_ptr<Peer> weak = weak_from_this();
  dtls_timer_->async_wait([weak](boost::system::error_code ec) {
    std::shared_ptr<Peer> self = weak.lock();
    if (ec || !self || self->closed() || !self->to_) return;
    if (self->dtls_->OnRetransmitTimer()) self->FlushDtls(*self->to_);
  });
}

void Peer::OnDatagram(std::string_view datagram, const Endpoint& from) {
  if (closed()) return;
  switch (rtp::Classify(datagram)) {
    case rtp::Kind::kDtls: {
      if (!dtls_) return;
      const bool was_connected = dtls_->connected();
      Status fed = dtls_->Feed(datagram);
      FlushDtls(to_.value_or(from));
      if (!fed) {
        platform::log::Printf("sfu: dtls: %s", fed.error().c_str());
        return;
      }
      if (!was_connected && dtls_->connected()) {
        auto keys = dtls_->Keys();
        if (!keys) {
          platform::log::Printf("sfu: dtls keys: %s", keys.error().c_str());
          return;
        }
        auto contexts = std::make_unique<SrtpContexts>(*keys);
        if (!contexts->in || !contexts->out) {
          platform::log::Printf(
              "sfu: srtp: %s",
              (!contexts->in ? contexts->in.error() : contexts->out.error()).c_str());
          return;
        }
        srtp_ = std::move(contexts);
        AskForKeyframes(Clock::now());
      }
      return;
    }
    case rtp::Kind::kRtp:
      OnRtp(datagram);
      return;
    case rtp::Kind::kRtcp:
      OnRtcp(datagram);
      return;
    default:
      return;
  }
}

void Peer::OnRtp(std::string_view datagram) {
  if (!srtp_) return;
  std::string& in = loop_.in_;
  in.assign(datagram.data(), datagram.size());
  if (!srtp_->in->UnprotectRtp(&in)) return;
  auto header = rtp::Parse(in);
  if (!header) return;
  Inbound* source = nullptr;
  for (Inbound& candidate : inbound_) {
    if (candidate.ssrc == header->ssrc) {
      source = &candidate;
      break;
    }
  }
  if (source == nullptr) {
    // A stream seen for the first time: its kind from the payload type the node answered (one per
    // m-line, distinct across the bundle), and it must be the first SSRC the client's description
    // names for that kind, when it names any (the others carry retransmissions). One stream per
    // kind is forwarded.
    std::string kind;
    for (const auto& [pt, k] : kind_by_pt_) {
      if (pt == header->payload_type) kind = k == 0 ? "audio" : "video";
    }
    for (const auto& [ssrc, k] : primary_ssrc_) {
      if (k == kind && ssrc != header->ssrc) return;
    }
    if (kind.empty()) return;
    for (const Inbound& known : inbound_) {
      if (known.kind == kind) return;
    }
    if (inbound_.size() >= 4) return;
    inbound_.push_back(Inbound{.ssrc = header->ssrc, .kind = kind});
    RemoteTrack remote{.kind = kind, .ssrc = header->ssrc};
    {
      std::lock_guard lock(mu_);
      for (const Section& s : sections_) {
        if (s.own && s.accepted && s.kind == kind) remote.codec = s.codec;
      }
    }
    if (on_track_) on_track_(remote);
    return;
  }
  if (!source->track) return;
  Track& track = *source->track;
  const Clock::time_point now = Clock::now();
  const bool keyframe = track.video() && StartsVp8Keyframe(std::string_view(in).substr(
                                             header->payload_offset, header->payload_size));
  for (size_t i = 0; i < track.sinks.size();) {
    Sink& sink = track.sinks[i];
    if (sink.peer->closed()) {
      track.sinks[i] = std::move(track.sinks.back());
      track.sinks.pop_back();
      continue;
    }
    ++i;
    if (!sink.active) continue;
    if (!rtp::RewriteInto(in, sink.rewrite, &loop_.out_)) continue;
    if (sink.peer->SendProtectedRtp(now) && keyframe) sink.awaiting_keyframe = false;
  }
}

bool Peer::SendProtectedRtp(Clock::time_point now) {
  // Media goes only where the client keeps consenting to it (RFC 7675).
  if (!Live(now) || !srtp_->out->ProtectRtp(&loop_.out_)) return false;
  loop_.mux_->Send(loop_.out_, *to_);
  return true;
}

bool Peer::Live(Clock::time_point now) const {
  return srtp_ && to_ && agent_ && agent_->ConsentFresh(now);
}

void Peer::AskForKeyframes(Clock::time_point now) {
  if (!Live(now)) return;  // the next transition to live asks again
  bool missing = false;
  for (const auto& sender : senders_) {
    for (const Sink& sink : sender->track->sinks) {
      if (sink.sender != sender.get() || !sink.active || !sink.awaiting_keyframe) continue;
      missing = true;
      if (sender->on_keyframe_request) sender->on_keyframe_request();
    }
  }
  if (!missing || keyframe_timer_armed_ || !keyframe_timer_) return;
  keyframe_timer_armed_ = true;
  keyframe_timer_->expires_after(kKeyframeInterval);
  std::weak_ptr<Peer> weak = weak_from_this();
  keyframe_timer_->async_wait([weak](boost::system::error_code ec) {
    std::shared_ptr<Peer> self = weak.lock();
    if (!self) return;
    self->keyframe_timer_armed_ = false;
    if (ec || self->closed()) return;
    self->AskForKeyframes(Clock::now());
  });
}

void Peer::OnRtcp(std::string_view datagram) {
  if (!srtp_) return;
  std::string& in = loop_.in_;
  in.assign(datagram.data(), datagram.size());
  if (!srtp_->in->UnprotectRtcp(&in)) return;
  loop_.requests_.clear();
  (void)rtp::CollectKeyframeRequests(in, &loop_.requests_);
  for (const rtp::KeyframeRequest& r : loop_.requests_) {
    for (const auto& sender : senders_) {
      if (sender->track->ssrc() == r.media_ssrc && sender->on_keyframe_request) {
        sender->on_keyframe_request();
      }
    }
  }
}

}  // namespace

MediaStack::~MediaStack() = default;

uint16_t MediaStack::port() const { return static_cast<const MediaLoop*>(this)->port_; }

Result<std::shared_ptr<MediaStack>> MediaStack::New(MediaConfig config) {
  auto loop = std::make_shared<MediaLoop>();
  auto cert = dtls::Certificate::Generate();
  if (!cert) return cert.error();
  loop->cert_.emplace(std::move(*cert));
  loop->in_.reserve(kPacketRoom);
  loop->out_.reserve(kPacketRoom);

  std::optional<asio::ip::address_v4> advertise;
  if (!config.advertise_ip.empty()) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address_v4(config.advertise_ip, ec);
    if (ec) return Error("sfu: advertise address is not an IPv4 address");
    advertise = a;
  }
  std::vector<asio::ip::address_v4> interfaces = ice::InterfaceAddresses();
  // The addresses first with port 0, to pick the bind address: loopback alone when that is all
  // the node announces, so a loopback-only set-up listens nowhere else.
  std::vector<Endpoint> planned =
      ice::CandidateAddresses(interfaces, 0, advertise, config.include_loopback);
  bool loopback_only = !planned.empty() && std::all_of(planned.begin(), planned.end(), [](auto& e) {
    return e.address().is_loopback();
  });
  Endpoint bind_at(loopback_only ? asio::ip::address(asio::ip::address_v4::loopback())
                                 : asio::ip::address(asio::ip::address_v4::any()),
                   static_cast<uint16_t>(config.udp_port));
  auto mux = ice::UdpMux::Listen(loop->io_, bind_at);
  if (!mux) {
    const Error* cause = mux.error().Cause();
    return Error::Wrap(platform::Sprintf("listen udp4 :%d", config.udp_port),
                       cause ? *cause : mux.error());
  }
  loop->mux_ = std::move(*mux);
  loop->port_ = loop->mux_->local_endpoint().port();
  std::vector<Endpoint> addresses =
      ice::CandidateAddresses(interfaces, loop->port_, advertise, config.include_loopback);
  for (size_t i = 0; i < addresses.size(); ++i) {
    loop->candidates_.push_back(ice::HostCandidate(addresses[i], static_cast<int>(i)));
  }
  loop->work_.emplace(loop->io_.get_executor());
  MediaLoop* raw = loop.get();
  loop->thread_ = std::thread([raw] { raw->Run(); });
  return std::shared_ptr<MediaStack>(loop);
}

Result<std::unique_ptr<Manager>> NewManagerWithNetwork(std::shared_ptr<groups::Store> groups,
                                                       std::string advertise_ip, int udp_port,
                                                       bool include_loopback) {
  auto stack = MediaStack::New(MediaConfig{.advertise_ip = std::move(advertise_ip),
                                           .udp_port = udp_port,
                                           .include_loopback = include_loopback});
  if (!stack) return Error::Wrap("sfu", stack.error());
  std::shared_ptr<MediaStack> media = *stack;
  ManagerDeps deps{
      .groups = std::move(groups), .stack = media, .close = [media] { media->Close(); }};
  return std::make_unique<Manager>(std::move(deps));
}

}  // namespace talvenor::sfu
