// Our libp2p stack over loopback: Noise+yamux connection set-ups per second and single-stream
// throughput, measured in turns with raw TCP over the same threads; the pairs and their median
// ratio are printed last. --pairs=N and --turn_ms=M change how many turns and how long each;
// --only=stream (or raw) runs the turns of one side alone, for a profile of that side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>

#include "platform/p2p/host/host.h"

namespace {

using namespace std::chrono_literals;
namespace asio = talvenor::platform::asio;
namespace p2p = talvenor::platform::p2p;
using talvenor::platform::kUseTuple;
using talvenor::platform::Task;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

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

// Raw TCP between the same two loop threads that carry the stream, with the same write size and
// socket options.
struct RawPair {
  tcp::acceptor acc;
  tcp::socket s;
  explicit RawPair(Loop& server, Loop& client)
      : acc(server.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), s(client.io) {
    asio::co_spawn(server.io, RawAccept(&acc), asio::detached);
    s.connect(acc.local_endpoint());
    s.set_option(tcp::no_delay(true));
  }
  void Close(Loop& server) {
    boost::system::error_code ignored;
    s.close(ignored);
    asio::post(server.io, asio::use_future([this] {
                 boost::system::error_code e;
                 acc.close(e);
               }))
        .get();
  }
};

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

// The threads large batches are sealed and opened on, as the node has them.
talvenor::platform::runtime::WorkerPool& Workers() {
  static talvenor::platform::runtime::WorkerPool workers;
  return workers;
}

std::shared_ptr<p2p::Host> MakeHost(asio::io_context& io, uint32_t window) {
  p2p::HostConfig cfg;
  cfg.identity = *p2p::PrivateKey::Generate();
  cfg.workers = &Workers();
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

// CPU time of the whole process (every thread, kernel included), in seconds.
double ProcessCpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// What one turn measured: bytes per second, and CPU nanoseconds per byte moved. The CPU cost
// holds still on a busy machine, where the rate swings with what else runs.
struct Rate {
  double bps = -1, cpu_ns = 0;
};

// One timed turn: batches until `turn` has passed.
template <class F>
Rate Turn(Loop& client, Clock::duration turn, F batch) {
  auto start = Clock::now();
  double cpu = ProcessCpu();
  size_t bytes = 0;
  do {
    if (!client.Run(batch())) return {};
    bytes += kBatch;
  } while (Clock::now() - start < turn);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return {bytes / secs, (ProcessCpu() - cpu) * 1e9 / static_cast<double>(bytes)};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Pair {
  double raw, stream;
  double raw_cpu, stream_cpu;  // ns per byte
};

// The medians of a run's pairs (bytes per second, and the ratio stream / raw).
struct Medians {
  double raw, stream, ratio, min_ratio, max_ratio, raw_cpu, stream_cpu;
};
Medians Summarize(const std::vector<Pair>& pairs) {
  std::vector<double> raws, streams, ratios, raw_cpus, stream_cpus;
  for (const auto& p : pairs) {
    raws.push_back(p.raw);
    streams.push_back(p.stream);
    ratios.push_back(p.stream / p.raw);
    raw_cpus.push_back(p.raw_cpu);
    stream_cpus.push_back(p.stream_cpu);
  }
  auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  return {Median(raws), Median(streams),  Median(ratios),     *lo,
          *hi,          Median(raw_cpus), Median(stream_cpus)};
}
std::vector<Pair> g_pairs;
int g_pair_count = 11;
int g_turn_ms = 300;
std::string g_only;  // "raw" or "stream": the other side's turns are skipped

// Raw TCP and one stream, measured in turns (raw, stream, raw, stream, ...) over the same two
// loop threads, so that both see the same scheduling; raw TCP alone swings widely between runs.
void BM_Throughput(benchmark::State& state) {
  Loop server, client;
  RawPair raw(server, client);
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
  auto raw_batch = [&] { return RawBatch(&raw.s, &chunk); };
  auto stream_batch = [&] { return StreamBatch(s, &chunk); };
  auto turn = std::chrono::milliseconds(g_turn_ms);
  for (auto _ : state) {
    // A first turn of each, not counted: connection buffers and stream windows settle.
    Turn(client, turn / 2, raw_batch);
    Turn(client, turn / 2, stream_batch);
    g_pairs.clear();
    for (int i = 0; i < g_pair_count; ++i) {
      Rate r = g_only == "stream" ? Rate{1, 0} : Turn(client, turn, raw_batch);
      Rate t = g_only == "raw" ? Rate{1, 0} : Turn(client, turn, stream_batch);
      if (r.bps <= 0 || t.bps <= 0) {
        state.SkipWithError("transfer failed");
        break;
      }
      g_pairs.push_back({r.bps, t.bps, r.cpu_ns, t.cpu_ns});
    }
  }
  if (!g_pairs.empty() && g_only.empty()) {
    Medians m = Summarize(g_pairs);
    state.counters["raw_MiBps"] = m.raw / (1 << 20);
    state.counters["stream_MiBps"] = m.stream / (1 << 20);
    state.counters["ratio"] = m.ratio;
  }
  s.reset();
  a->Shutdown(5000ms);
  b->Shutdown(5000ms);
  raw.Close(server);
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

BENCHMARK(BM_Throughput)
    ->Arg(256 << 10)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ConnectionSetup)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

// Our own flags, taken out before Google Benchmark sees the rest.
void TakeFlags(int& argc, char** argv) {
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.rfind("--pairs=", 0) == 0) {
      g_pair_count = std::max(1, std::atoi(argv[i] + 8));
    } else if (a.rfind("--only=", 0) == 0) {
      g_only = argv[i] + 7;
    } else if (a.rfind("--turn_ms=", 0) == 0) {
      g_turn_ms = std::max(10, std::atoi(argv[i] + 10));
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
}

}  // namespace

int main(int argc, char** argv) {
  TakeFlags(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (!g_pairs.empty() && !g_only.empty()) {
    // One side alone (for a profile): its rate and CPU cost, no ratio.
    std::vector<double> rates, cpus;
    for (const auto& p : g_pairs) {
      rates.push_back(g_only == "raw" ? p.raw : p.stream);
      cpus.push_back(g_only == "raw" ? p.raw_cpu : p.stream_cpu);
    }
    std::printf("%s alone, %zu turns of %d ms: median %.0f MiB/s, CPU %.2f ns/B\n", g_only.c_str(),
                g_pairs.size(), g_turn_ms, Median(rates) / (1 << 20), Median(cpus));
  } else if (!g_pairs.empty()) {
    std::printf("single-stream throughput, %zu interleaved pairs of %d ms turns:\n", g_pairs.size(),
                g_turn_ms);
    for (size_t i = 0; i < g_pairs.size(); ++i) {
      const auto& p = g_pairs[i];
      std::printf(
          "  pair %zu: raw TCP %6.0f MiB/s, stream %6.0f MiB/s, ratio %3.0f%%; CPU raw %.2f, "
          "stream %.2f ns/B\n",
          i + 1, p.raw / (1 << 20), p.stream / (1 << 20), 100 * p.stream / p.raw, p.raw_cpu,
          p.stream_cpu);
    }
    Medians m = Summarize(g_pairs);
    std::printf(
        "  median: raw TCP %.0f MiB/s, stream %.0f MiB/s, ratio %.0f%% (min %.0f%%, max %.0f%%)\n",
        m.raw / (1 << 20), m.stream / (1 << 20), 100 * m.ratio, 100 * m.min_ratio,
        100 * m.max_ratio);
    std::printf("  median CPU per byte (all threads): raw TCP %.2f ns, stream %.2f ns\n", m.raw_cpu,
                m.stream_cpu);
  }
  benchmark::Shutdown();
  return 0;
}
