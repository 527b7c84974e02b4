// Choosing the push senders at start-up from the settings.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/wakegate/clock.h"
#include "cmd/wakegate/sender.h"
#include "cmd/wakegate/settings.h"

namespace talvenor::wakegate {

struct Senders {
  // "fcm-android", "apns-ios", "apns-ios-sandbox" → sender; a missing platform answers 503.
  std::map<std::string, std::shared_ptr<Sender>, std::less<>> by_platform;
  std::vector<std::string> problems;
};

// Builds every sender the settings allow and logs what it did ("fcm enabled (project %s)",
// "PUSH SERVICE OFF — %s", ...). Fails when no sender could be built, with the problems joined by
// "; " or the hint that nothing was configured.
platform::Result<Senders> BuildSenders(const Settings& settings, const Endpoints& endpoints,
                                       WallClock clock);

}  // namespace talvenor::wakegate
