// The renegotiation state machine of one participant.
#include "internal/sfu/sfu.h"

namespace talvenor::sfu {

using platform::Error;

// Callable before the participant is ready or while an offer is out: such a request is only
// remembered in need_again_, and NegotiationDone or MarkReady picks it up later. Ten requests
// during one exchange therefore lead to one further offer.
void Negotiator::RequestNegotiation(Send send) {
  std::string resend;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (!awaiting_ && ready_) {
      // Set before the post, under the lock: a second request arriving before Offer runs must land
      // in need_again_ instead of starting a parallel offer.
      awaiting_ = true;
      scheduler_.Post([this, send] { Offer(send); });
      return;
    }
    need_again_ = true;
    // The cycle gave up re-sending on its own; each new request tries the same offer once more.
    if (!pending_.empty() && failures_ >= kFailureLimit) resend = pending_;
  }
  if (!resend.empty()) scheduler_.Post([send, resend] { send(resend); });
}

void Negotiator::Offer(Send send) {
  Result<std::string> offer = pc_.CreateOffer();
  if (!offer || pc_.signaling() == PeerConnection::Signaling::kClosed) {
    NegotiationDone(send, false);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    pending_ = *offer;
    Arm(send);
  }
  // Sent with mu_ released, so the callback does not run under the negotiator's lock.
  send(*offer);
}

// The caller holds mu_. The timer carries the seq_ it was armed with, and each later Arm or Disarm
// moves seq_ on.
void Negotiator::Arm(Send send) {
  Disarm();
  const uint64_t seq = seq_;
  timer_ = scheduler_.After(offer_timeout_, [this, seq, send] { OfferExpired(seq, send); });
}

void Negotiator::Disarm() {
  ++seq_;
  if (timer_) {
    timer_->Cancel();
    timer_.reset();
  }
}

void Negotiator::OfferExpired(uint64_t seq, Send send) {
  std::string resend;
  {
    std::lock_guard lock(mu_);
    // Cancelling may come too late for an expiry already on its way. Armed at seq 5, then disarmed
    // by an answer, seq_ is 6 and the late call for 5 stops here.
    if (closed_ || seq != seq_ || pending_.empty()) return;
    timer_.reset();
    ++failures_;
    if (failures_ >= kFailureLimit) return;  // stays pending and awaiting
    Arm(send);
    resend = pending_;
  }
  send(resend);
}

Status Negotiator::ApplyAnswer(std::string_view sdp, Send send) {
  std::string offer;
  {
    std::lock_guard lock(mu_);
    if (pending_.empty()) return ErrNoPendingOffer();
    // Taking the offer out makes a second answer fail with ErrNoPendingOffer while this one is
    // being applied.
    offer = std::move(pending_);
    pending_.clear();
    Disarm();
  }
  Status applied = pc_.SetRemoteAnswer(sdp);
  if (applied) {
    {
      std::lock_guard lock(mu_);
      failures_ = 0;
    }
    NegotiationDone(send, false);
    return platform::Ok();
  }
  Error refused = Error::Detail(ErrBadAnswer(), applied.error().message());
  // Out of the local-offer state the old text cannot be answered any more, so a fresh offer is
  // made. Otherwise the same offer still stands and goes back to pending.
  if (pc_.signaling() != PeerConnection::Signaling::kHaveLocalOffer) {
    {
      std::lock_guard lock(mu_);
      ++failures_;
    }
    NegotiationDone(send, true);
    return refused;
  }
  bool resend = false;
  {
    std::lock_guard lock(mu_);
    ++failures_;
    if (!closed_) {
      pending_ = offer;
      if (failures_ < kFailureLimit) {
        Arm(send);
        resend = true;
      }
    }
  }
  if (resend) scheduler_.Post([send, offer] { send(offer); });
  return refused;
}

void Negotiator::NegotiationDone(Send send, bool retry) {
  bool again = false;
  {
    std::lock_guard lock(mu_);
    again = need_again_ || (retry && failures_ < kFailureLimit);
    awaiting_ = false;
    need_again_ = false;
  }
  if (again) RequestNegotiation(std::move(send));
}

// Hands over and clears any request made before readiness; on true the caller must call
// RequestNegotiation itself, as Room::Backfill does.
bool Negotiator::MarkReady() {
  std::lock_guard lock(mu_);
  ready_ = true;
  bool requested = need_again_;
  need_again_ = false;
  return requested;
}

void Negotiator::Stop() {
  std::lock_guard lock(mu_);
  closed_ = true;
  pending_.clear();
  Disarm();
}

Negotiator::State Negotiator::state() const {
  std::lock_guard lock(mu_);
  return State{.ready = ready_,
               .awaiting = awaiting_,
               .need_again = need_again_,
               .closed = closed_,
               .pending = !pending_.empty(),
               .failures = failures_};
}

}  // namespace talvenor::sfu
