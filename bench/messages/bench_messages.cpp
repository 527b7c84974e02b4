// Message throughput and delivery latency through a real node, against a bare relay in the same
// run. N sender/recipient pairs: each sender sends ordinary messages (1 KiB payload, the
// recipient's accept receipt attached) to its recipient. The bare relay copies every frame of a
// sender to its paired recipient without any check; it runs in a child process with one event
// loop per core, like the node.
//
// Two phases per target: at full speed (each sender keeps `window` messages in flight) it reports
// messages/s; then at half of the node's full rate it reports p50/p99 delivery latency.
//
//   bench_messages [--node PATH] [--pairs 64] [--seconds 5] [--window 8] [--threads 4]
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/support/wsauth.h"
#include "internal/crypto/crypto.h"
#include "platform/asio/asio.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace crypto = talvenor::crypto;
namespace json = talvenor::platform::json;
namespace encoding = talvenor::platform::encoding;
using asio::ip::tcp;
using talvenor::platform::kUseTuple;
using talvenor::platform::Task;
using Clock = std::chrono::steady_clock;
using talvenor::bench::Key;
using talvenor::bench::WsStream;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------------------------
// The bare relay: "/ws" connections; the first message names the pair and role ("S 12" / "R 12").
// Every later message of a sender is written to its recipient. One io_context per thread; a
// connection's writes are queued on its own context.

class RelayConn : public std::enable_shared_from_this<RelayConn> {
 public:
  explicit RelayConn(tcp::socket s) : ws_(std::move(s)) {}
  WsStream& ws() { return ws_; }
  asio::any_io_executor executor() { return ws_.get_executor(); }

  // Any thread: queue one frame for this connection.
  void Send(std::shared_ptr<std::string> frame) {
    asio::post(executor(), [self = shared_from_this(), frame] {
      self->queue_.push_back(frame);
      if (!self->writing_) {
        self->writing_ = true;
        asio::co_spawn(self->executor(), WriteLoop(self), asio::detached);
      }
    });
  }

 private:
  static Task<void> WriteLoop(std::shared_ptr<RelayConn> self) {
    while (!self->queue_.empty()) {
      auto frame = self->queue_.front();
      self->queue_.pop_front();
      auto [ec, n] = co_await self->ws_.async_write(asio::buffer(*frame), kUseTuple);
      if (ec) {
        self->queue_.clear();
        break;
      }
    }
    self->writing_ = false;
  }
  WsStream ws_;
  std::deque<std::shared_ptr<std::string>> queue_;
  bool writing_ = false;
};

struct RelayTable {
  std::mutex mu;
  std::unordered_map<std::string, std::weak_ptr<RelayConn>> recipients;
};

Task<void> RelayServe(tcp::socket socket, RelayTable* table) {
  socket.set_option(tcp::no_delay(true));
  auto conn = std::make_shared<RelayConn>(std::move(socket));
  auto [aec] = co_await conn->ws().async_accept(kUseTuple);
  if (aec) co_return;
  conn->ws().text(true);
  beast::flat_buffer buf;
  auto [hec, hn] = co_await conn->ws().async_read(buf, kUseTuple);
  if (hec) co_return;
  std::string hello = beast::buffers_to_string(buf.data());
  buf.consume(buf.size());
  std::string pair = hello.substr(2);
  if (hello.rfind("R ", 0) == 0) {
    {
      std::lock_guard<std::mutex> lock(table->mu);
      table->recipients[pair] = conn;
    }
    // Recipients only read (to see the close).
    for (;;) {
      auto [ec, n] = co_await conn->ws().async_read(buf, kUseTuple);
      if (ec) co_return;
      buf.consume(buf.size());
    }
  }
  std::shared_ptr<RelayConn> peer;
  {
    std::lock_guard<std::mutex> lock(table->mu);
    peer = table->recipients[pair].lock();
  }
  for (;;) {
    auto [ec, n] = co_await conn->ws().async_read(buf, kUseTuple);
    if (ec) co_return;
    auto frame = std::make_shared<std::string>(beast::buffers_to_string(buf.data()));
    buf.consume(buf.size());
    if (peer) peer->Send(std::move(frame));
  }
}

