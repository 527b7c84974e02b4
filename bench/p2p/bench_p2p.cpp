// Our libp2p stack over loopback: Noise+yamux connection set-ups per second and single-stream
// throughput, beside raw TCP throughput measured in the same run; the ratio is printed last.
#include <benchmark/benchmark.h>

#include <future>
#include <map>
#include <thread>

#include "platform/p2p/host/host.h"

namespace {

using namespace std::chrono_literals;
namespace asio = talvenor::platform::asio;
namespace p2p = talvenor::platform::p2p;
using talvenor::platform::kUseTuple;
using talvenor::platform::Task;
using tcp = asio::ip::tcp;

constexpr size_t kBatch = 16 << 20;  // bytes per iteration, acknowledged by the receiver
constexpr size_t kWrite = 256 << 10;

// An io_context run by its own thread for the life of the process.
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    guard.reset();
    io.stop();
    thread.join();
  }
  template <class T>
  T Run(Task<T> t) {
    return asio::co_spawn(io, std::move(t), asio::use_future).get();
  }
};

// ---- raw TCP

Task<void> RawSink(tcp::socket s) {
  std::string buf(256 << 10, '\0');
  size_t got = 0;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUseTuple);
    if (ec) co_return;
    got += n;
    while (got >= kBatch) {
      got -= kBatch;
      char ack = 1;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(&ack, 1), kUseTuple);
      if (wec) co_return;
    }
  }
}

Task<void> RawAccept(tcp::acceptor* acc) {
  for (;;) {
    auto [ec, s] = co_await acc->async_accept(kUseTuple);
    if (ec) co_return;
    boost::system::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(acc->get_executor(), RawSink(std::move(s)), asio::detached);
  }
}

Task<bool> RawBatch(tcp::socket* s, const std::string* chunk) {
  for (size_t at = 0; at < kBatch; at += kWrite) {
    auto [ec, n] = co_await asio::async_write(*s, asio::buffer(*chunk), kUseTuple);
    if (ec) co_return false;
  }
  char ack;
  auto [ec, n] = co_await asio::async_read(*s, asio::buffer(&ack, 1), kUseTuple);
  co_return !ec;
}

void BM_RawTcpThroughput(benchmark::State& state) {
  Loop server, client;
  tcp::acceptor acc(server.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(server.io, RawAccept(&acc), asio::detached);
  tcp::socket s(client.io);
  s.connect(acc.local_endpoint());
  s.set_option(tcp::no_delay(true));
  std::string chunk(kWrite, 'x');
  for (auto _ : state) {
    if (!client.Run(RawBatch(&s, &chunk))) state.SkipWithError("raw transfer failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  boost::system::error_code ignored;
  s.close(ignored);
  asio::post(server.io, asio::use_future([&acc] {
               boost::system::error_code e;
               acc.close(e);
             }))
      .get();
}

// ---- our stack

Task<void> StreamSink(p2p::StreamPtr s) {
  size_t got = 0;
  for (;;) {
    auto data = co_await s->Read(256 << 10);
    if (!data || data->empty()) break;
    got += data->size();
    while (got >= kBatch) {
      got -= kBatch;
      auto w = co_await s->Write(std::string(1, '\1'));
      if (!w) co_return;
    }
  }
  co_await s->CloseWrite();
}

std::shared_ptr<p2p::Host> MakeHost(asio::io_context& io, uint32_t window) {
  p2p::HostConfig cfg;
  cfg.identity = *p2p::PrivateKey::Generate();
  cfg.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
  cfg.stream_receive_window = window;
  cfg.max_inbound_handshakes = 4096;
  cfg.max_connections = 100000;
  auto h = p2p::Host::New(io, cfg);
  if (!h) return nullptr;
  (*h)->SetStreamHandler("/bench/sink/1.0.0", StreamSink);
  return *h;
}

Task<p2p::StreamPtr> OpenSink(std::shared_ptr<p2p::Host> a, std::shared_ptr<p2p::Host> b) {
  p2p::AddrInfo info{b->ID(), b->Addrs()};
  auto st = co_await a->Connect(std::move(info), p2p::Clock::now() + 10s);
  if (!st) co_return nullptr;
  std::vector<std::string> protos{"/bench/sink/1.0.0"};
  auto s = co_await a->NewStream(b->ID(), protos, p2p::Clock::now() + 10s);
  co_return s ? *s : nullptr;
}

Task<bool> StreamBatch(p2p::StreamPtr s, const std::string* chunk) {
  for (size_t at = 0; at < kBatch; at += kWrite) {
    auto w = co_await s->Write(*chunk);
    if (!w) co_return false;
  }
  auto ack = co_await s->ReadFull(1);
  co_return static_cast<bool>(ack);
}

void BM_StreamThroughput(benchmark::State& state) {
  Loop server, client;
  uint32_t window = static_cast<uint32_t>(state.range(0));
  auto b = MakeHost(server.io, window);
  auto a = MakeHost(client.io, window);
  if (!a || !b) {
    state.SkipWithError("host failed");
    return;
  }
  auto s = client.Run(OpenSink(a, b));
  if (!s) {
    state.SkipWithError("stream failed");
    return;
  }
  std::string chunk(kWrite, 'x');
  for (auto _ : state) {
    if (!client.Run(StreamBatch(s, &chunk))) state.SkipWithError("stream transfer failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  s.reset();
  a->Shutdown(5000ms);
  b->Shutdown(5000ms);
}

Task<bool> ConnectOnce(std::shared_ptr<p2p::Host> a, p2p::AddrInfo info) {
  auto st = co_await a->Connect(info, p2p::Clock::now() + 10s);
  if (!st) co_return false;
  a->ClosePeer(info.id);
  co_return true;
}

void BM_ConnectionSetup(benchmark::State& state) {
  Loop server, client;
  auto b = MakeHost(server.io, 256 << 10);
  auto a = MakeHost(client.io, 256 << 10);
  if (!a || !b) {
    state.SkipWithError("host failed");
    return;
  }
  p2p::AddrInfo info{b->ID(), b->Addrs()};
  for (auto _ : state) {
    if (!client.Run(ConnectOnce(a, info))) state.SkipWithError("connect failed");
  }
  state.SetItemsProcessed(state.iterations());
  a->Shutdown(5000ms);
  b->Shutdown(5000ms);
}

BENCHMARK(BM_RawTcpThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StreamThroughput)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_ConnectionSetup)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

// Keeps each run's bytes per second so that the ratio can be printed after the console report.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double raw = 0;
  for (const auto& [name, rate] : reporter.rates) {
    if (name.rfind("BM_RawTcpThroughput", 0) == 0) raw = rate;
  }
  for (const auto& [name, rate] : reporter.rates) {
    if (raw > 0 && name.rfind("BM_StreamThroughput", 0) == 0) {
      std::printf("%s: %.0f MiB/s = %.0f%% of raw TCP (%.0f MiB/s)\n", name.c_str(),
                  rate / (1 << 20), 100.0 * rate / raw, raw / (1 << 20));
    }
  }
  benchmark::Shutdown();
  return 0;
}
