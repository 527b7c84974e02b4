// The gateway's settings: command-line flags whose defaults come from the environment.
#pragma once

#include <functional>
#include <string>

#include "platform/flags/flags.h"

namespace talvenor::wakegate {

// The iOS app's bundle identifier; a deployment setting.
inline constexpr const char* kDefaultApnsTopic = "org.talvenor.app";

struct Settings {
  std::string listen;
  std::string fcm_project_id;
  std::string fcm_service_account;
  std::string allowlist;
  std::string admin_key;
  int rate_limit_per_token = 6;
  std::string test_adb_bridge;
  std::string apns_key;
  std::string apns_key_id;
  std::string apns_team_id;
  std::string apns_topic;
};

// Returns the value of an environment variable, or nullptr when it is not set.
using Getenv = std::function<const char*(const char* name)>;

// Defines every flag on fs, storing into *s; each default is the environment variable's value when
// that is set (RATE_LIMIT_PER_TOKEN only when it is an integer).
void DefineFlags(platform::flags::FlagSet& fs, Settings* s, const Getenv& getenv);

// Where the senders connect and what they trust. The public services unless the environment
// variables meant for tests point them at a local server:
//   WAKEGATE_TEST_FCM_URL, WAKEGATE_TEST_OAUTH_TOKEN_URL, WAKEGATE_TEST_APNS_URL,
//   WAKEGATE_TEST_APNS_SANDBOX_URL (base URLs), WAKEGATE_TEST_CA_FILE (PEM CA bundle to trust in
//   place of the system's). WAKEGATE_ADB_COMPONENT names the app activity the adb bridge starts.
struct Endpoints {
  std::string fcm_base;
  std::string oauth_token_url;  // empty: the service account's "token_uri"
  std::string apns_base;
  std::string apns_sandbox_base;
  std::string ca_file;
  std::string adb_component;
};
Endpoints EndpointsFromEnv(const Getenv& getenv);

}  // namespace talvenor::wakegate
