// The one wrapper around libsodium and the general OpenSSL primitives: Ed25519 keys, signatures
// and verification (libsodium, the fastest of the two here), SHA-256 and HMAC (OpenSSL), random
// bytes from the system's cryptographic source (OpenSSL) and constant-time comparison.
//
// Byte strings go in as std::string_view and come out as std::string or fixed-size arrays.
// Ed25519 is plain RFC 8032 Ed25519: no pre-hash, no context.
//
// Thread-safety: every function may be called from any thread at any time. libsodium is
// initialised once, on the first call that needs it, whichever thread makes it. SHA-256 and HMAC
// keep one OpenSSL context per thread and reuse it, because creating a context costs more than
// hashing a short input.
//
// What fails: a key or seed of the wrong length ("ed25519 public key: <n> bytes, want 32",
// "ed25519 seed: <n> bytes, want 32", "ed25519 private key: <n> bytes, want 64"); libsodium that
// cannot initialise ("libsodium init failed"); an OpenSSL random source that refuses ("random
// source failed") or an OpenSSL that cannot allocate a MAC context ("hmac: openssl failed").
// Verification never fails with an error: a bad key, signature or message is simply false.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace talvenor::platform::crypto {

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;  // seed followed by the public key
inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kSha1Size = 20;

using Sha256Digest = std::array<uint8_t, kSha256Size>;
using Sha1Digest = std::array<uint8_t, kSha1Size>;

// An Ed25519 public key: its 32 bytes, nothing else. A default-constructed key is all zero, a
// point of small order that every verification refuses.
class Ed25519PublicKey {
 public:
  Ed25519PublicKey() = default;
  // From the 32 raw key bytes. The bytes are not checked to be a point on the curve here;
  // verification refuses keys that are not.
  static Result<Ed25519PublicKey> FromBytes(std::string_view raw);

  std::string_view Bytes() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return kEd25519PublicKeySize; }
  auto begin() const { return bytes_.begin(); }
  auto end() const { return bytes_.end(); }

  bool operator==(const Ed25519PublicKey&) const = default;

 private:
  std::array<uint8_t, kEd25519PublicKeySize> bytes_{};
};

// An Ed25519 private key in libsodium's layout: the 32-byte seed followed by the 32-byte public
// key it derives. Its bytes are wiped when the object goes away. A default-constructed key is all
// zero; what it signs verifies under no key.
class Ed25519PrivateKey {
 public:
  Ed25519PrivateKey() = default;
  Ed25519PrivateKey(const Ed25519PrivateKey&) = default;
  Ed25519PrivateKey& operator=(const Ed25519PrivateKey&) = default;
  ~Ed25519PrivateKey();

  // A fresh key from the system's random source. Errors: "libsodium init failed",
  // "random source failed".
  static Result<Ed25519PrivateKey> Generate();
  // The key a 32-byte seed derives (RFC 8032 key generation).
  static Result<Ed25519PrivateKey> FromSeed(std::string_view seed);
  // From the 64 bytes seed || public key, taken as they are: only the length is checked. Callers
  // reading a key from outside decide with MatchesSeed() whether a mismatched pair is refused.
  static Result<Ed25519PrivateKey> FromBytes(std::string_view raw);

  // True when the public half is the one the seed derives. A mismatched key signs with the
  // public half it carries, so its signatures verify under neither key.
  bool MatchesSeed() const;
  // Bytes 32..63.
  Ed25519PublicKey Public() const;
  // The 64 bytes seed || public key.
  std::string_view Bytes() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

 private:
  std::array<uint8_t, kEd25519PrivateKeySize> bytes_{};
};

// The 64-byte signature of message; empty only when libsodium cannot initialise.
std::string Sign(const Ed25519PrivateKey& key, std::string_view message);

// True when signature is a valid signature of message under key. False for a signature that is
// not 64 bytes, a non-canonical signature, or a key of small order.
bool Verify(const Ed25519PublicKey& key, std::string_view message, std::string_view signature);

// SHA-256 of data.
Sha256Digest Sha256(std::string_view data);

// HMAC (RFC 2104) of data under key, which may have any length, including none.
Result<Sha256Digest> HmacSha256(std::string_view key, std::string_view data);
Result<Sha1Digest> HmacSha1(std::string_view key, std::string_view data);

// Fills out from the system's cryptographic random source. Error: "random source failed".
Status FillRandom(std::span<uint8_t> out);
// n random bytes. Error: "random source failed".
Result<std::string> RandomBytes(size_t n);

// True when a and b hold the same bytes. The time taken depends on the lengths only, never on
// where the contents differ; use it for every comparison with a secret or a challenge.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace talvenor::platform::crypto
