// The end-to-end test bridge that takes FCM's place: each wake starts the app on a device attached
// through adb.
#pragma once

#include <string>

#include "cmd/wakegate/sender.h"

namespace talvenor::wakegate {

// The app's activity that a wake starts; a deployment setting (WAKEGATE_ADB_COMPONENT).
inline constexpr const char* kDefaultAdbComponent = "org.talvenor.app/.MainActivity";

class AdbBridge : public Sender {
 public:
  // program: the adb executable, looked up on PATH when it has no slash.
  AdbBridge(std::string serial, std::string component, std::string program = "adb");

  // Runs `adb -s <serial> shell am start -n <component>`; its failure is the result.
  platform::Status Send(std::string_view token, std::string_view kind) override;

 private:
  const std::string serial_;
  const std::string component_;
  const std::string program_;
};

}  // namespace talvenor::wakegate
