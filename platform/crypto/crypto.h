// The one wrapper around libsodium and the general OpenSSL primitives: Ed25519 keys, signatures
// and verification (libsodium, the fastest of the two here), SHA-256, HMAC and HKDF, X25519 key
// agreement, the ChaCha20-Poly1305 AEAD, AES-128 counter mode and keyed HMAC-SHA1 for media
// packets (OpenSSL), random bytes from the system's
// cryptographic source (OpenSSL), constant-time comparison and wiping of secrets.
//
// Byte strings go in as std::string_view and come out as std::string or fixed-size arrays.
// Ed25519 is plain RFC 8032 Ed25519: no pre-hash, no context.
//
// Thread-safety: every function may be called from any thread at any time, and so may the const
// members of the classes; a ChaCha20Poly1305's other members want one caller at a time. libsodium
// is initialised once, on the first call that needs it, whichever thread makes it. SHA-256, HMAC
// and the AEAD keep OpenSSL contexts and reuse them, because creating a context costs more than
// hashing or sealing a short input.
//
// What fails: a key or seed of the wrong length ("ed25519 public key: <n> bytes, want 32",
// "ed25519 seed: <n> bytes, want 32", "ed25519 private key: <n> bytes, want 64"); libsodium that
// cannot initialise ("libsodium init failed"); an OpenSSL random source that refuses ("random
// source failed") or an OpenSSL that cannot allocate a MAC context ("hmac: openssl failed").
// Verification never fails with an error: a bad key, signature or message is simply false. The
// HKDF, X25519 and AEAD errors are listed with their operations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

// OpenSSL's own handle types, named so that the classes below can hold them without every user
// of this header seeing OpenSSL's headers.
struct evp_pkey_st;
struct evp_cipher_ctx_st;
struct evp_mac_ctx_st;

namespace talvenor::platform::crypto {

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;  // seed followed by the public key
inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kSha1Size = 20;
inline constexpr size_t kMd5Size = 16;
inline constexpr size_t kX25519KeySize = 32;
inline constexpr size_t kChaCha20Poly1305KeySize = 32;
inline constexpr size_t kChaCha20Poly1305TagSize = 16;
inline constexpr size_t kAes128KeySize = 16;
inline constexpr size_t kAesBlockSize = 16;
// HKDF-SHA256 gives at most 255 blocks of output.
inline constexpr size_t kHkdfSha256MaxOutput = 255 * kSha256Size;

using Sha256Digest = std::array<uint8_t, kSha256Size>;
using Sha1Digest = std::array<uint8_t, kSha1Size>;
using Md5Digest = std::array<uint8_t, kMd5Size>;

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
// The same over the parts one after another, without joining them first.
Result<Sha1Digest> HmacSha1Parts(std::string_view key,
                                 std::initializer_list<std::string_view> parts);
Result<Sha256Digest> HmacSha256Parts(std::string_view key,
                                     std::initializer_list<std::string_view> parts);

// MD5 of the parts one after another. MD5 is broken as a hash: it is here only because a protocol
// fixes it (the TURN long-term credential key of RFC 8489).
Md5Digest Md5(std::initializer_list<std::string_view> parts);

// HKDF-SHA256 (RFC 5869): extracts a key from ikm under salt, then expands it with info into
// every byte of out (at most kHkdfSha256MaxOutput). Noise's HKDF(ck, ikm) with n outputs is this
// with salt ck, no info and n * 32 bytes of out. Errors: "hkdf: output too long", and those of
// HmacSha256.
Status HkdfSha256(std::string_view salt, std::string_view ikm, std::string_view info,
                  std::span<uint8_t> out);

// An X25519 key pair (RFC 7748). The private key stays inside OpenSSL and goes away with the
// object. A default-constructed pair holds no key: its public key is empty and it agrees on
// nothing.
class X25519KeyPair {
 public:
  X25519KeyPair() = default;
  ~X25519KeyPair();
  X25519KeyPair(X25519KeyPair&& other) noexcept;
  X25519KeyPair& operator=(X25519KeyPair&& other) noexcept;
  X25519KeyPair(const X25519KeyPair&) = delete;
  X25519KeyPair& operator=(const X25519KeyPair&) = delete;

  // A fresh pair from the system's random source. Errors: "random source failed", and those of
  // FromPrivate.
  static Result<X25519KeyPair> Generate();
  // The pair of a 32-byte private key, clamped as RFC 7748 says. Errors: "x25519 private key:
  // <n> bytes, want 32", "bad x25519 private key" (OpenSSL refused it).
  static Result<X25519KeyPair> FromPrivate(std::string_view priv);

  // The 32-byte public key; empty when the pair holds no key.
  std::string_view Public() const {
    return key_ ? std::string_view(reinterpret_cast<const char*>(pub_.data()), pub_.size())
                : std::string_view();
  }

  // The shared secret with the holder of remote_pub. Errors: "x25519 public key: <n> bytes, want
  // 32", "x25519 key agreement failed" (also for a remote key of small order, whose secret would
  // be all zero, and for a pair that holds no key).
  Result<std::array<uint8_t, kX25519KeySize>> Agree(std::string_view remote_pub) const;