Task<void> RelayAccept(tcp::acceptor* acceptor, std::vector<asio::io_context*> contexts,
                       RelayTable* table) {
  size_t next = 0;
  for (;;) {
    asio::io_context& ctx = *contexts[next++ % contexts.size()];
    auto [ec, socket] = co_await acceptor->async_accept(ctx, kUseTuple);
    if (ec) co_return;
    asio::co_spawn(ctx, RelayServe(std::move(socket), table), asio::detached);
  }
}

// Runs in the forked child: serves until killed.
[[noreturn]] void RunRelay(int listen_fd) {
  size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::io_context*> raw;
  for (size_t i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    raw.push_back(contexts.back().get());
  }
  tcp::acceptor acceptor(*raw[0], tcp::v4(), listen_fd);
  RelayTable table;
  asio::co_spawn(*raw[0], RelayAccept(&acceptor, raw, &table), asio::detached);
  std::vector<std::thread> pool;
  for (size_t i = 1; i < threads; ++i) {
    pool.emplace_back([c = raw[i]] {
      auto guard = asio::make_work_guard(*c);
      c->run();
    });
  }
  raw[0]->run();
  std::_Exit(0);
}

// ---------------------------------------------------------------------------------------------
// The load side.

struct Pair {
  Key sender, recipient;
  std::string frame_head, frame_tail;  // the send frame around the envelope id
  std::unique_ptr<WsStream> out, in;
  // Send times by sequence number; ring sized to the window cap.
  std::vector<Clock::time_point> sent_at;
  uint64_t sent = 0, received = 0;
  std::unique_ptr<asio::steady_timer> wake;  // wakes the sender when the window opens
  std::vector<double> latencies_us;
  bool failed = false;
};

struct Settings {
  size_t pairs = 64;
  double seconds = 5;
  size_t window = 8;
  size_t threads = 4;
  std::string node;
};

constexpr size_t kRing = 1 << 16;

struct Phase {
  bool node = false;
  double rate = 0;  // messages/s per pair; 0 = as fast as the window allows
  Clock::time_point measure_from, measure_to;
  std::atomic<uint64_t> delivered{0};
  std::atomic<bool> stop{false};
};

std::string Payload1KiB() {
  std::string bytes(1024, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  return bytes;
}

void BuildFrames(Pair& p) {
  const int64_t now = UnixNow();
  const std::string receipt_sig =
      crypto::Sign(p.recipient.priv, *crypto::AcceptInput(p.sender.text, now));
  const std::string receipt = json::Writer()
                                  .String("receiver", p.recipient.text)
                                  .String("sender", p.sender.text)
                                  .Int("issued_at", now)
                                  .Bytes("sig", receipt_sig)
                                  .Text();
  // {"type":"send_message","payload":{"envelope":{"id":"<n>",...},"accept_receipt":{...}}}
  p.frame_head = R"({"type":"send_message","payload":{"envelope":{"id":")";
  p.frame_tail = R"(","from":")" + p.sender.text + R"(","to":")" + p.recipient.text +
                 R"(","payload":")" + encoding::StdEncode(Payload1KiB()) + R"(","ts":)" +
                 std::to_string(now) + R"(},"accept_receipt":)" + receipt + "}}";
}

// The sequence number from the envelope id of a delivered (or relayed) frame.
bool ParseSeq(std::string_view frame, uint64_t* seq) {
  size_t at = frame.find(R"("id":")");
  if (at == std::string_view::npos) return false;
  at += 6;
  uint64_t v = 0;
  bool any = false;
  while (at < frame.size() && frame[at] >= '0' && frame[at] <= '9') {
    v = v * 10 + static_cast<uint64_t>(frame[at++] - '0');
    any = true;
  }
  *seq = v;
  return any;
}

