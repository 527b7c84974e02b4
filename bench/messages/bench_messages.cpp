// Message throughput and delivery latency through a real node, against the bare relay in the same
// run. N sender/recipient pairs: each sender sends ordinary messages (1 KiB payload, the
// recipient's accept receipt attached) to its recipient. The bare relay (bench/bare) writes every
// message of a sender to its paired recipient without any check; a second form of it also sends
// the sender a receipt per message, as the node's "send_ack" does, which names what that reply
// costs.
//
// Each trial runs, with fresh connections each: the node; the bare relay; the bare relay with one
// more client thread and with twice the window (when neither raises the figure, the relay is the
// limit, not the client); the bare relay with receipts. The figures are medians over the trials,
// each printed with the CPU the load client and the server used (in cores). Last, at half of the
// node's full rate, the p50/p99 delivery latency of both.
//
//   bench_messages [--node PATH] [--pairs 64] [--seconds 2] [--window 32] [--threads 6]
//                  [--trials 3] [--latency-rate 0] [--shared-listener]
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare/frames.h"
#include "bench/bare/server.h"
#include "bench/support/load.h"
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
namespace bare = talvenor::bench::bare;
using asio::ip::tcp;
using talvenor::bench::CpuMeter;
using talvenor::bench::Key;
using talvenor::bench::Loaders;
using talvenor::bench::WsStream;
using talvenor::platform::kUseTuple;
using talvenor::platform::Task;
using Clock = std::chrono::steady_clock;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a phase runs against.
enum class Target {
  kNode,
  kBare,         // the bare relay
  kBareReceipt,  // the bare relay that also answers every message to its sender
};

bool Acknowledged(Target t) { return t != Target::kBare; }

struct Pair {
  Key sender, recipient;
  std::string frame_head, frame_tail;  // the send frame around the envelope id
  std::unique_ptr<WsStream> out, in;
  // Send times by sequence number; ring sized to the window cap.
  std::vector<Clock::time_point> sent_at;
  uint64_t sent = 0, received = 0;
  std::unique_ptr<asio::steady_timer> wake;  // wakes the sender when the window opens
  std::vector<double> latencies_us;
  std::vector<std::string> pings;  // ping payloads the sender's connection still has to answer
  bool failed = false;
};

struct Settings {
  size_t pairs = 64;
  double seconds = 2;
  // Messages in flight per pair. Eight leave the batching bare relay waiting on round trips: it
  // rises with the window up to about 32, the node does not.
  size_t window = 32;
  size_t threads = 6;
  size_t trials = 3;
  // The rate of the latency phases (messages/s over all pairs); 0: half the node's full rate. A
  // fixed rate compares the latency of two node builds under the same load.
  double latency_rate = 0;
  bool shared_listener = false;
  std::string node;
};

constexpr size_t kRing = 1 << 16;

struct Phase {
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

Task<void> Connect(Pair* p, tcp::endpoint ep, Target target, size_t index,
                   std::atomic<size_t>* done) {
  // Named values and one co_await per statement: GCC 12 mishandles temporaries around them.
  const std::string id = std::to_string(index);
  const bool node = target == Target::kNode;
  std::string in_hello = node ? "r" + id : "R " + id;
  std::string out_hello = node ? "s" + id : (target == Target::kBare ? "S " : "A ") + id;
  std::unique_ptr<WsStream> in = co_await Open(ep, node, p->recipient, std::move(in_hello));
  p->in = std::move(in);
  if (p->in) {
    std::unique_ptr<WsStream> out = co_await Open(ep, node, p->sender, std::move(out_hello));
    p->out = std::move(out);
  }
  p->failed = !p->in || !p->out;
  done->fetch_add(1);
}

// After the upgrade (and the sign-in) the client frames by itself: a sender writes every frame the
// window allows in one write, a reader takes whole chunks. Beast's stream would spend a write and
// a coroutine resumption per message, and the client shares the machine with the server.
class FrameReader {
 public:
  // Reads once more into the buffer; false when the connection failed.
  static Task<bool> Fill(FrameReader* r, tcp::socket* socket) {
    std::memmove(r->buf_.data(), r->buf_.data() + r->at_, r->have_ - r->at_);
    r->have_ -= r->at_;
    r->at_ = 0;
    if (r->have_ == r->buf_.size()) r->buf_.resize(r->buf_.size() * 2);
    auto [ec, n] = co_await socket->async_read_some(
        asio::buffer(r->buf_.data() + r->have_, r->buf_.size() - r->have_), kUseTuple);
    if (ec) co_return false;
    r->have_ += n;
    co_return true;
  }
  // The next whole frame read so far; false when more must be read or the framing is broken.
  bool Next(bare::Frame* f) {
    size_t used = 0;
    auto parsed = bare::ParseFrame(
        bare::From::kServer, std::span<char>(buf_.data() + at_, have_ - at_), kMaxFrame, f, &used);
    if (parsed == bare::Parsed::kBad) bad_ = true;
    if (parsed != bare::Parsed::kFrame) return false;
    at_ += used;
    return true;
  }
  bool bad() const { return bad_; }

