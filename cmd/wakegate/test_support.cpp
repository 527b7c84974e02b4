#include "cmd/wakegate/test_support.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>

#include "platform/encoding/encoding.h"

namespace talvenor::wakegate::testing {

PrivateKey NewKey(const std::string& type) {
  EVP_PKEY* key = nullptr;
  if (type == "ec") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (type == "ec384") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  if (type == "rsa") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  return PrivateKey(key, EVP_PKEY_free);
}

std::string Pkcs8Pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string JwtPart(const std::string& jwt, int index) {
  size_t a = jwt.find('.');
  size_t b = jwt.find('.', a + 1);
  std::string part = index == 0 ? jwt.substr(0, a) : jwt.substr(a + 1, b - a - 1);
  auto decoded = platform::encoding::RawUrlDecode(part);
  return decoded ? *decoded : "<bad base64>";
}

bool VerifyJwt(const std::string& jwt, EVP_PKEY* key, bool es256) {
  size_t b = jwt.rfind('.');
  if (b == std::string::npos) return false;
  std::string signed_text = jwt.substr(0, b);
  auto sig = platform::encoding::RawUrlDecode(jwt.substr(b + 1));
  if (!sig) return false;
  std::string der = *sig;
  if (es256) {
    if (sig->size() != 64) return false;
    ECDSA_SIG* s = ECDSA_SIG_new();
    const auto* p = reinterpret_cast<const unsigned char*>(sig->data());
    ECDSA_SIG_set0(s, BN_bin2bn(p, 32, nullptr), BN_bin2bn(p + 32, 32, nullptr));
    unsigned char* out = nullptr;
    int len = i2d_ECDSA_SIG(s, &out);
    der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
    ECDSA_SIG_free(s);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                             reinterpret_cast<const unsigned char*>(signed_text.data()),
                             signed_text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace talvenor::wakegate::testing
