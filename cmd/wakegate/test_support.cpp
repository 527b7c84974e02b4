/*
 * Makes throwaway keys and takes compact JWTs apart so that tests can check what was signed.
 * Failures come back as an empty key, an empty text, a marker text or false, not as errors, so a
 * test notices them when it compares the result.
 */
#include "cmd/wakegate/test_support.h"

#include "platform/encoding/encoding.h"

namespace talvenor::wakegate::testing {

// Starts from an error that a known type replaces, so an unknown type and a failed generation both
// end as a default-constructed key.
PrivateKey NewKey(const std::string& type) {
  using Kind = PrivateKey::TestKind;
  platform::Result<PrivateKey> key = platform::Error("unknown key type " + type);
  if (type == "ec") key = PrivateKey::NewForTest(Kind::kEcP256);
  if (type == "ec384") key = PrivateKey::NewForTest(Kind::kEcP384);
  if (type == "rsa") key = PrivateKey::NewForTest(Kind::kRsa2048);
  return key ? *key : PrivateKey();
}

std::string Pkcs8Pem(const PrivateKey& key) {
  platform::Result<std::string> pem = key.Pkcs8Pem();
  return pem ? *pem : std::string();
}

// Index 0 selects the header and every other index the claims. In "aa.bb.cc" the dots are at 2 and
// 5, so the claims are the 2 characters from position 3.
std::string JwtPart(const std::string& jwt, int index) {
  size_t a = jwt.find('.');
  size_t b = jwt.find('.', a + 1);
  std::string part = index == 0 ? jwt.substr(0, a) : jwt.substr(a + 1, b - a - 1);
  auto decoded = platform::encoding::RawUrlDecode(part);
  return decoded ? *decoded : "<bad base64>";
}

bool VerifyJwt(const std::string& jwt, const PrivateKey& key, bool es256) {
  // The signature covers the header, the first dot and the claims exactly as encoded, which is
  // everything before the last dot.
  size_t b = jwt.rfind('.');
  if (b == std::string::npos) return false;
  std::string signed_text = jwt.substr(0, b);
  auto sig = platform::encoding::RawUrlDecode(jwt.substr(b + 1));
  if (!sig) return false;
  return es256 ? platform::crypto::VerifyEs256(key, signed_text, *sig)
               : platform::crypto::VerifyRs256(key, signed_text, *sig);
}

}  // namespace talvenor::wakegate::testing
