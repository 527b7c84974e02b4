// Prekey bundle fetches per second through a real node. One registered user publishes full
// bundles (1,000 one-time prekeys each) for `devices` devices; then `clients` sessions each keep
// one "fetch_prekeys" in flight against the devices in turn, and every fetch takes one one-time
// key (a write transaction of the prekey store). Reports fetches/s and the latency percentiles of
// the measured window, and how many fetches still found a one-time key.
//
//   bench_prekeys [--node PATH] [--clients 64] [--devices 64] [--seconds 5] [--threads 4]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/wsauth.h"
#include "internal/prekeys/prekeys.h"
#include "internal/protocol/protocol.h"
#include "platform/asio/asio.h"
#include "platform/json/json.h"
#include "tests/support/client.h"
#include "tests/support/directory/records.h"
#include "tests/support/process/node.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = talvenor::platform::json;
namespace prekeys = talvenor::prekeys;
using asio::ip::tcp;
using talvenor::bench::Key;
using talvenor::bench::WsStream;
using talvenor::platform::kUseTuple;
using talvenor::platform::Task;
using Clock = std::chrono::steady_clock;

// An empty node path means the "node" binary in the same directory as this program.
struct Settings {
  size_t clients = 64;
  size_t devices = 64;
  double seconds = 5;
  size_t threads = 4;
  std::string node;
};

// Set by main before any FetchLoop is spawned and shared by all of them. The two times stay fixed
// from then on, so only stop, which changes while the loops run, is atomic.
struct Window {
  Clock::time_point from, to;
  std::atomic<bool> stop{false};
};

// One client's state, without a lock: its coroutines run one after the other on a single context
// thread. Main reads failed once the connected count is full, and the results after joining the
// threads.
struct Fetcher {
  std::unique_ptr<WsStream> ws;
  std::vector<std::string> frames;  // one request per device, in the order this client asks
  std::vector<double> latencies_us;
  uint64_t with_key = 0;
  bool failed = false;
  bool done = false;
};

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Registers the owner and publishes 1,000 one-time prekeys for each device.
bool Publish(uint16_t port, const talvenor::testsupport::Identity& owner, size_t devices) {
  using talvenor::testsupport::Client;
  // This session only registers the owner. It is closed before the loop below connects again under
  // the same device id, d0.
  auto first = Client::Connect(port, owner, "d0");
  if (!first) return false;
  auto rec = talvenor::testsupport::SignedUserRecord(owner, "bench_prekeys", UnixNow());
  auto reg = (*first)->Request("register_user", talvenor::protocol::EncodeUserRecord(rec), "reg",
                               std::chrono::seconds(30));
  if (!reg || reg->type != "ack") return false;
  (*first)->Close();
  for (size_t d = 0; d < devices; ++d) {
    auto c = Client::Connect(port, owner, "d" + std::to_string(d));
    if (!c) return false;
    // Each publication waits for its ack before the next is sent, so the whole stock has been
    // accepted when this function returns true.
    for (uint32_t batch = 0; batch < prekeys::kMaxStoredPerDevice / prekeys::kMaxPerPublication;
         ++batch) {
      prekeys::PreKeyBundlePublication b;
      b.identity_pub = owner.pubkey;
      // Filler bytes of set lengths stand in for keys and signatures; the fetchers only time the
      // replies and never use the key material.
      b.signed_prekey = {1, std::string(32, 's')};
      b.signed_kyber_prekey =
          prekeys::SignedKyberPreKeyEntry{2, std::string(1568, 'k'), std::string(64, 'g')};
      // Ids continue across batches so that none repeats within a device: with 100 keys per
      // publication, batch 2 would carry ids 200 to 299.
      for (uint32_t i = 0; i < prekeys::kMaxPerPublication; ++i) {
        b.one_time_prekeys.push_back(
            {batch * static_cast<uint32_t>(prekeys::kMaxPerPublication) + i, std::string(32, 'o')});
      }
      auto r = (*c)->Request("publish_prekeys", prekeys::EncodePublication(b), "p");
      if (!r || r->type != "ack") return false;
    }
    (*c)->Close();
  }
  return true;
}

