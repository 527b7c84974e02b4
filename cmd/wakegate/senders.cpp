#include "cmd/wakegate/senders.h"

#include "cmd/wakegate/adb.h"
#include "cmd/wakegate/apns.h"
#include "cmd/wakegate/fcm.h"
#include "platform/log/log.h"

namespace talvenor::wakegate {

using platform::Error;
using platform::Result;
namespace log = platform::log;

Result<Senders> BuildSenders(const Settings& settings, const Endpoints& endpoints,
                             WallClock clock) {
  Senders out;
  if (!settings.test_adb_bridge.empty()) {
    log::Printf("test-adb-bridge enabled, target device=%s", settings.test_adb_bridge.c_str());
    out.by_platform["fcm-android"] =
        std::make_shared<AdbBridge>(settings.test_adb_bridge, endpoints.adb_component);
  } else if (!settings.fcm_project_id.empty()) {
    FcmEndpoints fe;
    fe.base = endpoints.fcm_base;
    fe.token_uri = endpoints.oauth_token_url;
    fe.ca_file = endpoints.ca_file;
    Result<std::shared_ptr<FcmClient>> fcm =
        NewFcmClient(settings.fcm_project_id, settings.fcm_service_account, fe, clock);
    if (!fcm) {
      out.problems.push_back("fcm: " + fcm.error().message());
    } else {
      out.by_platform["fcm-android"] = *fcm;
      log::Printf("fcm enabled (project %s)", settings.fcm_project_id.c_str());
    }
  } else if (!settings.fcm_service_account.empty()) {
    out.problems.push_back("fcm: --fcm-service-account needs --fcm-project-id");
  }

  if (!settings.apns_key.empty()) {
    if (settings.apns_key_id.empty() || settings.apns_team_id.empty() ||
        settings.apns_topic.empty()) {
      out.problems.push_back(
          "apns: --apns-key needs --apns-key-id, --apns-team-id and --apns-topic");
    } else if (Result<PrivateKey> key = LoadApnsKey(settings.apns_key); !key) {
      out.problems.push_back(key.error().message());
    } else {
      // Production and sandbox share one provider token and one HTTP/2 client.
      auto jwt =
          std::make_shared<ApnsJwt>(*key, settings.apns_key_id, settings.apns_team_id, clock);
      platform::http::ClientOptions options = ApnsHttpOptions();
      options.ca_file = endpoints.ca_file;
      auto http = std::make_shared<platform::http::Client>(options);
      out.by_platform["apns-ios"] =
          std::make_shared<ApnsClient>(endpoints.apns_base, settings.apns_topic, jwt, http, clock);
      out.by_platform["apns-ios-sandbox"] = std::make_shared<ApnsClient>(
          endpoints.apns_sandbox_base, settings.apns_topic, jwt, http, clock);
      log::Printf("apns enabled (topic %s, key %s)", settings.apns_topic.c_str(),
                  settings.apns_key_id.c_str());
    }
  }

  for (const std::string& p : out.problems) log::Printf("PUSH SERVICE OFF — %s", p.c_str());
  if (out.by_platform.empty()) {
    if (out.problems.empty()) {
      return Error(
          "no push service configured: give FCM (--fcm-project-id) and/or APNs (--apns-key)");
    }
    std::string joined;
    for (const std::string& p : out.problems) {
      if (!joined.empty()) joined += "; ";
      joined += p;
    }
    return Error(joined);
  }
  return out;
}

}  // namespace talvenor::wakegate
