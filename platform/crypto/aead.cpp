// ChaCha20-Poly1305 on OpenSSL: a pair of keyed contexts per object for the sequential form, and
// one context per thread, keyed per message, for the form several threads share.
#include <openssl/evp.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <utility>

#include "platform/crypto/crypto.h"

namespace talvenor::platform::crypto {
namespace {

constexpr size_t kNonceSize = 12;
constexpr int kTag = static_cast<int>(kChaCha20Poly1305TagSize);

void NonceBytes(uint64_t n, uint8_t out[kNonceSize]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(n >> (8 * i));
}

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

bool FitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

Status AuthenticationFailed() { return Error("chacha20-poly1305: message failed authentication"); }
Status EncryptionFailed() { return Error("chacha20-poly1305: encryption failed"); }

// Keying a context with the cipher looks its implementation up again (a lock and a name search
// in OpenSSL 3), so each thread keeps one context per direction under the key it last served.
struct ThreadCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint64_t key_id = 0;
  ~ThreadCtx() { EVP_CIPHER_CTX_free(ctx); }
};

std::atomic<uint64_t>& KeyIds() {
  static std::atomic<uint64_t> ids{0};
  return ids;
}

// This thread's context for the direction, set up for key_id's key and the nonce; null when
// OpenSSL refuses.
EVP_CIPHER_CTX* ThreadCipher(int enc, uint64_t key_id, const uint8_t* key, const uint8_t* iv) {
  thread_local ThreadCtx seal, open;
  ThreadCtx& t = enc ? seal : open;
  if (!t.ctx) return nullptr;
  if (t.key_id == key_id) {
    if (EVP_CipherInit_ex(t.ctx, nullptr, nullptr, nullptr, iv, enc) == 1) return t.ctx;
  } else if (EVP_CipherInit_ex(t.ctx, EVP_chacha20_poly1305(), nullptr, key, iv, enc) == 1) {
    t.key_id = key_id;
    return t.ctx;
  }
  t.key_id = 0;
  return nullptr;
}

// Feeds the associated data and the parts through c, already initialised with its nonce, and
// writes the output from out on; false when OpenSSL refuses. Returns the bytes written in *at.
bool Update(EVP_CIPHER_CTX* c, std::string_view ad, const std::string_view* parts, size_t n,
            uint8_t* out, size_t* at) {
  int len = 0;
  if (!ad.empty() &&
      EVP_CipherUpdate(c, nullptr, &len, Bytes(ad), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    if (parts[i].empty()) continue;
    if (EVP_CipherUpdate(c, out + *at, &len, Bytes(parts[i]), static_cast<int>(parts[i].size())) !=
        1) {
      return false;
    }
    *at += static_cast<size_t>(len);
  }
  return true;
}

// The rest of a seal after its nonce: associated data, parts, final block and tag.
Status SealWith(EVP_CIPHER_CTX* c, std::string_view ad, const std::string_view* parts, size_t n,
                size_t total, char* dst) {
  auto* out = reinterpret_cast<uint8_t*>(dst);
  size_t at = 0;
  int len = 0;
  bool ok = Update(c, ad, parts, n, out, &at) && EVP_CipherFinal_ex(c, out + at, &len) == 1;
  at += static_cast<size_t>(len);
  ok = ok && at == total && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTag, out + total) == 1;
  if (!ok) return EncryptionFailed();
  return Ok();
}

// The rest of an open after its nonce: associated data, body, tag and final check.
Status OpenWith(EVP_CIPHER_CTX* c, std::string_view ad, std::string_view ciphertext, char* dst) {
  const std::string_view body = ciphertext.substr(0, ciphertext.size() - kTag);
  // OpenSSL takes the tag through a pointer it may write to, and the ciphertext is const.
  uint8_t tag[kChaCha20Poly1305TagSize];
  std::memcpy(tag, ciphertext.data() + body.size(), sizeof tag);
  auto* out = reinterpret_cast<uint8_t*>(dst);
  size_t at = 0;
  int len = 0;
  bool ok = Update(c, ad, &body, 1, out, &at) &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTag, tag) == 1 &&
            EVP_CipherFinal_ex(c, out + at, &len) == 1;
  if (!ok) return AuthenticationFailed();
  return Ok();
}

}  // namespace

