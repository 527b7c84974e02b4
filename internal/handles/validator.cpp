/*
 * Decides which values may stand under a DHT key and which of several wins. Validate picks a
 * branch by the key's prefix, decodes the value, compares the rest of the key with the record's
 * own name for itself, and only then runs the record's check. Select ranks values by the time
 * RecordTime decodes and does not repeat those checks. The one piece of state is the optional user
 * check, set at construction.
 */
#include "internal/handles/validator.h"

#include <optional>

#include "internal/handles/handles.h"

namespace talvenor::handles {

using platform::Error;

const Error& ErrUnknownNamespace() {
  static const Error e = Error::Sentinel("unknown_namespace");
  return e;
}

namespace {

// A key shorter than the prefix is no match: substr clamps the length instead of reading past the
// end.
bool HasPrefix(std::string_view key, std::string_view prefix) {
  return key.substr(0, prefix.size()) == prefix;
}

// The record time of a value under key, or nothing when the value does not decode or the key is
// in no namespace.
std::optional<int64_t> RecordTime(std::string_view key, std::string_view value) {
  if (HasPrefix(key, kChannelHandlePrefix)) {
    auto rec = DecodeHandleRecord(value);
    if (!rec) return std::nullopt;
    return rec->ts;
  }
  if (HasPrefix(key, kUserPrefix) || HasPrefix(key, kUserByPubKeyPrefix)) {
    auto rec = protocol::DecodeUserRecord(value);
    if (!rec) return std::nullopt;
    return rec->ts;
  }
  return std::nullopt;
}

}  // namespace

Status RecordValidator::Validate(std::string_view key, std::string_view value) const {
  // "/talvenor/user-by-pubkey/" does not begin with "/talvenor/user/", so the order of these
  // tests does not matter; it follows the namespaces' order of importance.
  if (HasPrefix(key, kUserPrefix) || HasPrefix(key, kUserByPubKeyPrefix)) {
    // Both user namespaces hold the same record type, so this flag picks the field the key must
    // name: "/talvenor/user/alice" needs username "alice", the other namespace the pubkey.
    const bool by_name = HasPrefix(key, kUserPrefix);
    auto rec = protocol::DecodeUserRecord(value);
    if (!rec) {
      return Error::Wrap(by_name ? "decode user record" : "decode user-by-pub record", rec.error());
    }
    const std::string_view prefix = by_name ? kUserPrefix : kUserByPubKeyPrefix;
    const std::string& named = by_name ? rec->username : rec->pubkey;
    if (key.substr(prefix.size()) != named) {
      return Error(by_name ? "user record key mismatch" : "user-by-pub key mismatch");
    }
    if (verify_user_record_) return verify_user_record_(*rec);
    return platform::Ok();
  }
  if (HasPrefix(key, kChannelHandlePrefix)) {
    auto rec = DecodeHandleRecord(value);
    if (!rec) return Error::Wrap("decode channel-handle record", rec.error());
    if (key.substr(kChannelHandlePrefix.size()) != rec->handle) {
      return Error("channel-handle key mismatch");
    }
    return rec->Verify();
  }
  return ErrUnknownNamespace();
}

Result<size_t> RecordValidator::Select(std::string_view key,
                                       const std::vector<std::string>& values) const {
  if (values.empty()) return Error("no values to select from");
  std::optional<size_t> best;
  int64_t best_ts = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    auto ts = RecordTime(key, values[i]);
    if (!ts) continue;
    // The tie-break makes the choice independent of the order of values: with times 5, 3, 3 and
    // texts "x", "b", "a", index 2 wins. Identical values keep the lower index.
    if (!best || *ts < best_ts || (*ts == best_ts && values[i] < values[*best])) {
      best = i;
      best_ts = *ts;
    }
  }
  if (!best) return Error("no valid values to select from");
  return *best;
}

}  // namespace talvenor::handles
