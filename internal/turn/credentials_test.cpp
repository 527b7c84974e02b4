/*
 * Pins down the format of issued credentials and the username rule. The time is passed in as a
 * fixed number, so the expected expiries are exact: 1700000000 plus 300 gives 1700000300.
 */
#include "internal/turn/credentials.h"

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "platform/encoding/encoding.h"

namespace talvenor::turn {
namespace {

constexpr int64_t kNow = 1700000000;

TEST(Credentials, IssuedUsernameAndPassword) {
  const std::string secret(32, 's');
  auto c = Issue(secret, "pubkeyAAAA", kNow);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->username, "1700000300:pubkeyAAAA");
  EXPECT_EQ(c->ttl_sec, 300);
  // Computed here from the primitives rather than through Password, so a change to the derivation
  // shows up.
  auto mac = platform::crypto::HmacSha1(secret, c->username);
  ASSERT_TRUE(mac);
  EXPECT_EQ(c->password, platform::encoding::StdEncode(std::string_view(
                             reinterpret_cast<const char*>(mac->data()), mac->size())));
  EXPECT_EQ(c->password.size(), 28u);  // 20 bytes, padded base64
  // The same user and time under another secret must give another password.
  EXPECT_NE(Issue(std::string(32, 't'), "pubkeyAAAA", kNow)->password, c->password);
  std::string_view user;
  // The last second that is accepted is 1700000299; at 1700000300 the expiry is no longer greater
  // than now.
  EXPECT_TRUE(UsernameAccepted(c->username, kNow + 299, &user));
  EXPECT_EQ(user, "pubkeyAAAA");
  EXPECT_FALSE(UsernameAccepted(c->username, kNow + 300));
}

TEST(Credentials, UsernameRule) {
  // Apart from the expiry cases, the refused usernames with a readable number use one still ahead
  // of kNow, so their form is what fails.
  const struct {
    std::string username;
    bool accepted;
  } cases[] = {
      {"1700000001:key", true},   // one second later than now
      {"1700000000:key", false},  // expiry equals the current second
      {"1699999999:key", false},
      {"1700000001:key:with:colons", true},  // split at the first colon only
      {"+1700000001:key", true},
      {"-1:key", false},
      {"+-1700000001:key", false},
      {"++1700000001:key", false},
      {"1700000001", false},   // no colon
      {":key", false},         // empty expiry
      {"1700000001:", false},  // empty user
      {"17000000x1:key", false},
      {" 1700000001:key", false},
      {"0x65000000:key", false},
      {"99999999999999999999:key", false},  // beyond 64 bits
      {"9223372036854775807:key", true},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UsernameAccepted(c.username, kNow), c.accepted) << c.username;
  }
}

}  // namespace
}  // namespace talvenor::turn
