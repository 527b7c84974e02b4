// Gossipsub figures. First the propagation latency (p50/p99) of a message from one node to all
// of 20 loopback nodes of ours, beside the same through 20 stock js-libp2p gossipsub nodes (one
// Node.js process) in the same run, on the same topology (a ring where each node has six
// neighbours), and their ratio. Then how many messages per second one of our nodes relays on a
// topic with 20 peers: one peer feeds it pre-signed messages as fast as it takes them, 19 take
// them, and none of the 20 checks anything, so the figure is the relay's own; once more with the
// relay holding each message back until its subscriber accepts it, as the node's relay does.
// --nodes=N --messages=M --relay_messages=R change the sizes.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "platform/p2p/pb/pb.h"
#include "platform/p2p/pubsub/detail/rpc.h"
#include "platform/p2p/pubsub/pubsub.h"
#include "tests/interop/js_peer.h"

namespace {

using namespace std::chrono_literals;
namespace asio = talvenor::platform::asio;
namespace p2p = talvenor::platform::p2p;
namespace pubsub = p2p::pubsub;
namespace runtime = talvenor::platform::runtime;
using talvenor::platform::Task;
using Clock = std::chrono::steady_clock;

constexpr const char* kTopic = "/talvenor/channel/bench/posts";

size_t Arg(int argc, char** argv, const char* name, size_t def) {
  size_t n = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') {
      return std::strtoul(argv[i] + n + 1, nullptr, 10);
    }
  }
  return def;
}

template <class T>
T Await(asio::io_context& io, Task<T> t) {
  return asio::co_spawn(io, std::move(t), asio::use_future).get();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string Payload(size_t i) {
  return "{\"post_json\":\"{\\\"bench\\\":" + std::to_string(i) + ",\\\"pad\\\":\\\"" +
         std::string(200, 'x') + "\\\"}\"}";
}

std::shared_ptr<p2p::Host> NewHost(runtime::IoPool& pool, runtime::WorkerPool& workers) {
  p2p::HostConfig hc;
  hc.identity = *p2p::PrivateKey::Generate();
  hc.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
  hc.workers = &workers;
  auto h = p2p::Host::New(pool, std::move(hc));
  if (!h) {
    std::fprintf(stderr, "host: %s\n", h.error().c_str());
    std::exit(1);
  }
  return *h;
}

// ---- latency through our nodes

struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  size_t index = SIZE_MAX;  // the message being waited for
  size_t count = 0;
  Clock::time_point last;
};

Task<void> Reader(std::shared_ptr<pubsub::Subscription> sub, std::shared_ptr<Arrivals> a) {
  for (;;) {
    auto m = co_await sub->Next();
    if (!m) co_return;
    auto at = m->data.find("bench\\\":");
    if (at == std::string::npos) continue;
    size_t i = std::strtoul(m->data.c_str() + at + 8, nullptr, 10);
    std::lock_guard lock(a->mu);
    if (i != a->index) continue;
    ++a->count;
    a->last = Clock::now();
    a->cv.notify_all();
  }
}

std::pair<double, double> OursLatency(size_t nodes, size_t messages, size_t& lost) {
  runtime::IoPool pool(4);
  runtime::WorkerPool workers(2);
  pool.Start();
  std::vector<std::shared_ptr<p2p::Host>> hosts;
  std::vector<std::shared_ptr<pubsub::Router>> routers;
  for (size_t i = 0; i < nodes; ++i) {
    hosts.push_back(NewHost(pool, workers));
    routers.push_back(*pubsub::Router::New(hosts.back()));
  }
  for (size_t i = 0; i < nodes; ++i) {
    for (size_t j = 1; j <= 3; ++j) {
      auto& peer = hosts[(i + j) % nodes];
      Await(pool.At(0),
            hosts[i]->Connect(p2p::AddrInfo{peer->ID(), peer->Addrs()}, Clock::now() + 10s));
    }
  }
  auto arrivals = std::make_shared<Arrivals>();
  runtime::TaskGroup readers;
  std::vector<std::shared_ptr<pubsub::Subscription>> subs;
  for (size_t i = 0; i < nodes; ++i) {
    subs.push_back(*routers[i]->Subscribe(kTopic));
    if (i > 0) readers.Spawn(pool.Next(), Reader(subs.back(), arrivals), "bench reader");
  }
  std::this_thread::sleep_for(3s);  // a few heartbeats settle the meshes

  std::vector<double> lat;
  for (size_t i = 0; i < messages; ++i) {
    {
      std::lock_guard lock(arrivals->mu);
      arrivals->index = i;
      arrivals->count = 0;
    }
    auto t0 = Clock::now();
    routers[0]->Publish(kTopic, Payload(i));
    std::unique_lock lock(arrivals->mu);
    if (arrivals->cv.wait_for(lock, 5s, [&] { return arrivals->count >= nodes - 1; })) {
      lat.push_back(std::chrono::duration<double, std::milli>(arrivals->last - t0).count());
    } else {
      ++lost;
    }
  }
  for (auto& s : subs) s->Cancel();
  readers.Shutdown(5s);
  for (auto& r : routers) r->Close();
  for (auto& h : hosts) h->Shutdown(10s);
  return {Percentile(lat, 0.5), Percentile(lat, 0.99)};
}

