// AES-128 counter mode on one OpenSSL context per object, keyed once and restarted per message.
#include <openssl/evp.h>

#include <climits>

#include "platform/crypto/crypto.h"

namespace talvenor::platform::crypto {
namespace {

Status CtrFailed() { return Error("aes-128-ctr: openssl failed"); }

}  // namespace

void OpenSslFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

Aes128Ctr::Aes128Ctr() : ctx_(EVP_CIPHER_CTX_new()) {}

Status Aes128Ctr::SetKey(std::span<const uint8_t, kAes128KeySize> key) {
  has_key_ = false;
  if (ctx_ == nullptr ||
      EVP_EncryptInit_ex(ctx_.get(), EVP_aes_128_ctr(), nullptr, key.data(), nullptr) != 1) {
    return CtrFailed();
  }
  has_key_ = true;
  return Ok();
}

Status Aes128Ctr::Apply(std::span<const uint8_t, kAesBlockSize> iv, uint8_t* data, size_t n) {
  if (ctx_ == nullptr || !has_key_ || n > static_cast<size_t>(INT_MAX)) return CtrFailed();
  // A null cipher and key keep the key schedule; only the counter block starts over.
  int len = 0;
  if (EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx_.get(), data, &len, data, static_cast<int>(n)) != 1 ||
      static_cast<size_t>(len) != n) {
    return CtrFailed();
  }
  return Ok();
}

}  // namespace talvenor::platform::crypto
