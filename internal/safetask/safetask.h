// The guarded way to start a background task: an exception escaping the task is caught at its top,
// logged as one line ("safetask: recovered panic in <name>: <what>") and the process goes on. A
// normal end logs nothing, and neither does a task that ends because it was cancelled.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "platform/asio/asio.h"
#include "platform/runtime/runtime.h"

namespace talvenor::safetask {

// Runs fn on a new thread of its own and returns at once.
void Start(std::string name, std::function<void()> fn);

// Runs the coroutine on executor as a member of group, so that shutdown cancels and awaits it.
// False when the group was already cancelled (the task is dropped unstarted).
bool Start(platform::runtime::TaskGroup& group, platform::asio::any_io_executor executor,
           std::string name, platform::Task<void> task);

// The one log line for a failure of the task called name (exposed for callers with their own
// top level, such as a connection's task). Cancellations are not logged.
void Recovered(const std::string& name, std::exception_ptr failure);

}  // namespace talvenor::safetask
