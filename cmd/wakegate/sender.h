// What the gateway needs from a push service: one operation that pushes a wake to a device token.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace talvenor::wakegate {

// The device token is dead: the gateway answers 410 and the node forgets the token.
const platform::Error& ErrUnregistered();

class Sender {
 public:
  virtual ~Sender() = default;
  // Pushes one wake of `kind` ("message" or "request") to `token`. Called from many threads.
  virtual platform::Status Send(std::string_view token, std::string_view kind) = 0;
};

}  // namespace talvenor::wakegate
