// Puts this node's channel handle records and its registry's user records into the DHT again at a
// fixed interval, so that they outlive the DHT's record expiry and reach peers that joined later.
// One pass runs at Start, then one per interval until Stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/handles/store.h"
#include "internal/handles/values.h"
#include "platform/asio/asio.h"
#include "platform/errors/errors.h"
#include "platform/runtime/runtime.h"

namespace talvenor::handles {

// Whoever republishes the user records (the registry); it bounds each record's puts itself.
class UserRepublisher {
 public:
  virtual ~UserRepublisher() = default;
  virtual Task<Status> RepublishAll() = 0;
};

// The subscription store's count of a channel's subscribers.
class SubscriberCounter {
 public:
  virtual ~SubscriberCounter() = default;
  virtual Result<uint64_t> CountChannel(std::string_view channel_id) = 0;
};

struct RepublisherDeps {
  std::shared_ptr<DhtValues> dht;  // without it no handle record is put
  std::shared_ptr<Store> store;    // without it there are no handle records
  std::shared_ptr<UserRepublisher> users;
  // When set, a channel with no subscriber here is not republished (a failed count still is).
  std::shared_ptr<SubscriberCounter> subscribers;
  Clock::duration interval = std::chrono::hours(12);
  // Each handle record's put has its own limit, so one slow put never starves the rest.
  Clock::duration record_limit = std::chrono::seconds(5);
};

class Republisher {
 public:
  explicit Republisher(RepublisherDeps deps) : deps_(std::move(deps)) {}
  // Stop().
  ~Republisher();
  Republisher(const Republisher&) = delete;
  Republisher& operator=(const Republisher&) = delete;

  // Runs the loop on executor: a pass now, then one per interval.
  void Start(platform::asio::any_io_executor executor);
  // Cancels the loop and waits (up to 2 seconds) for it to end. Not from the loop's executor.
  void Stop();

  // One pass. Failures are logged ("republisher: ListAll: ..", "republisher: channel handle ..",
  // "republisher: users: ..") and the pass goes on.
  Task<void> Pass();

 private:
  Task<void> Loop();

  RepublisherDeps deps_;
  platform::runtime::TaskGroup tasks_;
};

}  // namespace talvenor::handles
