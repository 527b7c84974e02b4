// ECDSA and RSA signing keys held by OpenSSL, for the JSON Web Signatures the wake gateway makes:
// ES256 (ECDSA P-256 over SHA-256, the signature as r and s, 32 bytes each, big-endian) and RS256
// (RSASSA-PKCS1-v1_5 over SHA-256). Keys come from PEM text or PKCS #8 DER, as key files and
// service-account files hold them.
//
// Thread-safety: a SigningKey may sign on several threads at once; its copies share one key.
//
// What fails: errors that come from OpenSSL carry OpenSSL's text of the first error it queued
// (and the queue is cleared); the texts of our own refusals are given with each operation.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

struct evp_pkey_st;

namespace talvenor::platform::crypto {

class SigningKey {
 public:
  enum class Type {
    kNone,  // default-constructed: signs nothing
    kEcP256,
    kEcOther,  // an EC key on another curve
    kRsa,
    kOther,
  };
  // The keys NewSigningKeyForTest makes.
  enum class TestKind { kEcP256, kEcP384, kRsa2048 };

  SigningKey() = default;

  Type type() const;
  // True when both hold the same key (the same public key and parameters).
  bool SameKey(const SigningKey& other) const;
  // The key as PKCS #8 PEM text ("-----BEGIN PRIVATE KEY-----"), unencrypted. Error: OpenSSL's.
  Result<std::string> Pkcs8Pem() const;

  // A fresh key of the given kind, for tests that need one. Error: OpenSSL's.
  static Result<SigningKey> NewForTest(TestKind kind);

 private:
  friend class SigningKeyAccess;
  std::shared_ptr<evp_pkey_st> key_;
};

// The first PEM block of text as DER bytes, whatever its label, and whatever text comes before
// it. Error: "no PEM block".
Result<std::string> FirstPemBlock(std::string_view text);
// A private key from PKCS #8 DER bytes (PrivateKeyInfo, unencrypted).
Result<SigningKey> ParsePkcs8(std::string_view der);
// The first private key in PEM text: PKCS #8, or a traditional RSA or EC key.
Result<SigningKey> LoadPrivateKeyPem(std::string_view text);

// ES256 of input: 64 bytes r || s. Error: OpenSSL's, or "signature value out of range".
Result<std::string> SignEs256(const SigningKey& key, std::string_view input);
// RS256 of input: as many bytes as the RSA modulus.
Result<std::string> SignRs256(const SigningKey& key, std::string_view input);

// True when signature is the ES256 (64 bytes r || s) or RS256 signature of input under the public
// half of key.
bool VerifyEs256(const SigningKey& key, std::string_view input, std::string_view signature);
bool VerifyRs256(const SigningKey& key, std::string_view input, std::string_view signature);

}  // namespace talvenor::platform::crypto
