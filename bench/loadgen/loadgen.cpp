// Load tool for the client service: opens many authenticated sessions against a real node, reports
// handshakes per second and, holding the sessions idle, the node's resident memory per session.
// The same run repeats the exercise against the bare session server (bench/bare) in a child
// process: an upgrade plus one message round trip, the ceiling the node is compared with; and
// against its sign-in form, which does the node's sign-in work as well (a challenge and one
// Ed25519 verify), which names what that work costs.
//
// Each trial opens the sessions, with fresh connections: on the node; on the bare server; on it
// with one more client thread and with twice the handshakes in flight (when neither raises the
// figure, the server is the limit, not the client); on the bare sign-in. Figures are medians over
// the trials, each printed with the CPU the load client and the server used (in cores); the first
// trial also prints each phase with the mean wall time of each stage of an opening.
//
//   bench_loadgen [--node PATH] [--sessions 1000,15000] [--concurrency 1024] [--threads 12]
//                 [--trials 3] [--shared-listener]
//
// Without --node it starts the node binary that sits beside it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare/server.h"
#include "bench/support/load.h"
#include "bench/support/wsauth.h"
#include "platform/asio/asio.h"
#include "tests/support/process/node.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bare = talvenor::bench::bare;
namespace bench = talvenor::bench;
using asio::ip::tcp;
using bench::Key;
using bench::Loaders;
using bench::WsStream;
using talvenor::platform::kUseTuple;
using talvenor::platform::Task;
using Clock = std::chrono::steady_clock;

// What the sessions are opened on.
enum class Target {
  kNode,        // the node's sign-in
  kBare,        // the bare server: upgrade and one round trip
  kBareSignIn,  // the bare server doing the sign-in's work
};

// Summed wall time of each stage of a session's opening, in microseconds.
struct Stages {
  std::atomic<uint64_t> connect{0}, upgrade{0}, challenge{0}, ack{0};
};
uint64_t Micros(Clock::duration d) {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}
uint64_t Micros(Clock::time_point from) { return Micros(Clock::now() - from); }

struct Run {
  Stages stages;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::atomic<size_t> failed{0};
  size_t target = 0;
  Target kind = Target::kNode;
  tcp::endpoint endpoint;
  const std::vector<Key>* keys = nullptr;
  // Open sessions; each slot is written by the task that opened it.
  std::vector<std::unique_ptr<WsStream>>* streams = nullptr;
};

Task<bool> RoundTrip(WsStream& ws) {
  std::string hello = "hello";
  auto [wec, wn] = co_await ws.async_write(asio::buffer(hello), kUseTuple);
  if (wec) co_return false;
  beast::flat_buffer buffer;
  auto [rec, rn] = co_await ws.async_read(buffer, kUseTuple);
  if (rec) co_return false;
  co_return beast::buffers_to_string(buffer.data()) == hello;
}

// Keeps a session answering pings while it is held idle.
Task<void> IdleRead(WsStream* ws) {
  beast::flat_buffer buffer;
  while (true) {
    auto [ec, n] = co_await ws->async_read(buffer, kUseTuple);
    if (ec) break;
    buffer.consume(buffer.size());
  }
}

// One worker: opens sessions one after another until the run has enough.
Task<void> Worker(Run* run) {
  auto ex = co_await asio::this_coro::executor;
  const char* path = run->kind == Target::kBareSignIn ? "/signin" : "/ws";
  while (true) {
    size_t i = run->next.fetch_add(1);
    if (i >= run->target) break;
    auto ws = std::make_unique<WsStream>(ex);
    bool ok = false;
    auto t0 = Clock::now();
    auto bec = bench::BindSource(ws->next_layer(), i);
    auto [cec] = co_await ws->next_layer().async_connect(run->endpoint, kUseTuple);
    if (!bec && !cec) {
      run->stages.connect += Micros(t0);
      ws->next_layer().set_option(tcp::no_delay(true));
      auto t1 = Clock::now();
      auto [hec] = co_await ws->async_handshake("127.0.0.1", path, kUseTuple);
      if (!hec) {
        run->stages.upgrade += Micros(t1);
        if (run->kind != Target::kBare) {
          bench::AuthTimes times;
          ok = co_await bench::Authenticate(*ws, (*run->keys)[i], "bench-" + std::to_string(i),
                                            &times);
          run->stages.challenge += Micros(times.challenge);
          run->stages.ack += Micros(times.ack);
        } else {
          ok = co_await RoundTrip(*ws);
        }
      }
    }
    if (ok) {
      asio::co_spawn(ex, IdleRead(ws.get()), asio::detached);
      (*run->streams)[i] = std::move(ws);
    } else {
      run->failed.fetch_add(1);
    }
    run->done.fetch_add(1);
  }
}

