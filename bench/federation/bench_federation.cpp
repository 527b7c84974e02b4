// Envelopes between two real nodes against envelopes within one node, in the same run. Two nodes
// A and B on loopback; N sender/recipient pairs send ordinary 1 KiB messages (the recipient's
// accept receipt attached), each sender keeping `window` messages in flight.
//
//   one node:   senders and recipients all on A
//   federated:  senders on A, recipients online on B; every envelope is one deliver stream from A
//               to B (stream open, frame, acknowledgement; where the recipient is online is looked
//               up in the DHT once and then remembered for a while)
//
// The two phases alternate for `runs` trials. Each trial reports delivered envelopes/s, the
// p50/p99 latency from send to delivery and the CPU time both node processes spent per delivered
// envelope; the summary gives the medians and the ratio of the federated rate to the one-node
// rate. Then (unless --auth-off 0) the federated phase runs again on two more nodes started with
// --federation-auth off, so the cost of checking each envelope's token at the receiving node (its
// default, "check") shows against not checking.
//
//   bench_federation [--node PATH] [--pairs 32] [--seconds 5] [--window 8] [--threads 8]
//                    [--runs 3] [--auth-off 1]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/wsauth.h"
#include "internal/crypto/crypto.h"
#include "platform/asio/asio.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"
#include "platform/runtime/runtime.h"
#include "tests/support/multinode/multinode.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace crypto = talvenor::crypto;
namespace json = talvenor::platform::json;
using asio::ip::tcp;
using talvenor::bench::Key;
using talvenor::bench::WsStream;
using talvenor::platform::kUseTuple;
using talvenor::platform::Task;
using talvenor::platform::runtime::TaskGroup;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string node;
  size_t pairs = 32;
  double seconds = 5;
  size_t window = 8;
  // Four threads kept the one-node phase client-bound (98% busy) on 15 cores.
  size_t threads = 8;
  size_t runs = 3;
  bool auth_off = true;  // also measure federated with the receiver's check off
};

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One sender and its recipient. The send frame is prefix + sequence number + suffix.
struct Lane {
  Key from, to;
  std::string prefix, suffix;
  std::unique_ptr<WsStream> out, in;
  std::unique_ptr<asio::steady_timer> window_open;
  std::vector<Clock::time_point> sent_at;
  uint64_t sent = 0, delivered = 0;
  std::vector<double> latency_us;
};

struct Run {
  Clock::time_point from, to;  // the measured window
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> counted{0};
};

void Frames(Lane& l) {
  const int64_t now = UnixNow();
  std::string body(1024, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + 3);
  auto receipt = json::Writer()
                     .String("receiver", l.to.text)
                     .String("sender", l.from.text)
                     .Int("issued_at", now)
                     .Bytes("sig", crypto::Sign(l.to.priv, *crypto::AcceptInput(l.from.text, now)))
                     .Text();
  l.prefix = R"({"type":"send_message","payload":{"envelope":{"id":")";
  l.suffix = json::Writer()
                 .String("from", l.from.text)
                 .String("to", l.to.text)
                 .Bytes("payload", body)
                 .Int("ts", now)
                 .Text();
  // The id goes first; the rest of the envelope follows it.
  l.suffix = "\"," + l.suffix.substr(1) + R"(,"accept_receipt":)" + receipt + "}}";
}

Task<std::unique_ptr<WsStream>> Dial(uint16_t port, Key key, std::string device) {
  auto ws = std::make_unique<WsStream>(co_await asio::this_coro::executor);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  auto [cec] = co_await ws->next_layer().async_connect(ep, kUseTuple);
  if (cec) co_return nullptr;
  ws->next_layer().set_option(tcp::no_delay(true));
  auto [hec] = co_await ws->async_handshake("127.0.0.1", "/ws", kUseTuple);
  if (hec) co_return nullptr;
  ws->text(true);
  const bool ok = co_await talvenor::bench::Authenticate(*ws, key, device);
  if (!ok) co_return nullptr;
  co_return ws;
}

