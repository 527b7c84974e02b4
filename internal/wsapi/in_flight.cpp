#include "internal/wsapi/detail/in_flight.h"

#include <utility>

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::wsapi {

namespace asio = platform::asio;
using platform::kUseTuple;

Task<void> InFlight::Track(std::shared_ptr<State> state, Task<void> task) {
  // Counted down however the task ends, an exception included.
  struct Ended {
    State* s;
    ~Ended() {
      --s->running;
      s->changed.cancel();
    }
  } ended{state.get()};
  co_await std::move(task);
}

Task<void> InFlight::WaitFor(size_t most) {
  while (state_ && state_->running > most) {
    state_->changed.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await state_->changed.async_wait(kUseTuple);
    (void)ec;  // cancelled: a task ended, or the session is torn down; the count says which
  }
}

Task<bool> InFlight::Start(platform::runtime::TaskGroup& group, Task<void> task, const char* name) {
  auto ex = co_await asio::this_coro::executor;
  if (!state_) state_ = std::make_shared<State>(ex);
  co_await WaitFor(limit_ - 1);
  ++state_->running;
  const bool started = group.Adopt(ex, Track(state_, std::move(task)), name);
  // Refused: the tracking task was dropped unstarted, so its count never comes back by itself.
  if (!started) --state_->running;
  co_return started;
}

Task<void> InFlight::Drain() { co_await WaitFor(0); }

}  // namespace talvenor::wsapi
