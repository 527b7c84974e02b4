#include "cmd/wakegate/limiter.h"

#include <algorithm>

namespace talvenor::wakegate {

namespace {
constexpr std::chrono::seconds kWindow{60};
}

Limiter::Limiter(int per_min, WallClock clock) : per_min_(per_min), clock_(std::move(clock)) {}

bool Limiter::Allow(const std::string& key) {
  std::lock_guard lock(mu_);
  WallTime now = clock_();
  WallTime cutoff = now - kWindow;
  auto stale = [cutoff](WallTime t) { return t <= cutoff; };

  // A key whose times have all fallen out of the window answers exactly like a key never seen,
  // so dropping it changes no answer; sweeping once a window keeps memory to the active keys.
  if (now - last_sweep_ >= kWindow || now < last_sweep_) {
    for (auto it = times_.begin(); it != times_.end();) {
      if (std::all_of(it->second.begin(), it->second.end(), stale)) {
        it = times_.erase(it);
      } else {
        ++it;
      }
    }
    last_sweep_ = now;
  }

  std::deque<WallTime>& list = times_[key];
  list.erase(std::remove_if(list.begin(), list.end(), stale), list.end());
  if (static_cast<int64_t>(list.size()) >= per_min_) {
    if (list.empty()) times_.erase(key);
    return false;
  }
  list.push_back(now);
  return true;
}

size_t Limiter::keys() const {
  std::lock_guard lock(mu_);
  return times_.size();
}

}  // namespace talvenor::wakegate