Task<void> Open(Lane* l, uint16_t sender_port, uint16_t recipient_port, std::latch* opened) {
  auto in = co_await Dial(recipient_port, l->to, "r");
  l->in = std::move(in);
  auto out = co_await Dial(sender_port, l->from, "s");
  l->out = std::move(out);
  opened->count_down();
}

// The sequence number in a delivered envelope's id.
bool SeqOf(std::string_view frame, uint64_t* seq) {
  const size_t at = frame.find(R"("id":")");
  if (at == std::string_view::npos) return false;
  const char* p = frame.data() + at + 6;
  const char* end = frame.data() + frame.size();
  auto [last, ec] = std::from_chars(p, end, *seq);
  return ec == std::errc() && last != p;
}

Task<void> Receive(Lane* l, Run* run) {
  beast::flat_buffer buf;
  while (!run->stop.load(std::memory_order_relaxed)) {
    auto [ec, n] = co_await l->in->async_read(buf, kUseTuple);
    if (ec) co_return;
    const auto now = Clock::now();
    uint64_t seq = 0;
    std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
    if (SeqOf(text, &seq) && seq < l->sent) {
      ++l->delivered;
      if (now >= run->from && now < run->to) {
        run->counted.fetch_add(1, std::memory_order_relaxed);
        l->latency_us.push_back(
            std::chrono::duration<double, std::micro>(now - l->sent_at[seq % l->sent_at.size()])
                .count());
      }
      l->window_open->cancel();
    }
    buf.consume(buf.size());
  }
}

// The sender's own frames ("send_ack") are read and dropped.
Task<void> Acks(Lane* l, Run* run) {
  beast::flat_buffer buf;
  while (!run->stop.load(std::memory_order_relaxed)) {
    auto [ec, n] = co_await l->out->async_read(buf, kUseTuple);
    if (ec) co_return;
    buf.consume(buf.size());
  }
}

Task<void> Send(Lane* l, Run* run, size_t window) {
  std::string frame;
  while (!run->stop.load(std::memory_order_relaxed)) {
    if (l->sent - l->delivered >= window) {
      l->window_open->expires_after(std::chrono::milliseconds(100));
      co_await l->window_open->async_wait(kUseTuple);
      continue;
    }
    const uint64_t seq = l->sent++;
    l->sent_at[seq % l->sent_at.size()] = Clock::now();
    frame.assign(l->prefix).append(std::to_string(seq)).append(l->suffix);
    auto [ec, n] = co_await l->out->async_write(asio::buffer(frame), kUseTuple);
    if (ec) co_return;
  }
}

// CPU time (user and system, every thread) a process has used so far.
std::chrono::microseconds CpuTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  const char* p = text.data() + close + 2;
  const char* end = text.data() + text.size();
  unsigned long long field = 0, utime = 0, stime = 0;
  for (int i = 1; i <= 13 && p < end; ++i) {
    auto [next, ec] = std::from_chars(p, end, field);
    if (ec != std::errc()) {
      while (p < end && *p != ' ') ++p;  // the state letter
    } else {
      p = next;
    }
    if (i == 12) utime = field;
    if (i == 13) stime = field;
    while (p < end && *p == ' ') ++p;
  }
  static const long ticks = sysconf(_SC_CLK_TCK);
  return std::chrono::microseconds((utime + stime) * 1000000ULL /
                                   static_cast<unsigned long long>(ticks));
}

struct Figures {
  double rate = 0, p50_us = 0, p99_us = 0;
  double cpu_a_us = 0, cpu_b_us = 0;  // per delivered envelope
  // The load client's own CPU per envelope, and how busy its threads were (1 = every one of
  // them all the time: the client, not the nodes, would then be the limit).
  double cpu_client_us = 0, client_busy = 0;
  bool ok = false;
};