ChaCha20Poly1305::ChaCha20Poly1305() : seal_(EVP_CIPHER_CTX_new()), open_(EVP_CIPHER_CTX_new()) {}

ChaCha20Poly1305::~ChaCha20Poly1305() {
  EVP_CIPHER_CTX_free(seal_);
  EVP_CIPHER_CTX_free(open_);
  Wipe(key_);
}

ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305&& other) noexcept
    : seal_(std::exchange(other.seal_, nullptr)),
      open_(std::exchange(other.open_, nullptr)),
      key_(other.key_),
      has_key_(std::exchange(other.has_key_, false)),
      key_id_(std::exchange(other.key_id_, 0)) {
  Wipe(other.key_);
}

ChaCha20Poly1305& ChaCha20Poly1305::operator=(ChaCha20Poly1305&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(seal_);
    EVP_CIPHER_CTX_free(open_);
    seal_ = std::exchange(other.seal_, nullptr);
    open_ = std::exchange(other.open_, nullptr);
    key_ = other.key_;
    has_key_ = std::exchange(other.has_key_, false);
    key_id_ = std::exchange(other.key_id_, 0);
    Wipe(other.key_);
  }
  return *this;
}

void ChaCha20Poly1305::SetKey(std::span<const uint8_t, kChaCha20Poly1305KeySize> key) {
  std::memcpy(key_.data(), key.data(), key_.size());
  has_key_ = true;
  key_id_ = KeyIds().fetch_add(1) + 1;
  if (seal_) EVP_CipherInit_ex(seal_, EVP_chacha20_poly1305(), nullptr, key_.data(), nullptr, 1);
  if (open_) EVP_CipherInit_ex(open_, EVP_chacha20_poly1305(), nullptr, key_.data(), nullptr, 0);
}

Status ChaCha20Poly1305::Seal(uint64_t nonce, std::string_view ad, std::string_view plaintext,
                              char* dst) {
  uint8_t iv[kNonceSize];
  NonceBytes(nonce, iv);
  if (!has_key_ || !seal_ || !FitsInt(ad.size()) || !FitsInt(plaintext.size()) ||
      EVP_CipherInit_ex(seal_, nullptr, nullptr, nullptr, iv, 1) != 1) {
    return EncryptionFailed();
  }
  return SealWith(seal_, ad, &plaintext, 1, plaintext.size(), dst);
}

Status ChaCha20Poly1305::Open(uint64_t nonce, std::string_view ad, std::string_view ciphertext,
                              char* dst) {
  if (ciphertext.size() < kChaCha20Poly1305TagSize) return AuthenticationFailed();
  uint8_t iv[kNonceSize];
  NonceBytes(nonce, iv);
  if (!has_key_ || !open_ || !FitsInt(ad.size()) || !FitsInt(ciphertext.size()) ||
      EVP_CipherInit_ex(open_, nullptr, nullptr, nullptr, iv, 0) != 1) {
    return AuthenticationFailed();
  }
  return OpenWith(open_, ad, ciphertext, dst);
}

Status ChaCha20Poly1305::SealOnThread(uint64_t nonce, const std::string_view* parts, size_t n,
                                      char* dst) const {
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) total += parts[i].size();
  uint8_t iv[kNonceSize];
  NonceBytes(nonce, iv);
  if (!has_key_ || !FitsInt(total)) return EncryptionFailed();
  EVP_CIPHER_CTX* c = ThreadCipher(1, key_id_, key_.data(), iv);
  if (!c) return EncryptionFailed();
  return SealWith(c, {}, parts, n, total, dst);
}

Status ChaCha20Poly1305::OpenOnThread(uint64_t nonce, std::string_view ciphertext,
                                      char* dst) const {
  if (ciphertext.size() < kChaCha20Poly1305TagSize) return AuthenticationFailed();
  uint8_t iv[kNonceSize];
  NonceBytes(nonce, iv);
  if (!has_key_ || !FitsInt(ciphertext.size())) return AuthenticationFailed();
  EVP_CIPHER_CTX* c = ThreadCipher(0, key_id_, key_.data(), iv);
  if (!c) return AuthenticationFailed();
  return OpenWith(c, {}, ciphertext, dst);
}

}  // namespace talvenor::platform::crypto