Task<std::unique_ptr<WsStream>> Open(tcp::endpoint ep, bool node, const Key& key,
                                     std::string hello) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_unique<WsStream>(ex);
  auto [cec] = co_await ws->next_layer().async_connect(ep, kUseTuple);
  if (cec) co_return nullptr;
  ws->next_layer().set_option(tcp::no_delay(true));
  auto [hec] = co_await ws->async_handshake("127.0.0.1", "/ws", kUseTuple);
  if (hec) co_return nullptr;
  ws->text(true);
  if (node) {
    bool ok = co_await talvenor::bench::Authenticate(*ws, key, hello);
    if (!ok) co_return nullptr;
  } else {
    auto [wec, wn] = co_await ws->async_write(asio::buffer(hello), kUseTuple);
    if (wec) co_return nullptr;
  }
  co_return ws;
}

Task<void> Connect(Pair* p, tcp::endpoint ep, bool node, size_t index, std::atomic<size_t>* done) {
  // Named values and one co_await per statement: GCC 12 mishandles temporaries around them.
  const std::string id = std::to_string(index);
  std::string in_hello = node ? "r" + id : "R " + id;
  std::string out_hello = node ? "s" + id : "S " + id;
  std::unique_ptr<WsStream> in = co_await Open(ep, node, p->recipient, std::move(in_hello));
  p->in = std::move(in);
  if (p->in) {
    std::unique_ptr<WsStream> out = co_await Open(ep, node, p->sender, std::move(out_hello));
    p->out = std::move(out);
  }
  p->failed = !p->in || !p->out;
  done->fetch_add(1);
}

Task<void> Receive(Pair* p, Phase* phase) {
  beast::flat_buffer buf;
  while (!phase->stop.load(std::memory_order_relaxed)) {
    auto [ec, n] = co_await p->in->async_read(buf, kUseTuple);
    if (ec) break;
    auto now = Clock::now();
    std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
    uint64_t seq = 0;
    if (ParseSeq(text, &seq) && seq < p->sent) {
      p->received++;
      if (now >= phase->measure_from && now < phase->measure_to) {
        phase->delivered.fetch_add(1, std::memory_order_relaxed);
        p->latencies_us.push_back(
            std::chrono::duration<double, std::micro>(now - p->sent_at[seq % kRing]).count());
      }
      p->wake->cancel();
    }
    buf.consume(buf.size());
  }
}

// Drains what the node sends back to a sender ("send_ack").
Task<void> DrainSender(Pair* p, Phase* phase) {
  beast::flat_buffer buf;
  while (!phase->stop.load(std::memory_order_relaxed)) {
    auto [ec, n] = co_await p->out->async_read(buf, kUseTuple);
    if (ec) break;
    buf.consume(buf.size());
  }
}

Task<void> SendLoop(Pair* p, Phase* phase, size_t window) {
  auto interval = phase->rate > 0 ? std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(1.0 / phase->rate))
                                  : Clock::duration::zero();
  auto next = Clock::now();
  std::string frame;
  while (!phase->stop.load(std::memory_order_relaxed)) {
    if (p->sent - p->received >= window) {
      p->wake->expires_after(std::chrono::milliseconds(50));
      co_await p->wake->async_wait(kUseTuple);
      continue;
    }
    if (interval.count() > 0) {
      auto now = Clock::now();
      if (now < next) {
        p->wake->expires_at(next);
        co_await p->wake->async_wait(kUseTuple);
        continue;  // a delivery may have woken us early
      }
      next += interval;
      if (next < now - std::chrono::milliseconds(100)) next = now;  // do not burst after a stall
    }
    const uint64_t seq = p->sent;
    frame.assign(p->frame_head).append(std::to_string(seq)).append(p->frame_tail);
    p->sent_at[seq % kRing] = Clock::now();
    p->sent++;
    auto [ec, n] = co_await p->out->async_write(asio::buffer(frame), kUseTuple);
    if (ec) break;
  }
}

struct Result {
  double rate = 0;  // delivered messages per second in the measured window
  double p50_us = 0, p99_us = 0;
  size_t failed_pairs = 0;
};

