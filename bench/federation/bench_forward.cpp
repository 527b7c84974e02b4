// The deliver protocol alone, without the nodes around it: two hosts on one thread, the sender
// keeping `window` live-only transfers in flight, the receiver handing each envelope to the live
// session of a real Router. Reports the time and the heap allocations (both sides together, every
// operator new of the process) per envelope: what a connection's thread spends on each one.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "internal/federation/forward.h"
#include "internal/router/router.h"
#include "platform/p2p/host/host.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

namespace asio = talvenor::platform::asio;
namespace federation = talvenor::federation;
namespace p2p = talvenor::platform::p2p;
namespace router = talvenor::router;
using talvenor::platform::Status;
using talvenor::platform::Task;

// A recipient's session that takes every frame at once.
class Sink : public router::Conn {
 public:
  Task<Status> WriteMessage(std::string) override { co_return talvenor::platform::Ok(); }
  void Close() override {}
};

std::shared_ptr<p2p::Host> NewHost(asio::io_context& io) {
  p2p::HostConfig cfg;
  cfg.identity = *p2p::PrivateKey::Generate();
  cfg.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
  return *p2p::Host::New(io, std::move(cfg));
}

// The envelope stays the caller's, as the sending session's stays its own.
Task<void> Transfer(std::shared_ptr<p2p::Host> a, p2p::PeerId to,
                    const talvenor::protocol::Envelope* env, int* done, int* failed) {
  auto r = co_await federation::ForwardLive(std::move(a), std::move(to), *env);
  if (!r || !*r) ++*failed;
  ++*done;
}

void BM_ForwardLive(benchmark::State& state) {
  const int window = static_cast<int>(state.range(0));
  asio::io_context io;
  auto a = NewHost(io), b = NewHost(io);
  auto r = std::make_shared<router::Router>();
  r->Register("bob", "phone", std::make_shared<Sink>(), "127.0.0.1");
  federation::RegisterDeliverHandler(*b, r);
  a->peerstore().AddAddrs(b->ID(), b->Addrs(), p2p::addr_ttl::kOneHour);
  talvenor::protocol::Envelope env;
  env.id = "0123456789abcdef0123456789abcdef";
  env.from = std::string(43, 'a');
  env.to = "bob";
  env.payload = std::string(1024, '\x5a');
  env.ts = 1700000000;

  int done = 0, failed = 0;
  auto batch = [&](int n) {
    done = 0;
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(io, Transfer(a, b->ID(), &env, &done, &failed), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
    }
    while (done < n) io.run_one();
  };
  batch(window);  // the connection and its first streams
  uint64_t allocated = 0, transfers = 0;
  for (auto _ : state) {
    const uint64_t before = allocations.load(std::memory_order_relaxed);
    batch(window);
    allocated += allocations.load(std::memory_order_relaxed) - before;
    transfers += static_cast<uint64_t>(window);
  }
  state.SetItemsProcessed(static_cast<int64_t>(transfers));
  state.counters["allocs/env"] = static_cast<double>(allocated) / static_cast<double>(transfers);
  state.counters["failed"] = failed;
  a->Close();
  b->Close();
  r.reset();
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
}

BENCHMARK(BM_ForwardLive)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
