// The per-(node, token) wake rate limit: at most perMin accepted wakes in any 60 seconds.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "cmd/wakegate/clock.h"

namespace talvenor::wakegate {

class Limiter {
 public:
  Limiter(int per_min, WallClock clock);

  // True (and the attempt counted) when the key has had fewer than perMin accepted requests in
  // the last 60 seconds; refused attempts are not counted.
  bool Allow(const std::string& key);

  // Keys currently tracked.
  size_t keys() const;

 private:
  const int per_min_;
  const WallClock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::deque<WallTime>> times_;
  WallTime last_sweep_{};
};

}  // namespace talvenor::wakegate