// ---- relay throughput

// A peer that only speaks the wire: it subscribes, grafts, and counts the messages it is sent.
struct Sink {
  std::shared_ptr<p2p::Host> host;
  std::atomic<size_t> received{0};
};

Task<void> CountInbound(Sink* sink, p2p::StreamPtr s) {
  for (;;) {
    auto data = co_await s->ReadMessage(1 << 20);
    if (!data) co_return;
    auto rpc = pubsub::detail::DecodeRpc(*data);
    if (rpc) sink->received += rpc->publish.size();
  }
}

std::string Hello() {
  pubsub::detail::Rpc hello;
  hello.subscriptions.push_back({true, kTopic});
  hello.control.graft.push_back(kTopic);
  return pubsub::detail::EncodeRpc(hello);
}

// Opens our side to the relay: subscription and GRAFT.
Task<p2p::StreamPtr> Greet(std::shared_ptr<p2p::Host> h, p2p::PeerId relay) {
  std::vector<std::string> protocols{std::string(pubsub::kMeshsub11)};
  auto s = co_await h->NewStream(relay, std::move(protocols), Clock::now() + 10s);
  if (!s) co_return nullptr;
  co_await (*s)->WriteMessage(Hello());
  co_return *s;
}

Task<talvenor::platform::Status> Feed(p2p::StreamPtr s, std::vector<std::string> batches) {
  for (auto& b : batches) {
    auto st = co_await s->Write(std::move(b));
    if (!st) co_return st;
  }
  co_return talvenor::platform::Ok();
}

// The subscriber of a validating relay: accepts each message as it takes it, as the node's
// gossip host does once its stores took the document.
Task<size_t> Accept(std::shared_ptr<pubsub::Router> relay,
                    std::shared_ptr<pubsub::Subscription> sub) {
  size_t n = 0;
  for (;;) {
    auto m = co_await sub->Next();
    if (!m) co_return n;
    relay->Validated(m->id, true);
    ++n;
  }
}

