// Signed one-time invites (invites.db). A user publishes an invite; whoever claims it first gets a
// claim receipt signed with this node's key, which then admits one contact request to the owner.
//
// Bucket "invites": invite_id -> {"descriptor": .., "claim": .. (once claimed)}.
// Bucket "invites_by_owner": "<owner>/<invite_id>" -> empty.
// Each operation is one transaction, so two simultaneous claims give one receipt. Safe from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/crypto/crypto.h"
#include "internal/crypto/tokens.h"
#include "internal/protocol/protocol.h"
#include "platform/asio/asio.h"
#include "platform/clock/clock.h"
#include "platform/errors/errors.h"
#include "platform/json/json.h"
#include "platform/kv/kv.h"

namespace talvenor::invites {

using platform::Result;
using platform::Status;
using platform::Task;

inline constexpr std::string_view kInvitesBucket = "invites";
inline constexpr std::string_view kByOwnerBucket = "invites_by_owner";
// Claimed invites are kept this long after the claim (every usable receipt's invite stays).
inline constexpr int64_t kClaimedRetentionSeconds = 604800;
inline constexpr std::chrono::hours kJanitorPeriod{1};

using platform::WallClock;

// What the owner publishes; "sig" is the owner's signature over InviteInput.
struct InviteDescriptor {
  std::string invite_id;  // "invite_id": unpadded URL-safe base64 of 16 bytes
  std::string owner;      // "owner"
  int64_t expiry = 0;     // "expiry"
  std::string sig;        // "sig"
};
void Read(platform::json::Reader& r, InviteDescriptor* d);
platform::json::Writer Write(const InviteDescriptor& d);

const platform::Error& ErrInvalidSignature();  // "invites: invalid signature"
const platform::Error& ErrAlreadyExists();     // "invites: already exists"
const platform::Error& ErrNotFound();          // "invites: not found"
const platform::Error& ErrAlreadyClaimed();    // "invites: already claimed"
const platform::Error& ErrExpired();           // "invites: expired"
const platform::Error& ErrNotOwner();          // "invites: not owner"

class Store {
 public:
  // Opens (creating) the database file with mode 0600 and a 2-second lock wait ("open invites
  // db: <cause>"). node_priv signs claim receipts; now is the system clock when empty.
  static Result<std::shared_ptr<Store>> NewStore(const std::string& path,
                                                 const crypto::PrivateKey& node_priv,
                                                 WallClock now = {});

  // Stores a new invite whose signature verifies; an expiry in the past is refused only by Claim.
  Status Publish(const InviteDescriptor& d);
  // Issues the one receipt of an unclaimed, unexpired invite (expired at its expiry second).
  Result<crypto::ClaimReceipt> Claim(std::string_view invite_id, std::string_view claimer);
  // Deletes the owner's invite, claimed or not.
  Status Cancel(std::string_view invite_id, std::string_view owner);
  // Deletes unclaimed invites at or past their expiry and claimed ones whose claim is 7 days or
  // more old. Values that do not decode are left alone.
  Status Janitor();
  void Close();

  Store(std::unique_ptr<platform::kv::Db> db, const crypto::PrivateKey& node_priv, WallClock now)
      : db_(std::move(db)), node_priv_(node_priv), now_(std::move(now)) {}

 private:
  int64_t Now() const;
  std::unique_ptr<platform::kv::Db> db_;
  crypto::PrivateKey node_priv_;
  WallClock now_;
};

// Runs Janitor every period until cancelled, logging "invites janitor: <cause>" on failure.
Task<void> RunJanitor(std::shared_ptr<Store> store,
                      std::chrono::steady_clock::duration period = kJanitorPeriod);

// The client requests. Each returns the reply to send (type and payload; the caller adds the
// request ID), or an error whose text is the reason code.
// "publish_invite" {"descriptor"}: "invite_published", or "invalid_payload", "foreign_owner",
// "invite_exists", "invalid_signature", "internal_error".
Result<protocol::WireFrame> HandlePublish(Store& store, std::string_view session_pubkey,
                                          std::string_view payload);
// "claim_invite" {"invite_id","claimer"}: "invite_claimed" with the receipt, or
// "invalid_payload", "claimer_mismatch", "not_found", "expired", "already_claimed",
// "internal_error".
Result<protocol::WireFrame> HandleClaim(Store& store, std::string_view session_pubkey,
                                        std::string_view payload);
// "cancel_invite" {"invite_id"}: "invite_cancelled", or "invalid_payload", "not_found",
// "not_owner", "internal_error".
Result<protocol::WireFrame> HandleCancel(Store& store, std::string_view session_pubkey,
                                         std::string_view payload);

}  // namespace talvenor::invites
