/*
 * Checks which push senders BuildSenders puts into its by_platform map for a given Settings, which
 * settings it refuses, and what it logs on the way. Each test fills a Settings, calls BuildSenders
 * with default Endpoints and the system clock, then examines the result together with the log
 * lines the fixture has collected. A service that cannot be set up fails the whole call only when
 * no other service is left; otherwise its problem shows up just in the log.
 */
#include "cmd/wakegate/senders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "cmd/wakegate/test_support.h"
#include "platform/log/log.h"

namespace talvenor::wakegate {
namespace {

// Gives each test its own temporary directory holding a real P-256 key in PEM form, and diverts
// log records into logs so that Logged can search them by substring.
struct SendersFixture : ::testing::Test {
  std::vector<std::string> logs;
  std::string dir;
  std::string key_path;

  void SetUp() override {
    char tmpl[] = "/tmp/sendersXXXXXX";
    dir = mkdtemp(tmpl);
    key_path = dir + "/AuthKey.p8";
    // The unnamed stream is destroyed at the end of this statement, so the key is flushed and
    // closed before a test reads it.
    std::ofstream(key_path) << testing::Pkcs8Pem(testing::NewKey("ec"));
    platform::log::SetStderrEnabled(false);
    platform::log::SetSink([this](std::string_view r) { logs.emplace_back(r); });
  }
  void TearDown() override {
    // The sink captured this, so it has to be detached before the fixture is destroyed.
    platform::log::SetSink(nullptr);
    platform::log::SetStderrEnabled(true);
    // rmdir removes only an empty directory, so the key file goes first.
    std::remove(key_path.c_str());
    rmdir(dir.c_str());
  }
  bool Logged(const std::string& text) const {
    for (const auto& l : logs) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(SendersFixture, NothingConfigured) {
  auto r = BuildSenders(Settings{}, Endpoints{}, SystemWallClock());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "no push service configured: give FCM (--fcm-project-id) and/or APNs (--apns-key)");
}

TEST_F(SendersFixture, ProblemsAreLoggedAndJoined) {
  Settings s;
  s.fcm_service_account = "/x/sa.json";
  s.apns_key = key_path;
  // The team id stays unset, which leaves the APNs group incomplete next to the incomplete FCM
  // one. Both problems must appear in a single error, FCM first, separated by a semicolon.
  s.apns_key_id = "K";
  s.apns_topic = "org.example";
  auto r = BuildSenders(s, Endpoints{}, SystemWallClock());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "fcm: --fcm-service-account needs --fcm-project-id; apns: --apns-key needs "
            "--apns-key-id, --apns-team-id and --apns-topic");
  EXPECT_TRUE(Logged("PUSH SERVICE OFF — fcm: --fcm-service-account needs --fcm-project-id"));
  EXPECT_TRUE(Logged("PUSH SERVICE OFF — apns: --apns-key needs"));
}

TEST_F(SendersFixture, ApnsAloneServesBothApnsPlatforms) {
  Settings s;
  s.fcm_project_id = "demo";
  // This path does not exist, so FCM fails while APNs succeeds, and the call as a whole must still
  // succeed.
  s.fcm_service_account = dir + "/missing.json";
  s.apns_key = key_path;
  s.apns_key_id = "KEY1";
  s.apns_team_id = "TEAM";
  s.apns_topic = "org.example";
  auto r = BuildSenders(s, Endpoints{}, SystemWallClock());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->by_platform.count("fcm-android"), 0u);
  EXPECT_EQ(r->by_platform.count("apns-ios"), 1u);
  EXPECT_EQ(r->by_platform.count("apns-ios-sandbox"), 1u);
  EXPECT_TRUE(Logged("apns enabled (topic org.example, key KEY1)"));
  EXPECT_TRUE(Logged("PUSH SERVICE OFF — fcm: read service account: open " + dir));
}

TEST_F(SendersFixture, KeyErrorsAreTheProblem) {
  Settings s;
  s.apns_key = dir + "/nope.p8";
  s.apns_key_id = "K";
  s.apns_team_id = "T";
  s.apns_topic = "t";
  auto r = BuildSenders(s, Endpoints{}, SystemWallClock());
  ASSERT_FALSE(r);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test;
  // what follows contains the temporary path.
  EXPECT_EQ(r.error().message().rfind("apns: read key: open ", 0), 0u) << r.error().message();
}

TEST_F(SendersFixture, AdbBridgeTakesFcmsPlace) {
  Settings s;
  s.test_adb_bridge = "emulator-5554";
  // A project id is given as well, to show that the bridge still supplies the fcm-android entry
  // and FCM is not enabled.
  s.fcm_project_id = "ignored";
  auto r = BuildSenders(s, Endpoints{}, SystemWallClock());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->by_platform.count("fcm-android"), 1u);
  EXPECT_TRUE(Logged("test-adb-bridge enabled, target device=emulator-5554"));
  EXPECT_FALSE(Logged("fcm enabled"));
}

}  // namespace
}  // namespace talvenor::wakegate
