// X25519 key agreement on OpenSSL.
#include <openssl/evp.h>

#include <utility>

#include "platform/crypto/crypto.h"

namespace talvenor::platform::crypto {

X25519KeyPair::~X25519KeyPair() { EVP_PKEY_free(key_); }

X25519KeyPair::X25519KeyPair(X25519KeyPair&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)), pub_(other.pub_) {}

X25519KeyPair& X25519KeyPair::operator=(X25519KeyPair&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
    pub_ = other.pub_;
  }
  return *this;
}

Result<X25519KeyPair> X25519KeyPair::Generate() {
  std::array<uint8_t, kX25519KeySize> priv;
  if (auto st = FillRandom(priv); !st) return st.error();
  auto pair =
      FromPrivate(std::string_view(reinterpret_cast<const char*>(priv.data()), priv.size()));
  Wipe(priv);
  return pair;
}

Result<X25519KeyPair> X25519KeyPair::FromPrivate(std::string_view priv) {
  if (priv.size() != kX25519KeySize) {
    return Errorf("x25519 private key: %zu bytes, want 32", priv.size());
  }
  X25519KeyPair pair;
  pair.key_ = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const uint8_t*>(priv.data()), priv.size());
  size_t len = pair.pub_.size();
  if (pair.key_ == nullptr || EVP_PKEY_get_raw_public_key(pair.key_, pair.pub_.data(), &len) != 1 ||
      len != kX25519KeySize) {
    return Error("bad x25519 private key");
  }
  return pair;
}

Result<std::array<uint8_t, kX25519KeySize>> X25519KeyPair::Agree(
    std::string_view remote_pub) const {
  if (remote_pub.size() != kX25519KeySize) {
    return Errorf("x25519 public key: %zu bytes, want 32", remote_pub.size());
  }
  if (key_ == nullptr) return Error("x25519 key agreement failed");
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                               reinterpret_cast<const uint8_t*>(remote_pub.data()),
                                               remote_pub.size());
  EVP_PKEY_CTX* ctx = peer ? EVP_PKEY_CTX_new(key_, nullptr) : nullptr;
  std::array<uint8_t, kX25519KeySize> out;
  size_t len = out.size();
  // OpenSSL refuses in derive a remote key of small order, whose secret is all zero.
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == kX25519KeySize;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  if (!ok) {
    Wipe(out);
    return Error("x25519 key agreement failed");
  }
  return out;
}

}  // namespace talvenor::platform::crypto
