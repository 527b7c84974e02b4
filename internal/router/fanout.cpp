/*
 * Sends one envelope to many recipients, each on its own task, under a shared cap. RouteEach
 * groups the recipients by executor and runs one StartRoutes per group there; that takes a place
 * in the channel, wraps it in a Slot and starts RouteOne, which calls the router. RouteEach waits
 * for the starters, not for the routes. The Slot moves into the route's task, and its destructor
 * calls Release, which lets a waiting starter go on.
 */
#include "internal/router/fanout.h"

#include <boost/asio/experimental/parallel_group.hpp>
#include <utility>

#include "internal/safetask/safetask.h"

namespace talvenor::router {

namespace asio = platform::asio;

// A bound of 0 becomes 1: places are received back only in Release, so with no buffer the first
// send would wait forever.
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
  // A moved-from Slot has a null owner, so only its last holder gives the place back.
  if (owner_) owner_->Release();
}

// The count drops before the place is freed, and StartRoutes raises it only after taking one, so
// it never passes the bound.
void Fanout::Release() {
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
  // Takes one route's element out of the buffer; the first parked fan-out's element moves in.
  (void)places_.try_receive([](boost::system::error_code) {});
}

size_t Fanout::InFlight() const { return in_flight_.load(std::memory_order_relaxed); }

Task<bool> Fanout::RouteEach(std::vector<std::string> recipients, protocol::Envelope common,
                             NewId new_id, FailureLog on_failure) {
  if (recipients.empty()) co_return true;
  auto here = co_await asio::this_coro::executor;
  // One group per executor; a node has a handful, so a linear search is the cheap one.
  struct Group {
    asio::any_io_executor executor;
    std::vector<std::string> recipients;
  };
  std::vector<Group> groups;
  // With a and c on executor X and b not connected, this gives {X: a, c} and {here: b}. A
  // recipient listed twice gets two routes.
  for (std::string& to : recipients) {
    asio::any_io_executor ex = router_->HomeExecutor(to);
    if (!ex) ex = here;
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const Group& group) { return group.executor == ex; });
    if (g == groups.end()) g = groups.insert(groups.end(), Group{std::move(ex), {}});
    g->recipients.push_back(std::move(to));
  }
  auto shared = std::make_shared<const protocol::Envelope>(std::move(common));
  using Op = decltype(asio::co_spawn(here, std::declval<Task<bool>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(groups.size());
  for (Group& g : groups) {
    ops.push_back(asio::co_spawn(
        g.executor,
        StartRoutes(shared_from_this(), std::move(g.recipients), shared, new_id, on_failure),
        asio::deferred));
  }
  auto [order, exceptions, started] =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  // A starter that threw or stopped early makes the result false, but routes already started go
  // on.
  for (size_t i = 0; i < started.size(); ++i) {
    if (exceptions[i] || !started[i]) co_return false;
  }
  co_return true;
}

Task<bool> Fanout::StartRoutes(std::shared_ptr<Fanout> self, std::vector<std::string> recipients,
                               std::shared_ptr<const protocol::Envelope> common, NewId new_id,
                               FailureLog on_failure) {
  auto executor = co_await asio::this_coro::executor;
  for (std::string& to : recipients) {
    if (self->tasks_->StopRequested()) co_return false;
    if (!self->places_.try_send(boost::system::error_code{})) {
      auto [ec] =
          co_await self->places_.async_send(boost::system::error_code{}, platform::kUseTuple);
      // A wait that ended in an error took no place, so there must be no Slot to give one back.
      if (ec) co_return false;
    }
    // Counted before the Slot exists, because its destructor subtracts one even when a later step
    // here throws.
    self->in_flight_.fetch_add(1, std::memory_order_relaxed);
    Slot slot(self);
    protocol::Envelope env = *common;
    env.id = new_id();
    env.to = std::move(to);
    // Refused only once shutdown began; the refused task gives its place back with its frame.
    if (!safetask::Start(*self->tasks_, executor, "fanout-route",
                         RouteOne(std::move(slot), self->router_, std::move(env), on_failure))) {
      co_return false;
    }
  }
  co_return true;
}

Task<void> Fanout::RouteOne(Slot slot, std::shared_ptr<Router> router, protocol::Envelope env,
                            FailureLog on_failure) {
  (void)slot;
  std::string to = env.to;
  Status st = co_await router->Route(std::move(env));
  if (!st && on_failure != nullptr) on_failure(to, st.error());
}

}  // namespace talvenor::router
