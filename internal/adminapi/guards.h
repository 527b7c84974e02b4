// The two gates every admin request passes before it is routed: the Host guard, which keeps a
// page on another site from reaching the loopback service through DNS rebinding, and the failure
// limiter of the bearer guard, which locks the API out for a growing time after repeated wrong
// tokens.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace talvenor::adminapi {

// Reduces a Host header (or an address) to its host name: the port split off when there is one,
// the IPv6 brackets trimmed, lower case.
std::string HostName(std::string_view host);

class HostGuard {
 public:
  // `allowed` is the comma-separated setting; "*" as one of its parts turns the guard off. Empty:
  // the loopback names and the host of `listen_addr` (unless it is unspecified). Logs what it
  // decided.
  HostGuard(std::string_view listen_addr, std::string_view allowed);
  bool Allows(std::string_view host_header) const;
  bool enabled() const { return enabled_; }
  const std::set<std::string>& hosts() const { return hosts_; }

 private:
  bool enabled_ = true;
  std::set<std::string> hosts_;
};

// A lock duration as the ledger writes it: "1s", "32s", "1m0s".
std::string DurationText(std::chrono::seconds d);

// Threads: every member is safe from any thread.
class Limiter {
 public:
  using Clock = std::chrono::steady_clock;
  // A failure more than this after the previous one starts a new series.
  static constexpr std::chrono::minutes kSeriesGap{5};
  // Failures of one series before the first lock.
  static constexpr int kFreeFailures = 4;
  static constexpr std::chrono::seconds kMaxLock{60};

  explicit Limiter(std::function<Clock::time_point()> now = {});

  // The time left of an active lock-out, if any.
  std::optional<Clock::duration> Locked() const;
  // Counts a wrong token; returns the lock it started, if any.
  std::optional<std::chrono::seconds> Fail();
  // A correct token: true when a failure happened since the last one (and clears that mark).
  bool Succeed();

  void CountNoCredential() { no_credential_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t no_credential() const { return no_credential_.load(std::memory_order_relaxed); }

 private:
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  int fails_ = 0;
  std::optional<Clock::time_point> last_fail_;
  bool failed_since_ok_ = false;
  Clock::time_point lock_until_{};
  std::atomic<uint64_t> no_credential_{0};
};

}  // namespace talvenor::adminapi
