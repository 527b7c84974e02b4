// The signing pieces of the two JSON Web Tokens the senders make: the APNs provider token (ES256)
// and the OAuth assertion of the FCM service account (RS256).
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace talvenor::wakegate {

using PrivateKey = std::shared_ptr<EVP_PKEY>;

// The text of the most recent OpenSSL error on this thread (and clears the queue).
std::string OpensslError();

// The first PEM block of text as DER bytes, or an error when there is none.
platform::Result<std::string> FirstPemBlock(std::string_view text);
// A PKCS #8 private key from DER bytes.
platform::Result<PrivateKey> ParsePkcs8(std::string_view der);

// ECDSA P-256 over SHA-256 of input, as r and s, each 32 bytes big-endian.
platform::Result<std::string> SignEs256(EVP_PKEY* key, std::string_view input);
// RSASSA-PKCS1-v1_5 over SHA-256 of input.
platform::Result<std::string> SignRs256(EVP_PKEY* key, std::string_view input);

// header "." claims, both unpadded URL-safe base64 of the JSON texts, then "." and the signature
// the signer makes over that text.
platform::Result<std::string> Compact(std::string_view header_json, std::string_view claims_json,
                                      platform::Result<std::string> (*sign)(EVP_PKEY*,
                                                                            std::string_view),
                                      EVP_PKEY* key);

}  // namespace talvenor::wakegate
