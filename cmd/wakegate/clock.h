// The senders and the limiter read the time through this, so tests can move it.
#pragma once

#include <chrono>
#include <functional>

namespace talvenor::wakegate {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

inline Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

inline int64_t UnixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace talvenor::wakegate
