// The subscriber role of the channel load: one child process's share of the subscribers, each
// signed in on its own session, stamping every "channel_post_notify" it receives.
#include <atomic>
#include <boost/beast/core.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/channels/detail/channel_load.h"
#include "bench/support/load.h"
#include "bench/support/wsauth.h"
#include "platform/asio/asio.h"
#include "platform/json/json.h"
#include "platform/runtime/runtime.h"

namespace talvenor::bench::channel_load {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = platform::json;
using asio::ip::tcp;
using platform::kUseTuple;
using platform::Task;

// Notification arrival times per post; a post is reported once every subscriber of this process
// has it.
class Tally {
 public:
  explicit Tally(size_t expected) : expected_(expected) {}
  void Record(std::string post_id, int64_t at_ns) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& times = arrivals_[post_id];
    times.push_back(at_ns);
    if (times.size() < expected_) return;
    std::string line = "notified " + post_id;
    for (int64_t t : times) line += " " + std::to_string(t);
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    arrivals_.erase(post_id);
  }
  void SetExpected(size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    expected_ = n;
  }

 private:
  std::mutex mu_;
  size_t expected_;
  std::unordered_map<std::string, std::vector<int64_t>> arrivals_;
};

// The post ID of a delivered "channel_post_notify" envelope, "" for anything else.
std::string NotifiedPost(std::string_view frame) {
  auto f = json::Reader::Parse(frame);
  if (!f) return "";
  std::string type, kind, notify, post_id;
  f->String("type", &type);
  if (type != "deliver_message") return "";
  f->Object("payload", [&](json::Reader& env) {
    env.String("kind", &kind);
    env.Bytes("payload", &notify);
  });
  if (kind != "channel_post_notify") return "";
  if (auto n = json::Reader::Parse(notify)) n->String("post_id", &post_id);
  return post_id;
}

Task<void> Listen(std::unique_ptr<WsStream> ws, Tally* tally) {
  beast::flat_buffer buf;
  while (true) {
    auto [ec, n] = co_await ws->async_read(buf, kUseTuple);
    if (ec) break;
    const int64_t at = MonoNs();
    std::string post =
        NotifiedPost(std::string_view(static_cast<const char*>(buf.data().data()), buf.size()));
    buf.consume(buf.size());
    if (!post.empty()) tally->Record(std::move(post), at);
  }
}

struct Opening {
  tcp::endpoint node;
  size_t first = 0;  // global index of this process's first subscriber
  size_t count = 0;
  std::atomic<size_t> next{0};
  std::atomic<size_t> failed{0};
  Tally* tally = nullptr;
  platform::runtime::TaskGroup* tasks = nullptr;  // the openers and every listening session
};

// Opens sessions one after another; each then listens on its own task. A session's answered ping
// means the node has registered it for routing.
Task<void> ConnectWorker(Opening* run, std::latch* done) {
  auto ex = co_await asio::this_coro::executor;
  const std::string ping = R"({"type":"ping","req_id":"ready"})";
  while (true) {
    const size_t i = run->next.fetch_add(1);
    if (i >= run->count) break;
    const size_t global = run->first + i;
    const Key key = SubscriberKey(global);
    std::unique_ptr<WsStream> ws = co_await OpenSession(run->node, Source(global), key, "sub");
    bool ok = ws != nullptr;
    if (ok) {
      auto [wec, wn] = co_await ws->async_write(asio::buffer(ping), kUseTuple);
      ok = !wec;
    }
    if (ok) {
      std::string reply = co_await ReadText(*ws);
      ok = FrameType(reply) == "pong";
    }
    if (ok) {
      run->tasks->Spawn(ex, Listen(std::move(ws), run->tally), "listen");
    } else {
      run->failed.fetch_add(1);
    }
  }
  done->count_down();
}

}  // namespace

int RunSubscribers(int port, size_t first, size_t count, size_t threads) {
  RaiseFileLimit();
  Tally tally(count);
  Opening run;
  run.node = tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
  run.first = first;
  run.count = count;
  run.tally = &tally;
  Loaders loops(threads);
  platform::runtime::TaskGroup tasks;
  run.tasks = &tasks;
  constexpr size_t kWorkers = 64;
  std::latch done(kWorkers);
  for (size_t w = 0; w < kWorkers; ++w) {
    tasks.Spawn(loops.At(w), ConnectWorker(&run, &done), "connect");
  }
  done.wait();
  const size_t failed = run.failed.load();
  tally.SetExpected(count - failed);
  std::printf("ready %zu %zu\n", count - failed, failed);
  std::fflush(stdout);
  // Serves until the parent closes our standard input.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace talvenor::bench::channel_load
