/*
 * Exercises the event-loop pool, the worker pool, task groups and Sleep() with real threads and
 * short real waits. Coroutines report through atomics, promises or captured log records that the
 * test thread owns and passes by pointer, so those objects must outlive the tasks. Tests typically
 * start a pool, spawn tasks, wait until they are known to be parked, then cancel, shut down or
 * destroy something and check what is left. Upper limits of seconds only bound a hang, while the
 * short waits of 10 to 50 ms give wrong behaviour time to show.
 */
#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/log/log.h"

namespace talvenor::platform::runtime {
namespace {

using namespace std::chrono_literals;

// Records what the process logger writes while a test runs.
class LogCapture {
 public:
  LogCapture() {
    log::SetStderrEnabled(false);
    // The sink holds this and runs on whichever thread logs, pool threads included. Tests
    // therefore declare the capture before the pool: locals are destroyed in reverse order, so the
    // pool has joined its threads before the sink's target goes away.
    log::SetSink([this](std::string_view record) {
      std::lock_guard lock(mu_);
      records_.emplace_back(record);
    });
  }
  ~LogCapture() {
    log::SetSink(nullptr);
    log::SetStderrEnabled(true);
  }
  // Returns a copy made under the lock, so a test can inspect it while another thread appends.
  std::vector<std::string> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
};

TEST(IoPool, EachContextRunsOnItsOwnThreadAndNextCyclesThroughAll) {
  IoPool pool(3);
  ASSERT_EQ(pool.size(), 3u);
  std::set<asio::io_context*> handed_out;
  // Six calls over three contexts pick indices 0, 1, 2, 0, 1, 2, so the set keeps three distinct
  // addresses.
  for (int i = 0; i < 6; ++i) handed_out.insert(&pool.Next());
  EXPECT_EQ(handed_out.size(), 3u);

  pool.Start();
  std::vector<std::promise<std::thread::id>> ids(3);
  for (size_t i = 0; i < 3; ++i) {
    asio::post(pool.At(i), [&, i] {
      EXPECT_TRUE(pool.InPoolThread());
      ids[i].set_value(std::this_thread::get_id());
    });
  }
  std::set<std::thread::id> threads;
  // get() blocks until that context's handler has run, so all three handlers are done with ids
  // before the test goes on.
  for (auto& id : ids) threads.insert(id.get_future().get());
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_FALSE(pool.InPoolThread());

  pool.Stop();
  pool.Join();
}

TEST(IoPool, DefaultSizeIsAtLeastOneAndIdleContextsKeepRunning) {
  IoPool pool;
  EXPECT_GE(pool.size(), 1u);
  pool.Start();
  std::this_thread::sleep_for(20ms);  // nothing queued: the threads must not have returned
  std::promise<void> ran;
  asio::post(pool.Next(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

Task<void> SleepForever(std::atomic<int>* started, std::atomic<int>* woke) {
  started->fetch_add(1);
  bool slept = co_await Sleep(std::chrono::hours(1));
  // Counts only a wait that was cancelled and resumed. A frame destroyed while parked does not get
  // here, which is how a later test tells the two apart.
  if (!slept) woke->fetch_add(1);
}

TEST(TaskGroup, ShutdownCancelsTasksParkedInWaitsOnEveryContext) {
  LogCapture capture;
  IoPool pool(2);
  pool.Start();
  TaskGroup group;
  std::atomic<int> started{0};
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(group.Spawn(pool.Next(), SleepForever(&started, &woke), "sleeper"));
  }
  while (started.load() != 4) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(group.Active(), 4u);

  // Each task adds to woke before its completion handler lowers the live count, so once this
  // returns true the value of woke is final.
  EXPECT_TRUE(group.Shutdown(5s));
  EXPECT_EQ(group.Active(), 0u);
  EXPECT_EQ(woke.load(), 4);
  EXPECT_TRUE(group.StopRequested());
  EXPECT_TRUE(capture.Records().empty()) << "a cancelled task is a normal end";
}

// Ignores cancellation until the test lets it go, like a task stuck in a call Asio cannot cancel.
Task<void> Stubborn(std::atomic<bool>* started, std::atomic<bool>* release) {
  // The filter turns every cancellation type into none, so the group's terminal signal does not
  // reach the timer wait. Without it the wait would be aborted and the coroutine would end before
  // release is set.
  co_await asio::this_coro::reset_cancellation_state(
      [](asio::cancellation_type) { return asio::cancellation_type::none; });
  started->store(true);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!release->load()) {
    timer.expires_after(2ms);
    co_await timer.async_wait(kUseTuple);
  }
}

TEST(TaskGroup, ShutdownWaitsOnlyABoundedTime) {
  IoPool pool(1);
  pool.Start();
  TaskGroup group;
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  ASSERT_TRUE(group.Spawn(pool.Next(), Stubborn(&started, &release), "stubborn"));
  while (!started.load()) std::this_thread::sleep_for(1ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(group.Shutdown(50ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(group.Active(), 1u);

  release = true;
  // The group is already stopping, so this second call sends no new cancellation and only waits
  // again. The task sees release at its next 2 ms poll and ends.
  EXPECT_TRUE(group.Shutdown(5s));
  EXPECT_EQ(group.Active(), 0u);
}

Task<void> Mark(std::atomic<bool>* ran) {
  ran->store(true);
  co_return;
}

TEST(TaskGroup, TasksNotYetStartedWhenCancelledNeverRun) {
  IoPool pool(1);  // not started: nothing queued can run before the cancellation
  TaskGroup group;
  std::atomic<bool> ran{false};
  ASSERT_TRUE(group.Spawn(pool.Next(), Mark(&ran), "queued"));
  // Two handlers are now queued on the idle context: the spawn step, then the signal. Once the
  // pool starts, the spawn step sees the stop flag, drops the task and lowers the live count from
  // 1 to 0, which lets Shutdown() succeed.
  group.Cancel();
  pool.Start();
  EXPECT_TRUE(group.Shutdown(5s));
  EXPECT_FALSE(ran.load());
}

TEST(TaskGroup, RefusesNewTasksOnceCancelledAndFiresStopCallbacks) {
  IoPool pool(1);
  pool.Start();
  TaskGroup group;
  std::atomic<bool> callback_ran{false};
  std::stop_callback on_stop(group.stop_token(), [&] { callback_ran = true; });
  EXPECT_FALSE(group.StopRequested());

  group.Cancel();
  // Stop callbacks run inside request_stop() on the cancelling thread, so the flag is already set
  // when Cancel() returns.
  EXPECT_TRUE(callback_ran.load());
  std::atomic<bool> ran{false};
  // Calling Mark() only creates a suspended coroutine; the refused Spawn() destroys it before its
  // body runs and without raising the live count.
  EXPECT_FALSE(group.Spawn(pool.Next(), Mark(&ran), "late"));
  EXPECT_TRUE(group.Shutdown(1s));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(ran.load());
}

Task<void> Throw() {
  // Suspending first makes the exception come from a resumed coroutine, not from its first run.
  co_await Sleep(1ms);
  throw std::runtime_error("boom");
}

TEST(TaskGroup, AFailingTaskIsLoggedByNameAndLeavesTheGroup) {
  LogCapture capture;
  IoPool pool(1);
  pool.Start();
  TaskGroup group;
  std::atomic<bool> ran{false};
  ASSERT_TRUE(group.Spawn(pool.Next(), Throw(), "exploder"));
  ASSERT_TRUE(group.Spawn(pool.Next(), Mark(&ran), "marker"));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Polls instead of calling Shutdown(), whose cancellation could drop the marker before it
  // starts.
  while (group.Active() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(group.Active(), 0u);
  EXPECT_TRUE(ran.load());
  // A failure is logged before the task leaves the live count, so with Active() at 0 the record is
  // already there.
  auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("task exploder ended with exception: boom"), std::string::npos)
      << records[0];
}

// Waits on a timer of its owner's until the owner cancels it; `ended` counts how it ended.
Task<void> WaitOnOwner(asio::steady_timer* timer, std::atomic<int>* started,
                       std::atomic<int>* ended) {
  started->fetch_add(1);
  // The error arrives as a value, so the owner's cancel() resumes the coroutine without throwing
  // and ended is still counted.
  auto [ec] = co_await timer->async_wait(kUseTuple);
  (void)ec;
  ended->fetch_add(1);
}

TEST(TaskGroup, AdoptedTasksAreAwaitedButEndedByTheirOwner) {
  LogCapture capture;
  IoPool pool(1);
  pool.Start();
  TaskGroup group;
  asio::steady_timer timer(pool.At(0), std::chrono::steady_clock::time_point::max());
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  ASSERT_TRUE(
      group.Adopt(pool.At(0).get_executor(), WaitOnOwner(&timer, &started, &ended), "adopted"));
  ASSERT_TRUE(group.Adopt(pool.At(0).get_executor(), Throw(), "adopted exploder"));
  while (started.load() != 1) std::this_thread::sleep_for(1ms);

  // The group's cancellation does not reach it: the wait goes on until its owner ends it.
  EXPECT_FALSE(group.Shutdown(50ms));
  // The exploder has ended by itself after about 1 ms, which leaves only the task waiting on the
  // timer.
  EXPECT_EQ(group.Active(), 1u);
  EXPECT_EQ(ended.load(), 0);
  std::atomic<bool> ran{false};
  EXPECT_FALSE(group.Adopt(pool.At(0).get_executor(), Mark(&ran), "late"));

  // Posted to the timer's own context because a timer object must not be used from two threads at
  // once.
  asio::post(pool.At(0), [&] { timer.cancel(); });
  EXPECT_TRUE(group.Shutdown(5s));
  EXPECT_EQ(group.Active(), 0u);
  EXPECT_EQ(ended.load(), 1);
  EXPECT_FALSE(ran.load());
  auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("task adopted exploder ended with exception: boom"), std::string::npos)
      << records[0];
}

Task<void> SleepShort(std::promise<bool>* result) {
  bool slept = co_await Sleep(1ms);
  result->set_value(slept);
}

TEST(Sleep, TrueWhenTheTimePassed) {
  IoPool pool(1);
  pool.Start();
  TaskGroup group;
  std::promise<bool> result;
  ASSERT_TRUE(group.Spawn(pool.Next(), SleepShort(&result), "short"));
  // Taking the result before Shutdown() keeps the cancellation from cutting the sleep short.
  EXPECT_TRUE(result.get_future().get());
  EXPECT_TRUE(group.Shutdown(1s));
}

// Parks on a timer that belongs to another context of the pool.
Task<void> WaitOnForeignTimer(asio::io_context* other, std::atomic<bool>* started) {
  asio::steady_timer timer(*other, std::chrono::hours(1));
  started->store(true);
  co_await timer.async_wait(kUseTuple);
}

TEST(IoPool, DestroyingThePoolWithTasksParkedAcrossContextsIsSafe) {
  for (int round = 0; round < 20; ++round) {
    auto pool = std::make_unique<IoPool>(3);
    pool->Start();
    std::atomic<bool> started[3] = {false, false, false};
    for (size_t i = 0; i < 3; ++i) {
      // The tasks form a ring: 0 waits on 1, 1 on 2 and 2 on 0. No order of destroying the
      // contexts one by one would suit every timer, so the pool must shut all of them down before
      // it frees any.
      asio::co_spawn(pool->At(i), WaitOnForeignTimer(&pool->At((i + 1) % 3), &started[i]),
                     asio::detached);
    }
    for (auto& s : started) {
      while (!s.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pool.reset();  // the parked frames are destroyed with the contexts
  }
}

TEST(TaskGroup, MayOutliveThePoolItsTasksRanOn) {
  auto group = std::make_unique<TaskGroup>();
  std::atomic<int> started{0};
  std::atomic<int> woke{0};
  {
    IoPool pool(2);
    pool.Start();
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(group->Spawn(pool.Next(), SleepForever(&started, &woke), "parked"));
    }
    while (started.load() != 2) std::this_thread::sleep_for(1ms);
  }  // the parked tasks are destroyed with the pool, never resumed
  EXPECT_EQ(woke.load(), 0);
  std::atomic<bool> stopped{false};
  std::stop_callback on_stop(group->stop_token(), [&] { stopped = true; });
  // The group's destructor only sets the flag and fires stop callbacks. It posts nothing, since
  // the executors of its tasks went away with the pool.
  group.reset();
  EXPECT_TRUE(stopped.load());
}

// Hands one piece of work to the workers and reports where it ran and where the caller resumed.
Task<std::thread::id> WhereAmI() { co_return std::this_thread::get_id(); }

Task<void> HandOff(asio::io_context* home, WorkerPool* workers, std::promise<std::thread::id>* ran,
                   std::promise<bool>* resumed_at_home) {
  // The work runs on a worker thread, but its completion is delivered through this coroutine's own
  // executor, so the lines below run on the home context again.
  auto id = co_await asio::co_spawn(workers->executor(), WhereAmI(), asio::use_awaitable);
  ran->set_value(id);
  resumed_at_home->set_value(home->get_executor().running_in_this_thread());
}

TEST(WorkerPool, RunsHandedOffWorkOffTheLoopAndFinishesQueuedWorkBeforeJoining) {
  // The default is a quarter of the hardware threads but at least two: 4 threads give max(2, 1) =
  // 2, and 16 give 4.
  EXPECT_GE(WorkerPool().size(), 2u);
  WorkerPool workers(2);
  EXPECT_EQ(workers.size(), 2u);
  IoPool pool(1);
  pool.Start();
  std::promise<std::thread::id> loop_thread, ran;
  std::promise<bool> resumed_at_home;
  asio::post(pool.At(0), [&] { loop_thread.set_value(std::this_thread::get_id()); });
  asio::co_spawn(pool.At(0), HandOff(&pool.At(0), &workers, &ran, &resumed_at_home),
                 asio::detached);
  auto worker_thread = ran.get_future().get();
  EXPECT_NE(worker_thread, loop_thread.get_future().get());
  EXPECT_NE(worker_thread, std::this_thread::get_id());
  EXPECT_TRUE(resumed_at_home.get_future().get()) << "the caller resumes on its own context";

  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) {
    // Fifty tasks of at least 1 ms on two threads need some 25 ms, so many are still queued when
    // Shutdown() begins.
    asio::post(workers.executor(), [&] {
      std::this_thread::sleep_for(1ms);
      done.fetch_add(1);
    });
  }
  workers.Shutdown();
  EXPECT_EQ(done.load(), 50) << "work queued before Shutdown() runs to its end";
  // The joined flag makes this repeat return at once, as it does for the call in the destructor.
  workers.Shutdown();
}

}  // namespace
}  // namespace talvenor::platform::runtime
