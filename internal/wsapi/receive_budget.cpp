/*
 * Shares a fixed capacity in first-come order. A request that fits while nobody waits is counted
 * at once; otherwise Take queues its waiter and sleeps on the waiter's timer. Give returns room,
 * GrantLocked hands it to the front of the queue under mu_, and Wake cancels the granted timers
 * once the lock is released.
 */
#include "internal/wsapi/detail/receive_budget.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace talvenor::wsapi {

using platform::kUseTuple;

ReceiveBudget::ReceiveBudget(size_t capacity) : capacity_(capacity) {}

bool ReceiveBudget::TryTake(size_t n) {
  std::lock_guard lock(mu_);
  // Compared by subtraction, so a huge n cannot overflow a sum; with 40 of 100 used, 60 fits and
  // 61 does not.
  if (!waiting_.empty() || n > capacity_ - used_) return false;
  used_ += n;
  return true;
}

Task<bool> ReceiveBudget::Take(std::shared_ptr<Waiter> waiter, size_t n,
                               std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    if (n > capacity_) co_return false;
    if (waiting_.empty() && n <= capacity_ - used_) {
      used_ += n;
      co_return true;
    }
    waiter->want = n;
    waiter->granted = false;
    waiting_.push_back(waiter);
  }
  waiter->timer.expires_at(deadline);
  auto [ec] = co_await waiter->timer.async_wait(kUseTuple);
  (void)ec;
  std::vector<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard lock(mu_);
    // The flag decides, not the timer's result: a grant made just as the deadline passed is
    // already counted in used_.
    if (waiter->granted) co_return true;
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), waiter), waiting_.end());
    // It may have been the one holding back smaller requests behind it.
    granted = GrantLocked();
  }
  Wake(std::move(granted));
  co_return false;
}

void ReceiveBudget::Give(size_t n) {
  std::vector<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard lock(mu_);
    // Clamped so that giving back too much stops at zero instead of wrapping around.
    used_ -= std::min(n, used_);
    granted = GrantLocked();
  }
  Wake(std::move(granted));
}

size_t ReceiveBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

size_t ReceiveBudget::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

std::vector<std::shared_ptr<ReceiveBudget::Waiter>> ReceiveBudget::GrantLocked() {
  std::vector<std::shared_ptr<Waiter>> granted;
  // With 30 free, an 80 at the front also holds back a 10 behind it.
  while (!waiting_.empty() && waiting_.front()->want <= capacity_ - used_) {
    std::shared_ptr<Waiter> w = std::move(waiting_.front());
    waiting_.pop_front();
    used_ += w->want;
    w->granted = true;
    granted.push_back(std::move(w));
  }
  return granted;
}

void ReceiveBudget::Wake(std::vector<std::shared_ptr<Waiter>> granted) {
  // The timer belongs to the waiter's executor; the waiter stays alive until the wake ran.
  for (auto& w : granted) {
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }
}

}  // namespace talvenor::wsapi
