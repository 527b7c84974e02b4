// The deliver protocol's wire forms: one JSON deliver frame per stream from the sender, written by
// the standard encoder (HTML characters escaped, one object, a newline), and after the sender's
// half-close one acknowledgement byte from the receiver. I/O free; the stream code is forward.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/protocol/protocol.h"
#include "internal/sendauth/sendauth.h"
#include "platform/asio/asio.h"
#include "platform/errors/errors.h"
#include "platform/p2p/host/host.h"

namespace talvenor::federation {

using platform::Error;
using platform::Result;
using platform::Status;
using platform::Task;

inline constexpr std::string_view kDeliverProtocol = "/talvenor/deliver/1.0.0";

// The receiver decodes at most this much of a stream; a sender never sends a larger frame.
inline constexpr size_t kMaxFrameBytes = 16 << 20;

// The acknowledgement byte.
inline constexpr uint8_t kAckRejected = 0;  // routing on the receiver failed: try again later
inline constexpr uint8_t kAckAccepted = 1;  // delivered live, or stored / routed locally
inline constexpr uint8_t kAckNotHere = 2;   // live-only frame, recipient not connected there
// Refused: not authorized. The token is missing (where the receiver requires one), forged, stale,
// replayed, bound to other parties or malformed. Final: the sender drops the envelope.
inline constexpr uint8_t kAckRefused = 3;

// A token member larger than this is malformed (real ones are a few hundred bytes).
inline constexpr size_t kMaxTokenMemberBytes = 4096;

// Members the decoder does not know are ignored, so senders may add some. The sender's token
// travels under the member names and in the JSON form of "send_message" ("pow", "accept_receipt",
// "invite_claim", "qr_invite"), left out when absent; a peer that sends none is understood as
// before.
struct DeliverFrame {
  protocol::Envelope envelope;   // "envelope"
  bool is_request = false;       // "is_request", always written
  bool live_only = false;        // "live_only", left out when false
  sendauth::Authorization auth;  // the token members
  // A token member was present but did not decode, or was over kMaxTokenMemberBytes; auth is
  // then empty. The frame itself still decodes, so the receiver can refuse it with kAckRefused.
  bool auth_malformed = false;
};

// The frame's JSON object without its newline (what the 16 MiB bound measures).
std::string EncodeDeliverFrame(const protocol::Envelope& env, bool is_request, bool live_only,
                               const sendauth::Authorization& auth = {});
Result<DeliverFrame> DecodeDeliverFrame(std::string_view text);

// "too_large": an envelope whose deliver frame is over kMaxFrameBytes; no other node can take it,
// so it is refused rather than reported as sent.
const Error& ErrTooLarge();

// Reads one JSON text that ends at a newline or at the stream's end, of at most max bytes before
// the newline; bytes after the newline are left unread or ignored. An empty stream, or more than
// max bytes, is an error.
Task<Result<std::string>> ReadJsonLine(platform::p2p::StreamPtr stream, size_t max);

}  // namespace talvenor::federation
