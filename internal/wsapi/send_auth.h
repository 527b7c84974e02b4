// Send authorization of a client's "send_message": the request must come from the envelope's
// sender and carry exactly one token (the token checks themselves are internal/sendauth, shared
// with the deliver handler of federation).
#pragma once

#include <string>
#include <string_view>

#include "internal/protocol/protocol.h"
#include "internal/sendauth/sendauth.h"
#include "platform/errors/errors.h"

namespace talvenor::wsapi {

using platform::Result;

// The wall clock; tests inject their own.
using platform::UnixSeconds;
using platform::WallClock;

// The "send_message" payload: the envelope beside its authorization members (left out of the JSON
// when absent).
struct SendMessage : sendauth::Authorization {
  protocol::Envelope envelope;  // "envelope"
};

// Payloads in the shape clients write (the envelope first, in its plain shape) are read without
// scanning the envelope twice; every other payload, and every refusal, goes the general way, so
// the result is the general decoder's for any text.
Result<SendMessage> DecodeSendMessage(std::string_view payload);
// The general decoder alone.
Result<SendMessage> DecodeSendMessageGeneral(std::string_view payload);
std::string EncodeSendMessage(const SendMessage& msg);

using sendauth::UsedTokenCache;
using sendauth::ValidatorDeps;
using sendauth::VerifiedReceiptCache;

using sendauth::kClaimLifetimeSeconds;
using sendauth::kDefaultPowBits;
using sendauth::kPowWindowSeconds;

// The refusals; each text is the reason code the client is answered with.
const platform::Error& ErrFromMismatch();  // "from_mismatch"
const platform::Error& ErrSelfMessage();   // "self_message"
using sendauth::ErrClaimAlreadyConsumed;
using sendauth::ErrClaimBinding;
using sendauth::ErrClaimInvalid;
using sendauth::ErrClaimStale;
using sendauth::ErrInternal;
using sendauth::ErrMissingAuthorization;
using sendauth::ErrMultipleAuthorizations;
using sendauth::ErrPowBinding;
using sendauth::ErrPowInsufficient;
using sendauth::ErrPowReplay;
using sendauth::ErrPowStale;
using sendauth::ErrQrAlreadyConsumed;
using sendauth::ErrQrBinding;
using sendauth::ErrQrExpired;
using sendauth::ErrQrInvalid;
using sendauth::ErrReceiptBinding;
using sendauth::ErrReceiptInvalid;
using sendauth::ErrReceiptRevoked;

// Checks the request against the session's authenticated key ("from_mismatch", "self_message"),
// then its one token (sendauth::CheckAuthorization, claims only of this node). Returns whether the
// envelope is a contact request; the envelope to route is the request's own, unchanged.
Result<bool> ValidateSendMessage(const ValidatorDeps& deps, std::string_view auth_pubkey,
                                 const SendMessage& req);

using sendauth::ClaimReplayKey;
using sendauth::PowReplayKey;
using sendauth::QrReplayKey;

}  // namespace talvenor::wsapi
