// The DHT's values as the directory packages read and write them. The DHT node (internal/dht)
// is the one implementation; the packages that build on it see only this.
#pragma once

#include <chrono>
#include <string>

#include "platform/asio/asio.h"
#include "platform/errors/errors.h"

namespace talvenor::handles {

using platform::Result;
using platform::Status;
using platform::Task;
using Clock = std::chrono::steady_clock;

class DhtValues {
 public:
  virtual ~DhtValues() = default;
  // Keeps the value as this node's own and puts it into the DHT; a failed network write is
  // logged, not returned (the republishers put it again).
  virtual Task<Status> PutValue(std::string key, std::string value, Clock::time_point deadline) = 0;
  // This node's own value of the key, else the DHT's selected one; an error wrapping the DHT's
  // not-found when nobody has one.
  virtual Task<Result<std::string>> GetValue(std::string key, Clock::time_point deadline) = 0;
};

}  // namespace talvenor::handles
