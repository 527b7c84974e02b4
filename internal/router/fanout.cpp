#include "internal/router/fanout.h"

#include <utility>

#include "internal/safetask/safetask.h"

namespace talvenor::router {

namespace asio = platform::asio;

Fanout::Fanout(std::shared_ptr<Router> router, platform::runtime::TaskGroup* group,
               size_t max_in_flight)
    : router_(std::move(router)),
      tasks_(group != nullptr ? group : &own_tasks_),
      // The channel's own executor runs nothing of ours: every wait completes on its caller's.
      places_(asio::system_executor(), max_in_flight > 0 ? max_in_flight : 1) {}

Fanout::~Fanout() = default;

std::shared_ptr<Fanout> Fanout::New(std::shared_ptr<Router> router,
                                    platform::runtime::TaskGroup* group, size_t max_in_flight) {
  return std::shared_ptr<Fanout>(new Fanout(std::move(router), group, max_in_flight));
}

Fanout::Slot::~Slot() {
  if (owner_) owner_->Release();
}

void Fanout::Release() {
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
  // Takes one route's element out of the buffer; the first parked caller's element moves in.
  (void)places_.try_receive([](boost::system::error_code) {});
}

size_t Fanout::InFlight() const { return in_flight_.load(std::memory_order_relaxed); }

Task<bool> Fanout::Start(protocol::Envelope env, FailureLog on_failure) {
  if (tasks_->StopRequested()) co_return false;
  if (!places_.try_send(boost::system::error_code{})) {
    auto [ec] = co_await places_.async_send(boost::system::error_code{}, platform::kUseTuple);
    if (ec) co_return false;
  }
  in_flight_.fetch_add(1, std::memory_order_relaxed);
  Slot slot(shared_from_this());
  auto executor = co_await asio::this_coro::executor;
  // Refused only once shutdown began; the refused task gives its place back with its frame.
  co_return safetask::Start(*tasks_, executor, "fanout-route",
                            RouteOne(std::move(slot), router_, std::move(env), on_failure));
}

Task<void> Fanout::RouteOne(Slot slot, std::shared_ptr<Router> router, protocol::Envelope env,
                            FailureLog on_failure) {
  (void)slot;
  std::string to = env.to;
  Status st = co_await router->Route(std::move(env));
  if (!st && on_failure != nullptr) on_failure(to, st.error());
}

}  // namespace talvenor::router
