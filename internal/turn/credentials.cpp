/*
 * Derives TURN logins from a shared secret, so both sides can work out the password without stored
 * state. Issue writes the expiry and user into the username and has Password sign exactly that
 * text. UsernameAccepted checks only form and expiry; the password is a separate comparison
 * against Password.
 */
#include "internal/turn/credentials.h"

#include <charconv>

#include "platform/crypto/crypto.h"
#include "platform/encoding/encoding.h"

namespace talvenor::turn {

platform::Result<std::string> Password(std::string_view secret, std::string_view username) {
  auto mac = platform::crypto::HmacSha1(secret, username);
  if (!mac) return mac.error();
  return {boost::system::in_place_value,
          platform::encoding::StdEncode(
              std::string_view(reinterpret_cast<const char*>(mac->data()), mac->size()))};
}

platform::Result<Credentials> Issue(std::string_view secret, std::string_view user, int64_t now) {
  Credentials c;
  c.username = std::to_string(now + kCredentialTtlSeconds);
  c.username += ':';
  c.username += user;
  auto password = Password(secret, c.username);
  if (!password) return password.error();
  c.password = std::move(*password);
  c.ttl_sec = kCredentialTtlSeconds;
  return c;
}

bool UsernameAccepted(std::string_view username, int64_t now, std::string_view* user) {
  const size_t colon = username.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view expiry = username.substr(0, colon);
  const std::string_view rest = username.substr(colon + 1);
  // from_chars takes a minus sign but not a plus sign; both are a sign here.
  const bool plus = !expiry.empty() && expiry.front() == '+';
  if (plus) expiry.remove_prefix(1);
  if (expiry.empty() || expiry.front() == '+' || (plus && expiry.front() == '-')) return false;
  int64_t at = 0;
  const char* end = expiry.data() + expiry.size();
  auto [ptr, ec] = std::from_chars(expiry.data(), end, at, 10);
  // Digits must fill the whole part: 17000000x1 stops early, and a number beyond 64 bits sets ec.
  if (ec != std::errc() || ptr != end) return false;
  if (!(now < at) || rest.empty()) return false;
  // A view into username, valid only as long as its text; left untouched on every refusal.
  if (user != nullptr) *user = rest;
  return true;
}

}  // namespace talvenor::turn