struct Phase {
  size_t opened = 0;
  size_t failed = 0;
  double seconds = 0;
  bench::CpuMeter::Use cpu;  // cores the client and the server used during the phase
  double stage_ms[4] = {};   // mean wall time of connect, upgrade, challenge, ack
  double rate() const { return seconds > 0 ? double(opened) / seconds : 0; }
};

// Opens sessions [from, to) with `concurrency` workers; blocks until all are attempted.
Phase Open(Loaders& clients, Run& run, pid_t server_pid, size_t from, size_t to,
           size_t concurrency) {
  run.next = from;
  run.done = from;
  run.failed = 0;
  run.target = to;
  run.stages.connect = run.stages.upgrade = run.stages.challenge = run.stages.ack = 0;
  bench::CpuMeter meter(server_pid);
  for (size_t w = 0; w < concurrency; ++w) {
    asio::co_spawn(clients.At(w), Worker(&run), asio::detached);
  }
  while (run.done.load() < to) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Phase p;
  p.cpu = meter.Read();
  p.seconds = p.cpu.seconds;
  p.failed = run.failed.load();
  p.opened = (to - from) - p.failed;
  double n = double(std::max<size_t>(p.opened, 1)) * 1000.0;
  p.stage_ms[0] = double(run.stages.connect) / n;
  p.stage_ms[1] = double(run.stages.upgrade) / n;
  p.stage_ms[2] = double(run.stages.challenge) / n;
  p.stage_ms[3] = double(run.stages.ack) / n;
  return p;
}

