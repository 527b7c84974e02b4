// SHA-256, HMAC and HKDF on OpenSSL, each with one reused context per thread, and the keyed
// HMAC-SHA1 whose context belongs to its object.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "platform/crypto/crypto.h"
#include "platform/crypto/detail/sodium.h"

namespace talvenor::platform::crypto {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// An HMAC context bound to one digest; each use sets its own key.
MacCtx NewHmac(const char* digest) {
  static const std::unique_ptr<EVP_MAC, MacFree> hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!hmac) return nullptr;
  MacCtx ctx(EVP_MAC_CTX_new(hmac.get()));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_CTX_set_params(ctx.get(), params) != 1) return nullptr;
  return ctx;
}

// The HMAC of the parts one after another, without joining them first.
template <size_t N>
Result<std::array<uint8_t, N>> Hmac(EVP_MAC_CTX* ctx, std::string_view key,
                                    std::initializer_list<std::string_view> parts) {
  // A null key would tell OpenSSL to keep the previous call's key, so an empty one points
  // somewhere real.
  static const unsigned char kNoKey = 0;
  const unsigned char* k =
      key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  std::array<uint8_t, N> out;
  size_t len = 0;
  bool ok = ctx != nullptr && EVP_MAC_init(ctx, k, key.size(), nullptr) == 1;
  for (std::string_view p : parts) {
    ok = ok && EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(p.data()), p.size()) == 1;
  }
  if (!ok || EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != N) {
    return Error("hmac: openssl failed");
  }
  return out;
}

EVP_MAC_CTX* HmacSha256Ctx() {
  thread_local const MacCtx ctx = NewHmac(OSSL_DIGEST_NAME_SHA2_256);
  return ctx.get();
}

std::string_view View(const Sha256Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace

Sha256Digest Sha256(std::string_view data) {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  static const EVP_MD* md = EVP_sha256();
  Sha256Digest out;
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) {
    // Only an allocation failure inside OpenSSL gets here. A digest of zeros would pass every
    // proof-of-work check, so libsodium's digest stands in.
    (void)detail::SodiumReady();
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size());
  }
  return out;
}

Result<Sha256Digest> HmacSha256(std::string_view key, std::string_view data) {
  return Hmac<kSha256Size>(HmacSha256Ctx(), key, {data});
}

Result<Sha1Digest> HmacSha1(std::string_view key, std::string_view data) {
  thread_local const MacCtx ctx = NewHmac(OSSL_DIGEST_NAME_SHA1);
  return Hmac<kSha1Size>(ctx.get(), key, {data});
}

Result<Sha1Digest> HmacSha1Parts(std::string_view key,
                                 std::initializer_list<std::string_view> parts) {
  thread_local const MacCtx ctx = NewHmac(OSSL_DIGEST_NAME_SHA1);
  return Hmac<kSha1Size>(ctx.get(), key, parts);
}

Result<Sha256Digest> HmacSha256Parts(std::string_view key,
                                     std::initializer_list<std::string_view> parts) {
  return Hmac<kSha256Size>(HmacSha256Ctx(), key, parts);
}

Md5Digest Md5(std::initializer_list<std::string_view> parts) {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  static const EVP_MD* md = EVP_md5();
  Md5Digest out{};
  unsigned int len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
  for (std::string_view p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  // Only an allocation failure inside OpenSSL fails here; the all-zero key then matches no
  // integrity a client computed.
  if (!ok || EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) out.fill(0);
  return out;
}

Status HkdfSha256(std::string_view salt, std::string_view ikm, std::string_view info,
                  std::span<uint8_t> out) {
  if (out.size() > kHkdfSha256MaxOutput) return Error("hkdf: output too long");
  EVP_MAC_CTX* ctx = HmacSha256Ctx();
  auto prk = Hmac<kSha256Size>(ctx, salt, {ikm});
  if (!prk) return prk.error();
  // T(i) = HMAC(PRK, T(i-1) || info || i), with T(0) empty; out is T(1) || T(2) || ...
  Sha256Digest t{};
  std::string_view prev;
  Status st = Ok();
  for (uint8_t i = 1; !out.empty(); ++i) {
    const char counter = static_cast<char>(i);
    auto block = Hmac<kSha256Size>(ctx, View(*prk), {prev, info, std::string_view(&counter, 1)});
    if (!block) {
      st = block.error();
      break;
    }
    t = *block;
    Wipe(*block);
    const size_t n = std::min(out.size(), t.size());
    std::memcpy(out.data(), t.data(), n);
    out = out.subspan(n);
    prev = View(t);
  }
  Wipe(*prk);
  Wipe(t);
  return st;
}

void OpenSslFree::operator()(evp_mac_ctx_st* ctx) const { EVP_MAC_CTX_free(ctx); }

HmacSha1Keyed::HmacSha1Keyed() : ctx_(NewHmac(OSSL_DIGEST_NAME_SHA1).release()) {}

Status HmacSha1Keyed::SetKey(std::string_view key) {
  has_key_ = false;
  auto first = Hmac<kSha1Size>(ctx_.get(), key, {});
  if (!first) return first.error();
  has_key_ = true;
  return Ok();
}

Result<Sha1Digest> HmacSha1Keyed::Mac(std::string_view head, std::string_view tail) {
  Sha1Digest out;
  size_t len = 0;
  // A null key restarts from the pads SetKey hashed.
  EVP_MAC_CTX* ctx = ctx_.get();
  if (ctx == nullptr || !has_key_ || EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(head.data()), head.size()) != 1 ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(tail.data()), tail.size()) != 1 ||
      EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != kSha1Size) {
    return Error("hmac: openssl failed");
  }
  return out;
}

}  // namespace talvenor::platform::crypto
