// One envelope for each of many recipients at once (the notifications of a channel's
// subscribers). Every route is a task of its own, so a recipient whose connection stopped reading
// holds only its own route (up to that connection's write deadline) and delays nobody else. One
// bound for the whole node caps the routes in flight; a fan-out past it waits for routes to end,
// so memory stays bounded however many recipients stall.
//
// A fan-out sorts its recipients by the executor their connection lives on and starts each
// group's routes there, so the routes spread over every thread, a route's write needs no hop,
// and starting them costs the caller no wake-up of another thread per recipient.
//
// Threads: RouteEach may be called from any coroutine on any executor at once. Each route keeps
// Route's contract (a failed live write falls back to the offline store).
#pragma once

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/router/router.h"
#include "platform/runtime/runtime.h"

namespace talvenor::router {

class Fanout : public std::enable_shared_from_this<Fanout> {
 public:
  // Routes in flight across the node: at a few KiB each (envelope, frame, coroutine frames), the
  // worst case stays in tens of MiB.
  static constexpr size_t kDefaultMaxInFlight = 8192;

  // Told of a route that failed (recipient, error); runs on the route's executor.
  using FailureLog = void (*)(const std::string& recipient, const Error& err);
  // A fresh envelope ID.
  using NewId = std::string (*)();

  // Routes run in `group` (shutdown cancels and awaits them); null, in a group of the fan-out's
  // own, which is never cancelled.
  static std::shared_ptr<Fanout> New(std::shared_ptr<Router> router,
                                     platform::runtime::TaskGroup* group,
                                     size_t max_in_flight = kDefaultMaxInFlight);
  ~Fanout();
  Fanout(const Fanout&) = delete;
  Fanout& operator=(const Fanout&) = delete;

  // Routes `common` to each recipient, with `to` set to the recipient and `id` to new_id(), each
  // on a task of its own. Completes once every route has started (waiting while the bound is
  // reached), not when they end. False when the group was cancelled before all had started.
  Task<bool> RouteEach(std::vector<std::string> recipients, protocol::Envelope common, NewId new_id,
                       FailureLog on_failure);

  // Routes started and not yet ended.
  size_t InFlight() const;

 private:
  // A place under the bound, held by one route's task for its whole life (the task's frame owns
  // it, so a task dropped unstarted gives its place back too).
  class Slot {
   public:
    explicit Slot(std::shared_ptr<Fanout> owner) : owner_(std::move(owner)) {}
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    std::shared_ptr<Fanout> owner_;
  };
  using Places = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  Fanout(std::shared_ptr<Router> router, platform::runtime::TaskGroup* group, size_t max_in_flight);
  // Starts the routes of the recipients whose connections live on the current executor.
  static Task<bool> StartRoutes(std::shared_ptr<Fanout> self, std::vector<std::string> recipients,
                                std::shared_ptr<const protocol::Envelope> common, NewId new_id,
                                FailureLog on_failure);
  static Task<void> RouteOne(Slot slot, std::shared_ptr<Router> router, protocol::Envelope env,
                             FailureLog on_failure);
  void Release();

  std::shared_ptr<Router> router_;
  platform::runtime::TaskGroup own_tasks_;
  platform::runtime::TaskGroup* tasks_;
  // One buffered element per route in flight: a full buffer is the bound, and the senders parked
  // behind it are the fan-outs waiting for room, released in the order they came.
  Places places_;
  std::atomic<size_t> in_flight_{0};
};

}  // namespace talvenor::router
