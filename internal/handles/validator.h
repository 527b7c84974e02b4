// The one validator every DHT peer of this network applies to the values it stores and returns.
// Three namespaces under "/talvenor/": user records by name, the same records by public key, and
// channel handle records. The value a key holds must name that key, and must pass its record's
// check. Among several valid values of one key the oldest record wins, so a name or handle stays
// with whoever published it first.
//
// Validate and Select are pure functions of their inputs and may run on any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/handles/handles.h"
#include "internal/protocol/protocol.h"
#include "platform/errors/errors.h"
#include "platform/p2p/kad/kad.h"

namespace talvenor::handles {

inline constexpr std::string_view kUserPrefix = "/talvenor/user/";
inline constexpr std::string_view kUserByPubKeyPrefix = "/talvenor/user-by-pubkey/";
inline constexpr std::string_view kChannelHandlePrefix = "/talvenor/channel-handle/";
// The namespace the DHT hands to this validator ("/talvenor/...").
inline constexpr std::string_view kNamespace = "talvenor";

// "unknown_namespace": a "/talvenor/" key outside the three namespaces.
const Error& ErrUnknownNamespace();

class RecordValidator : public platform::p2p::kad::Validator {
 public:
  // The check of a decoded user record after its key matched; unset, the key check alone decides.
  using UserRecordCheck = std::function<Status(const protocol::UserRecord&)>;

  explicit RecordValidator(UserRecordCheck verify_user_record = {})
      : verify_user_record_(std::move(verify_user_record)) {}

  // "decode user record: ..", "user record key mismatch", "decode user-by-pub record: ..",
  // "user-by-pub key mismatch", "decode channel-handle record: ..", "channel-handle key mismatch",
  // the record's own refusal, or ErrUnknownNamespace().
  Status Validate(std::string_view key, std::string_view value) const override;
  // The index of the value with the smallest "ts"; equal times go to the bytewise lower value.
  // Values that do not decode are passed over. "no values to select from", "no valid values to
  // select from".
  Result<size_t> Select(std::string_view key,
                        const std::vector<std::string>& values) const override;

 private:
  UserRecordCheck verify_user_record_;
};

}  // namespace talvenor::handles
