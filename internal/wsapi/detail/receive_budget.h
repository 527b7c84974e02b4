// The node-wide budget of bytes held for client messages being received. Every connection may
// hold the first kSmallMessage bytes of a message of its own; what a larger message needs beyond
// that comes from here, in steps, so that the sum over all connections stays within the budget
// however many connections start large messages at once.
//
// Threads: safe from any thread. A waiter is woken on its own executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/asio/asio.h"

namespace talvenor::wsapi {

namespace asio = boost::asio;
using platform::Task;

class ReceiveBudget {
 public:
  // One wait for room; made on the executor of the connection that waits, which may cancel its
  // timer to give up waiting (the connection closed).
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;

   private:
    friend class ReceiveBudget;
    size_t want = 0;
    bool granted = false;  // under the budget's lock
  };

  explicit ReceiveBudget(size_t capacity);
  ReceiveBudget(const ReceiveBudget&) = delete;
  ReceiveBudget& operator=(const ReceiveBudget&) = delete;

  // Takes n bytes when they fit and nobody waits before the caller.
  bool TryTake(size_t n);
  // Takes n bytes, waiting for room until `deadline` or until the waiter's timer is cancelled.
  // Waiters are served in the order they came, so a large request is not passed over for ever by
  // small ones. True when the bytes were taken; a request larger than the whole budget fails at
  // once. Awaited on the waiter's executor.
  Task<bool> Take(std::shared_ptr<Waiter> waiter, size_t n,
                  std::chrono::steady_clock::time_point deadline);
  // Gives n bytes back and wakes the waiters that now fit.
  void Give(size_t n);

  size_t capacity() const { return capacity_; }
  size_t used() const;
  // Requests waiting for room.
  size_t waiting() const;

 private:
  // Grants the waiters at the front that fit; the caller wakes them once the lock is released.
  std::vector<std::shared_ptr<Waiter>> GrantLocked();
  static void Wake(std::vector<std::shared_ptr<Waiter>> granted);

  const size_t capacity_;
  mutable std::mutex mu_;
  size_t used_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace talvenor::wsapi
