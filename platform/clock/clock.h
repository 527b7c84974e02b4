// The wall clock as components read it, so that tests can move time. (Deadlines and periods use
// std::chrono::steady_clock directly; this is only for times that are stored, signed or compared
// with a client's.)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace talvenor::platform {

using WallTime = std::chrono::system_clock::time_point;
// Returns the current wall-clock time. An empty WallClock means the system clock.
using WallClock = std::function<WallTime()>;

inline WallClock SystemWallClock() {
  return [] { return std::chrono::system_clock::now(); };
}

// The time of `clock`, or of the system clock when it is empty.
inline WallTime Now(const WallClock& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

inline int64_t UnixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The Unix time of `clock` in whole seconds.
inline int64_t UnixSeconds(const WallClock& clock) { return UnixSeconds(Now(clock)); }

}  // namespace talvenor::platform
