// GET_VALUE lookups over a 50-node loopback network of our hosts, beside the same lookups over
// 50 stock js-libp2p DHT nodes (one Node.js process) in the same run: latency p50/p99 and
// lookups per second for each, and their ratio. Then the memory the record store takes per
// 1,000 records. --nodes=N --keys=K --lookups=L --parallel=P --js_procs=J change the sizes.
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <random>
#include <thread>

#include "platform/p2p/kad/detail/core.h"
#include "platform/p2p/kad/kad.h"
#include "platform/p2p/kad/kad_testing.h"
#include "tests/interop/js_peer.h"

namespace {

using namespace std::chrono_literals;
namespace asio = talvenor::platform::asio;
namespace p2p = talvenor::platform::p2p;
namespace kad = p2p::kad;
namespace runtime = talvenor::platform::runtime;
using talvenor::platform::Task;
using Clock = std::chrono::steady_clock;
using kad::testing::Await;

// Split over the js processes, but run by a single worker on our side.
constexpr size_t kWarmup = 100;

// Latencies and the rate cover successful lookups only. All zeros mean the run gave up before
// measuring.
struct Figures {
  size_t ok = 0, failed = 0;
  double p50_ms = 0, p99_ms = 0, per_sec = 0;
};

// The first argument of the form name=number wins. After a match of n characters, argv[i][n] is at
// worst the terminating NUL; text that is not a number reads as 0.
size_t Arg(int argc, char** argv, const char* name, size_t def) {
  size_t n = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') {
      return std::strtoul(argv[i] + n + 1, nullptr, 10);
    }
  }
  return def;
}

std::string KeyOf(size_t i) { return "/talvenor/bench/key-" + std::to_string(i); }
// Must give the same text for the same i: it is stored once and built again to check what a lookup
// returned.
std::string ValueOf(size_t i) {
  return kad::testing::TsValue(1000 + static_cast<int64_t>(i), std::string(200, 'v'));
}

// Takes a copy because it sorts. The index is p times the size, rounded down: for 200 samples, p50
// is element 100 and p99 element 198, the second largest. The min keeps p = 1 in range.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// ---- ours

struct OurNet {
  // Declared first so that it is destroyed last, after the hosts and DHTs that run on it.
  runtime::IoPool pool{4};
  std::vector<std::shared_ptr<p2p::Host>> hosts;
  std::vector<std::shared_ptr<kad::Dht>> dhts;

  // Stops at the first failure; what was built until then stays in the vectors for the destructor
  // to close.
  bool Build(size_t n) {
    pool.Start();
    for (size_t i = 0; i < n; ++i) {
      p2p::HostConfig hc;
      hc.identity = *p2p::PrivateKey::Generate();
      // Port 0 lets the system pick a free port, so the real address is known only from Addrs()
      // once the host exists.
      hc.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
      auto h = p2p::Host::New(pool, std::move(hc));
      if (!h) return false;
      kad::Config c;
      c.protocol_prefix = "/talvenor";
      c.validator = kad::testing::TestValidator();
      auto d = kad::Dht::New(*h, std::move(c));
      if (!d) return false;
      hosts.push_back(*h);
      dhts.push_back(*d);
    }
    // Every other node is connected to node 0 alone; the lookups below, each for the node's own
    // ID, are what let it find more peers.
    p2p::AddrInfo first{hosts[0]->ID(), hosts[0]->Addrs()};
    for (size_t i = 1; i < n; ++i) {
      if (!Await(pool.At(0), hosts[i]->Connect(first, Clock::now() + 10s))) return false;
    }
    // Identify of the first node runs in the background; until it has, a node knows nobody to
    // ask, so the joining lookup is repeated a few times.
    for (size_t i = 0; i < n; ++i) {
      bool joined = false;
      // At most 100 tries with 20 ms between them, so about 2 s of pauses on top of the lookups
      // themselves.
      for (int tries = 0; tries < 100 && !joined; ++tries) {
        joined = bool(Await(pool.At(0),
                            dhts[i]->GetClosestPeers(hosts[i]->ID().Bytes(), Clock::now() + 10s)));
        if (!joined) std::this_thread::sleep_for(20ms);
      }
      if (!joined) return false;
    }
    return true;
  }

  // The DHTs close before the hosts they use. The pool is still there during both, as members are
  // destroyed after this body.
  ~OurNet() {
    for (auto& d : dhts) d->Close();
    for (auto& h : hosts) h->Shutdown(10s);
  }
};

// Workers share only the counter, which hands out each index once. lat and failed belong to one
// worker, so they need no lock.
Task<void> OurWorker(OurNet* net, size_t lookups, std::atomic<size_t>* next, size_t keys,
                     std::vector<double>* lat, size_t* failed) {
  for (;;) {
    size_t i = next->fetch_add(1);
    if (i >= lookups) co_return;
    // The index picks both node and key: with 50 nodes and 30 keys, lookup 57 asks node 7 for key
    // 27.
    auto& d = net->dhts[i % net->dhts.size()];
    auto t0 = Clock::now();
    auto got = co_await d->GetValue(KeyOf(i % keys), Clock::now() + 20s);
    // A wrong value counts as a failure, just like no value, and adds no latency sample.
    if (got && *got == ValueOf(i % keys)) {
      lat->push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    } else {
      ++*failed;
    }
  }
}

