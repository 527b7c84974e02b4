/*
 * Drives the hosts under test from the test's own thread: nothing on the io_context advances
 * except while RunBody or CloseAll polls it in 50 ms slices until finished or out of time.
 */
#include "platform/p2p/host/host_testing.h"

#include <gtest/gtest.h>

namespace talvenor::platform::p2p::hosttest {

runtime::WorkerPool& Workers() {
  static runtime::WorkerPool workers(2);
  return workers;
}

void Spawn(asio::any_io_executor executor, Task<void> task) {
  static runtime::TaskGroup tasks;
  tasks.Spawn(std::move(executor), std::move(task), "test task");
}

std::shared_ptr<Host> NewHost(asio::io_context& io, HostConfig cfg) {
  // Identity, workers and listen address overwrite whatever the caller's cfg held.
  cfg.identity = *PrivateKey::Generate();
  cfg.workers = &Workers();
  cfg.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
  auto h = Host::New(io, std::move(cfg));
  EXPECT_TRUE(h) << h.error().message();
  return *h;
}

void CloseAll(asio::io_context& io, std::vector<std::shared_ptr<Host>> hosts) {
  for (auto& h : hosts) h->Close();
  hosts.clear();
  // A context that ran out of work stays stopped; without the restart the loop below would end
  // before running the closing tasks.
  io.restart();
  auto until = Clock::now() + 10s;
  while (!io.stopped() && Clock::now() < until) io.run_for(50ms);
  EXPECT_TRUE(io.stopped()) << "host tasks still running after close";
}

AddrInfo InfoOf(const Host& h) { return AddrInfo{h.ID(), h.Addrs()}; }

void RunBody(asio::io_context& io, Task<void> body) {
  bool done = false;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    done = true;
    // Rethrown out of run_for, so the body's exception reaches RunBody's caller.
    if (e) std::rethrow_exception(e);
  });
  auto until = Clock::now() + 20s;
  while (!done && Clock::now() < until) io.run_for(50ms);
  EXPECT_TRUE(done) << "test body did not finish";
}

Task<void> Echo(StreamPtr s) {
  for (;;) {
    auto data = co_await s->Read(64 * 1024);
    if (!data || data->empty()) break;
    auto w = co_await s->Write(std::move(*data));
    if (!w) co_return;
  }
  co_await s->CloseWrite();
}

std::string Pattern(size_t n, size_t seed) {
  std::string out(n, '\0');
  // Offset and seed count only as a sum: seed 1 gives seed 0's bytes shifted by one.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i + seed) * 2654435761u >> 13);
  return out;
}

void Signals::Raise() {
  ++count;
  timer.cancel();
}

Task<bool> Signals::WaitFor(int n, Clock::duration limit) {
  auto until = Clock::now() + limit;
  // count is never reset, so n is a total: after one Raise, WaitFor(2) needs one more.
  while (count < n && Clock::now() < until) {
    timer.expires_at(until);
    co_await timer.async_wait(kUseTuple);
  }
  co_return count >= n;
}

}  // namespace talvenor::platform::p2p::hosttest
