#include "platform/runtime/runtime.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "platform/log/log.h"

namespace talvenor::platform::runtime {

IoPool::IoPool(size_t threads) {
  if (threads == 0) threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  contexts_.reserve(threads);
  guards_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    // One thread per context: the hint lets Asio drop its internal locking.
    contexts_.push_back(std::make_unique<Context>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
  }
}

IoPool::~IoPool() {
  Stop();
  Join();
  guards_.clear();
  for (auto& context : contexts_) context->shutdown();
  contexts_.clear();
}

asio::io_context& IoPool::Next() {
  size_t i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return *contexts_[i];
}

void IoPool::Start() {
  if (started_.exchange(true)) return;
  threads_.reserve(contexts_.size());
  for (auto& context : contexts_) {
    asio::io_context* ctx = context.get();
    threads_.emplace_back([ctx] { ctx->run(); });
  }
}

void IoPool::Stop() {
  for (auto& context : contexts_) context->stop();
}

void IoPool::Join() {
  for (auto& thread : threads_) {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
}

bool IoPool::InPoolThread() const {
  for (const auto& context : contexts_) {
    if (context->get_executor().running_in_this_thread()) return true;
  }
  return false;
}

namespace {

size_t WorkerThreads(size_t threads) {
  if (threads != 0) return threads;
  return std::max<size_t>(2, std::thread::hardware_concurrency() / 4);
}

}  // namespace

WorkerPool::WorkerPool(size_t threads)
    : size_(WorkerThreads(threads)), pool_(static_cast<int>(size_)) {}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::Shutdown() {
  if (joined_.exchange(true)) return;
  // Without stop(), join() lets the pool run out of work before its threads return.
  pool_.join();
}

// Shared by the group and the completion handlers of its tasks, so a task that outlives the group
// object (a Shutdown that timed out) still finds valid state when it ends.
struct TaskGroup::State {
  struct Entry {
    asio::any_io_executor executor;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  // A server spawns a task per connection from every thread at once; the tasks are spread over
  // shards so that those threads do not queue on one lock.
  struct Shard {
    std::mutex mu;
    std::unordered_map<uint64_t, Entry> tasks;
  };
  static constexpr size_t kShards = 16;

  std::array<Shard, kShards> shards;
  std::atomic<uint64_t> next_id{1};
  // Spawned and adopted tasks that have not ended.
  std::atomic<size_t> live{0};
  std::mutex idle_mu;
  std::condition_variable idle;
  std::atomic<bool> stopping{false};
  std::stop_source stop;

  Shard& ShardOf(uint64_t id) { return shards[id % kShards]; }
  void Finish(uint64_t id) {
    {
      Shard& shard = ShardOf(id);
      std::lock_guard lock(shard.mu);
      shard.tasks.erase(id);
    }
    Ended();
  }
  void Ended() {
    if (live.fetch_sub(1) != 1) return;
    // Under the lock, so that a waiter between its check and its wait does not miss this.
    std::lock_guard lock(idle_mu);
    idle.notify_all();
  }
};

namespace {

// True for the ways a cancelled coroutine ends: the interrupted operation's error rethrown, or
// Asio's refusal to start a new operation on a cancelled coroutine.
bool IsCancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string Describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The one log line of a task that ended with an exception other than a cancellation.
void ReportFailure(const std::string& name, std::exception_ptr e) {
  if (!e || IsCancellation(e)) return;
  log::Printf("runtime: task %s ended with exception: %s", name.c_str(), Describe(e).c_str());
}

}  // namespace

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
  state_->stopping.store(true);
  state_->stop.request_stop();
}

bool TaskGroup::Spawn(asio::any_io_executor executor, Task<void> task, std::string name) {
  if (state_->stopping.load()) return false;
  auto signal = std::make_shared<asio::cancellation_signal>();
  const uint64_t id = state_->next_id.fetch_add(1);
  state_->live.fetch_add(1);
  {
    State::Shard& shard = state_->ShardOf(id);
    std::lock_guard lock(shard.mu);
    shard.tasks.emplace(id, State::Entry{executor, signal});
  }
  // The spawn itself runs on the task's executor: a cancellation signal may only be used from the
  // thread that runs its task, and Cancel() emits there too.
  asio::post(executor, [state = state_, executor, signal, id, task = std::move(task),
                        name = std::move(name)]() mutable {
    if (state->stopping.load()) {
      state->Finish(id);
      return;
    }
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(
                       signal->slot(), [state, id, name = std::move(name)](std::exception_ptr e) {
                         ReportFailure(name, e);
                         state->Finish(id);
                       }));
  });
  return true;
}

bool TaskGroup::Adopt(asio::any_io_executor executor, Task<void> task, std::string name) {
  if (state_->stopping.load()) return false;
  state_->live.fetch_add(1);
  asio::co_spawn(executor, std::move(task),
                 [state = state_, name = std::move(name)](std::exception_ptr e) {
                   ReportFailure(name, e);
                   state->Ended();
                 });
  return true;
}

void TaskGroup::Cancel() {
  if (state_->stopping.exchange(true)) return;
  state_->stop.request_stop();
  for (State::Shard& shard : state_->shards) {
    std::lock_guard lock(shard.mu);
    for (auto& [id, entry] : shard.tasks) {
      asio::post(entry.executor,
                 [signal = entry.signal] { signal->emit(asio::cancellation_type::terminal); });
    }
  }
}

bool TaskGroup::Shutdown(std::chrono::milliseconds timeout) {
  Cancel();
  std::unique_lock lock(state_->idle_mu);
  return state_->idle.wait_for(lock, timeout, [&] { return state_->live.load() == 0; });
}

bool TaskGroup::StopRequested() const { return state_->stopping.load(); }

std::stop_token TaskGroup::stop_token() const { return state_->stop.get_token(); }

size_t TaskGroup::Active() const { return state_->live.load(); }

Task<bool> Sleep(std::chrono::steady_clock::duration duration) {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto [ec] = co_await timer.async_wait(kUseTuple);
  co_return !ec;
}

}  // namespace talvenor::platform::runtime