Figures RunOurs(size_t nodes, size_t keys, size_t lookups, size_t parallel) {
  Figures f;
  OurNet net;
  if (!net.Build(nodes)) {
    std::fprintf(stderr, "ours: network did not form\n");
    return f;
  }
  for (size_t i = 0; i < keys; ++i) {
    Await(net.pool.At(0), net.dhts[i % nodes]->PutValue(KeyOf(i), ValueOf(i), Clock::now() + 20s));
  }
  // Unmeasured lookups first, so that connections are made before the clock runs (js does the
  // same below).
  std::atomic<size_t> warm{0};
  std::vector<double> ignored;
  size_t ignored_failures = 0;
  Await(net.pool.At(0), OurWorker(&net, kWarmup, &warm, keys, &ignored, &ignored_failures));
  // A fresh counter, since the warm-up left its own past kWarmup.
  std::atomic<size_t> next{0};
  // Sized before the workers start: each holds a pointer to its element, which growing the vector
  // would invalidate.
  std::vector<std::vector<double>> lat(parallel);
  std::vector<size_t> failed(parallel, 0);
  auto start = Clock::now();
  std::vector<std::future<void>> done;
  for (size_t w = 0; w < parallel; ++w) {
    // Workers go round the pool's loops: 10 workers on 4 loops make 3, 3, 2 and 2.
    done.push_back(asio::co_spawn(net.pool.At(w % net.pool.size()),
                                  OurWorker(&net, lookups, &next, keys, &lat[w], &failed[w]),
                                  asio::use_future));
  }
  // Waits for every worker, so the time runs to the end of the slowest and the vectors outlive the
  // pointers into them.
  for (auto& d : done) d.get();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  for (size_t x : failed) f.failed += x;
  f.ok = all.size();
  f.p50_ms = Percentile(all, 0.5);
  f.p99_ms = Percentile(all, 0.99);
  f.per_sec = static_cast<double>(f.ok) / secs;
  return f;
}

// ---- js

// The js nodes run in several Node.js processes, each a single thread, so that js gets cores as
// ours does; every node joins through the first node of the first process.
Figures RunJs(size_t nodes, size_t keys, size_t lookups, size_t parallel, size_t procs) {
  Figures f;
  std::vector<std::unique_ptr<talvenor::interop::JsPeer>> js;
  for (size_t p = 0; p < procs; ++p) {
    // The first processes take the remainder: 52 nodes over 5 processes make 11, 11, 10, 10 and
    // 10.
    size_t here = nodes / procs + (p < nodes % procs ? 1 : 0);
    js.push_back(std::make_unique<talvenor::interop::JsPeer>(
        "kad_peer.mjs", std::vector<std::string>{std::to_string(here)}));
    if (!js.back()->ok()) {
      std::fprintf(stderr, "js: %s\n", js.back()->error().c_str());
      return f;
    }
  }
  // Each process is driven from its own thread, so that they work at the same time.
  auto all = [&](auto command) {
    std::vector<std::future<boost::json::object>> calls;
    for (size_t p = 0; p < procs; ++p) {
      // p is copied because the loop goes on changing it; command can be a reference because every
      // call is collected before this returns.
      calls.push_back(std::async(std::launch::async, [&, p] { return command(p); }));
    }
    std::vector<boost::json::object> out;
    // Collected in process order, so element p is the reply of process p whichever finished first.
    for (auto& c : calls) out.push_back(c.get());
    return out;
  };
  // Prints only the first bad reply. Each reply must carry a boolean "ok", or reading it throws.
  auto failed = [](const std::vector<boost::json::object>& replies, const char* what) {
    for (const auto& r : replies) {
      if (!r.at("ok").as_bool()) {
        std::fprintf(stderr, "js: %s: %s\n", what, boost::json::serialize(r).c_str());
        return true;
      }
    }
    return false;
  };
  const std::string hub = js[0]->addr();
  // Must finish before the other processes start joining, as they join through this one's address.
  if (failed({js[0]->Call({{"cmd", "bootstrap"}}, 120s)}, "bootstrap")) return f;
  if (failed(all([&](size_t p) {
               // Process 0 has already joined, so it gets a ready-made success.
               if (p == 0) return boost::json::object{{"ok", true}};
               return js[p]->Call({{"cmd", "bootstrap"}, {"hub", hub}}, 120s);
             }),
             "bootstrap")) {
    return f;
  }
  boost::json::array ks, vs;
  for (size_t i = 0; i < keys; ++i) {
    ks.push_back(boost::json::string(KeyOf(i)));
    vs.push_back(boost::json::string(ValueOf(i)));
  }
  // All records enter through process 0; the keys and values are the same as in our run.
  if (failed({js[0]->Call({{"cmd", "put_many"}, {"keys", ks}, {"values", vs}}, 120s)}, "put")) {
    return f;
  }
  all([&](size_t p) {
    // The extra one keeps the count above zero with more than 100 processes; with 5, each makes 21
    // lookups.
    return js[p]->Call({{"cmd", "bench_get"}, {"keys", ks}, {"count", kWarmup / procs + 1}}, 120s);
  });
  auto replies = all([&](size_t p) {
    size_t count = lookups / procs + (p < lookups % procs ? 1 : 0);
    // Each process runs at least one lookup at a time, so with fewer parallel lookups than
    // processes the total rises: 3 over 5 processes becomes 5.
    size_t par = std::max<size_t>(1, parallel / procs + (p < parallel % procs ? 1 : 0));
    return js[p]->Call({{"cmd", "bench_get"}, {"keys", ks}, {"count", count}, {"parallel", par}},
                       120s);
  });
  if (failed(replies, "bench")) return f;
  std::vector<double> lat;
  double secs = 0;
  for (const auto& r : replies) {
    // Samples are pooled before taking percentiles, since percentiles of the parts cannot be
    // combined into one for the whole.
    for (const auto& l : r.at("latencies").as_array()) lat.push_back(l.to_number<double>());
    f.failed += r.at("failed").to_number<size_t>();
    // The processes run side by side, so the slowest one's time stands for the whole run; adding
    // the times would understate the rate.
    secs = std::max(secs, r.at("secs").to_number<double>());
  }
  f.ok = lat.size();
  f.p50_ms = Percentile(lat, 0.5);
  f.p99_ms = Percentile(lat, 0.99);
  f.per_sec = secs > 0 ? static_cast<double>(f.ok) / secs : 0;
  return f;
}

