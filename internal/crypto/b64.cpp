/*
 * Converts between raw bytes and unpadded URL-safe base64 with libsodium, refusing text that is
 * not consumed to its last character.
 */
#include "internal/crypto/b64.h"

#include <sodium.h>

namespace talvenor::crypto {

platform::Result<std::string> DecodeBase64Url(std::string_view text) {
  // Four characters carry three bytes: 43 characters get 43 * 3 / 4 + 3 = 35 bytes of room for 32
  // decoded ones.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium can stop at a foreign character and still return 0, hence the
  // second test.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    size_t at = end ? static_cast<size_t>(end - text.data()) : 0;
    return platform::Errorf("illegal base64 data at input byte %zu", at);
  }
  out.resize(len);
  return platform::Result<std::string>(boost::system::in_place_value, std::move(out));
}

std::string EncodeBase64Url(std::string_view raw) {
  size_t cap = sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  std::string out(cap, '\0');
  sodium_bin2base64(out.data(), cap, reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // Drops the terminating NUL that cap includes.
  out.resize(cap - 1);
  return out;
}

}  // namespace talvenor::crypto
