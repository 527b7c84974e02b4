// Self-describing identifiers of the libp2p world: multihash, CID (v1, and v0 for parsing),
// multibase base32 and multiaddr (text and binary forms). Every decoder checks each length against
// its input before use; byte strings are std::string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace talvenor::platform::p2p {

// ---- multihash ----
inline constexpr uint64_t kMhIdentity = 0x00;
inline constexpr uint64_t kMhSha256 = 0x12;
// The longest digest accepted: identity multihashes inline whole keys, so this bounds them.
inline constexpr size_t kMaxDigestLen = 128;

struct Multihash {
  uint64_t code = 0;
  std::string digest;
};
// Identity multihash of data (its bytes inline).
std::string MultihashIdentity(std::string_view data);
// sha2-256 multihash of data.
std::string MultihashSha256(std::string_view data);
// Decodes a whole multihash; the digest length must match the declared one exactly and, for
// sha2-256, be 32.
Result<Multihash> DecodeMultihash(std::string_view bytes);

// A peer ID multihash: identity over an encoded key of at most kMaxInlineKeyLength bytes, or
// sha2-256 (of a longer key). Multiaddr /p2p/ values and peer IDs are held to the same rule.
inline constexpr size_t kMaxInlineKeyLength = 42;
Status CheckPeerIdMultihash(std::string_view multihash);

// ---- multibase base32 (RFC 4648 lower case, no padding; multibase prefix 'b') ----
std::string Base32Encode(std::string_view data);
// Accepts lower case only (the multibase 'b' form); refuses padding and non-zero trailing bits.
Result<std::string> Base32Decode(std::string_view text);

// ---- CID ----
inline constexpr uint64_t kCodecRaw = 0x55;
inline constexpr uint64_t kCodecDagPb = 0x70;
inline constexpr uint64_t kCodecLibp2pKey = 0x72;

struct Cid {
  uint64_t version = 1;
  uint64_t codec = kCodecRaw;
  std::string multihash;  // the encoded multihash

  // Binary form: version, codec, multihash (a v0 CID is the bare multihash).
  std::string Bytes() const;
  // Text form: v1 in multibase base32 ("b..."), v0 in base58btc.
  std::string ToString() const;
  bool operator==(const Cid&) const = default;
};
// CIDv1 with the raw codec over the identity multihash of data.
Cid RawIdentityCid(std::string_view data);
Result<Cid> DecodeCid(std::string_view bytes);
// "b..." base32 CIDv1, "z..." base58btc CIDv1, or "Qm..." CIDv0.
Result<Cid> ParseCid(std::string_view text);

// ---- multiaddr ----
namespace proto {
inline constexpr uint64_t kIp4 = 4;
inline constexpr uint64_t kTcp = 6;
inline constexpr uint64_t kIp6 = 41;
inline constexpr uint64_t kIp6Zone = 42;
inline constexpr uint64_t kDns = 53;
inline constexpr uint64_t kDns4 = 54;
inline constexpr uint64_t kDns6 = 55;
inline constexpr uint64_t kDnsaddr = 56;
inline constexpr uint64_t kUdp = 273;
inline constexpr uint64_t kP2pCircuit = 290;
inline constexpr uint64_t kP2p = 421;
inline constexpr uint64_t kTls = 448;
inline constexpr uint64_t kNoise = 454;
inline constexpr uint64_t kQuic = 460;
inline constexpr uint64_t kQuicV1 = 461;
inline constexpr uint64_t kWebtransport = 465;
inline constexpr uint64_t kWs = 477;
inline constexpr uint64_t kWss = 478;
}  // namespace proto

struct MaComponent {
  uint64_t code = 0;
  std::string value;  // binary value as carried in the binary form (empty for flag protocols)
};

class Multiaddr {
 public:
  Multiaddr() = default;
  // "/ip4/1.2.3.4/tcp/4001/p2p/12D3Koo..."; unknown protocols and bad values are errors.
  static Result<Multiaddr> Parse(std::string_view text);
  static Result<Multiaddr> FromBytes(std::string_view bytes);
  // "/ip4/a.b.c.d/tcp/port" or "/ip6/.../tcp/port".
  static Multiaddr FromTcp(const std::string& ip, uint16_t port);

  std::string ToString() const;
  const std::string& Bytes() const { return bytes_; }
  bool Empty() const { return bytes_.empty(); }
  std::vector<MaComponent> Components() const;

  // This address followed by other.
  Multiaddr Encapsulate(const Multiaddr& other) const;
  // The value of the first component with that code.
  std::optional<std::string> Value(uint64_t code) const;
  // The trailing /p2p/ component split off: (peer multihash bytes, the address before it). The
  // multihash is empty when there is none.
  std::pair<std::string, Multiaddr> SplitPeer() const;
  // For /ip4|ip6|dns|dns4|dns6/<host>/tcp/<port> (anything may follow): host text and port.
  std::optional<std::pair<std::string, uint16_t>> TcpHostPort() const;

  bool operator==(const Multiaddr&) const = default;
  bool operator<(const Multiaddr& o) const { return bytes_ < o.bytes_; }

 private:
  std::string bytes_;
};

}  // namespace talvenor::platform::p2p
