// A peer connection on the media loop: ICE checks, DTLS, and the forwarding path from a
// publisher's packets to every subscriber's SRTP.
#include <memory>
#include <string>
#include <string_view>

#include "internal/sfu/detail/media_loop.h"
#include "internal/sfu/sfu.h"
#include "internal/sfu/vp8.h"
#include "platform/log/log.h"

namespace talvenor::sfu::detail {

// Callable from other threads: the packet is built on the loop because out_ is a scratch buffer
// shared by its connections. The request is dropped, not queued, when there is no SRTP, no address
// or no fresh consent.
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

void Peer::CloseOnLoop() {
  // Taken out of the demux first, so no further datagram is routed to a peer that is being
  // dismantled.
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
  // Read before Handle, which may renew consent; comparing with the state afterwards finds the
  // moment the connection goes live.
  const bool was_live = Live(now);
  ice::Outcome outcome = agent_->Handle(request, from, now, &reply);
  if (outcome.respond) loop_.mux_->Send(reply, from);
  // The first valid check gives a provisional address, so sending can begin early. A nominated
  // pair then overrides it, and can do so again when the client moves to another path.
  if (outcome.valid && !to_) to_ = from;
  if (outcome.nominated && agent_->selected()) to_ = *agent_->selected();
  if (!was_live && Live(now)) AskForKeyframes(now);
  return outcome.valid;
}

// Sends everything DTLS has queued and then sets the timer for the flight just sent, so callers
// need not arm it themselves.
void Peer::FlushDtls(const Endpoint& to) {
  std::string datagram;
  while (dtls_->NextOutgoing(&datagram)) loop_.mux_->Send(datagram, to);
  ArmDtlsTimer();
}

void Peer::ArmDtlsTimer() {
  if (!dtls_timer_ || dtls_->connected() || dtls_->closed()) return;
  auto due = dtls_->RetransmitIn();
  if (!due) return;
  // Setting a new expiry aborts the earlier wait, whose handler then returns on its error code.
  // One retransmission at most is pending.
  dtls_timer_->expires_after(*due);
  // A weak reference, so a waiting timer does not keep a dropped peer alive.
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
      // Keys are taken only on the datagram that completes the handshake; later DTLS records must
      // not replace the SRTP contexts and their state.
      const bool was_connected = dtls_->connected();
      Status fed = dtls_->Feed(datagram);
      // Flushed before the status is looked at, so a reply queued by a failed Feed still goes out.
      // Until a valid check has set to_, the sender's address is used.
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
        // Both directions must work before srtp_ is set, so a non-null srtp_ means that in and out
        // can both be used.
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

// Decrypts once, then rewrites and encrypts separately for each subscriber. The first packet of a
// new stream only announces it through on_track_ and is not forwarded.
void Peer::OnRtp(std::string_view datagram) {
  if (!srtp_) return;
  // SRTP is undone in place, so the datagram is copied into the loop's scratch buffer first.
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
    // An unknown payload type leaves kind empty; the loop above matches nothing then, and the
    // stream is ignored.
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
    // Called with mu_ released, so the handler may use this connection again.
    if (on_track_) on_track_(remote);
    return;
  }
  if (!source->track) return;
  Track& track = *source->track;
  const Clock::time_point now = Clock::now();
  const bool keyframe = track.video() && StartsVp8Keyframe(std::string_view(in).substr(
                                             header->payload_offset, header->payload_size));
  // A closed subscriber is replaced by the last sink and i stays put, so the moved one is looked
  // at next. With three sinks and the first closed, the third moves to index 0 and is handled
  // there. Order among sinks does not matter.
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
    // Cleared only when a keyframe really went out. If sending failed, the sink keeps waiting and
    // AskForKeyframes goes on asking.
    if (sink.peer->SendProtectedRtp(now) && keyframe) sink.awaiting_keyframe = false;
  }
}

// Encrypts in place what RewriteInto left in out_, so it must directly follow the rewrite. Live
// has checked srtp_ and to_ before they are used.
bool Peer::SendProtectedRtp(Clock::time_point now) {
  // Media goes only where the client keeps consenting to it (RFC 7675).
  if (!Live(now) || !srtp_->out->ProtectRtp(&loop_.out_)) return false;
  loop_.mux_->Send(loop_.out_, *to_);
  return true;
}

bool Peer::Live(Clock::time_point now) const {
  return srtp_ && to_ && agent_ && agent_->ConsentFresh(now);
}

// Repeats itself every kKeyframeInterval while one of this subscriber's active video sinks still
// waits, and ends once none does or the connection is not live.
void Peer::AskForKeyframes(Clock::time_point now) {
  if (!Live(now)) return;  // the next transition to live asks again
  bool missing = false;
  for (const auto& sender : senders_) {
    for (const Sink& sink : sender->track->sinks) {
      // A track's sinks include those of other subscribers; only the one made for this sender
      // counts here.
      if (sink.sender != sender.get() || !sink.active || !sink.awaiting_keyframe) continue;
      missing = true;
      if (sender->on_keyframe_request) sender->on_keyframe_request();
    }
  }
  // Several events can call this while a timer is pending. The flag keeps them from starting a
  // second one.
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
      // Forwarded packets carry the track's own SSRC, so the SSRC in the client's feedback can be
      // compared directly. Limiting how often requests reach the publisher is left to
      // Room::RequestKeyframe.
      if (sender->track->ssrc() == r.media_ssrc && sender->on_keyframe_request) {
        sender->on_keyframe_request();
      }
    }
  }
}

}  // namespace talvenor::sfu::detail
