// Load tool for the client service: opens many authenticated sessions against a real node, reports
// handshakes per second and, holding the sessions idle, the node's resident memory per session.
// The same run repeats the exercise against a bare WebSocket server (upgrade plus one message
// round trip, no crypto) in a child process, which gives the ceiling the node is compared with.
// Each phase also prints the CPU time the server and the clients spent per session and the mean
// wall time of each stage of an opening, which shows where a slow run waits.
//
//   bench_loadgen [--node PATH] [--sessions 1000,15000] [--concurrency 512] [--threads 8]
//
// Without --node it starts the node binary that sits beside it.
#include <netinet/in.h>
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
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/wsauth.h"
#include "platform/asio/asio.h"
#include "tests/support/process/node.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using talvenor::platform::kUseTuple;
using talvenor::platform::Task;
using Clock = std::chrono::steady_clock;
using talvenor::bench::Key;
using talvenor::bench::WsStream;

// Resident memory of a process in KiB.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// CPU time (user + system) a process has used so far, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The client threads: one io_context each, sessions spread over them.
class Clients {
 public:
  explicit Clients(size_t threads) {
    for (size_t i = 0; i < threads; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(contexts_.back()->get_executor());
    }
    for (auto& ctx : contexts_) threads_.emplace_back([c = ctx.get()] { c->run(); });
  }
  ~Clients() {
    guards_.clear();
    for (auto& ctx : contexts_) ctx->stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& At(size_t i) { return *contexts_[i % contexts_.size()]; }
  size_t size() const { return contexts_.size(); }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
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
  bool authenticate = true;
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

constexpr uint32_t kSources = 16;

// One worker: opens sessions one after another until the run has enough.
Task<void> Worker(Run* run) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    size_t i = run->next.fetch_add(1);
    if (i >= run->target) break;
    auto ws = std::make_unique<WsStream>(ex);
    bool ok = false;
    auto t0 = Clock::now();
    // Sources spread over several loopback addresses: with tens of thousands of connections to
    // one address and port, the kernel's search for a free source port dominates the client.
    auto& sock = ws->next_layer();
    boost::system::error_code bec;
    sock.open(tcp::v4(), bec);
    int one = 1;
    if (!bec)
      ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (!bec)
      sock.bind(tcp::endpoint(asio::ip::address_v4(0x7f000001u + 1 + uint32_t(i % kSources)), 0),
                bec);
    auto [cec] = co_await ws->next_layer().async_connect(run->endpoint, kUseTuple);
    if (!cec) {
      run->stages.connect += Micros(t0);
      ws->next_layer().set_option(tcp::no_delay(true));
      auto t1 = Clock::now();
      auto [hec] = co_await ws->async_handshake("127.0.0.1", "/ws", kUseTuple);
      if (!hec) {
        run->stages.upgrade += Micros(t1);
        if (run->authenticate) {
          talvenor::bench::AuthTimes times;
          ok = co_await talvenor::bench::Authenticate(*ws, (*run->keys)[i],
                                                      "bench-" + std::to_string(i), &times);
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
  double server_cpu = 0;    // seconds of CPU the server used during the phase
  double client_cpu = 0;    // and this process (the clients)
  double stage_ms[4] = {};  // mean wall time of connect, upgrade, challenge, ack
};

// Opens sessions [from, to) with `concurrency` workers; blocks until all are attempted.
Phase Open(Clients& clients, Run& run, pid_t server_pid, size_t from, size_t to,
           size_t concurrency) {
  run.next = from;
  run.done = from;
  run.failed = 0;
  run.target = to;
  run.stages.connect = run.stages.upgrade = run.stages.challenge = run.stages.ack = 0;
  double server_cpu = CpuSeconds(server_pid);
  double client_cpu = CpuSeconds(getpid());
  auto start = Clock::now();
  for (size_t w = 0; w < concurrency; ++w) {
    asio::co_spawn(clients.At(w), Worker(&run), asio::detached);
  }
  while (run.done.load() < to) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Phase p;
  p.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  p.server_cpu = CpuSeconds(server_pid) - server_cpu;
  p.client_cpu = CpuSeconds(getpid()) - client_cpu;
  p.failed = run.failed.load();
  p.opened = (to - from) - p.failed;
  double n = double(std::max<size_t>(p.opened, 1)) * 1000.0;
  p.stage_ms[0] = double(run.stages.connect) / n;
  p.stage_ms[1] = double(run.stages.upgrade) / n;
  p.stage_ms[2] = double(run.stages.challenge) / n;
  p.stage_ms[3] = double(run.stages.ack) / n;
  return p;
}

void CloseAll(Clients& clients, std::vector<std::unique_ptr<WsStream>>& streams) {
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
  (void)clients;
}

struct Figures {
  double handshakes_per_s = 0;                               // over every phase
  double largest_per_s = 0;                                  // over the largest phase alone
  std::vector<std::pair<size_t, double>> bytes_per_session;  // (sessions, bytes)
  size_t failed = 0;
};

Figures Measure(const char* name, pid_t server_pid, tcp::endpoint endpoint, bool authenticate,
                const std::vector<Key>& keys, const std::vector<size_t>& levels, size_t concurrency,
                size_t threads) {
  Clients clients(threads);
  std::vector<std::unique_ptr<WsStream>> streams(levels.back());
  Run run;
  run.authenticate = authenticate;
  run.endpoint = endpoint;
  run.keys = &keys;
  run.streams = &streams;
  Figures f;

  // Warm-up: the server's allocator and tables reach their steady state.
  {
    std::vector<std::unique_ptr<WsStream>> warm(200);
    run.streams = &warm;
    Open(clients, run, server_pid, 0, warm.size(), std::min<size_t>(concurrency, 64));
    CloseAll(clients, warm);
    run.streams = &streams;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  long base = RssKiB(server_pid);
  size_t opened = 0;
  double seconds = 0;
  size_t from = 0;
  for (size_t level : levels) {
    Phase p = Open(clients, run, server_pid, from, level, concurrency);
    opened += p.opened;
    seconds += p.seconds;
    f.failed += p.failed;
    if (level == levels.back() && p.seconds > 0) f.largest_per_s = double(p.opened) / p.seconds;
    from = level;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    long rss = RssKiB(server_pid);
    double per = double(rss - base) * 1024.0 / double(level);
    f.bytes_per_session.emplace_back(level, per);
    double each = 1e6 / double(std::max<size_t>(p.opened, 1));
    std::printf(
        "%-5s %6zu sessions: %zu opened in %.2f s = %.0f/s (%zu failed); CPU per session: "
        "server %.0f us, clients %.0f us; mean ms: connect %.2f, upgrade %.2f, challenge %.2f, "
        "ack %.2f; server RSS %ld KiB (+%ld), %.0f bytes/session\n",
        name, level, p.opened, p.seconds, p.seconds > 0 ? double(p.opened) / p.seconds : 0.0,
        p.failed, p.server_cpu * each, p.client_cpu * each, p.stage_ms[0], p.stage_ms[1],
        p.stage_ms[2], p.stage_ms[3], rss, rss - base, per);
    std::fflush(stdout);
  }
  f.handshakes_per_s = seconds > 0 ? double(opened) / seconds : 0;
  CloseAll(clients, streams);
  return f;
}

// ---- the bare WebSocket server (child process) ----

Task<void> BareSession(tcp::socket socket) {
  WsStream ws(std::move(socket));
  auto [aec] = co_await ws.async_accept(kUseTuple);
  if (aec) co_return;
  beast::flat_buffer buffer;
  while (true) {
    auto [rec, rn] = co_await ws.async_read(buffer, kUseTuple);
    if (rec) break;
    ws.text(ws.got_text());
    auto [wec, wn] = co_await ws.async_write(buffer.data(), kUseTuple);
    if (wec) break;
    buffer.consume(buffer.size());
  }
}

// Every thread accepts on its own descriptor of the one listening socket and hands the
// connections to the threads in turn, as the node does.
struct BareContexts {
  std::vector<std::unique_ptr<asio::io_context>> ctxs;
  std::atomic<size_t> next{0};
  asio::io_context& Next() { return *ctxs[next.fetch_add(1) % ctxs.size()]; }
};

Task<void> BareAccept(tcp::acceptor* acceptor, BareContexts* pool) {
  while (true) {
    auto [ec, socket] = co_await acceptor->async_accept(pool->Next(), kUseTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      continue;
    }
    socket.set_option(tcp::no_delay(true));
    auto ex = socket.get_executor();
    asio::co_spawn(ex, BareSession(std::move(socket)), asio::detached);
  }
}

[[noreturn]] void RunBareServer(int ready_fd) {
  size_t n = std::max(1u, std::thread::hardware_concurrency());
  BareContexts pool;
  auto& ctxs = pool.ctxs;
  for (size_t i = 0; i < n; ++i) ctxs.push_back(std::make_unique<asio::io_context>(1));
  std::vector<std::unique_ptr<tcp::acceptor>> accs;
  accs.push_back(std::make_unique<tcp::acceptor>(
      *ctxs[0], tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  accs[0]->listen(asio::socket_base::max_listen_connections);
  for (size_t i = 1; i < n; ++i) {
    accs.push_back(
        std::make_unique<tcp::acceptor>(*ctxs[i], tcp::v4(), ::dup(accs[0]->native_handle())));
  }
  uint16_t port = accs[0]->local_endpoint().port();
  (void)!write(ready_fd, &port, sizeof port);
  close(ready_fd);
  for (size_t i = 0; i < n; ++i) {
    asio::co_spawn(*ctxs[i], BareAccept(accs[i].get(), &pool), asio::detached);
  }
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : ctxs) guards.emplace_back(c->get_executor());
  for (size_t i = 1; i < n; ++i) threads.emplace_back([c = ctxs[i].get()] { c->run(); });
  ctxs[0]->run();
  _exit(0);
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
  size_t concurrency = 512;
  size_t threads = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--node") {
      node_bin = std::filesystem::absolute(value).string();
    } else if (flag == "--sessions") {
      levels = ParseLevels(value);
    } else if (flag == "--concurrency") {
      concurrency = std::stoul(value);
    } else if (flag == "--threads") {
      threads = std::stoul(value);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (levels.empty()) return 2;
  signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();

  // The bare server is forked before any thread exists.
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 1;
  pid_t bare_pid = fork();
  if (bare_pid == 0) {
    close(pipe_fds[0]);
    RunBareServer(pipe_fds[1]);
  }
  close(pipe_fds[1]);
  uint16_t bare_port = 0;
  if (read(pipe_fds[0], &bare_port, sizeof bare_port) != sizeof bare_port) return 1;
  close(pipe_fds[0]);

  std::vector<Key> keys;
  keys.reserve(levels.back());
  for (size_t i = 0; i < levels.back(); ++i) keys.push_back(Key::Generate());

  namespace tp = talvenor::tests::process;
  tp::TempDir dir;
  auto node = tp::StartNode(node_bin, dir.path(), {.env = {{"STORAGE_PATH", dir.Path("data")}}});
  if (!node.process) {
    std::fprintf(stderr, "node did not start: %s\n", node.error.c_str());
    kill(bare_pid, SIGKILL);
    waitpid(bare_pid, nullptr, 0);
    return 1;
  }
  const int port = node.port;

  auto loopback = asio::ip::make_address("127.0.0.1");
  std::printf("loadgen: %zu client threads, %zu handshakes in flight, %u cores\n", threads,
              concurrency, std::thread::hardware_concurrency());
  Figures n = Measure("node", node.process->pid(), tcp::endpoint(loopback, uint16_t(port)), true,
                      keys, levels, concurrency, threads);
  node.process->Stop(std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Figures b = Measure("bare", bare_pid, tcp::endpoint(loopback, bare_port), false, keys, levels,
                      concurrency, threads);
  kill(bare_pid, SIGTERM);
  waitpid(bare_pid, nullptr, 0);

  std::printf(
      "node: %.0f authenticated handshakes/s over all phases, %.0f/s at %zu sessions; bare "
      "WebSocket: %.0f upgrades+round trips/s, %.0f/s at %zu; ratio %.2f, %.2f\n",
      n.handshakes_per_s, n.largest_per_s, levels.back(), b.handshakes_per_s, b.largest_per_s,
      levels.back(), b.handshakes_per_s > 0 ? n.handshakes_per_s / b.handshakes_per_s : 0.0,
      b.largest_per_s > 0 ? n.largest_per_s / b.largest_per_s : 0.0);
  for (size_t i = 0; i < levels.size(); ++i) {
    std::printf(
        "idle memory at %zu sessions: node %.0f bytes/session (%.1f KiB), bare %.0f "
        "bytes/session\n",
        levels[i], n.bytes_per_session[i].second, n.bytes_per_session[i].second / 1024,
        b.bytes_per_session[i].second);
  }
  return (n.failed == 0 && b.failed == 0) ? 0 : 1;
}