// ---- memory of the record store

double BytesPer1000Records(size_t records) {
  // Heap bytes in use, read before the store exists, so the difference also includes the store's
  // own fixed cost, spread over the records.
  auto before = mallinfo2().uordblks;
  {
    kad::detail::CoreConfig cc;
    cc.self = p2p::PeerId::FromPublicKey(p2p::PrivateKey::Generate()->Public());
    cc.validator = kad::testing::TestValidator();
    // Room for exactly the records put below.
    cc.max_records = records;
    auto core = std::make_unique<kad::detail::Core>(std::move(cc));
    auto now = Clock::now();
    for (size_t i = 0; i < records; ++i) {
      if (!core->PutRecord(KeyOf(i), ValueOf(i), now)) return 0;
    }
    // Read while core still holds the records; after the block they are freed.
    auto after = mallinfo2().uordblks;
    return static_cast<double>(after - before) * 1000.0 / static_cast<double>(records);
  }
}

void Print(const char* who, const Figures& f) {
  std::printf("%-5s lookups ok %zu failed %zu  p50 %.2f ms  p99 %.2f ms  %.0f lookups/s\n", who,
              f.ok, f.failed, f.p50_ms, f.p99_ms, f.per_sec);
}

}  // namespace

int main(int argc, char** argv) {
  size_t nodes = Arg(argc, argv, "--nodes", 50);
  size_t keys = Arg(argc, argv, "--keys", 50);
  size_t lookups = Arg(argc, argv, "--lookups", 200);
  size_t parallel = Arg(argc, argv, "--parallel", 10);
  // At least one, because RunJs divides by this number and uses the first process as the hub.
  size_t procs = std::max<size_t>(1, Arg(argc, argv, "--js_procs", 5));
  std::printf("GET_VALUE over %zu nodes, %zu keys, %zu lookups, %zu in parallel\n", nodes, keys,
              lookups, parallel);
  // Our network is torn down when RunOurs returns, so it takes no CPU time from the js run.
  auto ours = RunOurs(nodes, keys, lookups, parallel);
  Print("ours", ours);
  auto js = RunJs(nodes, keys, lookups, parallel, procs);
  Print("js", js);
  // Skipped when a side has no figures, which would mean dividing by zero. The rate is divided the
  // other way round from the latencies, so above 1 favours ours in all three: 12 ms against 4 ms
  // prints 3.00x.
  if (ours.p50_ms > 0 && js.p50_ms > 0 && js.per_sec > 0) {
    std::printf("ratio js/ours: p50 %.2fx  p99 %.2fx  lookups/s ours/js %.2fx\n",
                js.p50_ms / ours.p50_ms, js.p99_ms / ours.p99_ms, ours.per_sec / js.per_sec);
  }
  double per1000 = BytesPer1000Records(100'000);
  // Index 50000 stands for the typical key: of the 100,000 stored, the 90,000 from 10000 up have
  // five digits too.
  std::printf("record store: %.0f bytes per 1,000 records (%zu-byte keys, %zu-byte values)\n",
              per1000, KeyOf(50000).size(), ValueOf(50000).size());
  // One successful lookup on each side is enough for status 0; failed lookups show only in the
  // printed lines.
  return ours.ok > 0 && js.ok > 0 ? 0 : 1;
}
