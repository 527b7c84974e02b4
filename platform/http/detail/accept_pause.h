// The pause of a listening socket's acceptors after an accept failed (the process is out of
// descriptors, say): they all share one listening socket, so they wait out one pause together,
// and only the failure that starts a pause is logged. While failures go on, each pause is twice
// the last, up to a longest one; an accept that works makes the next one short again.
//
// Threads: safe from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

namespace talvenor::platform::http::detail {

class AcceptPause {
 public:
  using Clock = std::chrono::steady_clock;

  AcceptPause(std::chrono::milliseconds first, std::chrono::milliseconds longest)
      : first_(first), longest_(std::max(first, longest)) {}

  struct Pause {
    Clock::time_point until;
    bool started;  // this failure began the pause: the one to log
    std::chrono::milliseconds length;
  };

  // A failed accept at `now`: the pause it begins, or the one under way that it joins.
  Pause Failed(Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (now < until_) return Pause{until_, false, length_};
    length_ = std::max(first_, next_);
    next_ = std::min(length_ * 2, longest_);
    grown_.store(true, std::memory_order_relaxed);
    until_ = now + length_;
    return Pause{until_, true, length_};
  }

  // An accept that worked. Cheap when no pause happened since the last one.
  void Worked() {
    if (!grown_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mu_);
    next_ = std::chrono::milliseconds(0);
    grown_.store(false, std::memory_order_relaxed);
  }

 private:
  const std::chrono::milliseconds first_;
  const std::chrono::milliseconds longest_;
  std::mutex mu_;
  Clock::time_point until_;
  std::chrono::milliseconds length_{0};
  std::chrono::milliseconds next_{0};
  std::atomic<bool> grown_{false};
};

}  // namespace talvenor::platform::http::detail