 private:
  static constexpr size_t kMaxFrame = 1 << 20;
  std::vector<char> buf_ = std::vector<char>(64 << 10);
  size_t at_ = 0, have_ = 0;
  bool bad_ = false;
};

// A cheap source of masking keys (a load tool's keys need not be secret).
uint32_t NextMask(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return uint32_t(state >> 16);
}

Task<void> Receive(Pair* p, Phase* phase) {
  FrameReader reader;
  tcp::socket& socket = p->in->next_layer();
  std::string pongs;
  uint64_t masks = reinterpret_cast<uintptr_t>(p) | 1;
  while (!phase->stop.load(std::memory_order_relaxed)) {
    bool ok = co_await FrameReader::Fill(&reader, &socket);
    if (!ok) break;
    auto now = Clock::now();
    bare::Frame f;
    while (reader.Next(&f)) {
      if (f.opcode == bare::kPing) {
        bare::AppendClientFrame(pongs, bare::kPong, true,
                                std::string_view(f.payload.data(), f.payload.size()),
                                NextMask(masks));
        continue;
      }
      std::string_view text(f.payload.data(), f.payload.size());
      uint64_t seq = 0;
      if (!ParseSeq(text, &seq) || seq >= p->sent) continue;
      p->received++;
      if (now >= phase->measure_from && now < phase->measure_to) {
        phase->delivered.fetch_add(1, std::memory_order_relaxed);
        p->latencies_us.push_back(
            std::chrono::duration<double, std::micro>(now - p->sent_at[seq % kRing]).count());
      }
    }
    if (reader.bad()) {
      p->failed = true;
      break;
    }
    p->wake->cancel();
    if (!pongs.empty()) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(pongs), kUseTuple);
      if (ec) break;
      pongs.clear();
    }
  }
}

// Drains what comes back to a sender ("send_ack"); pings are answered by the sender's next write.
Task<void> DrainSender(Pair* p, Phase* phase) {
  FrameReader reader;
  tcp::socket& socket = p->out->next_layer();
  while (!phase->stop.load(std::memory_order_relaxed)) {
    bool ok = co_await FrameReader::Fill(&reader, &socket);
    if (!ok) break;
    bare::Frame f;
    while (reader.Next(&f)) {
      if (f.opcode == bare::kPing) p->pings.emplace_back(f.payload.data(), f.payload.size());
    }
    if (reader.bad()) {
      p->failed = true;
      break;
    }
    if (!p->pings.empty()) p->wake->cancel();
  }
}

Task<void> SendLoop(Pair* p, Phase* phase, size_t window) {
  auto interval = phase->rate > 0 ? std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(1.0 / phase->rate))
                                  : Clock::duration::zero();
  auto next = Clock::now();
  std::string text, batch;
  uint64_t masks = reinterpret_cast<uintptr_t>(p) * 2654435761u | 1;
  tcp::socket& socket = p->out->next_layer();
  while (!phase->stop.load(std::memory_order_relaxed)) {
    batch.clear();
    for (auto& ping : p->pings) {
      bare::AppendClientFrame(batch, bare::kPong, true, ping, NextMask(masks));
    }
    p->pings.clear();
    size_t room = window - std::min<uint64_t>(window, p->sent - p->received);
    if (interval.count() > 0 && room > 0) {
      auto now = Clock::now();
      if (now < next) {
        room = 0;
      } else {
        next += interval;
        if (next < now - std::chrono::milliseconds(100)) next = now;  // no burst after a stall
        room = 1;
      }
    }
    for (size_t k = 0; k < room; ++k) {
      const uint64_t seq = p->sent;
      text.assign(p->frame_head).append(std::to_string(seq)).append(p->frame_tail);
      bare::AppendClientFrame(batch, bare::kText, true, text, NextMask(masks));
      p->sent_at[seq % kRing] = Clock::now();
      p->sent++;
    }
    if (batch.empty()) {
      // Woken early by a delivery or a ping.
      if (interval.count() > 0 && p->sent - p->received < window) {
        p->wake->expires_at(next);
      } else {
        p->wake->expires_after(std::chrono::milliseconds(50));
      }
      co_await p->wake->async_wait(kUseTuple);
      continue;
    }
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(batch), kUseTuple);
    if (ec) break;
  }
}

