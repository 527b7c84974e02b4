#include "cmd/wakegate/sender.h"

namespace talvenor::wakegate {

const platform::Error& ErrUnregistered() {
  static const platform::Error e = platform::Error::Sentinel("push: token unregistered");
  return e;
}

}  // namespace talvenor::wakegate
