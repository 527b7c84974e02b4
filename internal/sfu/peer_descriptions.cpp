// A peer connection's descriptions: the answer to the client's offer, the node's offers of the
// tracks it forwards, and the tracks added to and taken off the connection.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "internal/sfu/detail/media_loop.h"
#include "platform/log/log.h"

namespace talvenor::sfu::detail {
namespace {

using platform::Error;

// The codec the node takes for a kind, and what it offers for it.
bool Wanted(const std::string& kind, const sdp::Codec& c) {
  // Both name and clock rate must match, so "opus" at another rate is turned down.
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

}  // namespace

// Works once per connection: later changes travel in the node's own offers. It records one Section
// per m-line, in the client's order, because CreateOffer and SetRemoteAnswer later match m-lines
// to sections by index. A rejected m-line keeps its section for the same reason.
Result<std::string> Peer::Answer(std::string_view offer_text) {
  auto offer = sdp::Parse(offer_text);
  if (!offer) return offer.error();
  std::lock_guard lock(mu_);
  if (answered_) return Error("sfu: connection already answered");
  if (offer->media.empty()) return Error("sfu: offer without media");
  // The first m-line's ICE and DTLS values serve the whole connection, which has a single agent
  // and a single DTLS session.
  const sdp::Media& first = offer->media.front();
  std::string remote_ufrag = offer->IceUfrag(first);
  std::string remote_fingerprint = offer->Fingerprint(first);
  std::string remote_setup = offer->Setup(first);
  if (remote_fingerprint.empty()) return Error("sfu: offer without a fingerprint");
  // A passive client waits for the handshake, so the node must take the client role and answer
  // "active". For any other setup value, "actpass" included, the node is the server and answers
  // "passive".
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
    // Marks an m-line that came from the client. Sections made by AddTrack lack the mark, and
    // CreateOffer uses it to choose between receiving and sending.
    s.own = true;
    s.kind = m.kind;
    s.mid = m.mid;
    s.proto = m.proto;
    s.client_sends =
        m.direction == sdp::Direction::kSendRecv || m.direction == sdp::Direction::kSendOnly;
    s.ssrcs = m.ssrcs;
    for (const sdp::Codec& c : m.codecs) {
      // Port 0 means the client itself disabled the m-line. Otherwise the first codec that fits
      // wins, in the client's order of preference, and the rest are dropped.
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
      // Seen from the node: a client that sends is answered with receive-only. Tracks towards the
      // client get m-lines of their own, so even a sendrecv line is not used for sending.
      a.direction = s.client_sends ? sdp::Direction::kRecvOnly : sdp::Direction::kInactive;
      // The accepted m-lines are bundled on one transport, so the candidates are written once, on
      // the first of them. The flag also tells below whether anything was accepted at all.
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
  // Mids for added tracks start at the number of client m-lines: after three of them AddTrack
  // tries "3" first.
  next_mid_ = static_cast<int>(sections_.size());
  for (const Section& s : sections_) {
    if (!s.accepted) continue;
    // OnRtp uses these two tables, without taking mu_, to find the kind of a new stream. They are
    // filled before the task below registers the peer with the demux.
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
  // The demux entry and the timers belong to the loop, so they are set up there; self keeps the
  // peer alive until the task has run.
  asio::post(loop_.io_, [self, we_are_client] {
    if (self->closed()) return;
    // With the ufrag taken, the peer gets neither timers nor a DTLS start, and the caller, who
    // already has the answer, learns of it only through the log.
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

// The caller holds mu_. A kind the client negotiated keeps the client's number. Otherwise the
// search starts at 111 for audio or 96 for video and skips numbers used by the client's other
// accepted m-lines, wrapping from 127 to 96. If the client's video took 111 and it has no audio,
// audio gets 112.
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

// Describes the whole connection anew from sections_, so tracks added or removed since the last
// offer are covered by one call. Needs a prior Answer, which sets the session id and the client's
// m-lines.
Result<std::string> Peer::CreateOffer() {
  std::lock_guard lock(mu_);
  if (signaling_ == Signaling::kClosed) return Error("sfu: connection closed");
  if (!answered_) return Error("sfu: no session yet");
  sdp::OfferParams params;
  params.session_id = session_id_;
  // Raised for each offer under the same session id, which is how SDP marks a newer description of
  // one session.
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
      // A removed track leaves its section behind with a null track. SDP does not let an m-line
      // vanish between offers, so the section is offered as inactive and the positions of the
      // others hold.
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
  // AddTrack may append sections before the answer comes. With three m-lines offered and a fourth
  // section added meanwhile, the answer must have three, and the fourth waits for the next offer.
  offered_ = sections_.size();
  signaling_ = Signaling::kHaveLocalOffer;
  return Result<std::string>(boost::system::in_place_value, sdp::Write(offer));
}

// An answer that does not parse or has the wrong number of m-lines returns before signaling_
// changes. The offer then still stands, which is the state Negotiator::ApplyAnswer looks for
// before sending the same text again.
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
      // Directions in the answer are the client's view: only recvonly and sendrecv mean that it
      // takes the track, and port 0 refuses it.
      bool receives = m.port != 0 && (m.direction == sdp::Direction::kRecvOnly ||
                                      m.direction == sdp::Direction::kSendRecv);
      if (!s.own && s.track && receives) {
        now_sent.push_back(s.track);
        s.sender->negotiated.store(true, std::memory_order_release);
      }
    }
  }
  std::shared_ptr<Peer> self = shared_from_this();
  // Sinks are touched on the loop only, so activation is posted. Until it runs, OnRtp skips the
  // new sinks. Freshly active video sinks still wait for a keyframe, hence the request right
  // after.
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

// Adds the track in two halves: the section at once, under mu_, so the next offer includes it, and
// the sink later on the loop. The sink stays inactive until an answer accepts the m-line, so the
// caller has to start a negotiation.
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
    // An index stays valid because sections are only appended; RemoveTrack empties one but does
    // not erase it.
    sender->section = sections_.size();
    // The same SSRC and payload type that CreateOffer announces for this section, so rewritten
    // packets match what the client was told.
    sink.rewrite.ssrc = track->ssrc();
    sink.rewrite.payload_type = static_cast<uint8_t>(s.codec.payload_type);
    sink.awaiting_keyframe = track->video();
    sections_.push_back(std::move(s));
  }
  sink.peer = shared_from_this();
  sink.sender = sender.get();
  asio::post(loop_.io_, [self = shared_from_this(), sender, sink = std::move(sink)]() mutable {
    // A sink added after CloseOnLoop would tie peer and track to each other again with nothing
    // left to undo it. If closed_ is set only after this check, CloseOnLoop is posted behind this
    // task and takes the sink off.
    if (self->closed()) return;
    sender->track->sinks.push_back(std::move(sink));
    self->senders_.push_back(sender);
  });
  return std::shared_ptr<Sender>(sender);
}

// Removal shows to the client only with the next offer, but packets stop as soon as the posted
// task has run. The task is queued after the one from AddTrack, so the sink it looks for is
// already there.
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
  // OnRtp drops a stream's packets until this task sets its track. The Inbound entry must exist by
  // then: OnRtp adds it before reporting the track.
  asio::post(loop_.io_, [self = shared_from_this(), ssrc = remote.ssrc, track] {
    for (Inbound& in : self->inbound_) {
      if (in.ssrc == ssrc) in.track = track;
    }
  });
}

void Peer::Close() {
  {
    std::lock_guard lock(mu_);
    // Set before closed_, so CreateOffer, AddTrack and SetRemoteAnswer already refuse while the
    // loop still has its cleanup to do.
    signaling_ = Signaling::kClosed;
  }
  // Only the first call posts the cleanup; later ones end here.
  if (closed_.exchange(true)) return;
  asio::post(loop_.io_, [self = shared_from_this()] { self->CloseOnLoop(); });
}

}  // namespace talvenor::sfu::detail