struct Result {
  double rate = 0;  // delivered messages per second in the measured window
  double p50_us = 0, p99_us = 0;
  CpuMeter::Use cpu;  // over the measured window
  size_t failed_pairs = 0;
};

struct Load {
  tcp::endpoint endpoint;
  pid_t server = -1;
  Target target = Target::kBare;
  size_t threads = 6;
  size_t window = 32;
  double total_rate = 0;  // messages/s over all pairs; 0: as fast as the window allows
};

// One measured phase against one target with fresh connections.
Result RunPhase(const Settings& s, const Load& load) {
  Loaders loaders(load.threads);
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
    asio::co_spawn(loaders.At(i), Connect(&pairs[i], load.endpoint, load.target, i, &connected),
                   asio::detached);
  }
  while (connected.load() < pairs.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Result r;
  for (auto& p : pairs) r.failed_pairs += p.failed;
  if (r.failed_pairs) return r;
  // Let every session register before the first message.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  Phase phase;
  phase.rate = load.total_rate > 0 ? load.total_rate / static_cast<double>(s.pairs) : 0;
  const auto warmup = std::chrono::milliseconds(500);
  phase.measure_from = Clock::now() + warmup;
  phase.measure_to = phase.measure_from + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(s.seconds));
  // Every loop must have ended before the pairs and the phase go away.
  std::atomic<size_t> running{0};
  auto done = [&running](std::exception_ptr) { running.fetch_sub(1); };
  const bool acked = Acknowledged(load.target);
  for (size_t i = 0; i < pairs.size(); ++i) {
    running += acked ? 3 : 2;
    asio::co_spawn(loaders.At(i), Receive(&pairs[i], &phase), done);
    if (acked) asio::co_spawn(loaders.At(i), DrainSender(&pairs[i], &phase), done);
    asio::co_spawn(loaders.At(i), SendLoop(&pairs[i], &phase, load.window), done);
  }
  std::this_thread::sleep_until(phase.measure_from);
  CpuMeter meter(load.server);
  std::this_thread::sleep_until(phase.measure_to);
  r.cpu = meter.Read();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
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

  for (auto& p : pairs) r.failed_pairs += p.failed;  // a framing error while measuring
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

// The trials of one kind of phase.
struct Series {
  const char* name;
  Load load;
  talvenor::bench::Trials trials;
  size_t failed = 0;
  void Add(const Result& r) {
    trials.Add(r.rate, r.cpu);
    failed += r.failed_pairs;
  }
  double rate() const { return trials.rate(); }
};

void PrintSeries(const Series& s) {
  const auto& t = s.trials;
  std::printf(
      "%-40s %9.0f msg/s  client %5.2f cores (%4.1f us/msg)  server %5.2f cores (%5.1f us/msg)  "
      "[%s]\n",
      s.name, t.rate(), t.client_cores(), t.client_us(), t.server_cores(), t.server_us(),
      t.List().c_str());
}

