// The senders and the limiter read the wall time through a WallClock, so tests can move it.
#pragma once

#include "platform/clock/clock.h"

namespace talvenor::wakegate {

using platform::SystemWallClock;
using platform::UnixSeconds;
using platform::WallClock;
using platform::WallTime;

}  // namespace talvenor::wakegate
