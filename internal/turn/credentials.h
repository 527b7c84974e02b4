// Time-limited TURN credentials: the node hands a client a username and password that the TURN
// relay accepts until the time written into the username, with no state shared between the two
// beyond the node's TURN secret.
//
// username = "<expiry, decimal Unix seconds>:<the user's public key>"
// password = standard padded base64 of HMAC-SHA1(secret, username)
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace talvenor::turn {

// The realm of the relay's long-term credentials.
inline constexpr std::string_view kRealm = "talvenor";
// How long an issued credential is accepted, in seconds.
inline constexpr int64_t kCredentialTtlSeconds = 300;

// What the node issues credentials with.
struct Issuer {
  std::string secret;  // never logged
  std::string url;     // "turn:<public host>:<port>"
  // A relay that did not start gets no credentials: there is nothing they would open.
  bool relay_running = false;

  bool Configured() const { return relay_running && !secret.empty() && !url.empty(); }
};

struct Credentials {
  std::string username;
  std::string password;
  int64_t ttl_sec = 0;
};

// A credential for `user` (the public key text) that expires kCredentialTtlSeconds after now
// (Unix seconds). Error: "hmac: openssl failed".
platform::Result<Credentials> Issue(std::string_view secret, std::string_view user, int64_t now);

// The password of a username under the secret. Error: "hmac: openssl failed".
platform::Result<std::string> Password(std::string_view secret, std::string_view username);

// The username rule: "<expiry>:<user>", split at the first ":", where expiry is a base-10 signed
// 64-bit integer (an optional sign, then digits only) strictly greater than now and user is not
// empty. The user part is not looked up anywhere. On success, the user part.
bool UsernameAccepted(std::string_view username, int64_t now, std::string_view* user = nullptr);

}  // namespace talvenor::turn