void PrintLatency(const char* what, const Result& r) {
  std::printf("%-44s %9.0f msg/s  p50 %8.1f us  p99 %8.1f us  client %5.2f cores\n", what, r.rate,
              r.p50_us, r.p99_us, r.cpu.client);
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

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--shared-listener") {
      s.shared_listener = true;
      continue;
    }
    if (i + 1 >= argc) break;
    std::string value = argv[++i];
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
    else if (flag == "--trials")
      s.trials = std::max<size_t>(1, std::stoul(value));
    else if (flag == "--latency-rate")
      s.latency_rate = std::stod(value);
  }
  if (!s.node.empty()) s.node = std::filesystem::absolute(s.node).string();
  if (s.node.empty()) {
    s.node = (std::filesystem::absolute(argv[0]).parent_path() / "node").string();
  }
  signal(SIGPIPE, SIG_IGN);

  // The bare relay is forked before any thread exists.
  bare::Child relay =
      bare::StartChild(bare::ServeRelay, {.threads = 0, .shared_listener = s.shared_listener});
  if (!relay) {
    std::fprintf(stderr, "bare relay did not start\n");
    return 1;
  }

  char tmpl[] = "/tmp/bench_messages_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  int port = FreeBasePort();
  pid_t node = StartNode(s.node, dir, port);
  int status = 0;
  if (!WaitForLog(dir + "/node.log", "WebSocket API listening", std::chrono::seconds(60))) {
    std::fprintf(stderr, "node did not start (log in %s/node.log)\n", dir.c_str());
    kill(node, SIGKILL);
    waitpid(node, &status, 0);
    bare::StopChild(relay);
    return 1;
  }
  const auto loopback = asio::ip::make_address("127.0.0.1");
  const tcp::endpoint node_ep(loopback, static_cast<unsigned short>(port));
  const tcp::endpoint relay_ep(loopback, relay.port);

  std::printf(
      "%zu pairs, 1 KiB ordinary messages, window %zu, %zu client threads, %.0f s per phase, "
      "%zu trials (medians); %u cores, load average %.1f\n",
      s.pairs, s.window, s.threads, s.seconds, s.trials, std::thread::hardware_concurrency(),
      talvenor::bench::LoadAverage());
  const Load base{
      .endpoint = relay_ep, .server = relay.pid, .threads = s.threads, .window = s.window};
  Series node_full{"node"};
  node_full.load = base;
  node_full.load.endpoint = node_ep;
  node_full.load.server = node;
  node_full.load.target = Target::kNode;
  Series bare_full{"bare relay"};
  bare_full.load = base;
  Series more_threads{"bare relay, one more client thread"};
  more_threads.load = base;
  more_threads.load.threads = s.threads + 1;
  Series wider{"bare relay, twice the window"};
  wider.load = base;
  wider.load.window = s.window * 2;
  Series receipt{"bare relay with a receipt to the sender"};
  receipt.load = base;
  receipt.load.target = Target::kBareReceipt;
  // Trials alternate between the node and the bare forms, so that a busy spell of the machine
  // falls on both.
  std::vector<Series*> order = {&node_full, &bare_full, &more_threads, &wider, &receipt};
  for (size_t t = 0; t < s.trials; ++t) {
    for (Series* series : order) series->Add(RunPhase(s, series->load));
  }
  Load half_node = node_full.load;
  half_node.total_rate = s.latency_rate > 0 ? s.latency_rate : node_full.rate() / 2;
  Load half_bare = base;
  half_bare.total_rate = half_node.total_rate;
  Result half = RunPhase(s, half_node);
  Result bare_half = RunPhase(s, half_bare);

  int rc = 0;
  size_t failed = half.failed_pairs + bare_half.failed_pairs;
  for (Series* series : order) failed += series->failed;
  if (failed) {
    std::fprintf(stderr, "%zu pairs failed\n", failed);
    rc = 1;
  }
  for (Series* series : order) PrintSeries(*series);
  PrintLatency("bare relay, half the node's rate", bare_half);
  PrintLatency("node, half its full rate", half);
  std::printf("p99 at half the node's rate: node %.0f us, bare relay %.0f us, node / bare %.1fx\n",
              half.p99_us, bare_half.p99_us, talvenor::bench::Ratio(half.p99_us, bare_half.p99_us));
  const double b = bare_full.rate();
  const double best_client = std::max(more_threads.rate(), wider.rate());
  if (b > 0) {
    std::printf("client check: one more client thread or twice the window gives %+.1f%% (%s)\n",
                100.0 * (best_client - b) / b,
                best_client > b * 1.10
                    ? "the client limits the bare figure: raise --threads or --window"
                    : "the bare relay is the limit");
    std::printf(
        "the receipt to the sender costs the bare relay %.1f%% of its rate (%+.1f us of server "
        "CPU per message)\n",
        100.0 * (b - receipt.rate()) / b,
        receipt.trials.server_us() - bare_full.trials.server_us());
    std::printf(
        "node / bare relay: %.2f; node / bare relay with receipts: %.2f; in server CPU per "
        "message, the node spends %.1fx the bare relay's, %.1fx that with receipts\n",
        node_full.rate() / b, talvenor::bench::Ratio(node_full.rate(), receipt.rate()),
        talvenor::bench::Ratio(node_full.trials.server_us(), bare_full.trials.server_us()),
        talvenor::bench::Ratio(node_full.trials.server_us(), receipt.trials.server_us()));
  }

  kill(node, SIGTERM);
  waitpid(node, &status, 0);
  bare::StopChild(relay);
  std::filesystem::remove_all(dir);
  return rc;
}
