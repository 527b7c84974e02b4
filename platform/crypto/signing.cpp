// ECDSA and RSA signing on OpenSSL: key loading, ES256 and RS256.
#include "platform/crypto/signing.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <utility>

namespace talvenor::platform::crypto {

class SigningKeyAccess {
 public:
  static EVP_PKEY* Get(const SigningKey& k) { return k.key_.get(); }
  // Takes ownership of key, which must not be null.
  static SigningKey Own(EVP_PKEY* key) {
    SigningKey k;
    k.key_.reset(key, EVP_PKEY_free);
    return k;
  }
};

namespace {

using Access = SigningKeyAccess;

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
void FreeBio(BIO* b) { BIO_free(b); }
using Bio = std::unique_ptr<BIO, Freer<BIO, FreeBio>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG, ECDSA_SIG_free>>;

// The text of the first error OpenSSL queued on this thread; the queue is cleared.
std::string OpensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Each of r and s in an ES256 signature.
constexpr int kP256ScalarSize = 32;
constexpr size_t kEs256Size = 2 * kP256ScalarSize;

Result<std::string> DigestSign(EVP_PKEY* key, std::string_view input) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return Error(OpensslError());
  }
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, input.size()) != 1) return Error(OpensslError());
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                     input.size()) != 1) {
    return Error(OpensslError());
  }
  sig.resize(len);
  return {boost::system::in_place_value, std::move(sig)};
}

bool DigestVerify(EVP_PKEY* key, std::string_view input, std::string_view der) {
  if (key == nullptr) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace

SigningKey::Type SigningKey::type() const {
  EVP_PKEY* key = key_.get();
  if (key == nullptr) return Type::kNone;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return Type::kRsa;
    case EVP_PKEY_EC: {
      char group[64] = {0};
      size_t group_len = 0;
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                         &group_len) == 1 &&
          std::string_view(group, group_len) == "prime256v1") {
        return Type::kEcP256;
      }
      ERR_clear_error();
      return Type::kEcOther;
    }
    default:
      return Type::kOther;
  }
}

bool SigningKey::SameKey(const SigningKey& other) const {
  if (!key_ || !other.key_) return !key_ && !other.key_;
  return EVP_PKEY_eq(key_.get(), other.key_.get()) == 1;
}

Result<std::string> SigningKey::Pkcs8Pem() const {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || !key_ ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return Error(OpensslError());
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return {boost::system::in_place_value, std::string(data, static_cast<size_t>(len))};
}

Result<SigningKey> SigningKey::NewForTest(TestKind kind) {
  EVP_PKEY* key = nullptr;
  switch (kind) {
    case TestKind::kEcP256:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case TestKind::kEcP384:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
      break;
    case TestKind::kRsa2048:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
      break;
  }
  if (key == nullptr) return Error(OpensslError());
  return Access::Own(key);
}

Result<std::string> FirstPemBlock(std::string_view text) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return Error("out of memory");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return Error("no PEM block");
  }
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return {boost::system::in_place_value, std::move(der)};
}

Result<SigningKey> ParsePkcs8(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return Error(OpensslError());
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr) return Error(OpensslError());
  return Access::Own(key);
}

Result<SigningKey> LoadPrivateKeyPem(std::string_view text) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (key == nullptr) return Error(OpensslError());
  return Access::Own(key);
}

Result<std::string> SignEs256(const SigningKey& key, std::string_view input) {
  Result<std::string> der = DigestSign(Access::Get(key), input);
  if (!der) return der.error();
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size())));
  if (!sig) return Error(OpensslError());
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string out(kEs256Size, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (BN_bn2binpad(r, o, kP256ScalarSize) != kP256ScalarSize ||
      BN_bn2binpad(s, o + kP256ScalarSize, kP256ScalarSize) != kP256ScalarSize) {
    return Error("signature value out of range");
  }
  return {boost::system::in_place_value, std::move(out)};
}

Result<std::string> SignRs256(const SigningKey& key, std::string_view input) {
  return DigestSign(Access::Get(key), input);
}

bool VerifyEs256(const SigningKey& key, std::string_view input, std::string_view signature) {
  if (signature.size() != kEs256Size) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(signature.data());
  EcdsaSig sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(p, kP256ScalarSize, nullptr);
  BIGNUM* s = BN_bin2bn(p + kP256ScalarSize, kP256ScalarSize, nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return false;
  bool ok = DigestVerify(Access::Get(key), input,
                         std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return ok;
}

bool VerifyRs256(const SigningKey& key, std::string_view input, std::string_view signature) {
  return DigestVerify(Access::Get(key), input, signature);
}

}  // namespace talvenor::platform::crypto
