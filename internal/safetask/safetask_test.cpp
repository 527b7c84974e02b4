/*
 * Checks that failing tasks leave exactly the expected log lines and that threads, the event loop
 * and the task group carry on afterwards. LogCapture diverts the log into memory, and its WaitFor
 * lets a test wait for a record written on another thread. The small coroutines above the tests
 * each end in one way: normally, by an exception after a suspension, by a thrown int, or by a
 * cancellation error.
 */
#include "internal/safetask/safetask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "platform/log/log.h"

namespace talvenor::safetask {
namespace {

namespace asio = platform::asio;
namespace log = platform::log;
using platform::Task;
using namespace std::chrono_literals;

// Collects log records for one test.
class LogCapture {
 public:
  LogCapture() {
    log::SetStderrEnabled(false);
    log::SetSink([this](std::string_view r) {
      std::lock_guard lock(mu_);
      records_.emplace_back(r);
      cv_.notify_all();
    });
  }
  ~LogCapture() {
    log::SetSink({});
    log::SetStderrEnabled(true);
  }
  // The message parts (after the date and time) of the records so far.
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // Drops the fixed 20-character prefix; substr throws if a record is shorter than that.
    for (const auto& r : records_) out.push_back(r.substr(20));
    return out;
  }
  bool WaitFor(size_t n) {
    // Returns false after 10 seconds, so a missing record fails the test instead of hanging it.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return records_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> records_;
};

Task<void> Finish(int* done) {
  ++*done;
  co_return;
}

Task<void> FailAfterWait(std::string what) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(platform::kUseTuple);
  throw std::runtime_error(what);
}

// The unreachable co_return makes this a coroutine. Without it the throw would happen in the call
// itself, before Start had anything to guard.
Task<void> ThrowValue() {
  throw 42;
  co_return;
}

Task<void> Cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
  co_return;
}

TEST(SafetaskTest, CoroutineFailureIsOneLogLineAndTheLoopGoesOn) {
  LogCapture capture;
  asio::io_context ctx;
  platform::runtime::TaskGroup group;
  int done = 0;
  Start(group, ctx.get_executor(), "gossip-post", FailAfterWait("boom\nsecond line"));
  Start(group, ctx.get_executor(), "dht-channel-handle", ThrowValue());
  Start(group, ctx.get_executor(), "gossip-comment", Cancelled());
  Start(group, ctx.get_executor(), "gossip-channel-state", Finish(&done));
  // Work queued after the failures still runs on the same loop.
  asio::post(ctx, [&] { Start(group, ctx.get_executor(), "later", Finish(&done)); });
  ctx.run();
  EXPECT_EQ(done, 2);
  std::vector<std::string> got = capture.Messages();
  // The timer makes one failure arrive later than the other, so sorting keeps the comparison
  // independent of completion order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "safetask: recovered panic in dht-channel-handle: unknown exception\n",
                     "safetask: recovered panic in gossip-post: boom second line\n",
                 }));
}

TEST(SafetaskTest, ThreadFailureIsLoggedAndTheProcessGoesOn) {
  LogCapture capture;
  Start("push-wake", [] { throw std::runtime_error("wake failed"); });
  ASSERT_TRUE(capture.WaitFor(1));
  EXPECT_EQ(capture.Messages(),
            std::vector<std::string>{"safetask: recovered panic in push-wake: wake failed\n"});

  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  Start("quiet", [&] {
    std::lock_guard lock(mu);
    ran = true;
    // Notifying with mu held keeps the test from leaving its wait, and destroying cv, while this
    // thread is still inside notify_all.
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return ran; }));
}

TEST(SafetaskTest, GroupMemberFailureIsLoggedOnceAndShutdownWaits) {
  LogCapture capture;
  asio::io_context ctx;
  // Keeps run() from returning on the runner thread before a task has been started.
  auto guard = asio::make_work_guard(ctx);
  std::thread runner([&] { ctx.run(); });
  platform::runtime::TaskGroup group;
  EXPECT_TRUE(Start(group, ctx.get_executor(), "push-wake", FailAfterWait("no token")));
  ASSERT_TRUE(capture.WaitFor(1));
  EXPECT_TRUE(group.Shutdown(5s));
  EXPECT_FALSE(Start(group, ctx.get_executor(), "late", FailAfterWait("never")));
  // Without this, run() would not return and the join would block.
  guard.reset();
  runner.join();
  // Only the guard's line: the group saw a normal end.
  EXPECT_EQ(capture.Messages(),
            std::vector<std::string>{"safetask: recovered panic in push-wake: no token\n"});
}

}  // namespace
}  // namespace talvenor::safetask
