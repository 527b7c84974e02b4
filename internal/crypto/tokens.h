// The authorization tokens a sender attaches to an envelope, as JSON records. Public keys are
// unpadded URL-safe base64 text; byte fields ("nonce", "sig", "node_sig") standard padded base64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/json/json.h"

namespace talvenor::crypto {

// Proof of work for a first contact.
struct PowToken {
  std::string from;   // "from"
  std::string to;     // "to"
  int64_t ts = 0;     // "ts": when the work was done
  std::string nonce;  // "nonce": 16 bytes
};

// The recipient's acceptance of the sender; signed by the receiver over AcceptInput.
struct AcceptReceipt {
  std::string receiver;   // "receiver"
  std::string sender;     // "sender"
  int64_t issued_at = 0;  // "issued_at"
  std::string sig;        // "sig"
};

// Issued by this node when an invite is claimed; signed with the node key over ClaimInput.
struct ClaimReceipt {
  std::string invite_id;   // "invite_id": unpadded URL-safe base64 of 16 bytes
  std::string owner;       // "owner"
  std::string claimer;     // "claimer"
  int64_t claimed_at = 0;  // "claimed_at"
  std::string node_sig;    // "node_sig"
};

// From the recipient's QR code; signed by the owner over QrInput.
struct QrInviteToken {
  std::string owner;   // "owner"
  std::string tid;     // "tid": unpadded URL-safe base64 of 8 bytes
  int64_t expiry = 0;  // "expiry"
  std::string sig;     // "sig"
};

// Readers fill the record from a JSON object reader (its status() reports failures).
void Read(platform::json::Reader& r, PowToken* t);
void Read(platform::json::Reader& r, AcceptReceipt* t);
void Read(platform::json::Reader& r, ClaimReceipt* t);
void Read(platform::json::Reader& r, QrInviteToken* t);

platform::json::Writer Write(const PowToken& t);
platform::json::Writer Write(const AcceptReceipt& t);
platform::json::Writer Write(const ClaimReceipt& t);
platform::json::Writer Write(const QrInviteToken& t);

}  // namespace talvenor::crypto
