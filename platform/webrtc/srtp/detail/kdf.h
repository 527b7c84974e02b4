// The AES-CM key derivation of RFC 3711 section 4.3, apart so that its published vectors test it.
#pragma once

#include <cstdint>
#include <span>

#include "platform/crypto/crypto.h"
#include "platform/errors/errors.h"

namespace talvenor::platform::webrtc::srtp::detail {

inline constexpr size_t kSaltSize = 14;

// The labels of RFC 3711 section 4.3.1, one per session key.
enum class Label : uint8_t {
  kRtpCipher = 0,
  kRtpAuth = 1,
  kRtpSalt = 2,
  kRtcpCipher = 3,
  kRtcpAuth = 4,
  kRtcpSalt = 5,
};

// Fills out with the session key of label: the key stream of prf, keyed with the master key, from
// the counter block (label XOR master_salt) followed by two zero bytes. The key derivation rate
// is 0, the only one DTLS-SRTP uses.
Status DeriveSessionKey(crypto::Aes128Ctr& prf, std::span<const uint8_t, kSaltSize> master_salt,
                        Label label, std::span<uint8_t> out);

}  // namespace talvenor::platform::webrtc::srtp::detail