 private:
  evp_pkey_st* key_ = nullptr;
  std::array<uint8_t, kX25519KeySize> pub_{};
};

// ChaCha20-Poly1305 (RFC 8439) under one key, sealing and opening in place or into another
// buffer. The 96-bit nonce is 32 zero bits followed by a 64-bit counter, little-endian: the form
// Noise gives it. Ciphertext is the encrypted bytes followed by the 16-byte tag.
//
// Seal and Open keep this object's own OpenSSL contexts, keyed once, and want one caller at a
// time. SealOnThread and OpenOnThread take no associated data and may run on several threads at
// once with the same object: each thread keeps a context of its own per direction, keyed again
// only when it last served another key.
//
// A key that OpenSSL refuses shows as the next Seal or Open failing. Errors: "chacha20-poly1305:
// encryption failed" (no key, an OpenSSL failure, or a message beyond OpenSSL's int lengths),
// "chacha20-poly1305: message failed authentication" (a wrong tag, key, nonce or associated
// data, or a ciphertext shorter than its tag).
class ChaCha20Poly1305 {
 public:
  ChaCha20Poly1305();
  ~ChaCha20Poly1305();
  ChaCha20Poly1305(ChaCha20Poly1305&& other) noexcept;
  ChaCha20Poly1305& operator=(ChaCha20Poly1305&& other) noexcept;
  ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
  ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;

  void SetKey(std::span<const uint8_t, kChaCha20Poly1305KeySize> key);

  // dst receives plaintext.size() + kChaCha20Poly1305TagSize bytes; it may be plaintext.data().
  Status Seal(uint64_t nonce, std::string_view ad, std::string_view plaintext, char* dst);
  // dst receives ciphertext.size() - kChaCha20Poly1305TagSize bytes; it may be
  // ciphertext.data(). On failure dst holds garbage.
  Status Open(uint64_t nonce, std::string_view ad, std::string_view ciphertext, char* dst);

  // Seal of the plaintext made of parts[0, n) one after another, without joining them first.
  Status SealOnThread(uint64_t nonce, const std::string_view* parts, size_t n, char* dst) const;
  Status OpenOnThread(uint64_t nonce, std::string_view ciphertext, char* dst) const;

 private:
  evp_cipher_ctx_st* seal_ = nullptr;
  evp_cipher_ctx_st* open_ = nullptr;
  std::array<uint8_t, kChaCha20Poly1305KeySize> key_{};
  bool has_key_ = false;
  uint64_t key_id_ = 0;  // unique in the process for each key set: what a thread's context holds
};

// Frees the OpenSSL contexts the classes below own, so that they move like any unique_ptr.
struct OpenSslFree {
  void operator()(evp_cipher_ctx_st* ctx) const;
  void operator()(evp_mac_ctx_st* ctx) const;
};

// AES-128 in counter mode (NIST SP 800-38A) under one key: one OpenSSL context, keyed once, that
// every call restarts at its own initial counter block, so a packet costs no key schedule and no
// allocation. The 128-bit counter block counts up big-endian. Wants one caller at a time.
//
// Errors: "aes-128-ctr: openssl failed" (no key set, an OpenSSL that refused, or more bytes than
// OpenSSL's int lengths).
class Aes128Ctr {
 public:
  Aes128Ctr();

  Status SetKey(std::span<const uint8_t, kAes128KeySize> key);
  // XORs the key stream that starts at counter block iv over data[0, n), in place.
  Status Apply(std::span<const uint8_t, kAesBlockSize> iv, uint8_t* data, size_t n);

 private:
  std::unique_ptr<evp_cipher_ctx_st, OpenSslFree> ctx_;
  bool has_key_ = false;
};

// HMAC-SHA1 (RFC 2104) under one key, set once: each message restarts from the hashed key pads
// instead of hashing the key again. Wants one caller at a time.
//
// Errors: "hmac: openssl failed" (no key set, or an OpenSSL that refused).
class HmacSha1Keyed {
 public:
  HmacSha1Keyed();

  Status SetKey(std::string_view key);
  // The HMAC of head followed by tail, without joining them first.
  Result<Sha1Digest> Mac(std::string_view head, std::string_view tail);

 private:
  std::unique_ptr<evp_mac_ctx_st, OpenSslFree> ctx_;
  bool has_key_ = false;
};

// Fills out from the system's cryptographic random source. Error: "random source failed".
Status FillRandom(std::span<uint8_t> out);
// n random bytes. Error: "random source failed".
Result<std::string> RandomBytes(size_t n);

// True when a and b hold the same bytes. The time taken depends on the lengths only, never on
// where the contents differ; use it for every comparison with a secret or a challenge.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Overwrites bytes with zeros in a way the compiler keeps; for secrets that are done with.
void Wipe(std::span<uint8_t> bytes);

}  // namespace talvenor::platform::crypto
