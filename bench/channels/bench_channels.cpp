// Channel load through a real node: how fast an admin publishes posts into a channel that holds
// its full 10,000 posts, how fast readers page through it, and how long one publish takes to reach
// every one of 10,000 connected subscribers with its "channel_post_notify" envelope.
//
// The subscribers live in several child processes (this program again, in its subscriber role),
// each under the per-process file limit and connecting from several loopback source addresses.
// Every child stamps each notification with the monotonic clock, which all processes of the
// machine share, and reports a post once all of its subscribers have it.
//
//   bench_channels [--node PATH] [--subscribers 10000] [--procs 4] [--publishes 20]
//                  [--seconds 3] [--connections 8]
//
// Without --node it starts the node binary that sits beside it.
#include <algorithm>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/channels/detail/channel_load.h"
#include "bench/support/load.h"
#include "bench/support/wsauth.h"
#include "internal/channels/detail/testing.h"
#include "platform/asio/asio.h"
#include "platform/json/json.h"
#include "platform/kv/kv.h"
#include "platform/runtime/runtime.h"
#include "tests/support/process/node.h"

namespace talvenor::bench::channel_load {
namespace {

namespace asio = boost::asio;
namespace json = talvenor::platform::json;
namespace ch = talvenor::channels::testing;
namespace tp = talvenor::tests::process;
namespace kv = talvenor::platform::kv;
using asio::ip::tcp;
using talvenor::platform::kUseTuple;
using talvenor::platform::Task;
using Clock = std::chrono::steady_clock;

struct Settings {
  std::string node;
  size_t subscribers = 10000;
  size_t procs = 4;
  size_t publishes = 20;
  // The limit for each of the three timed runs, not for the whole program.
  double seconds = 3;
  size_t connections = 8;
  // Requests in flight on each admin connection; no flag changes it.
  size_t window = 8;
};

// Runs a coroutine on `loops` and waits for its result.
template <class T>
T Await(Loaders& loops, size_t at, Task<T> task) {
  // The promise lives on this stack and the handler holds a reference to it, which holds up
  // because get() blocks until the handler has run. Don't call it from the thread that runs the
  // chosen loop: it would block the loop the task needs.
  std::promise<T> result;
  auto future = result.get_future();
  asio::co_spawn(loops.At(at), std::move(task), [&result](std::exception_ptr e, T value) {
    if (e) {
      result.set_exception(e);
    } else {
      result.set_value(std::move(value));
    }
  });
  return future.get();
}

// All or nothing: the first session that fails empties the result, so callers need only test for
// empty. Session i is opened on loop i, and RunSplit later drives connection i on the same loop,
// which keeps each stream on one loop.
std::vector<std::unique_ptr<WsStream>> OpenAdmins(Loaders& loops, tcp::endpoint node,
                                                  const Key& admin, size_t n) {
  std::vector<std::unique_ptr<WsStream>> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(
        Await(loops, i, OpenSession(node, Source(i), admin, "admin-" + std::to_string(i))));
    if (!out.back()) {
      out.clear();
      break;
    }
  }
  return out;
}

// Sends frames[from, to) keeping `window` in flight, until they run out or `until` passes; counts
// the replies of type `ok_type` (and the others as failures).
struct Tallied {
  size_t ok = 0;
  size_t failed = 0;
};
// With a window of 8 the first pass writes 8 frames, then each reply makes room for one more.
// Replies are counted by type, not matched to their requests. A failed write or an empty read ends
// the part early with the tally so far, and frames still unanswered count as neither ok nor
// failed.
Task<Tallied> Pipeline(WsStream* ws, const std::vector<std::string>* frames, size_t from, size_t to,
                       size_t window, Clock::time_point until, std::string ok_type) {
  Tallied t;
  size_t sent = from, answered = from;
  // After the deadline nothing more is sent, but the loop goes on until every sent frame is
  // answered. Otherwise late replies would be read by the next run on this connection.
  while (answered < sent || (sent < to && Clock::now() < until)) {
    while (sent < to && sent - answered < window && Clock::now() < until) {
      auto [ec, n] = co_await ws->async_write(asio::buffer((*frames)[sent]), kUseTuple);
      if (ec) co_return t;
      ++sent;
    }
    std::string reply = co_await ReadText(*ws);
    if (reply.empty()) co_return t;
    ++answered;
    if (FrameType(reply) == ok_type) {
      ++t.ok;
    } else if (++t.failed == 1) {
      // Only the first failure of a part is printed, cut to 200 characters; the others are just
      // counted.
      std::fprintf(stderr, "unexpected reply: %.200s\n", reply.c_str());
    }
  }
  co_return t;
}

// Runs `frames` split over every admin connection; returns the summed tally and the seconds taken.
std::pair<Tallied, double> RunSplit(Loaders& loops, std::vector<std::unique_ptr<WsStream>>& conns,
                                    const std::vector<std::string>& frames, size_t window,
                                    double seconds, const std::string& ok_type) {
  const auto start = Clock::now();
  // Zero seconds means no deadline: the run ends when all frames are answered, as the single
  // publishes need.
  const auto until = seconds > 0 ? start + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(seconds))
                                 : Clock::time_point::max();
  std::vector<std::future<Tallied>> parts;
  // Rounded up so that no frame is left over. 5 frames on 4 connections give 2 each: [0,2), [2,4),
  // [4,5), and the last connection gets the empty range [5,5).
  const size_t per = (frames.size() + conns.size() - 1) / conns.size();
  for (size_t c = 0; c < conns.size(); ++c) {
    const size_t from = std::min(frames.size(), c * per);
    const size_t to = std::min(frames.size(), from + per);
    // Await blocks, so each connection needs a thread of its own to run at the same time as the
    // others. The references captured stay valid because every future is collected before this
    // function returns; c, from and to are copied, as they belong to one turn of the loop.
    parts.push_back(std::async(std::launch::async, [&, c, from, to] {
      return Await(loops, c, Pipeline(conns[c].get(), &frames, from, to, window, until, ok_type));
    }));
  }
  Tallied sum;
  for (auto& p : parts) {
    Tallied t = p.get();
    sum.ok += t.ok;
    sum.failed += t.failed;
  }
  // Measured after the slowest connection has finished, so it includes the replies drained after
  // the deadline and can exceed `seconds`.
  return {sum, std::chrono::duration<double>(Clock::now() - start).count()};
}

