/*
 * Table tests for the signing layout and the registration rules. Rows give the inputs with the
 * exact bytes or the sentinel error expected, so a change to the layout that node and gateway
 * share shows up here.
 */
#include "internal/push/wake.h"

#include <gtest/gtest.h>

#include <string>

namespace talvenor::push {
namespace {

TEST(WakeSigningInputTest, Layouts) {
  struct Case {
    std::string platform, kind, want;
  };
  const Case cases[] = {
      {"fcm-android", "message", "tok|1700000000"},
      {"", "request", "tok|1700000000"},
      {"apns-ios", "message", "tok|1700000000|apns-ios|message"},
      {"apns-ios-sandbox", "request", "tok|1700000000|apns-ios-sandbox|request"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WakeSigningInput("tok", 1700000000, c.platform, c.kind), c.want) << c.platform;
  }
  // An empty kind adds no trailing separator on a non-APNs platform, and a negative time keeps its
  // minus sign.
  EXPECT_EQ(WakeSigningInput("a", 0, "fcm-android", ""), "a|0");
  EXPECT_EQ(WakeSigningInput("a", -5, "fcm-android", ""), "a|-5");
}

TEST(ValidRegistrationTest, Table) {
  // The shortest APNs token accepted; rows below also try 63, 65, 200 and 202 characters.
  const std::string hex64(64, 'a');
  struct Case {
    std::string token, platform;
    const platform::Error* want;  // nullptr = accepted
  };
  // The mixed-case token is 22 + 42 = 64 digits long. Platform names match case-sensitively.
  const Case cases[] = {
      {"anything goes", "fcm-android", nullptr},
      {"x", "", nullptr},
      {hex64, "apns-ios", nullptr},
      {std::string(200, 'F'), "apns-ios-sandbox", nullptr},
      {"0123456789abcdefABCDEF" + std::string(42, '0'), "apns-ios", nullptr},
      {"tok", "webpush", &ErrBadPlatform()},
      {"tok", "FCM-ANDROID", &ErrBadPlatform()},
      {"", "fcm-android", &ErrBadToken()},
      {"a|b", "fcm-android", &ErrBadToken()},
      {"a|b", "", &ErrBadToken()},
      {std::string(63, 'a'), "apns-ios", &ErrBadToken()},
      {std::string(65, 'a'), "apns-ios", &ErrBadToken()},
      {std::string(202, 'a'), "apns-ios-sandbox", &ErrBadToken()},
      {std::string(63, 'a') + "g", "apns-ios", &ErrBadToken()},
      {std::string(62, 'a') + "|a", "apns-ios", &ErrBadToken()},
  };
  for (const auto& c : cases) {
    auto st = ValidRegistration(c.token, c.platform);
    if (c.want == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.platform << " " << c.token;
    } else {
      // Stops here on an unexpected success, because error() is read next.
      ASSERT_FALSE(st.has_value()) << c.platform << " " << c.token;
      EXPECT_TRUE(st.error().Is(*c.want)) << st.error().message();
    }
  }
}

}  // namespace
}  // namespace talvenor::push
