/*
 * Runs background work so that an exception leaving it becomes a log line. Each Start wraps the
 * work in a catch-all, in the thread's lambda or in the Guarded coroutine, and hands what it
 * catches to Recovered. Recovered has Describe turn the exception into text and stays silent when
 * it was a cancellation.
 */
#include "internal/safetask/safetask.h"

#include <boost/system/system_error.hpp>
#include <thread>

#include "platform/log/log.h"

namespace talvenor::safetask {

namespace asio = platform::asio;
namespace log = platform::log;
using platform::Task;

namespace {

// The failure value as one line of text.
std::string Describe(std::exception_ptr failure, bool* cancelled) {
  std::string what;
  *cancelled = false;
  // system_error derives from std::exception, so its handler must come first or cancellations
  // would be logged as failures.
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    *cancelled = e.code() == asio::error::operation_aborted;
    what = e.what();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (const char* s) {
    what = s != nullptr ? s : "null";
  } catch (const std::string& s) {
    what = s;
  } catch (...) {
    what = "unknown exception";
  }
  for (char& c : what) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return what;
}

// Takes name and task by value because the coroutine frame must own them after Start has returned.
Task<void> Guarded(std::string name, Task<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    Recovered(name, std::current_exception());
  }
}

}  // namespace

void Recovered(const std::string& name, std::exception_ptr failure) {
  if (!failure) return;
  bool cancelled = false;
  std::string what = Describe(failure, &cancelled);
  if (cancelled) return;
  log::Printf("safetask: recovered panic in %s: %s", name.c_str(), what.c_str());
}

void Start(std::string name, std::function<void()> fn) {
  try {
    std::thread([name, fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
        Recovered(name, std::current_exception());
      }
    }).detach();
  } catch (const std::exception& e) {
    log::Printf("safetask: cannot start %s: %s", name.c_str(), e.what());
  }
}

bool Start(platform::runtime::TaskGroup& group, asio::any_io_executor executor, std::string name,
           Task<void> task) {
  // Copied first, since name is moved from in the same call below.
  std::string group_name = name;
  return group.Spawn(executor, Guarded(std::move(name), std::move(task)), std::move(group_name));
}

}  // namespace talvenor::safetask
