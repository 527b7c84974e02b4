#include "cmd/wakegate/jws.h"

#include <openssl/bio.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/encoding/encoding.h"

namespace talvenor::wakegate {

using platform::Error;
using platform::Result;

std::string OpensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<std::string> FirstPemBlock(std::string_view text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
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

Result<PrivateKey> ParsePkcs8(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return Error(OpensslError());
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr) return Error(OpensslError());
  return PrivateKey(key, EVP_PKEY_free);
}

namespace {

Result<std::string> DigestSign(EVP_PKEY* key, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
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

}  // namespace

Result<std::string> SignEs256(EVP_PKEY* key, std::string_view input) {
  Result<std::string> der = DigestSign(key, input);
  if (!der) return der.error();
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size()));
  if (sig == nullptr) return Error(OpensslError());
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  std::string out(64, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  bool ok = BN_bn2binpad(r, o, 32) == 32 && BN_bn2binpad(s, o + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!ok) return Error("signature value out of range");
  return {boost::system::in_place_value, std::move(out)};
}

Result<std::string> SignRs256(EVP_PKEY* key, std::string_view input) {
  return DigestSign(key, input);
}

Result<std::string> Compact(std::string_view header_json, std::string_view claims_json,
                            Result<std::string> (*sign)(EVP_PKEY*, std::string_view),
                            EVP_PKEY* key) {
  std::string text = platform::encoding::RawUrlEncode(header_json);
  text.push_back('.');
  text += platform::encoding::RawUrlEncode(claims_json);
  Result<std::string> sig = sign(key, text);
  if (!sig) return sig.error();
  text.push_back('.');
  text += platform::encoding::RawUrlEncode(*sig);
  return {boost::system::in_place_value, std::move(text)};
}

}  // namespace talvenor::wakegate