void CloseAll(std::vector<std::unique_ptr<WsStream>>& streams) {
  // Each stream is closed on its own thread's context, then released there.
  std::atomic<size_t> pending{0};
  for (auto& ws : streams) {
    if (!ws) continue;
    pending.fetch_add(1);
    WsStream* raw = ws.release();
    asio::post(raw->get_executor(), [raw, &pending] {
      boost::system::error_code ec;
      raw->next_layer().close(ec);
      // Let the aborted idle read finish before the stream is freed.
      asio::post(raw->get_executor(), [raw, &pending] {
        delete raw;
        pending.fetch_sub(1);
      });
    });
  }
  while (pending.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

struct Figures {
  Phase largest;                                             // the phase up to the most sessions
  std::vector<std::pair<size_t, double>> bytes_per_session;  // (sessions, bytes)
  size_t failed = 0;
};

// Sessions opened and closed before each measurement.
constexpr size_t kWarmSessions = 200;

struct Load {
  tcp::endpoint endpoint;
  pid_t server = -1;
  Target kind = Target::kNode;
  size_t threads = 12;
  size_t concurrency = 1024;
};

// Opens the sessions level by level, holding them, then closes them all. With `report`, each
// phase is printed and the server's memory per session read (after a pause for it to settle).
Figures Measure(const char* name, const Load& load, const std::vector<Key>& keys,
                const std::vector<size_t>& levels, bool report) {
  Loaders clients(load.threads);
  std::vector<std::unique_ptr<WsStream>> streams(levels.back());
  Run run;
  run.kind = load.kind;
  run.endpoint = load.endpoint;
  run.keys = &keys;
  run.streams = &streams;
  Figures f;

  // Warm-up: the server's allocator and tables reach their steady state.
  {
    std::vector<std::unique_ptr<WsStream>> warm(kWarmSessions);
    run.streams = &warm;
    Open(clients, run, load.server, 0, warm.size(), std::min<size_t>(load.concurrency, 64));
    CloseAll(warm);
    run.streams = &streams;
    if (report) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  long base = bench::RssKiB(load.server);
  size_t from = 0;
  for (size_t level : levels) {
    Phase p = Open(clients, run, load.server, from, level, load.concurrency);
    f.failed += p.failed;
    if (level == levels.back()) f.largest = p;
    from = level;
    if (!report) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    long rss = bench::RssKiB(load.server);
    double per = double(rss - base) * 1024.0 / double(level);
    f.bytes_per_session.emplace_back(level, per);
    double each = 1e6 / std::max(p.rate(), 1.0);
    std::printf(
        "%-12s %6zu sessions: %zu opened in %.2f s = %.0f/s (%zu failed); cores: client %.2f, "
        "server %.2f; CPU per session: server %.0f us, client %.0f us; mean ms: connect %.2f, "
        "upgrade %.2f, challenge %.2f, ack %.2f; server RSS %ld KiB (+%ld), %.0f bytes/session\n",
        name, level, p.opened, p.seconds, p.rate(), p.failed, p.cpu.client, p.cpu.server,
        p.cpu.server * each, p.cpu.client * each, p.stage_ms[0], p.stage_ms[1], p.stage_ms[2],
        p.stage_ms[3], rss, rss - base, per);
    std::fflush(stdout);
  }
  CloseAll(streams);
  return f;
}

// The trials of one kind of load.
struct Series {
  const char* name;
  Load load;
  bench::Trials trials;
  Figures first;  // the first trial's, which alone reads memory
  bool has_first = false;
  size_t failed = 0;
  void Add(const Figures& f) {
    if (!has_first) first = f;
    has_first = true;
    trials.Add(f.largest.rate(), f.largest.cpu);
    failed += f.failed;
  }
  double rate() const { return trials.rate(); }
};

void PrintSeries(const Series& s, size_t sessions) {
  const auto& t = s.trials;
  std::printf(
      "%-50s %7.0f/s up to %zu sessions  client %5.2f cores (%4.0f us/session)  server %5.2f "
      "cores (%4.0f us/session)  [%s]\n",
      s.name, t.rate(), sessions, t.client_cores(), t.client_us(), t.server_cores(), t.server_us(),
      t.List().c_str());
}

std::vector<size_t> ParseLevels(const std::string& text) {
  std::vector<size_t> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::stoul(item));
  return out;
}

void RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string node_bin =
      (std::filesystem::absolute(argv[0]).parent_path() / "node").lexically_normal().string();
  std::vector<size_t> levels = {1000, 15000};
  // A client's opening costs more CPU than the bare server's (the connecting side runs most of
  // loopback TCP's handshake), so the client needs most of the threads to keep the bare server
  // busy.
  size_t concurrency = 1024;
  size_t threads = 12;
  size_t trials = 3;
  bool shared_listener = false;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--shared-listener") {
      shared_listener = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "flag %s needs a value\n", flag.c_str());
      return 2;
    }
    std::string value = argv[++i];
    if (flag == "--node") {
      node_bin = std::filesystem::absolute(value).string();
    } else if (flag == "--sessions") {
      levels = ParseLevels(value);
    } else if (flag == "--concurrency") {
      concurrency = std::stoul(value);
    } else if (flag == "--threads") {
      threads = std::stoul(value);
    } else if (flag == "--trials") {
      trials = std::max<size_t>(1, std::stoul(value));
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (levels.empty()) return 2;
  signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();

  // The bare server is forked before any thread exists.
  bare::Child server =
      bare::StartChild(bare::ServeSessions, {.threads = 0, .shared_listener = shared_listener});
  if (!server) {
    std::fprintf(stderr, "bare server did not start\n");
    return 1;
  }

  // Session i signs in with keys[i], the warm-up's sessions too.
  const size_t key_count = std::max(levels.back(), kWarmSessions);
  std::vector<Key> keys;
  keys.reserve(key_count);
  for (size_t i = 0; i < key_count; ++i) keys.push_back(Key::Generate());

  namespace tp = talvenor::tests::process;
  tp::TempDir dir;
  auto node = tp::StartNode(node_bin, dir.path(), {.env = {{"STORAGE_PATH", dir.Path("data")}}});
  if (!node.process) {
    std::fprintf(stderr, "node did not start: %s\n", node.error.c_str());
    bare::StopChild(server);
    return 1;
  }

  auto loopback = asio::ip::make_address("127.0.0.1");
  std::printf(
      "loadgen: %zu client threads, %zu handshakes in flight, %zu trials (medians); %u cores, "
      "load average %.1f\n",
      threads, concurrency, trials, std::thread::hardware_concurrency(), bench::LoadAverage());
  const Load base{.endpoint = tcp::endpoint(loopback, server.port),
                  .server = server.pid,
                  .kind = Target::kBare,
                  .threads = threads,
                  .concurrency = concurrency};
  Series on_node{"node"};
  on_node.load = base;
  on_node.load.endpoint = tcp::endpoint(loopback, uint16_t(node.port));
  on_node.load.server = node.process->pid();
  on_node.load.kind = Target::kNode;
  Series on_bare{"bare"};
  on_bare.load = base;
  Series more_threads{"bare, one more client thread"};
  more_threads.load = base;
  more_threads.load.threads = threads + 1;
  Series wider{"bare, twice the handshakes in flight"};
  wider.load = base;
  wider.load.concurrency = concurrency * 2;
  Series sign_in{"bare with the sign-in (challenge, Ed25519 verify)"};
  sign_in.load = base;
  sign_in.load.kind = Target::kBareSignIn;
  // Trials alternate between the node and the bare forms, so that a busy spell of the machine
  // falls on both.
  std::vector<Series*> order = {&on_node, &on_bare, &more_threads, &wider, &sign_in};
  for (size_t t = 0; t < trials; ++t) {
    for (Series* s : order) {
      bool report = t == 0 && (s == &on_node || s == &on_bare);
      s->Add(Measure(s->name, s->load, keys, levels, report));
    }
  }
  node.process->Stop(std::chrono::seconds(10));
  bare::StopChild(server);

  size_t failed = 0;
  for (Series* s : order) {
    PrintSeries(*s, levels.back());
    failed += s->failed;
  }
  const double b = on_bare.rate();
  if (b > 0) {
    const double best_client = std::max(more_threads.rate(), wider.rate());
    std::printf(
        "client check: one more client thread or twice the handshakes in flight gives %+.1f%% "
        "(%s)\n",
        100.0 * (best_client - b) / b,
        best_client > b * 1.10
            ? "the client limits the bare figure: raise --threads or --concurrency"
            : "the bare server is the limit");
    std::printf(
        "the sign-in's own work (challenge, Ed25519 verify) costs the bare server %.1f%% of its "
        "rate (%+.0f us of server CPU per session)\n",
        100.0 * (b - sign_in.rate()) / b, sign_in.trials.server_us() - on_bare.trials.server_us());
    std::printf(
        "node / bare: %.2f; node / bare with the sign-in: %.2f; in server CPU per session, the "
        "node spends %.1fx the bare server's, %.1fx that with the sign-in\n",
        on_node.rate() / b, talvenor::bench::Ratio(on_node.rate(), sign_in.rate()),
        talvenor::bench::Ratio(on_node.trials.server_us(), on_bare.trials.server_us()),
        talvenor::bench::Ratio(on_node.trials.server_us(), sign_in.trials.server_us()));
  }
  const auto& nb = on_node.first.bytes_per_session;
  const auto& bb = on_bare.first.bytes_per_session;
  for (size_t i = 0; i < nb.size() && i < bb.size(); ++i) {
    std::printf(
        "idle memory at %zu sessions: node %.0f bytes/session (%.1f KiB), bare %.0f "
        "bytes/session, node - bare %+.0f bytes\n",
        nb[i].first, nb[i].second, nb[i].second / 1024, bb[i].second, nb[i].second - bb[i].second);
  }
  if (failed) std::fprintf(stderr, "%zu sessions failed to open\n", failed);
  return failed == 0 ? 0 : 1;
}
