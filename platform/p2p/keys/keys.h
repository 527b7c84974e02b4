// libp2p identities: Ed25519 key pairs in the libp2p key encodings (the PublicKey / PrivateKey
// protobufs with key type and key bytes), signatures, and peer IDs derived from public keys.
// Byte strings are std::string throughout. The keys are platform/crypto's Ed25519 keys; these
// classes add the encodings and the empty state of a key not yet set.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/crypto.h"
#include "platform/errors/errors.h"

namespace talvenor::platform::p2p {

// libp2p KeyType values; only Ed25519 keys are built here, but the enum names the others so that
// an RSA or secp256k1 peer is reported as such.
enum class KeyType : int { kRSA = 0, kEd25519 = 1, kSecp256k1 = 2, kECDSA = 3 };

class PublicKey {
 public:
  PublicKey() = default;
  // From the 32 raw Ed25519 public key bytes.
  static Result<PublicKey> FromRaw(std::string_view raw);
  // From the libp2p PublicKey protobuf; only Ed25519 keys are accepted.
  static Result<PublicKey> Unmarshal(std::string_view encoded);

  // The libp2p PublicKey protobuf.
  std::string Marshal() const;
  // The 32 raw key bytes; empty for an empty key.
  std::string_view Raw() const { return key_ ? key_->Bytes() : std::string_view(); }
  bool Empty() const { return !key_; }
  // Plain Ed25519 verification of a 64-byte signature; false for an empty key.
  bool Verify(std::string_view message, std::string_view signature) const;

  bool operator==(const PublicKey&) const = default;

 private:
  friend class PrivateKey;
  explicit PublicKey(const crypto::Ed25519PublicKey& key) : key_(key) {}

  std::optional<crypto::Ed25519PublicKey> key_;
};

class PrivateKey {
 public:
  PrivateKey() = default;
  // A fresh key pair from the system's cryptographic random source.
  static Result<PrivateKey> Generate();
  // Deterministic key pair from a 32-byte seed.
  static Result<PrivateKey> FromSeed(std::string_view seed);
  // From the 64 raw bytes: seed followed by public key; the halves must belong together.
  static Result<PrivateKey> FromRaw(std::string_view raw);
  // From the libp2p PrivateKey protobuf (Ed25519: Data is the 64-byte private key).
  static Result<PrivateKey> Unmarshal(std::string_view encoded);

  // The libp2p PrivateKey protobuf.
  std::string Marshal() const;
  // Seed followed by public key, 64 bytes; empty for an empty key.
  std::string_view Raw() const { return key_ ? key_->Bytes() : std::string_view(); }
  bool Empty() const { return !key_; }
  PublicKey Public() const;
  // Plain Ed25519 signature (64 bytes); empty for an empty key.
  std::string Sign(std::string_view message) const;

 private:
  explicit PrivateKey(const crypto::Ed25519PrivateKey& key) : key_(key) {}

  std::optional<crypto::Ed25519PrivateKey> key_;
};

// A peer ID: the multihash of the encoded public key (identity multihash for Ed25519 keys, whose
// encoding is shorter than 42 bytes; sha2-256 for longer keys).
class PeerId {
 public:
  PeerId() = default;
  static PeerId FromPublicKey(const PublicKey& key);
  // From the multihash bytes; the multihash must be identity or sha2-256 and well formed.
  static Result<PeerId> FromBytes(std::string_view multihash);
  // From the base58btc text ("12D3Koo...", "Qm...") or the CIDv1 text with the libp2p-key codec.
  static Result<PeerId> Parse(std::string_view text);

  // base58btc of the multihash, the form every libp2p node prints.
  std::string ToString() const;
  const std::string& Bytes() const { return bytes_; }
  bool Empty() const { return bytes_.empty(); }
  // The public key inlined in an identity multihash; an error for hashed IDs.
  Result<PublicKey> ExtractPublicKey() const;
  // True when this ID belongs to the key.
  bool Matches(const PublicKey& key) const;

  auto operator<=>(const PeerId&) const = default;

 private:
  std::string bytes_;
};

}  // namespace talvenor::platform::p2p

template <>
struct std::hash<talvenor::platform::p2p::PeerId> {
  size_t operator()(const talvenor::platform::p2p::PeerId& id) const noexcept {
    return std::hash<std::string>()(id.Bytes());
  }
};
