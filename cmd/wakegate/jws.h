// The compact form of the two JSON Web Tokens the senders make: the APNs provider token (ES256)
// and the OAuth assertion of the FCM service account (RS256). The keys and signatures themselves
// are platform::crypto's.
#pragma once

#include <string>
#include <string_view>

#include "platform/crypto/signing.h"
#include "platform/errors/errors.h"

namespace talvenor::wakegate {

using PrivateKey = platform::crypto::SigningKey;

// header "." claims, both unpadded URL-safe base64 of the JSON texts, then "." and the signature
// the signer makes over that text.
platform::Result<std::string> Compact(std::string_view header_json, std::string_view claims_json,
                                      platform::Result<std::string> (*sign)(const PrivateKey&,
                                                                            std::string_view),
                                      const PrivateKey& key);

}  // namespace talvenor::wakegate