// Every branch ends at the fetch_add, failures included, because main waits for the count to reach
// the number of clients. The outcome must be in f->failed before that, as main reads it right
// after.
Task<void> Connect(Fetcher* f, tcp::endpoint ep, size_t index, std::atomic<size_t>* connected) {
  auto ex = co_await asio::this_coro::executor;
  f->ws = std::make_unique<WsStream>(ex);
  auto [cec] = co_await f->ws->next_layer().async_connect(ep, kUseTuple);
  if (!cec) {
    f->ws->next_layer().set_option(tcp::no_delay(true));
    auto [hec] = co_await f->ws->async_handshake("127.0.0.1", "/ws", kUseTuple);
    if (!hec) {
      f->ws->text(true);
      Key key = Key::Generate();
      std::string device = "fetcher" + std::to_string(index);
      bool ok = co_await talvenor::bench::Authenticate(*f->ws, key, std::move(device));
      f->failed = !ok;
    } else {
      f->failed = true;
    }
  } else {
    f->failed = true;
  }
  connected->fetch_add(1);
}

// Sends the next request only when the last reply is in. stop is checked between fetches, so one
// in flight still completes, and finished is raised after a socket error too, or main would wait
// forever.
Task<void> FetchLoop(Fetcher* f, Window* w, std::atomic<size_t>* finished) {
  beast::flat_buffer buf;
  for (size_t n = 0; !w->stop.load(std::memory_order_relaxed); ++n) {
    const std::string& frame = f->frames[n % f->frames.size()];
    const auto sent = Clock::now();
    auto [wec, wn] = co_await f->ws->async_write(asio::buffer(frame), kUseTuple);
    if (wec) break;
    auto [rec, rn] = co_await f->ws->async_read(buf, kUseTuple);
    if (rec) break;
    const auto now = Clock::now();
    // A view into buf, so it has to be searched before the consume below. That consume matters as
    // well: async_read appends, and a leftover reply would be searched again with the next one.
    std::string_view reply(static_cast<const char*>(buf.data().data()), buf.size());
    // The time of completion decides: a fetch sent 1 ms before `from` and answered 1 ms after it
    // counts, with its full 2 ms. Fetches outside the window still run and use up one-time keys.
    if (now >= w->from && now < w->to) {
      f->latencies_us.push_back(std::chrono::duration<double, std::micro>(now - sent).count());
      if (reply.find("\"one_time_prekey\"") != std::string_view::npos) ++f->with_key;
    }
    buf.consume(buf.size());
  }
  f->done = true;
  finished->fetch_add(1);
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  // Flags come in pairs; unknown ones are skipped, and so is a last flag without a value. Devices
  // and threads are raised to at least 1 because both serve as divisors in the index arithmetic
  // below.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--node") s.node = value;
    if (flag == "--clients") s.clients = std::stoul(value);
    if (flag == "--devices") s.devices = std::max<size_t>(1, std::stoul(value));
    if (flag == "--seconds") s.seconds = std::stod(value);
    if (flag == "--threads") s.threads = std::max<size_t>(1, std::stoul(value));
  }
  if (s.node.empty()) s.node = (std::filesystem::absolute(argv[0]).parent_path() / "node").string();
  // Without this, writing to a connection the node has closed could kill the process instead of
  // returning an error.
  signal(SIGPIPE, SIG_IGN);

  // Holds the node's storage. Declared before node, so it is destroyed after it.
  talvenor::tests::process::TempDir dir;
  auto node = talvenor::tests::process::StartNode(s.node, dir.path(),
                                                  {.env = {{"STORAGE_PATH", dir.Path("data")}}});
  if (!node.process) {
    std::fprintf(stderr, "node did not start: %s\n", node.error.c_str());
    return 1;
  }
  const auto owner = talvenor::testsupport::Identity::Generate();
  if (!Publish(static_cast<uint16_t>(node.port), owner, s.devices)) {
    std::fprintf(stderr, "publishing the bundles failed\n%s\n", node.process->Stderr().c_str());
    return 1;
  }

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < s.threads; ++i) {
    // Each context is run by one thread only. The work guard keeps run() from returning while
    // nothing is queued, such as before the first spawn or between connecting and fetching.
    contexts.push_back(std::make_unique<asio::io_context>(1));
    threads.emplace_back([ctx = contexts.back().get()] {
      auto guard = asio::make_work_guard(*ctx);
      ctx->run();
    });
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(node.port));
  // Sized once and never resized, since the coroutines keep pointers to the elements. Declared
  // after contexts, so the sockets are destroyed before the contexts they use.
  std::vector<Fetcher> fetchers(s.clients);
  std::atomic<size_t> connected{0}, finished{0};
  for (size_t i = 0; i < fetchers.size(); ++i) {
    for (size_t d = 0; d < s.devices; ++d) {
      // Each client starts one device further on, which spreads the load: with 3 devices, client 1
      // asks d1, d2, d0. Encoding the frames here keeps that work out of the timed loop.
      const std::string device = "d" + std::to_string((i + d) % s.devices);
      fetchers[i].frames.push_back(talvenor::protocol::EncodeWireFrame(
          {"fetch_prekeys",
           json::Writer().String("pubkey", owner.pubkey).String("device_id", device).Text(), "f"}));
    }
    asio::co_spawn(*contexts[i % s.threads], Connect(&fetchers[i], ep, i, &connected),
                   asio::detached);
  }
  while (connected.load() < fetchers.size())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int rc = 0;
  size_t failed = 0;
  for (const auto& f : fetchers) failed += f.failed;
  Window w;
  // The loops start at once, but their first second is a warm-up that isn't recorded.
  w.from = Clock::now() + std::chrono::seconds(1);
  w.to = w.from +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.seconds));
  // A single failed client cancels the measurement, as the figures would then be for a smaller
  // load than the one asked for.
  if (failed == 0) {
    for (size_t i = 0; i < fetchers.size(); ++i) {
      asio::co_spawn(*contexts[i % s.threads], FetchLoop(&fetchers[i], &w, &finished),
                     asio::detached);
    }
    std::this_thread::sleep_until(w.to);
    w.stop = true;
    // The loops must end before the contexts are stopped, or a fetch could be left suspended
    // halfway.
    while (finished.load() < fetchers.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  } else {
    std::fprintf(stderr, "%zu of %zu clients failed to connect\n", failed, fetchers.size());
    rc = 1;
  }
  // The work guards are still held, so only stop() lets the threads return. The join makes the
  // latencies complete and readable from here.
  for (auto& c : contexts) c->stop();
  for (auto& t : threads) t.join();

  std::vector<double> all;
  uint64_t with_key = 0;
  for (const auto& f : fetchers) {
    all.insert(all.end(), f.latencies_us.begin(), f.latencies_us.end());
    with_key += f.with_key;
  }
  std::sort(all.begin(), all.end());
  if (rc == 0 && !all.empty()) {
    std::printf("%zu clients, %zu devices x %zu one-time prekeys, %.0f s\n", s.clients, s.devices,
                prekeys::kMaxStoredPerDevice, s.seconds);
    // The rate is samples over the window's length: 50,000 in 5 s gives 10,000 fetches/s. Of 1,000
    // sorted samples, p50 is the one at index 500 and p99 the one at index 990. The key share
    // drops once a run outlasts the stock.
    std::printf(
        "prekey bundle fetches: %10.0f fetches/s   p50 %8.1f us   p99 %8.1f us   "
        "(%.1f%% with a one-time key)\n",
        static_cast<double>(all.size()) / s.seconds, all[all.size() / 2],
        all[std::min(all.size() - 1, all.size() * 99 / 100)],
        100.0 * static_cast<double>(with_key) / static_cast<double>(all.size()));
  }
  node.process->Stop(std::chrono::seconds(30));
  return rc;
}
