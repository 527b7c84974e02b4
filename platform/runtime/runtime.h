// The process's event loops and the ownership of its background tasks.
//
// IoPool: N io_contexts, each run by exactly one thread. A connection or task is placed on one
// context (Next() hands them out round-robin) and stays there for life, so everything that runs on
// one context is serialised without locks.
//
// WorkerPool: threads for CPU-bound work that an event loop hands off and awaits, so that its
// context goes on serving meanwhile (the p2p host seals and opens large batches there).
//
// TaskGroup: every long-running coroutine of the process is spawned into a group. The group's
// cancellation reaches every task it owns (through Asio's per-operation cancellation, so a task
// parked in a timer or socket wait wakes with operation_aborted), and Shutdown(timeout) cancels
// and then waits a bounded time for the tasks to end. The node has one root group; its
// cancellation is the process's root cancellation signal.
//
// Rules for tasks in a group:
//   - take parameters by value (GCC 12 coroutine caveat) and keep nothing that dies before them;
//   - a periodic task sleeps with Sleep() and ends when it returns false;
//   - a task blocked on something Asio cannot cancel checks StopRequested() or registers a
//     std::stop_callback on stop_token().
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/asio/asio.h"

namespace talvenor::platform::runtime {

class IoPool {
 public:
  // threads == 0 means one context per hardware thread (at least one).
  explicit IoPool(size_t threads = 0);
  // Stop() and Join(), then destroys the queued work of every context (parked tasks included)
  // before the contexts themselves.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  size_t size() const { return contexts_.size(); }

  // The next context in round-robin order; safe from any thread.
  asio::io_context& Next();
  // Context i (0 <= i < size()).
  asio::io_context& At(size_t i) { return *contexts_[i]; }

  // Starts one thread per context. The contexts keep running while idle until Stop(). Calling it
  // again is a no-op.
  void Start();
  // Stops every context: handlers not yet run stay queued and are destroyed with the pool. Safe
  // from any thread, including a pool thread.
  void Stop();
  // Waits for the pool threads to return (after Stop()). Must not be called from a pool thread.
  void Join();

  // True when the calling thread is one of this pool's threads.
  bool InPoolThread() const;

 private:
  // Exposes the two halves of an io_context's teardown, so the pool can abandon the queued work of
  // every context before destroying any: a parked task may hold objects of another context.
  class Context : public asio::io_context {
   public:
    using asio::execution_context::shutdown;
    using asio::io_context::io_context;
  };
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> started_{false};
};

class WorkerPool {
 public:
  using Executor = asio::thread_pool::executor_type;

  // threads == 0 means a quarter of the hardware threads, at least two.
  explicit WorkerPool(size_t threads = 0);
  // Shutdown().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  size_t size() const { return size_; }
  // Work goes here with asio::post or asio::co_spawn; whoever awaits it resumes on its own
  // executor.
  Executor executor() { return pool_.get_executor(); }

  // Runs the work already queued to its end, then joins the threads. Work queued afterwards never
  // runs, so stop the pool only after every component that uses it has stopped. Calling it again
  // is a no-op; must not be called from one of the pool's threads.
  void Shutdown();

 private:
  size_t size_;
  asio::thread_pool pool_;
  std::atomic<bool> joined_{false};
};

class TaskGroup {
 public:
  TaskGroup();
  // Sets the stop flag and fires the stop token's callbacks, but neither sends cancellations nor
  // waits (the executors may already be gone): call Cancel() or Shutdown() while they exist.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on `executor` as a member of this group and returns at once. `name` is used in
  // the one log line written when the task ends with an exception other than a cancellation.
  // Returns false (and drops the task unstarted) once the group has been cancelled.
  bool Spawn(asio::any_io_executor executor, Task<void> task, std::string name);
  bool Spawn(asio::io_context& context, Task<void> task, std::string name) {
    return Spawn(context.get_executor(), std::move(task), std::move(name));
  }

  // Starts `task` as a member that the group counts and waits for but does not cancel: its owner
  // ends it, by closing what it waits on, once the group is cancelled (a server closes the
  // sessions it holds). Such a task costs no cancellation slot, which matters for the thousands
  // of idle sessions of a server. Otherwise as Spawn.
  bool Adopt(asio::any_io_executor executor, Task<void> task, std::string name);

  // Requests stop: sets the stop flag, fires the stop token's callbacks and sends terminal
  // cancellation to every running task but the adopted ones; a task spawned but not yet started is
  // dropped unstarted (its frame, and what it owns, is destroyed). Idempotent; safe from any
  // thread.
  void Cancel();

  // Cancel(), then waits up to `timeout` for every task to end. True when all ended in time. Must
  // not be called from a thread that runs one of the group's executors.
  bool Shutdown(std::chrono::milliseconds timeout);

  bool StopRequested() const;
  // For code outside coroutines (threads, callbacks) that must end with the group.
  std::stop_token stop_token() const;

  // Tasks spawned or adopted and not yet ended.
  size_t Active() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Waits `duration` on the current coroutine's executor. True when the time passed; false when the
// wait was cancelled (the task's group was cancelled), so a periodic loop reads (GCC 12
// miscompiles a co_await inside the loop condition):
//   for (;;) {
//     bool more = co_await Sleep(std::chrono::hours(6));
//     if (!more) break;
//     ...
//   }
Task<bool> Sleep(std::chrono::steady_clock::duration duration);

// Runs t on io's thread and goes on where the caller was: directly when already there, else
// spawned there and awaited. The caller's cancellation does not reach t, which must bound itself
// (a deadline, or the close of what it waits on): Boost 1.81's co_spawn forwards a cancellation to
// the other thread after the spawned task may have ended and freed what the forward touches.
template <class T>
Task<T> AwaitOn(asio::io_context& io, Task<T> t) {
  if (io.get_executor().running_in_this_thread()) co_return co_await std::move(t);
  co_return co_await asio::co_spawn(
      io, std::move(t),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace talvenor::platform::runtime