// Gives the load client's key the form the channel test helpers sign with.
talvenor::testsupport::Identity AsIdentity(const Key& k) {
  talvenor::testsupport::Identity id;
  id.pub = k.pub;
  id.priv = k.priv;
  id.pubkey = k.text;
  return id;
}

// Post number i: created at kFirstPostMs + i, some 600 bytes as stored.
ch::ItemFields PostFields(const talvenor::testsupport::Identity& admin, const std::string& channel,
                          size_t i, const std::string& prefix) {
  ch::ItemFields fields;
  fields.id = prefix + std::to_string(i);
  fields.channel_id = channel;
  fields.author = admin.pubkey;
  // Posts lie one millisecond apart, so a post's number and its time convert directly; the
  // since_ms values in Run rely on that.
  fields.created_at_ms = kFirstPostMs + static_cast<int64_t>(i);
  // The letter cycles with the number: post 27 is 200 times 'b', as 27 % 26 is 1.
  fields.text = std::string(200, static_cast<char>('a' + i % 26));
  return fields;
}

std::vector<std::string> PostFrames(const talvenor::testsupport::Identity& admin,
                                    const std::string& channel, size_t first, size_t n,
                                    const std::string& prefix) {
  std::vector<std::string> frames;
  frames.reserve(n);
  // Every post is signed here, before the caller starts its clock, so signing does not count in
  // the measured rates.
  for (size_t i = first; i < first + n; ++i) {
    const ch::ItemFields fields = PostFields(admin, channel, i, prefix);
    frames.push_back(Frame("channel_post_publish",
                           json::Writer()
                               .String("channel_id", channel)
                               .String("post_json", ch::SignPost(fields, admin))
                               .Text(),
                           "p"));
  }
  return frames;
}

// Expects ascending values and takes the one at index p * size, rounded down and kept inside the
// vector. Of 20 values, 0.5 takes index 10 and 0.99 gives 19.8, so index 19, the largest. An empty
// vector gives 0.
double Percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t at =
      std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
  return sorted[at];
}

