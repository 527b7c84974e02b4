// Helpers the host's tests share: hosts on one io_context, run and closed from the test's thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/p2p/host/host.h"

namespace talvenor::platform::p2p::hosttest {

using namespace std::chrono_literals;

// Large batches are sealed and opened on these, as in the node.
runtime::WorkerPool& Workers();
// Starts a helper task of a test (a reader beside a writer, say) in the tests' own task group.
void Spawn(asio::any_io_executor executor, Task<void> task);
// A host on 127.0.0.1 with a fresh identity and Workers().
std::shared_ptr<Host> NewHost(asio::io_context& io, HostConfig cfg = {});
// Closes the hosts and runs io until every task of theirs has ended.
void CloseAll(asio::io_context& io, std::vector<std::shared_ptr<Host>> hosts);
AddrInfo InfoOf(const Host& h);
// Runs the coroutine on io until it ends (or 20 s pass).
void RunBody(asio::io_context& io, Task<void> body);
// Echoes everything, then half-closes after the remote's FIN.
Task<void> Echo(StreamPtr s);
// n bytes that differ with their offset and the seed.
std::string Pattern(size_t n, size_t seed);

// Counts signals and wakes whoever waits for enough of them; single-threaded (one io_context).
struct Signals {
  explicit Signals(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  int count = 0;
  void Raise();
  Task<bool> WaitFor(int n, Clock::duration limit);
};

}  // namespace talvenor::platform::p2p::hosttest
