/*
 * Builds the byte string that a wake request signature covers and checks a push token and platform
 * at registration. Both use the same APNs test, so a platform counted as APNs gets the longer
 * signing layout as well as the strict token format.
 */
#include "internal/push/wake.h"

#include <algorithm>
#include <cctype>

namespace talvenor::push {

const platform::Error& ErrBadPlatform() {
  static const platform::Error e = platform::Error::Sentinel("push: unknown platform");
  return e;
}
const platform::Error& ErrBadToken() {
  static const platform::Error e = platform::Error::Sentinel("push: bad token");
  return e;
}

bool IsApnsPlatform(std::string_view platform) {
  return platform == kPlatformApnsIos || platform == kPlatformApnsIosSandbox;
}

std::string WakeSigningInput(std::string_view token, int64_t ts, std::string_view platform,
                             std::string_view kind) {
  std::string out;
  // 24 leaves room for three separators and a 64-bit decimal of at most 20 characters, sign
  // included.
  out.reserve(token.size() + 24 + platform.size() + kind.size());
  out.append(token);
  out.push_back('|');
  out.append(std::to_string(ts));
  if (IsApnsPlatform(platform)) {
    out.push_back('|');
    out.append(platform);
    out.push_back('|');
    out.append(kind);
  }
  return out;
}

platform::Status ValidRegistration(std::string_view token, std::string_view platform) {
  // An empty platform passes and is held only to the general token rule below.
  if (platform != kPlatformFcmAndroid && platform != kPlatformApnsIos &&
      platform != kPlatformApnsIosSandbox && !platform.empty()) {
    return ErrBadPlatform();
  }
  // "|" separates the fields of the signing input, so a token holding one would blur where the
  // token ends.
  if (token.empty() || token.find('|') != std::string_view::npos) return ErrBadToken();
  if (IsApnsPlatform(platform)) {
    // APNs device tokens are hex text; anything else would be refused by Apple later anyway.
    if (token.size() < 64 || token.size() > 200 || token.size() % 2 != 0) return ErrBadToken();
    // The cast matters: isxdigit is undefined for negative char values.
    bool hex = std::all_of(token.begin(), token.end(),
                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (!hex) return ErrBadToken();
  }
  return platform::Ok();
}

}  // namespace talvenor::push
