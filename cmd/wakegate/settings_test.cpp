/*
 * Checks the defaults, the environment lookups and the flag overrides that DefineFlags sets up,
 * and how Allowlist loads its file. The settings tests mostly go through Parse, which replaces the
 * process environment with a map and returns the resulting Settings. The allowlist test rewrites
 * one temporary file with good and bad contents and looks at what the list holds after each load.
 */
#include "cmd/wakegate/settings.h"

#include <gtest/gtest.h>

#include <map>

#include "cmd/wakegate/allowlist.h"

namespace talvenor::wakegate {
namespace {

// Runs DefineFlags and then the parser, as a program start would. The lookup returns pointers into
// env's strings, which stay valid because env outlives the call.
Settings Parse(const std::map<std::string, std::string>& env, std::vector<std::string> args) {
  Settings s;
  platform::flags::FlagSet fs("wakegate");
  DefineFlags(fs, &s, [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  // An ASSERT macro returns without a value and so cannot be used in a function that returns
  // Settings.
  EXPECT_TRUE(fs.Parse(args));
  return s;
}

TEST(Settings, Defaults) {
  Settings s = Parse({}, {});
  EXPECT_EQ(s.listen, ":8080");
  EXPECT_EQ(s.rate_limit_per_token, 6);
  EXPECT_EQ(s.apns_topic, kDefaultApnsTopic);
  EXPECT_EQ(s.admin_key, "");
}

TEST(Settings, EnvironmentGivesDefaultsAndFlagsWin) {
  std::map<std::string, std::string> env = {
      {"LISTEN_ADDR", "127.0.0.1:9"}, {"FCM_PROJECT_ID", "p"}, {"FCM_SERVICE_ACCOUNT", "/sa"},
      {"ALLOWLIST_PATH", "/al"},      {"ADMIN_KEY", "k"},      {"RATE_LIMIT_PER_TOKEN", "12"},
      {"APNS_KEY_PATH", "/a.p8"},     {"APNS_KEY_ID", "KID"},  {"APNS_TEAM_ID", "TEAM"},
      {"APNS_TOPIC", "org.x"},
  };
  Settings s = Parse(env, {});
  EXPECT_EQ(s.listen, "127.0.0.1:9");
  EXPECT_EQ(s.fcm_project_id, "p");
  EXPECT_EQ(s.fcm_service_account, "/sa");
  EXPECT_EQ(s.allowlist, "/al");
  EXPECT_EQ(s.admin_key, "k");
  EXPECT_EQ(s.rate_limit_per_token, 12);
  EXPECT_EQ(s.apns_key, "/a.p8");
  EXPECT_EQ(s.apns_key_id, "KID");
  EXPECT_EQ(s.apns_team_id, "TEAM");
  EXPECT_EQ(s.apns_topic, "org.x");

  // Covers both spellings, name and value joined by an equals sign or given as two arguments, with
  // one or two dashes. The same env is still in force, so the flags have something to override.
  Settings f = Parse(env, {"--listen=:1", "-rate-limit-per-token", "3", "-apns-topic", "org.y"});
  EXPECT_EQ(f.listen, ":1");
  EXPECT_EQ(f.rate_limit_per_token, 3);
  EXPECT_EQ(f.apns_topic, "org.y");
}

TEST(Settings, UsageNeverShowsTheAdminKey) {
  Settings s;
  platform::flags::FlagSet fs("wakegate");
  DefineFlags(fs, &s, [](const char* name) -> const char* {
    return std::string_view(name) == "ADMIN_KEY" ? "s3cret-admin-key" : nullptr;
  });
  std::string usage = fs.Usage();
  // The flag itself must still be listed; only its default is hidden.
  EXPECT_NE(usage.find("-admin-key"), std::string::npos);
  EXPECT_EQ(usage.find("s3cret-admin-key"), std::string::npos) << usage;
}

TEST(Settings, RateLimitThatIsNotAnIntegerIsIgnored) {
  // Each text fails for its own reason, among them no digits, trailing characters, a value too
  // large for int, two signs and a leading space, which from_chars does not skip.
  for (const char* bad : {"six", "6.5", "", "7x", "99999999999999999999", "+-3", " 6"}) {
    EXPECT_EQ(Parse({{"RATE_LIMIT_PER_TOKEN", bad}}, {}).rate_limit_per_token, 6) << bad;
  }
  // Only the syntax is checked, not the range, so a negative number reaches the setting unchanged.
  EXPECT_EQ(Parse({{"RATE_LIMIT_PER_TOKEN", "-1"}}, {}).rate_limit_per_token, -1);
  EXPECT_EQ(Parse({{"RATE_LIMIT_PER_TOKEN", "+9"}}, {}).rate_limit_per_token, 9);
  EXPECT_EQ(Parse({{"RATE_LIMIT_PER_TOKEN", "+"}}, {}).rate_limit_per_token, 6);
}

TEST(Allowlist, LoadFile) {
  char tmpl[] = "/tmp/allowXXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  auto write = [&](const std::string& text) {
    // Truncating first keeps the tail of a longer earlier text from surviving behind a shorter
    // one, and pwrite at offset 0 does not depend on the descriptor's position.
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  };
  Allowlist list;
  write(R"(["a", "b"])");
  ASSERT_TRUE(list.LoadFile(tmpl));
  EXPECT_TRUE(list.Has("a"));
  EXPECT_TRUE(list.Has("b"));
  EXPECT_FALSE(list.Has("c"));
  // A file that is not a list of texts adds nothing.
  for (const char* bad : {R"(["c", 1])", R"({"c":1})", "[\"c\""}) {
    // Each bad text mentions "c" before or at the point where it goes wrong, so a loader that
    // added entries while still reading would be caught by the Has check.
    write(bad);
    EXPECT_FALSE(list.LoadFile(tmpl)) << bad;
    EXPECT_FALSE(list.Has("c")) << bad;
  }
  EXPECT_FALSE(list.LoadFile("/nonexistent/allow.json"));
  close(fd);
  unlink(tmpl);
}

}  // namespace
}  // namespace talvenor::wakegate
