#include "internal/wsapi/detail/receive_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace talvenor::wsapi {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs a wait on its own thread's context and reports its outcome through a future.
struct Waiting {
  Waiting(ReceiveBudget& budget, size_t n, Clock::duration limit)
      : waiter(std::make_shared<ReceiveBudget::Waiter>(io.get_executor())) {
    outcome = asio::co_spawn(io, budget.Take(waiter, n, Clock::now() + limit), asio::use_future);
    thread = std::thread([this] { io.run(); });
  }
  ~Waiting() {
    io.stop();
    thread.join();
  }
  bool Done(Clock::duration within) {
    return outcome.wait_for(within) == std::future_status::ready;
  }
  asio::io_context io;
  std::shared_ptr<ReceiveBudget::Waiter> waiter;
  std::future<bool> outcome;
  std::thread thread;
};

TEST(ReceiveBudget, TakesWhatFitsAndNeverMore) {
  ReceiveBudget budget(100);
  EXPECT_TRUE(budget.TryTake(60));
  EXPECT_FALSE(budget.TryTake(41));
  EXPECT_TRUE(budget.TryTake(40));
  EXPECT_EQ(budget.used(), 100u);
  budget.Give(60);
  EXPECT_EQ(budget.used(), 40u);
  EXPECT_FALSE(budget.TryTake(61));
  EXPECT_TRUE(budget.TryTake(60));
}

TEST(ReceiveBudget, WaitersAreServedInOrderAsRoomComesBack) {
  ReceiveBudget budget(100);
  ASSERT_TRUE(budget.TryTake(100));
  Waiting large(budget, 80, 10s);
  while (budget.waiting() < 1) std::this_thread::sleep_for(1ms);
  Waiting small(budget, 10, 10s);
  while (budget.waiting() < 2) std::this_thread::sleep_for(1ms);
  // A request that would fit must not pass the one before it.
  budget.Give(30);
  EXPECT_FALSE(large.Done(100ms));
  EXPECT_FALSE(small.Done(0ms));
  EXPECT_FALSE(budget.TryTake(10)) << "a newcomer passed the queue";
  budget.Give(70);
  ASSERT_TRUE(large.Done(5s));
  EXPECT_TRUE(large.outcome.get());
  ASSERT_TRUE(small.Done(5s));
  EXPECT_TRUE(small.outcome.get());
  EXPECT_EQ(budget.used(), 90u);
}

TEST(ReceiveBudget, AWaitEndsAtItsDeadlineOrWhenItsTimerIsCancelled) {
  ReceiveBudget budget(100);
  ASSERT_TRUE(budget.TryTake(100));
  {
    Waiting late(budget, 50, 100ms);
    ASSERT_TRUE(late.Done(5s));
    EXPECT_FALSE(late.outcome.get());
  }
  {
    Waiting abandoned(budget, 50, 1h);
    asio::post(abandoned.io, [w = abandoned.waiter] { w->timer.cancel(); });
    ASSERT_TRUE(abandoned.Done(5s));
    EXPECT_FALSE(abandoned.outcome.get());
  }
  // Neither left anything taken, nor a queue that holds back what fits.
  budget.Give(100);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_TRUE(budget.TryTake(100));
  // More than the whole budget can never be had.
  Waiting huge(budget, 101, 1h);
  ASSERT_TRUE(huge.Done(5s));
  EXPECT_FALSE(huge.outcome.get());
}

}  // namespace
}  // namespace talvenor::wsapi
