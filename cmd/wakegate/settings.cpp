/*
 * Binds the gateway's command-line flags to the fields of a Settings and fills an Endpoints, both
 * with the environment as the source of defaults. DefineFlags looks up the variables while it
 * registers the flags, so a value found later by parsing the command line overrides them.
 * EndpointsFromEnv reads its variables directly, without flags. Both reach the environment only
 * through the Getenv they are given, which lets tests substitute a map.
 */
#include "cmd/wakegate/settings.h"

#include <charconv>
#include <string_view>

#include "cmd/wakegate/adb.h"
#include "cmd/wakegate/apns.h"
#include "cmd/wakegate/fcm.h"

namespace talvenor::wakegate {

namespace {

// Only an unset variable yields def. One set to the empty text counts as set, so LISTEN_ADDR=""
// makes the default listen address empty, not ":8080".
std::string EnvOr(const Getenv& getenv, const char* name, std::string def) {
  const char* v = getenv(name);
  return v != nullptr ? std::string(v) : def;
}

}  // namespace

// The flag set receives pointers into *s, so s must stay valid until parsing is finished.
void DefineFlags(platform::flags::FlagSet& fs, Settings* s, const Getenv& getenv) {
  int rate = 6;
  if (const char* v = getenv("RATE_LIMIT_PER_TOKEN")) {
    // from_chars accepts a minus but no plus, so a plus is dropped first. "+9" becomes "9", while
    // "+-3" and a lone "+" keep theirs and fail to parse.
    std::string_view text(v);
    // Accepted as the standard integer parser does: an optional sign, then digits.
    if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
    int parsed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // from_chars stops at the first character it cannot use, so the end must be compared too: "7x"
    // parses as 7 but leaves "x" over, and rate stays 6. A number too large for int sets ec.
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) rate = parsed;
  }
  fs.StringVar(&s->listen, "listen", EnvOr(getenv, "LISTEN_ADDR", ":8080"), "HTTP listen address");
  fs.StringVar(&s->fcm_project_id, "fcm-project-id", EnvOr(getenv, "FCM_PROJECT_ID", ""),
               "Firebase project ID");
  fs.StringVar(&s->fcm_service_account, "fcm-service-account",
               EnvOr(getenv, "FCM_SERVICE_ACCOUNT", ""), "path to service account JSON");
  fs.StringVar(&s->allowlist, "allowlist", EnvOr(getenv, "ALLOWLIST_PATH", ""),
               "path to allowlist JSON file ([\"pubkey1\", ...])");
  fs.StringVar(&s->admin_key, "admin-key", EnvOr(getenv, "ADMIN_KEY", ""),
               "static token for /admin/allowlist; empty disables admin endpoint");
  // The key may come from the environment; the usage text must not show it.
  fs.HideDefault("admin-key");
  fs.IntVar(&s->rate_limit_per_token, "rate-limit-per-token", rate,
            "max wake requests per minute per (relay_pubkey,token)");
  // The one flag here whose default does not come from the environment, so the bridge has to be
  // asked for on the command line.
  fs.StringVar(&s->test_adb_bridge, "test-adb-bridge", "",
               "device serial; when set, FCM is bypassed and each wake runs adb -s <serial> shell "
               "am start -n <app activity> on that device (end-to-end tests only)");
  fs.StringVar(&s->apns_key, "apns-key", EnvOr(getenv, "APNS_KEY_PATH", ""),
               "path to the APNs .p8 auth key (empty disables APNs)");
  fs.StringVar(&s->apns_key_id, "apns-key-id", EnvOr(getenv, "APNS_KEY_ID", ""), "APNs Key ID");
  fs.StringVar(&s->apns_team_id, "apns-team-id", EnvOr(getenv, "APNS_TEAM_ID", ""),
               "Apple Developer Team ID");
  fs.StringVar(&s->apns_topic, "apns-topic", EnvOr(getenv, "APNS_TOPIC", kDefaultApnsTopic),
               "iOS app bundle id (APNs topic)");
}

Endpoints EndpointsFromEnv(const Getenv& getenv) {
  Endpoints e;
  e.fcm_base = EnvOr(getenv, "WAKEGATE_TEST_FCM_URL", std::string(kFcmBase));
  e.oauth_token_url = EnvOr(getenv, "WAKEGATE_TEST_OAUTH_TOKEN_URL", "");
  e.apns_base = EnvOr(getenv, "WAKEGATE_TEST_APNS_URL", std::string(kApnsProductionBase));
  e.apns_sandbox_base =
      EnvOr(getenv, "WAKEGATE_TEST_APNS_SANDBOX_URL", std::string(kApnsSandboxBase));
  e.ca_file = EnvOr(getenv, "WAKEGATE_TEST_CA_FILE", "");
  e.adb_component = EnvOr(getenv, "WAKEGATE_ADB_COMPONENT", kDefaultAdbComponent);
  return e;
}

}  // namespace talvenor::wakegate
