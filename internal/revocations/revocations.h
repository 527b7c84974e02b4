// Per pair of users, the record that one user (the revoker) has blocked another (the sender): an
// accept receipt of the revoker for that sender then no longer admits messages. Kept in
// revocations.db, bucket "revocations", key "<revoker>/<sender>", value the revocation signature.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/protocol/protocol.h"
#include "platform/errors/errors.h"
#include "platform/kv/kv.h"

namespace talvenor::revocations {

using platform::Result;
using platform::Status;

inline constexpr std::string_view kBucket = "revocations";

// "revocations: invalid signature"
const platform::Error& ErrInvalidSignature();

// The bytes a revocation signs: the sender's decoded key followed by "revoke" (38 bytes). Fails
// when the sender text is not a public key.
Result<std::string> RevocationInput(std::string_view sender);

// Each operation is one transaction; safe from any thread.
class Store {
 public:
  // Opens (creating) the database file with mode 0600 and a 2-second lock wait ("open revocations
  // db: <cause>").
  static Result<std::shared_ptr<Store>> NewStore(const std::string& path);

  // Records the revocation when both keys are public keys and sig is the revoker's signature
  // over RevocationInput(sender); a repeated revocation overwrites. Else ErrInvalidSignature.
  Status Publish(std::string_view revoker, std::string_view sender, std::string_view sig);
  Result<bool> IsRevoked(std::string_view revoker, std::string_view sender) const;
  // Lifts the revocation; no signature needed, a missing one is not an error.
  Status Unblock(std::string_view revoker, std::string_view sender);
  // Deletes every revocation the revoker made.
  Status DeleteByRevoker(std::string_view revoker);
  void Close();

  explicit Store(std::unique_ptr<platform::kv::Db> db) : db_(std::move(db)) {}

 private:
  std::unique_ptr<platform::kv::Db> db_;
};

// The client requests. Each returns the reply to send (type and payload; the caller adds the
// request ID), or an error whose text is the reason code.
// "publish_revocation" {"revoker","sender","revoked_at","sig"}: "revocation_ack", or
// "invalid_payload", "revoker_mismatch", "invalid_signature", "internal_error".
Result<protocol::WireFrame> HandlePublish(Store& store, std::string_view session_pubkey,
                                          std::string_view payload);
// "unpublish_revocation" {"revoker","sender"}: "unrevocation_ack", or "invalid_payload",
// "revoker_mismatch", "internal_error".
Result<protocol::WireFrame> HandleUnpublish(Store& store, std::string_view session_pubkey,
                                            std::string_view payload);

}  // namespace talvenor::revocations