Figures Measure(const Options& o, uint16_t sender_port, uint16_t recipient_port, pid_t a, pid_t b) {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < o.threads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  auto guards = std::vector<asio::executor_work_guard<asio::io_context::executor_type>>();
  for (auto& l : loops) guards.push_back(asio::make_work_guard(*l));
  for (auto& l : loops) threads.emplace_back([c = l.get()] { c->run(); });
  auto loop = [&](size_t i) -> asio::io_context& { return *loops[i % loops.size()]; };

  std::vector<Lane> lanes(o.pairs);
  TaskGroup tasks;
  std::latch opened(static_cast<std::ptrdiff_t>(o.pairs));
  for (size_t i = 0; i < lanes.size(); ++i) {
    lanes[i].from = Key::Generate();
    lanes[i].to = Key::Generate();
    lanes[i].sent_at.resize(4096);
    lanes[i].window_open = std::make_unique<asio::steady_timer>(loop(i));
    Frames(lanes[i]);
    tasks.Spawn(loop(i), Open(&lanes[i], sender_port, recipient_port, &opened), "open");
  }
  opened.wait();
  Figures f;
  f.ok = std::all_of(lanes.begin(), lanes.end(), [](const Lane& l) { return l.in && l.out; });
  if (f.ok) {
    // Recipients on another node must be findable there before the first envelope: their
    // presence announcements travel on their own.
    std::this_thread::sleep_for(std::chrono::seconds(sender_port == recipient_port ? 0 : 3));
    Run run;
    run.from = Clock::now() + std::chrono::seconds(1);
    run.to = run.from +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    for (size_t i = 0; i < lanes.size(); ++i) {
      // Adopted: each ends by itself once its connection is closed below.
      tasks.Adopt(loop(i).get_executor(), Receive(&lanes[i], &run), "receive");
      tasks.Adopt(loop(i).get_executor(), Acks(&lanes[i], &run), "acks");
      tasks.Adopt(loop(i).get_executor(), Send(&lanes[i], &run, o.window), "send");
    }
    std::this_thread::sleep_until(run.from);
    const auto cpu_a = CpuTime(a), cpu_b = CpuTime(b), cpu_client = CpuTime(getpid());
    std::this_thread::sleep_until(run.to);
    const auto used_a = CpuTime(a) - cpu_a, used_b = CpuTime(b) - cpu_b;
    const auto used_client = CpuTime(getpid()) - cpu_client;
    run.stop = true;
    for (size_t i = 0; i < lanes.size(); ++i) {
      asio::post(loop(i), [l = &lanes[i]] {
        beast::error_code ec;
        l->in->next_layer().close(ec);
        l->out->next_layer().close(ec);
        l->window_open->cancel();
      });
    }
    if (!tasks.Shutdown(std::chrono::seconds(10))) std::fprintf(stderr, "lanes did not end\n");
    std::vector<double> all;
    for (const Lane& l : lanes) all.insert(all.end(), l.latency_us.begin(), l.latency_us.end());
    std::sort(all.begin(), all.end());
    const double counted = static_cast<double>(run.counted.load());
    f.rate = counted / o.seconds;
    if (counted > 0) {
      f.cpu_a_us = static_cast<double>(used_a.count()) / counted;
      f.cpu_b_us = static_cast<double>(used_b.count()) / counted;
      f.cpu_client_us = static_cast<double>(used_client.count()) / counted;
    }
    f.client_busy = static_cast<double>(used_client.count()) / 1e6 /
                    (o.seconds * static_cast<double>(o.threads));
    if (!all.empty()) {
      f.p50_us = all[all.size() / 2];
      f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
  }
  (void)tasks.Shutdown(std::chrono::seconds(10));
  guards.clear();
  for (auto& l : loops) l->stop();
  for (auto& t : threads) t.join();
  return f;
}

void Print(const char* what, const Figures& f) {
  std::printf(
      "%-40s %9.0f env/s   p50 %9.1f us   p99 %9.1f us   cpu A %6.1f B %6.1f us/env   "
      "client %5.1f us/env, threads %3.0f%% busy\n",
      what, f.rate, f.p50_us, f.p99_us, f.cpu_a_us, f.cpu_b_us, f.cpu_client_us,
      100 * f.client_busy);
}

// Each figure's median over the trials.
Figures Median(std::vector<Figures> trials) {
  auto median = [&trials](double Figures::*field) {
    std::vector<double> v;
    for (const Figures& f : trials) v.push_back(f.*field);
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  Figures m;
  m.ok = true;
  m.rate = median(&Figures::rate);
  m.p50_us = median(&Figures::p50_us);
  m.p99_us = median(&Figures::p99_us);
  m.cpu_a_us = median(&Figures::cpu_a_us);
  m.cpu_b_us = median(&Figures::cpu_b_us);
  m.cpu_client_us = median(&Figures::cpu_client_us);
  m.client_busy = median(&Figures::client_busy);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help") {
      std::printf(
          "bench_federation [--node PATH] [--pairs 32] [--seconds 5] [--window 8] [--threads 8]\n"
          "                 [--runs 3] [--auth-off 1]\n");
      return 0;
    }
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--node") o.node = std::filesystem::absolute(value).string();
    if (flag == "--pairs") o.pairs = std::stoul(value);
    if (flag == "--seconds") o.seconds = std::stod(value);
    if (flag == "--window") o.window = std::stoul(value);
    if (flag == "--threads") o.threads = std::stoul(value);
    if (flag == "--runs") o.runs = std::max<size_t>(1, std::stoul(value));
    if (flag == "--auth-off") o.auth_off = value != "0";
  }
  if (o.node.empty()) {
    o.node = (std::filesystem::absolute(argv[0]).parent_path() / "node").string();
  }
  signal(SIGPIPE, SIG_IGN);
  auto net = talvenor::tests::multinode::MultiNode::Start(o.node, 2);
  if (!net.ok()) {
    std::fprintf(stderr, "nodes did not start: %s\n", net.error.c_str());
    return 1;
  }
  const auto a = static_cast<uint16_t>(net.node(0).port);
  const auto b = static_cast<uint16_t>(net.node(1).port);
  const pid_t pid_a = net.process(0).pid(), pid_b = net.process(1).pid();
  std::printf("%zu pairs, 1 KiB ordinary messages, window %zu, %.0f s per phase, %zu trials\n",
              o.pairs, o.window, o.seconds, o.runs);
  std::vector<Figures> locals, federateds;
  for (size_t run = 0; run < o.runs; ++run) {
    const Figures local = Measure(o, a, a, pid_a, pid_b);
    const Figures federated = Measure(o, a, b, pid_a, pid_b);
    if (!local.ok || !federated.ok) {
      std::fprintf(stderr, "connections failed\n");
      return 1;
    }
    Print("one node (A to A)", local);
    Print("federated (A to B, one stream each)", federated);
    locals.push_back(local);
    federateds.push_back(federated);
  }
  const Figures local = Median(locals), federated = Median(federateds);
  std::printf("median of %zu trials:\n", o.runs);
  Print("one node (A to A)", local);
  Print("federated (A to B, one stream each)", federated);
  if (local.rate > 0) {
    std::printf("federated / one node rate: %.1f%%\n", 100.0 * federated.rate / local.rate);
  }
  if (!o.auth_off) return 0;
  net.Stop();
  talvenor::tests::multinode::Options unchecked;
  unchecked.count = 2;
  unchecked.args = {"--federation-auth", "off"};
  auto off_net = talvenor::tests::multinode::MultiNode::Start(o.node, std::move(unchecked));
  if (!off_net.ok()) {
    std::fprintf(stderr, "nodes did not start: %s\n", off_net.error.c_str());
    return 1;
  }
  std::vector<Figures> offs;
  for (size_t run = 0; run < o.runs; ++run) {
    const Figures trial = Measure(o, static_cast<uint16_t>(off_net.node(0).port),
                                  static_cast<uint16_t>(off_net.node(1).port),
                                  off_net.process(0).pid(), off_net.process(1).pid());
    if (!trial.ok) {
      std::fprintf(stderr, "connections failed\n");
      return 1;
    }
    offs.push_back(trial);
  }
  const Figures off = Median(offs);
  Print("federated, receiver's check off", off);
  if (off.rate > 0 && federated.rate > 0) {
    std::printf("check on / off rate: %.1f%%; p50 %+.1f us; receiver's cpu per envelope %+.1f us\n",
                100.0 * federated.rate / off.rate, federated.p50_us - off.p50_us,
                federated.cpu_b_us - off.cpu_b_us);
  }
  return 0;
}