// Writes the channel's state, its first kFullPosts posts and its subscribers into the node's
// channel file before the node starts, in one transaction: one by one, each post and each
// subscription would cost the node a synced commit, and those would take most of the run.
bool FillChannel(const std::string& storage, const talvenor::testsupport::Identity& admin,
                 size_t subscribers) {
  std::filesystem::create_directories(storage);
  std::filesystem::permissions(storage, std::filesystem::perms::owner_all);
  auto opened = kv::Db::Open(storage + "/channels.db", 0600, std::chrono::seconds(2),
                             {std::string(talvenor::channels::kPostsBucket),
                              std::string(talvenor::channels::kSubsBucket)});
  if (!opened) return false;
  std::shared_ptr<kv::Db> db = std::move(*opened);
  auto store = talvenor::channels::Store::NewStore(db);
  if (!store) return false;
  auto posts = talvenor::channels::PostStore::NewStore(db, *store,
                                                       talvenor::channels::kNodeMaxPostsPerChannel);
  if (!posts) return false;
  // Both channels need a signed state. The admin key is creator and sole admin of each, so the
  // same key signs the stored posts and the live ones.
  for (const char* channel : {kFullChannel, kFollowed}) {
    ch::SnapshotFields fields;
    fields.channel_id = channel;
    fields.created_by = admin.pubkey;
    fields.admins = {admin.pubkey};
    auto state = ch::SignSnapshot(fields, admin);
    if (!(*store)->Put(state.snapshot_json, state.sig_b64)) return false;
  }
  // The post store's layout: "<channel>/<created_at_ms, 20 digits>-<post_id>" -> the post text.
  auto written = db->Update([&](kv::Txn& txn) -> talvenor::platform::Status {
    // Room for the 20 digits and the terminating zero.
    char created[24];
    for (size_t i = 0; i < kFullPosts; ++i) {
      ch::ItemFields item = PostFields(admin, kFullChannel, i, "p");
      // The zero padding makes keys compare as text in the order of their times; unpadded, 9 would
      // sort after 10.
      std::snprintf(created, sizeof created, "%020lld", static_cast<long long>(item.created_at_ms));
      const std::string key = std::string(kFullChannel) + "/" + created + "-" + item.id;
      if (auto st = txn.Put(talvenor::channels::kPostsBucket, key, ch::SignPost(item, admin));
          !st) {
        return st;
      }
    }
    // The subscription store's layout: "<channel>/<subscriber key>" -> {"subscribed_at_ms"}.
    const std::string since = json::Writer().Int("subscribed_at_ms", kFirstPostMs).Text();
    // The value is the same for every subscriber, so it is built once. Only the key varies with i,
    // and the child processes are later given ranges of this same index.
    for (size_t i = 0; i < subscribers; ++i) {
      const std::string key = std::string(kFollowed) + "/" + SubscriberKey(i).text;
      if (auto st = txn.Put(talvenor::channels::kSubsBucket, key, since); !st) return st;
    }
    return talvenor::platform::Ok();
  });
  // Closed whether or not the update worked, and before Run starts the node on the same file.
  db->Close();
  if (!written) std::fprintf(stderr, "channel file: %s\n", written.error().c_str());
  return static_cast<bool>(written);
}