void Relay(size_t peers, size_t messages, bool validate) {
  runtime::IoPool relay_pool(2), peer_pool(4);
  runtime::WorkerPool workers(2);
  relay_pool.Start();
  peer_pool.Start();
  auto relay_host = NewHost(relay_pool, workers);
  pubsub::Config cfg;
  cfg.max_queued_bytes = 256 << 20;
  cfg.subscription_buffer = messages;  // nobody reads the relay's own subscription
  cfg.params.validate = validate;
  auto relay = *pubsub::Router::New(relay_host, cfg);
  auto relay_sub = *relay->Subscribe(kTopic);
  std::future<size_t> accepted;
  if (validate)
    accepted = asio::co_spawn(relay_pool.At(0), Accept(relay, relay_sub), asio::use_future);

  std::vector<std::unique_ptr<Sink>> sinks;
  for (size_t i = 0; i < peers; ++i) {
    auto sink = std::make_unique<Sink>();
    sink->host = NewHost(peer_pool, workers);
    Sink* raw = sink.get();
    sink->host->SetStreamHandler(std::string(pubsub::kMeshsub11), [raw](p2p::StreamPtr s) {
      return CountInbound(raw, std::move(s));
    });
    sinks.push_back(std::move(sink));
  }
  std::vector<p2p::StreamPtr> streams;
  for (auto& s : sinks) {
    Await(peer_pool.At(0), s->host->Connect(p2p::AddrInfo{relay_host->ID(), relay_host->Addrs()},
                                            Clock::now() + 10s));
    streams.push_back(Await(peer_pool.At(0), Greet(s->host, relay_host->ID())));
  }
  std::this_thread::sleep_for(2s);
  // Peer 0 feeds; the others take what the relay's mesh sends them.
  const auto mesh = relay->MeshPeers(kTopic);
  std::vector<Sink*> takers;
  for (size_t i = 1; i < sinks.size(); ++i) {
    if (std::find(mesh.begin(), mesh.end(), sinks[i]->host->ID()) != mesh.end()) {
      takers.push_back(sinks[i].get());
    }
  }

  // Pre-signed by 64 authors, in batches of 64 messages per write.
  std::vector<p2p::PrivateKey> authors;
  for (int i = 0; i < 64; ++i) authors.push_back(*p2p::PrivateKey::Generate());
  std::vector<std::string> batches;
  std::string batch;
  for (size_t i = 0; i < messages; ++i) {
    std::string seqno(8, '\0');
    uint64_t n = i + 1;
    for (int b = 7; b >= 0; --b, n >>= 8) seqno[b] = static_cast<char>(n & 0xff);
    auto m = *pubsub::detail::Sign(authors[i % authors.size()], kTopic, Payload(i), seqno);
    std::string rpc;
    pubsub::detail::AppendPublished(rpc, m->encoded);
    p2p::pb::AppendVarint(batch, rpc.size());
    batch += rpc;
    if ((i + 1) % 64 == 0 || i + 1 == messages) batches.push_back(std::move(batch)), batch.clear();
  }

  auto t0 = Clock::now();
  auto fed = Await(peer_pool.At(0), Feed(streams[0], std::move(batches)));
  if (!fed) std::fprintf(stderr, "feed: %s\n", fed.error().c_str());
  auto deadline = t0 + 60s;
  auto done = [&] {
    for (auto* t : takers) {
      if (t->received < messages) return false;
    }
    return true;
  };
  while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  size_t copies = 0, least = messages;
  for (auto* t : takers) {
    copies += t->received;
    least = std::min<size_t>(least, t->received);
  }
  std::printf(
      "relay%s, %zu peers (%zu in its mesh): %zu messages in %.2f s: %.0f messages/s relayed, "
      "%.0f copies/s sent%s\n",
      validate ? " (each message accepted by its subscriber first)" : "", peers, takers.size(),
      messages, secs, static_cast<double>(least) / secs, static_cast<double>(copies) / secs,
      done() ? "" : " (some not delivered in 60 s)");
  relay_sub->Cancel();
  if (accepted.valid()) accepted.get();
  relay->Close();
  for (auto& s : streams) {
    if (s) s->Reset();
  }
  for (auto& s : sinks) s->host->Shutdown(10s);
  relay_host->Shutdown(10s);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t nodes = Arg(argc, argv, "--nodes", 20);
  const size_t messages = Arg(argc, argv, "--messages", 200);
  const size_t relay_messages = Arg(argc, argv, "--relay_messages", 30000);

  size_t lost = 0;
  auto [p50, p99] = OursLatency(nodes, messages, lost);
  std::printf(
      "ours: propagation to all of %zu nodes, %zu messages: p50 %.2f ms, p99 %.2f ms "
      "(%zu lost)\n",
      nodes, messages, p50, p99, lost);

  talvenor::interop::JsPeer js("gossip_peer.mjs", {std::to_string(nodes), "quiet"});
  if (!js.ok()) {
    std::printf("js-libp2p: not run (%s)\n", js.error().c_str());
  } else {
    js.Call({{"cmd", "ring"}, {"k", 3}});
    js.Call({{"cmd", "subscribe"}, {"topic", kTopic}});
    std::this_thread::sleep_for(3s);
    auto r = js.Call({{"cmd", "bench_latency"}, {"topic", kTopic}, {"count", messages}},
                     std::chrono::seconds(120));
    if (!r.at("ok").as_bool()) {
      std::printf("js-libp2p: failed: %s\n", boost::json::serialize(r).c_str());
    } else {
      double jp50 = r.at("p50").to_number<double>(), jp99 = r.at("p99").to_number<double>();
      std::printf(
          "js-libp2p gossipsub: propagation to all of %zu nodes: p50 %.2f ms, p99 %.2f ms "
          "(%d lost)\n",
          nodes, jp50, jp99, r.at("lost").to_number<int>());
      std::printf("ratio js/ours: p50 %.2fx, p99 %.2fx (above 1: ours is faster)\n",
                  p50 > 0 ? jp50 / p50 : 0.0, p99 > 0 ? jp99 / p99 : 0.0);
    }
  }

  Relay(20, relay_messages, false);
  Relay(20, relay_messages, true);
  return 0;
}
