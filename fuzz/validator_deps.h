// The send-authorization dependencies the token-checking targets share: a fixed node key (seed
// bytes 0x05), so that seeds can carry claim receipts it signed, a fixed clock and cheap proofs of
// work. Each input gets its own small replay memory from the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/crypto/crypto.h"
#include "internal/sendauth/sendauth.h"

namespace talvenor::fuzz {

inline constexpr int64_t kValidatorNow = 1767000000;

inline const sendauth::ValidatorDeps& FixedValidatorDeps() {
  static const sendauth::ValidatorDeps deps = [] {
    sendauth::ValidatorDeps d;
    d.node_priv = *crypto::PrivateKey::FromSeed(std::string(32, '\x05'));
    d.node_pub = d.node_priv.Public();
    d.now = [] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(kValidatorNow));
    };
    d.required_pow_bits = 1;
    return d;
  }();
  return deps;
}

}  // namespace talvenor::fuzz