// The phases depend on their order: the channel file is filled before the node starts, the publish
// and paging rates are taken before any subscriber connects, and the subscribers must all have
// reported before the first timed notification. Set-up failures return 1 at once; a failure while
// notifying sets rc and still goes through the shutdown at the end.
int Run(const Settings& s, const std::string& self) {
  RaiseFileLimit();
  tp::TempDir dir;
  const Key admin_key = Key::Generate();
  const auto admin = AsIdentity(admin_key);
  // The directory filled here must be the one passed to the node as STORAGE_PATH below.
  if (!FillChannel(dir.Path("data"), admin, s.subscribers)) {
    std::fprintf(stderr, "could not fill the channel file\n");
    return 1;
  }
  auto node = tp::StartNode(s.node, dir.path(), {.env = {{"STORAGE_PATH", dir.Path("data")}}});
  if (!node.process) {
    std::fprintf(stderr, "node did not start: %s\n", node.error.c_str());
    return 1;
  }
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(node.port));
  // One loop for each admin connection, and at least one.
  Loaders loops(std::max<size_t>(s.connections, 1));
  auto admins = OpenAdmins(loops, ep, admin_key, std::max<size_t>(s.connections, 1));
  if (admins.empty()) {
    std::fprintf(stderr, "admin sessions failed\n");
    return 1;
  }

  std::printf("channel of %zu posts, %zu admin connections with %zu requests in flight each\n",
              kFullPosts, admins.size(), s.window);
  std::fflush(stdout);

  // New posts into the full channel: each one also trims the oldest.
  auto more = PostFrames(admin, kFullChannel, kFullPosts, 2000, "q");
  // Ends at the deadline or after the 2000 prepared posts, whichever comes first; the rate divides
  // by the time really taken, so either end gives a valid figure. Their numbers start at
  // kFullPosts, which makes them newer than every stored post.
  auto [published, pub_s] =
      RunSplit(loops, admins, more, s.window, s.seconds, "channel_post_publish_ack");
  std::printf("publish into a full channel: %.0f posts/s (%zu in %.2f s, %zu refused)\n",
              static_cast<double>(published.ok) / pub_s, published.ok, pub_s, published.failed);
  std::fflush(stdout);

  // Pages of 50 from anywhere in the channel, and the latest page.
  const int64_t oldest = kFirstPostMs + static_cast<int64_t>(published.ok);
  std::vector<std::string> fetches, latest;
  for (size_t i = 0; i < 100000; ++i) {
    // Scatters the start of each page. With 10,000 posts the modulus is 9,950, so the offsets run
    // 0, 7919, 5888, 3857 and so on; 7919 shares no factor with 9,950, so each offset comes up
    // once before any repeats. Leaving out the last 50 keeps enough posts after the highest start
    // to fill a page.
    const int64_t since = oldest + static_cast<int64_t>((i * 7919) % (kFullPosts - 50));
    fetches.push_back(Frame("channel_posts_fetch",
                            json::Writer()
                                .String("channel_id", kFullChannel)
                                .Int("since_ms", since)
                                .Int("limit", 50)
                                .Text(),
                            "f"));
  }
  // Without since_ms every request is the same, so one frame is copied. The count is only a
  // ceiling for the timed run.
  latest.assign(
      100000,
      Frame("channel_posts_fetch",
            json::Writer().String("channel_id", kFullChannel).Int("limit", 50).Text(), "l"));
  auto [pages, page_s] =
      RunSplit(loops, admins, fetches, s.window, s.seconds, "channel_posts_page");
  auto [lasts, last_s] = RunSplit(loops, admins, latest, s.window, s.seconds, "channel_posts_page");
  std::printf("pages of 50 fetched: %.0f/s by since_ms, %.0f/s of the latest (%zu, %zu failed)\n",
              static_cast<double>(pages.ok) / page_s, static_cast<double>(lasts.ok) / last_s,
              pages.failed, lasts.failed);
  std::fflush(stdout);

  // The subscribers, spread over child processes.
  const auto sub_start = Clock::now();
  std::vector<std::unique_ptr<tp::Process>> children;
  // Rounded up: 10 subscribers over 4 processes give 3, 3, 3 and 1.
  const size_t per = (s.subscribers + s.procs - 1) / s.procs;
  for (size_t p = 0; p < s.procs; ++p) {
    const size_t from = p * per;
    // Both ends are clamped, so the unsigned subtraction cannot wrap. With 5 subscribers and 4
    // processes, per is 2 and the last range would start at 6; it becomes 5 - 5 = 0 and the loop
    // stops.
    const size_t count = std::min(s.subscribers, from + per) - std::min(s.subscribers, from);
    if (count == 0) break;
    std::string error;
    // The order of the arguments must match the child branch in main, which tests for exactly five
    // after the program name.
    auto child = tp::Process::Start({.binary = self,
                                     .args = {"--subscriber-child", std::to_string(node.port),
                                              std::to_string(from), std::to_string(count), "3"},
                                     .stdin_pipe = true},
                                    &error);
    if (!child) {
      std::fprintf(stderr, "subscriber process: %s\n", error.c_str());
      return 1;
    }
    children.push_back(std::move(child));
  }
  size_t subscribed = 0, sub_failed = 0;
  for (auto& c : children) {
    // All children are already running, so they connect side by side although their lines are read
    // in turn. The 180 seconds apply to each read, not to the whole wait.
    auto line = c->ReadStdoutLine(std::chrono::seconds(180));
    size_t ok = 0, failed = 0;
    // No line in time, or one of another form, ends the run and shows what the child wrote to
    // stderr.
    if (!line || std::sscanf(line->c_str(), "ready %zu %zu", &ok, &failed) != 2) {
      std::fprintf(stderr, "a subscriber process did not get ready: %s\n", c->Stderr().c_str());
      return 1;
    }
    subscribed += ok;
    sub_failed += failed;
  }
  std::printf("%zu subscribers connected from %zu processes in %.1f s (%zu failed)\n", subscribed,
              children.size(), std::chrono::duration<double>(Clock::now() - sub_start).count(),
              sub_failed);
  std::fflush(stdout);

  std::vector<double> all_notified_ms, each_ms;
  auto notify_posts = PostFrames(admin, kFollowed, 0, s.publishes, "n");
  // A fresh session: the earlier ones sat idle, answering no ping, while the subscribers came.
  auto publisher = OpenAdmins(loops, ep, admin_key, 1);
  // A failed session skips the publishes but not the shutdown of the children and the node.
  int rc = publisher.empty() ? 1 : 0;
  for (size_t i = 0; i < notify_posts.size() && rc == 0; ++i) {
    const std::string post_id = "n" + std::to_string(i);
    std::vector<std::string> one{notify_posts[i]};
    // Taken before the frame is written, so every figure covers the publish itself as well as the
    // delivery.
    const int64_t t0 = MonoNs();
    // One frame, a window of 1 and no deadline: the call returns when the post has been answered.
    auto [ack, ack_s] = RunSplit(loops, publisher, one, 1, 0, "channel_post_publish_ack");
    if (ack.ok != 1) {
      std::fprintf(stderr, "post %s was not acknowledged\n", post_id.c_str());
      rc = 1;
      break;
    }
    int64_t last = t0;
    for (auto& c : children) {
      // Reading the children in turn does not distort the times, since the stamps were taken in
      // the child and the line just waits in its pipe.
      auto line = c->ReadStdoutLine(std::chrono::seconds(30));
      std::istringstream in(line ? *line : "");
      std::string word, id;
      in >> word >> id;
      // The reports carry the post's id so that a missing or late one is noticed, not taken for
      // the next post's.
      if (word != "notified" || id != post_id) {
        std::fprintf(stderr, "post %s: a subscriber process reported \"%s\"\n", post_id.c_str(),
                     line ? line->substr(0, 80).c_str() : "nothing within 30 s");
        rc = 1;
        break;
      }
      int64_t at = 0;
      while (in >> at) {
        // Nanoseconds to milliseconds: 1,500,000 ns after t0 is recorded as 1.5.
        each_ms.push_back(static_cast<double>(at - t0) / 1e6);
        last = std::max(last, at);
      }
    }
    all_notified_ms.push_back(static_cast<double>(last - t0) / 1e6);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Every stdin is closed before any child is waited for, so the children need not wind down one
  // after another.
  for (auto& c : children) c->CloseStdin();
  std::sort(all_notified_ms.begin(), all_notified_ms.end());
  std::sort(each_ms.begin(), each_ms.end());
  if (!all_notified_ms.empty()) {
    // The goal is judged on this value, which for 20 publishes is the slowest one. Missing it
    // changes the printed word, not the exit code.
    const double p99 = Percentile(all_notified_ms, 0.99);
    std::printf(
        "one publish to %zu subscribers, %zu publishes: every subscriber notified after p50 %.1f "
        "ms, p99 %.1f ms; each notification p50 %.1f ms, p99 %.1f ms; goal 500 ms %s\n",
        subscribed, all_notified_ms.size(), Percentile(all_notified_ms, 0.5), p99,
        Percentile(each_ms, 0.5), Percentile(each_ms, 0.99), p99 <= 500 ? "met" : "MISSED");
  }
  for (auto& c : children) (void)c->Wait(std::chrono::seconds(10));
  node.process->Stop(std::chrono::seconds(30));
  return rc;
}

}  // namespace
}  // namespace talvenor::bench::channel_load

