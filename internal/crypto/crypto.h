// Canonical signing inputs of the contact-authorization tokens, public-key decoding of client
// input, and the proof-of-work measure. The Ed25519 keys, signatures and SHA-256 every token check
// uses are platform/crypto's, named here as the token code knows them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/crypto/crypto.h"
#include "platform/errors/errors.h"

namespace talvenor::crypto {

inline constexpr size_t kPublicKeySize = platform::crypto::kEd25519PublicKeySize;

using PublicKey = platform::crypto::Ed25519PublicKey;
using PrivateKey = platform::crypto::Ed25519PrivateKey;  // seed followed by the public key
using Digest = platform::crypto::Sha256Digest;

// Plain Ed25519 signatures (Verify is false for a signature of the wrong length) and SHA-256.
using platform::crypto::Sha256;
using platform::crypto::Sign;
using platform::crypto::Verify;

// Decodes a public key as clients send it (unpadded URL-safe base64 of 32 bytes). Errors:
// "decode pubkey: <cause>", "invalid pubkey size: <n>".
platform::Result<PublicKey> DecodePublicKey(std::string_view text);

// Unpadded URL-safe base64 text of a public key.
std::string EncodePublicKey(const PublicKey& key);

// The byte strings tokens are signed or hashed over. Keys and identifiers are the texts as
// received; the builders decode them and fail when a value has the wrong length, which callers
// prevent by checking first.
//   PowInput:    from(32) to(32) ts(8) nonce(16)                                88 bytes
//   AcceptInput: sender(32) issued_at(8) "accept"                                46 bytes
//   InviteInput: invite_id(16) owner(32) expiry(8) "invite"                      62 bytes
//   ClaimInput:  invite_id(16) owner(32) claimer(32) claimed_at(8) "claimed"     95 bytes
//   QrInput:     owner(32) token_id(8) expiry(8) "qr_invite"                     57 bytes
platform::Result<std::string> PowInput(std::string_view from, std::string_view to, int64_t ts,
                                       std::string_view nonce);
platform::Result<std::string> AcceptInput(std::string_view sender, int64_t issued_at);
platform::Result<std::string> InviteInput(std::string_view invite_id, std::string_view owner,
                                          int64_t expiry);
platform::Result<std::string> ClaimInput(std::string_view invite_id, std::string_view owner,
                                         std::string_view claimer, int64_t claimed_at);
platform::Result<std::string> QrInput(std::string_view owner, std::string_view tid, int64_t expiry);

// True when `text` is unpadded URL-safe base64 of exactly `size` bytes.
bool DecodesToSize(std::string_view text, size_t size);

// A fresh key pair from the system's random source, as tools and tests hold it. A random source
// that fails leaves both all zero, a pair whose signatures verify under no key.
void GenerateKeyPair(PublicKey& pub, PrivateKey& priv);

// Leading zero bits of a digest, counted from the most significant bit of its first byte.
int LeadingZeroBits(const Digest& digest);

}  // namespace talvenor::crypto
