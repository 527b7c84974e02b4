// Handler tasks that run beside a session's later frames: a request whose work waits on another
// node (a send through federation) need not hold up the frames behind it. At most `limit` run at
// once per session; the session waits for all of them before it ends, so none outlives the
// stores and the connection it uses.
//
// Threads: one per session, used only from the session's context; the tasks it starts run there
// too, so nothing here takes a lock.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/asio/asio.h"
#include "platform/runtime/runtime.h"

namespace talvenor::wsapi {

using platform::Task;

class InFlight {
 public:
  static constexpr size_t kDefaultLimit = 8;
  explicit InFlight(size_t limit = kDefaultLimit) : limit_(limit == 0 ? 1 : limit) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // Waits while `limit` tasks run, then starts `task` on the current executor as a member of
  // `group` and returns. False when the group no longer takes tasks (shutdown began): `task` is
  // then dropped unstarted.
  Task<bool> Start(platform::runtime::TaskGroup& group, Task<void> task, const char* name);
  // Waits until every task started here has ended.
  Task<void> Drain();
  size_t running() const { return state_ ? state_->running : 0; }

 private:
  struct State {
    explicit State(platform::asio::any_io_executor ex)
        : changed(ex, platform::asio::steady_timer::time_point::max()) {}
    size_t running = 0;
    // Cancelled whenever a task ends; the session waits on it.
    platform::asio::steady_timer changed;
  };
  static Task<void> Track(std::shared_ptr<State> state, Task<void> task);
  // Waits until at most `most` tasks run.
  Task<void> WaitFor(size_t most);

  size_t limit_;
  std::shared_ptr<State> state_;  // made at the first Start: most sessions never need it
};

}  // namespace talvenor::wsapi