class Loaders {
 public:
  explicit Loaders(size_t n) {
    for (size_t i = 0; i < n; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
    for (auto& c : contexts_) {
      threads_.emplace_back([ctx = c.get()] {
        auto guard = asio::make_work_guard(*ctx);
        ctx->run();
      });
    }
  }
  ~Loaders() {
    for (auto& c : contexts_) c->stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& At(size_t i) { return *contexts_[i % contexts_.size()]; }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<std::thread> threads_;
};

// One measured phase against one target with fresh connections.
Result RunPhase(const Settings& s, tcp::endpoint ep, bool node, double total_rate) {
  Loaders loaders(s.threads);
  std::vector<Pair> pairs(s.pairs);
  for (auto& p : pairs) {
    p.sender = Key::Generate();
    p.recipient = Key::Generate();
    BuildFrames(p);
    p.sent_at.resize(kRing);
  }
  std::atomic<size_t> connected{0};
  for (size_t i = 0; i < pairs.size(); ++i) {
    pairs[i].wake = std::make_unique<asio::steady_timer>(loaders.At(i));
    asio::co_spawn(loaders.At(i), Connect(&pairs[i], ep, node, i, &connected), asio::detached);
  }
  while (connected.load() < pairs.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Result r;
  for (auto& p : pairs) r.failed_pairs += p.failed;
  if (r.failed_pairs) return r;
  // Let every session register before the first message.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  Phase phase;
  phase.node = node;
  phase.rate = total_rate > 0 ? total_rate / static_cast<double>(s.pairs) : 0;
  const auto warmup = std::chrono::milliseconds(1000);
  phase.measure_from = Clock::now() + warmup;
  phase.measure_to = phase.measure_from + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(s.seconds));
  // Every loop must have ended before the pairs and the phase go away.
  std::atomic<size_t> running{0};
  auto done = [&running](std::exception_ptr) { running.fetch_sub(1); };
  for (size_t i = 0; i < pairs.size(); ++i) {
    running += node ? 3 : 2;
    asio::co_spawn(loaders.At(i), Receive(&pairs[i], &phase), done);
    if (node) asio::co_spawn(loaders.At(i), DrainSender(&pairs[i], &phase), done);
    asio::co_spawn(loaders.At(i), SendLoop(&pairs[i], &phase, s.window), done);
  }
  std::this_thread::sleep_until(phase.measure_to + std::chrono::milliseconds(200));
  phase.stop = true;
  // Closing the sockets ends the loops; each is closed on its own context.
  std::atomic<size_t> closed{0};
  for (size_t i = 0; i < pairs.size(); ++i) {
    asio::post(loaders.At(i), [&, i] {
      beast::error_code ec;
      pairs[i].out->next_layer().close(ec);
      pairs[i].in->next_layer().close(ec);
      pairs[i].wake->cancel();
      closed++;
    });
  }
  while (closed.load() < pairs.size() || running.load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::vector<double> all;
  for (auto& p : pairs) all.insert(all.end(), p.latencies_us.begin(), p.latencies_us.end());
  std::sort(all.begin(), all.end());
  r.rate = static_cast<double>(phase.delivered.load()) / s.seconds;
  if (!all.empty()) {
    r.p50_us = all[all.size() / 2];
    r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return r;
}

// Starts the node in a fresh storage directory with its log in a file; returns its pid.
pid_t StartNode(const std::string& binary, const std::string& dir, int port) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (chdir(dir.c_str()) != 0) std::_Exit(127);
    FILE* log = std::fopen((dir + "/node.log").c_str(), "w");
    if (log) dup2(fileno(log), 2);
    setenv("PORT", std::to_string(port).c_str(), 1);
    setenv("STORAGE_PATH", (dir + "/data").c_str(), 1);
    unsetenv("ADMIN_TOKEN");
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  return pid;
}

bool WaitForLog(const std::string& path, const std::string& text, std::chrono::seconds timeout) {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A base port P with TCP P, TCP P+1 and UDP P+2 free, below the ephemeral range.
int FreeBasePort() {
  asio::io_context ctx;
  std::srand(static_cast<unsigned>(getpid()));
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = 20000 + std::rand() % 10000;
    boost::system::error_code e1, e2, e3;
    tcp::acceptor a(ctx), b(ctx);
    asio::ip::udp::socket u(ctx);
    auto addr = asio::ip::make_address("0.0.0.0");
    a.open(tcp::v4(), e1);
    if (!e1) a.bind(tcp::endpoint(addr, static_cast<unsigned short>(port)), e1);
    b.open(tcp::v4(), e2);
    if (!e2) b.bind(tcp::endpoint(addr, static_cast<unsigned short>(port + 1)), e2);
    u.open(asio::ip::udp::v4(), e3);
    if (!e3) u.bind(asio::ip::udp::endpoint(addr, static_cast<unsigned short>(port + 2)), e3);
    if (!e1 && !e2 && !e3) return port;
  }
  return 23456;
}

void Print(const char* what, const Result& r) {
  std::printf("%-34s %10.0f msg/s   p50 %8.1f us   p99 %8.1f us\n", what, r.rate, r.p50_us,
              r.p99_us);
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--node")
      s.node = value;
    else if (flag == "--pairs")
      s.pairs = std::stoul(value);
    else if (flag == "--seconds")
      s.seconds = std::stod(value);
    else if (flag == "--window")
      s.window = std::stoul(value);
    else if (flag == "--threads")
      s.threads = std::stoul(value);
  }
  if (!s.node.empty()) s.node = std::filesystem::absolute(s.node).string();
  if (s.node.empty()) {
    s.node = (std::filesystem::absolute(argv[0]).parent_path() / "node").string();
  }
  signal(SIGPIPE, SIG_IGN);

  // The bare relay's listener is opened before any thread exists, then served by a child.
  asio::io_context setup;
  tcp::acceptor relay_listener(setup, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  relay_listener.listen(1024);
  tcp::endpoint relay_ep = relay_listener.local_endpoint();
  pid_t relay = fork();
  if (relay == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    RunRelay(relay_listener.release());
  }
  relay_listener.close();

  char tmpl[] = "/tmp/bench_messages_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  int port = FreeBasePort();
  pid_t node = StartNode(s.node, dir, port);
  int status = 0;
  if (!WaitForLog(dir + "/node.log", "WebSocket API listening", std::chrono::seconds(60))) {
    std::fprintf(stderr, "node did not start (log in %s/node.log)\n", dir.c_str());
    kill(node, SIGKILL);
    kill(relay, SIGKILL);
    waitpid(node, &status, 0);
    waitpid(relay, &status, 0);
    return 1;
  }
  tcp::endpoint node_ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));

  std::printf("%zu pairs, 1 KiB ordinary messages, window %zu, %.0f s per phase\n", s.pairs,
              s.window, s.seconds);
  Result bare = RunPhase(s, relay_ep, false, 0);
  Result full = RunPhase(s, node_ep, true, 0);
  Result half = RunPhase(s, node_ep, true, full.rate / 2);
  Result bare_half = RunPhase(s, relay_ep, false, full.rate / 2);
  int rc = 0;
  if (bare.failed_pairs || full.failed_pairs || half.failed_pairs) {
    std::fprintf(stderr, "connections failed: bare %zu, node %zu/%zu\n", bare.failed_pairs,
                 full.failed_pairs, half.failed_pairs);
    rc = 1;
  }
  Print("bare relay, full speed", bare);
  Print("node, full speed", full);
  Print("bare relay, half the node's rate", bare_half);
  Print("node, half its full rate", half);
  if (bare.rate > 0) std::printf("node / bare relay rate: %.1f%%\n", 100.0 * full.rate / bare.rate);

  kill(node, SIGTERM);
  kill(relay, SIGKILL);
  waitpid(node, &status, 0);
  waitpid(relay, &status, 0);
  std::filesystem::remove_all(dir);
  return rc;
}