int main(int argc, char** argv) {
  namespace load = talvenor::bench::channel_load;
  // A write to a closed socket or pipe then fails with an error instead of ending the process. Set
  // before the roles part, so it holds for both.
  signal(SIGPIPE, SIG_IGN);
  // Tested before the flags are read, as the child's arguments are positional.
  if (argc == 6 && std::string(argv[1]) == "--subscriber-child") {
    return load::RunSubscribers(std::atoi(argv[2]), std::stoul(argv[3]), std::stoul(argv[4]),
                                std::stoul(argv[5]));
  }
  // The real path of the running binary, however it was started: the children are started from it,
  // and the default node is looked for beside it.
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  load::Settings s;
  s.node = (std::filesystem::path(self).parent_path() / "node").string();
  // Flags and values come in pairs; the bound keeps argv[i + 1] inside the array.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--node") {
      s.node = std::filesystem::absolute(value).string();
    } else if (flag == "--subscribers") {
      s.subscribers = std::stoul(value);
    } else if (flag == "--procs") {
      // At least 1, because Run divides the subscribers by it.
      s.procs = std::max<size_t>(1, std::stoul(value));
    } else if (flag == "--publishes") {
      s.publishes = std::stoul(value);
    } else if (flag == "--seconds") {
      s.seconds = std::stod(value);
    } else if (flag == "--connections") {
      // RunSplit divides the frames by the number of connections, so zero is raised to 1 here too.
      s.connections = std::max<size_t>(1, std::stoul(value));
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  return load::Run(s, self);
}
