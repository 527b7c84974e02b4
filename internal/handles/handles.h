// Channel handles: the signed record that binds a short public name to a channel, its creator and
// the home nodes serving it, and the creator's signed release of a handle. Also the proof-of-work
// measure every directory record uses.
//
// Records are JSON. The signing input of both forms is their canonical text: the signed keys in
// ascending byte order, no white space, strings escaped as the standard encoder does (<, >, & as
// \u003c, \u003e, \u0026). "hn_multiaddrs" and "sig_b64" are not signed, so a node may point a
// record at its own addresses without a new signature.
//
// Every function here is pure and safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace talvenor::handles {

using platform::Error;
using platform::Result;
using platform::Status;

// The refusals of Verify, whose texts are the reason codes clients see.
const Error& ErrBadFormat();        // "bad_format"
const Error& ErrEmptyMultiaddrs();  // "empty_multiaddrs"
const Error& ErrBadPow();           // "bad_pow"
const Error& ErrBadSig();           // "bad_sig"
const Error& ErrStale();            // "stale"

// Directory records need at least this many leading zero bits of proof of work.
inline constexpr int kMinPowDifficulty = 22;
// A release is accepted this far before or after now.
inline constexpr std::chrono::minutes kReleaseWindow{10};

// True when SHA-256(payload || nonce) starts with at least `difficulty` zero bits.
bool CheckPOW(std::string_view payload, std::string_view nonce, int difficulty);

// True when name is min_len to max_len characters of a-z, 0-9 and "_".
bool MatchesNameRule(std::string_view name, size_t min_len, size_t max_len);

struct ChannelHandleRecord {
  std::string handle;                      // "handle": ^[a-z0-9_]{3,32}$
  std::string channel_id;                  // "channel_id"
  std::string creator_pub_key;             // "creator_pub_key": unpadded base64url, 32 bytes
  std::vector<std::string> hn_multiaddrs;  // "hn_multiaddrs": home nodes serving the channel
  int64_t ts = 0;                          // "ts": the oldest record of a handle wins
  uint8_t pow_difficulty = 0;              // "pow_difficulty": at least kMinPowDifficulty
  std::string pow_nonce;                   // "pow_nonce": unpadded base64url
  std::string sig_b64;                     // "sig_b64": unpadded base64url Ed25519 signature

  // In this order: the handle and identifiers ("bad_format"), the address list
  // ("empty_multiaddrs"), the proof of work ("bad_pow"), the creator's signature ("bad_sig"). The
  // cheap checks come first, so a malformed record costs no signature check.
  Status Verify() const;
  // {"channel_id":..,"creator_pub_key":..,"handle":..,"pow_difficulty":..,"pow_nonce":..,"ts":..}
  std::string Canonical() const;
  // "handle|channel_id|creator_pub_key|ts".
  std::string PowPayload() const;

  bool operator==(const ChannelHandleRecord&) const = default;
};

// Every member, in the order above.
std::string EncodeHandleRecord(const ChannelHandleRecord& rec);
Result<ChannelHandleRecord> DecodeHandleRecord(std::string_view text);

struct ChannelHandleRelease {
  std::string handle;           // "handle"
  std::string channel_id;       // "channel_id"
  std::string creator_pub_key;  // "creator_pub_key"
  int64_t ts = 0;               // "ts": Unix milliseconds
  std::string sig_b64;          // "sig_b64"

  // In this order: the handle and identifiers ("bad_format"), ts within kReleaseWindow of now
  // ("stale"), the creator's signature ("bad_sig").
  Status Verify(std::chrono::system_clock::time_point now) const;
  // {"channel_id":..,"creator_pub_key":..,"handle":..,"op":"release","ts":..}
  std::string Canonical() const;
};

std::string EncodeHandleRelease(const ChannelHandleRelease& rel);
Result<ChannelHandleRelease> DecodeHandleRelease(std::string_view text);

}  // namespace talvenor::handles
