// Random bytes, constant-time comparison and wiping on OpenSSL.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <string>

#include "platform/crypto/crypto.h"

namespace talvenor::platform::crypto {

Status FillRandom(std::span<uint8_t> out) {
  // The calling thread's own generator: RAND_bytes first looks up the process's random method
  // under one global write lock, which every thread drawing a nonce would queue on.
  if (EVP_RAND_CTX* drbg = RAND_get0_public(nullptr); drbg != nullptr) {
    if (EVP_RAND_generate(drbg, out.data(), out.size(), 0, 0, nullptr, 0) != 1) {
      return Error("random source failed");
    }
    return Ok();
  }
  while (!out.empty()) {
    // RAND_bytes counts in int.
    const size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return Error("random source failed");
    out = out.subspan(n);
  }
  return Ok();
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (auto st = FillRandom({reinterpret_cast<uint8_t*>(out.data()), out.size()}); !st) {
    return st.error();
  }
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Wipe(std::span<uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

}  // namespace talvenor::platform::crypto
