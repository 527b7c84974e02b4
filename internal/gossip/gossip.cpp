/*
 * Carries channel states, posts and comments over three pubsub topics per channel, and serves and
 * requests catch-up as one JSON line each way on a stream. Join subscribes and starts one receive
 * task per topic, plus an advertising task when there is a DHT; publishing joins first. Receive
 * tasks pass messages to the handler and its verdict to the router. Peers for catch-up are found
 * among the topic's peers and the DHT's providers. One mutex guards the joined channels, the
 * catch-up source and the closed flag, and once Close has set that flag no channel can be joined.
 */
#include "internal/gossip/gossip.h"

#include <algorithm>
#include <random>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/p2p/multiformats/multiformats.h"

namespace talvenor::gossip {

namespace asio = platform::asio;
namespace json = platform::json;
namespace p2p = platform::p2p;
namespace pubsub = platform::p2p::pubsub;
using p2p::Clock;

namespace {

// Covers a whole exchange, not each step: the asking side counts it from before the stream is
// opened, the serving side from when the stream arrives.
constexpr auto kCatchupTimeout = std::chrono::seconds(15);
constexpr auto kPickTimeout = std::chrono::seconds(5);
constexpr size_t kMaxProviders = 8;
constexpr auto kAdvertiseEvery = std::chrono::hours(3);
constexpr auto kAdvertiseTimeout = std::chrono::seconds(5);
constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr auto kCloseWait = std::chrono::seconds(10);

std::string Topic(std::string_view channel_id, std::string_view kind) {
  std::string t = "/talvenor/channel/";
  t.append(channel_id).append("/").append(kind);
  return t;
}

// Picks the value side of the result explicitly, so that a string cannot be taken for an error.
Result<std::string> Text(std::string s) {
  return Result<std::string>(boost::system::in_place_value, std::move(s));
}

// Reads until the first newline (or EOF), at most max bytes; the line without its newline.
Task<Result<std::string>> ReadLine(p2p::StreamPtr s, size_t max) {
  std::string buf;
  for (;;) {
    auto nl = buf.find('\n');
    if (nl != std::string::npos) {
      buf.resize(nl);
      co_return Text(std::move(buf));
    }
    // The newline is looked for first, and a read asks for at most one byte beyond max. With max
    // 10, a line of 10 bytes and its newline (11 in all) passes, while 11 bytes without a newline
    // fail here.
    if (buf.size() > max) co_return Error("message too large");
    auto chunk = co_await s->Read(std::min<size_t>(64 * 1024, max + 1 - buf.size()));
    if (!chunk) co_return chunk.error();
    // An empty chunk is the end of the stream. A last line without a newline still counts, but a
    // stream that ends before any byte is an error.
    if (chunk->empty()) {
      if (buf.empty()) co_return Error("unexpected EOF");
      co_return Text(std::move(buf));
    }
    buf += *chunk;
  }
}

int64_t CreatedAt(std::string_view post_json) {
  int64_t at = 0;
  if (auto r = json::Reader::Parse(post_json)) r->Int64("created_at_ms", &at);
  return at;
}

// An empty state and a zero next_since_ms are left out, while posts is written even when empty.
// The newline at the end is where the other side's ReadLine stops.
std::string ResponseText(const channels::CatchupResponse& r) {
  return json::Writer()
             .StringOmitEmpty("state_json", r.state_json)
             .StringOmitEmpty("state_sig_b64", r.state_sig_b64)
             .StringList("posts", r.posts)
             .IntOmitEmpty("next_since_ms", r.next_since_ms)
             .Text() +
         "\n";
}

}  // namespace

std::string StateTopic(std::string_view channel_id) { return Topic(channel_id, "state"); }
std::string PostsTopic(std::string_view channel_id) { return Topic(channel_id, "posts"); }
std::string CommentsTopic(std::string_view channel_id) { return Topic(channel_id, "comments"); }

// Advertise, Dropped and OtherProviders all go through this key. Nodes find each other only if
// they build it byte for byte alike, so changing the prefix cuts a node off from the others'
// records.
std::string ProviderKey(std::string_view channel_id) {
  std::string key = "/talvenor/channels/";
  key.append(channel_id);
  return p2p::RawIdentityCid(key).multihash;
}

const Error& ErrNoCatchupPeer() {
  static const Error e = Error::Sentinel("no peers available for catch-up");
  return e;
}

// Bootstrap returns this when no dial succeeded, which includes a list in which no address could
// be parsed.
const Error& ErrNoBootstrapPeer() {
  static const Error e = Error::Sentinel("gossip bootstrap: no peers connected");
  return e;
}

// ---- catch-up messages

std::string EncodeCatchupRequest(const CatchupRequest& req) {
  return json::Writer()
             .String("channel_id", req.channel_id)
             .Int("since_ms", req.since_ms)
             .Int("limit", req.limit)
             .Text() +
         "\n";
}

Result<CatchupRequest> DecodeCatchupRequest(std::string_view line) {
  auto r = json::Reader::Parse(line);
  if (!r) return r.error();
  CatchupRequest req;
  r->String("channel_id", &req.channel_id);
  r->Int64("since_ms", &req.since_ms);
  r->Int64("limit", &req.limit);
  if (!r->ok()) return r->status().error();
  return req;
}

// Shortens the list of posts until the encoded line fits max_bytes; the state is never cut. With
// latest set, posts go from the front so the end of the list survives; otherwise they go from the
// back, so that the caller can page on from the gap.
std::string EncodeCatchupResponse(channels::CatchupResponse resp, bool latest, size_t max_bytes) {
  std::string text = ResponseText(resp);
  if (text.size() <= max_bytes) return text;
  // Each post costs at least its own length; drop posts until the estimate fits, then confirm.
  size_t over = text.size() - max_bytes;
  // Posts are dropped in batches, so the text is not encoded again for each one. If the text is
  // 100 bytes over and each post has 57 bytes, each counts as 60, so two are dropped (120) before
  // the size is measured again. Escaping can make a post longer on the wire than counted here, and
  // next_since_ms can change the length too, hence the new measurement.
  while (!resp.posts.empty() && text.size() > max_bytes) {
    size_t dropped = 0;
    while (!resp.posts.empty() && dropped < over) {
      if (latest) {
        // The 3 stands for the two quotes and the comma around a post in the JSON list.
        dropped += resp.posts.front().size() + 3;
        resp.posts.erase(resp.posts.begin());
      } else {
        dropped += resp.posts.back().size() + 3;
        // Overwritten for each post dropped, so it ends as the time of the last one removed, the
        // post right after those kept. It is 0 if that post does not parse.
        resp.next_since_ms = CreatedAt(resp.posts.back());
        resp.posts.pop_back();
      }
    }
    text = ResponseText(resp);
    over = text.size() > max_bytes ? text.size() - max_bytes : 0;
  }
  return text;
}

Result<channels::CatchupResponse> DecodeCatchupResponse(std::string_view line) {
  auto r = json::Reader::Parse(line, kMaxCatchupResponse);
  if (!r) return r.error();
  channels::CatchupResponse resp;
  r->String("state_json", &resp.state_json);
  r->String("state_sig_b64", &resp.state_sig_b64);
  r->StringList("posts", &resp.posts);
  r->Int64("next_since_ms", &resp.next_since_ms);
  if (!r->ok()) return r->status().error();
  return resp;
}

// ---- host

Result<std::shared_ptr<Host>> Host::NewHost(HostDeps deps) {
  if (!deps.host) return Error("new gossipsub: no host");
  // The receive tasks pass the handler's verdict back, so that a message this node refuses is not
  // relayed through it.
  deps.pubsub.params.validate = true;
  auto router = pubsub::Router::New(deps.host, deps.pubsub);
  if (!router) return Error::Wrap("new gossipsub", router.error());
  auto h = std::shared_ptr<Host>(new Host(std::move(deps), std::move(*router)));
  // The p2p host keeps the handler, and this object keeps the p2p host. A strong pointer in the
  // handler would close that circle and neither would be freed.
  std::weak_ptr<Host> w = h;
  h->deps_.host->SetStreamHandler(std::string(kCatchupProtocol),
                                  [w](p2p::StreamPtr s) { return Serve(w, std::move(s)); });
  return h;
}

Host::Host(HostDeps deps, std::shared_ptr<pubsub::Router> router)
    : deps_(std::move(deps)), router_(std::move(router)) {}

// The receive and advertise tasks hold a shared pointer to this object, so with a channel joined,
// letting go of the last outside reference does not lead here. The owner has to call Close itself.
Host::~Host() { Close(); }

// Serve asks for the source on each request, so a new one takes effect from the next request on.
void Host::SetCatchupSource(std::shared_ptr<CatchupSource> source) {
  std::lock_guard lock(mu_);
  source_ = std::move(source);
}

// Returns a shared pointer of its own, so the caller can use the source without the lock and it
// stays alive even if it is replaced meanwhile.
std::shared_ptr<CatchupSource> Host::Source() const {
  std::lock_guard lock(mu_);
  return source_;
}

bool Host::Joined(std::string_view channel_id) const {
  std::lock_guard lock(mu_);
  return joined_.contains(std::string(channel_id));
}

// Dials all addresses at once and waits for every dial to report, so the slowest one sets the time
// taken. One connection is enough for success, and an empty list succeeds without dialling.
Task<Status> Host::Bootstrap(std::vector<std::string> multiaddrs) {
  if (multiaddrs.empty()) co_return platform::Ok();
  struct Dials {
    explicit Dials(asio::any_io_executor ex) : wake(ex, Clock::time_point::max()) {}
    asio::steady_timer wake;
    size_t pending = 0, connected = 0;
  };
  auto d = std::make_shared<Dials>(co_await asio::this_coro::executor);
  auto dial = [](std::shared_ptr<Host> self, std::shared_ptr<Dials> d, p2p::AddrInfo info,
                 std::string text) -> Task<void> {
    Status st = co_await self->deps_.host->Connect(info, Clock::now() + kDialTimeout);
    if (!st)
      platform::log::Printf("gossip bootstrap: dial %s: %s", text.c_str(), st.error().c_str());
    // The dials run on the host's context, but the counters belong to the caller's executor.
    // Posting the change there keeps them free of a lock, as long as that executor runs one thing
    // at a time. It also means a dial that ends at once cannot lower pending before the loop below
    // has raised it.
    asio::post(d->wake.get_executor(), [d, ok = bool(st)] {
      d->connected += ok ? 1 : 0;
      --d->pending;
      d->wake.cancel();
    });
  };
  for (auto& text : multiaddrs) {
    auto info = p2p::AddrInfoFromString(text);
    if (!info) {
      platform::log::Printf("gossip bootstrap: bad multiaddr %s: %s", text.c_str(),
                            info.error().c_str());
      continue;
    }
    // Only a task that really started is counted. Counting a refused one would leave the wait
    // below without an end, as nothing would lower pending for it.
    if (tasks_.Spawn(deps_.host->context(), dial(shared_from_this(), d, std::move(*info), text),
                     "gossip bootstrap dial")) {
      ++d->pending;
    }
  }
  while (d->pending > 0) {
    // The timer is set to the end of time, so only a finished dial or a cancelled caller wakes it.
    // With three addresses, one malformed, one unreachable and one good, pending goes from 2 to 0,
    // connected ends at 1 and the result is Ok. A cancelled caller stops waiting, while the dials
    // run on with their shared counters.
    co_await d->wake.async_wait(platform::kUseTuple);
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) break;
    d->wake.expires_at(Clock::time_point::max());
  }
  if (d->connected == 0) co_return ErrNoBootstrapPeer();
  co_return platform::Ok();
}

// The caller holds mu_ and has checked that the channel is not joined. If a subscription fails,
// this returns before joined_ is touched, so a later Join starts afresh.
Status Host::JoinLocked(const std::string& channel_id) {
  // The three subscriptions are made under the lock, so that a concurrent Join finds the channel
  // either not joined or joined whole, never half way.
  Topics j;
  auto state = router_->Subscribe(StateTopic(channel_id));
  if (!state) return Error::Wrap("subscribe state", state.error());
  j.state = *state;
  auto posts = router_->Subscribe(PostsTopic(channel_id));
  if (!posts) return Error::Wrap("subscribe posts", posts.error());
  j.posts = *posts;
  auto comments = router_->Subscribe(CommentsTopic(channel_id));
  if (!comments) return Error::Wrap("subscribe comments", comments.error());
  j.comments = *comments;
  auto self = shared_from_this();
  auto& io = deps_.host->context();
  tasks_.Spawn(io, Receive(self, channel_id, Kind::kState, j.state), "gossip receive");
  tasks_.Spawn(io, Receive(self, channel_id, Kind::kPost, j.posts), "gossip receive");
  tasks_.Spawn(io, Receive(self, channel_id, Kind::kComment, j.comments), "gossip receive");
  if (deps_.dht) tasks_.Spawn(io, Advertise(self, channel_id), "gossip advertise");
  joined_.emplace(channel_id, std::move(j));
  return platform::Ok();
}

Task<Status> Host::Join(std::string channel_id) {
  // Nothing may be awaited while this lock is held: a suspended coroutine could resume on another
  // thread, and a mutex must be unlocked by the thread that locked it.
  std::lock_guard lock(mu_);
  if (closed_) co_return Error("gossip host closed");
  if (joined_.contains(channel_id)) co_return platform::Ok();
  co_return JoinLocked(channel_id);
}

Task<Status> Host::Publish(std::string channel_id, Kind kind, std::string data) {
  // Publishing also subscribes this node to the channel's three topics and starts its tasks. After
  // Close the join fails, and so does the publish.
  auto joined = co_await Join(channel_id);
  if (!joined) co_return joined;
  std::string topic = kind == Kind::kState  ? StateTopic(channel_id)
                      : kind == Kind::kPost ? PostsTopic(channel_id)
                                            : CommentsTopic(channel_id);
  Status st = router_->Publish(std::move(topic), std::move(data));
  if (st) published_.fetch_add(1, std::memory_order_relaxed);
  co_return st;
}

Task<Status> Host::PublishState(std::string channel_id, std::string snapshot_json,
                                std::string sig_b64) {
  // The snapshot travels as a JSON string inside the message, not as a nested object, so the
  // receiver gets back exactly the text that was sent along with its signature.
  std::string msg =
      json::Writer().String("snapshot_json", snapshot_json).String("sig_b64", sig_b64).Text();
  co_return co_await Publish(std::move(channel_id), Kind::kState, std::move(msg));
}

Task<Status> Host::PublishPost(std::string channel_id, std::string post_json) {
  std::string msg = json::Writer().String("post_json", post_json).Text();
  co_return co_await Publish(std::move(channel_id), Kind::kPost, std::move(msg));
}

Task<Status> Host::PublishComment(std::string channel_id, std::string comment_json) {
  std::string msg = json::Writer().String("comment_json", comment_json).Text();
  co_return co_await Publish(std::move(channel_id), Kind::kComment, std::move(msg));
}

// Runs until the subscription ends. The next message is taken only after the handler has answered
// for the current one, so a slow handler holds up its own topic, while the channel's other two
// topics have tasks of their own.
Task<void> Host::Receive(std::shared_ptr<Host> self, std::string channel_id, Kind kind,
                         std::shared_ptr<pubsub::Subscription> sub) {
  const p2p::PeerId me = self->deps_.host->ID();
  for (;;) {
    auto m = co_await sub->Next();
    if (!m) co_return;
    // This node's own messages neither reach the handler nor count as received.
    if (m->from == me) continue;
    self->received_.fetch_add(1, std::memory_order_relaxed);
    // A message that does not parse, or that the handler refuses, is not relayed.
    bool accepted = false;
    std::string a, b;
    auto r = json::Reader::Parse(m->data);
    if (r) {
      switch (kind) {
        case Kind::kState:
          r->String("snapshot_json", &a);
          r->String("sig_b64", &b);
          break;
        case Kind::kPost:
          r->String("post_json", &a);
          break;
        case Kind::kComment:
          r->String("comment_json", &a);
          break;
      }
    }
    // The status is checked only after the fields were read, since a field of the wrong type shows
    // up there. Without a handler every message stays refused.
    if (r && r->ok() && self->deps_.handler) {
      switch (kind) {
        case Kind::kState:
          accepted = co_await self->deps_.handler->OnState(channel_id, std::move(a), std::move(b));
          break;
        case Kind::kPost:
          accepted = co_await self->deps_.handler->OnPost(channel_id, std::move(a));
          break;
        case Kind::kComment:
          accepted = co_await self->deps_.handler->OnComment(channel_id, std::move(a));
          break;
      }
    }
    self->router_->Validated(m->id, accepted);
  }
}

// Without a source there is nothing to ask, so the channel counts as held and stays advertised.
bool Host::Holds(std::string_view channel_id) const {
  auto source = Source();
  return !source || source->GetState(channel_id).has_value();
}

// Withdraws the provider record at once instead of at the next advertising round, which can be
// three hours away. The source must no longer have the channel's state by then, or that round
// announces it again.
void Host::Dropped(std::string_view channel_id) {
  if (deps_.dht) deps_.dht->StopProviding(ProviderKey(channel_id));
}

Task<void> Host::Advertise(std::shared_ptr<Host> self, std::string channel_id) {
  const std::string key = ProviderKey(channel_id);
  for (;;) {
    // A channel deleted here stays joined, but a node that would answer a catch-up with nothing
    // must not send others to it.
    if (self->Holds(channel_id)) {
      Status st = co_await self->deps_.dht->Provide(key, true, Clock::now() + kAdvertiseTimeout);
      (void)st;  // the next round announces again
    } else {
      self->deps_.dht->StopProviding(key);
    }
    const bool more = co_await platform::runtime::Sleep(kAdvertiseEvery);
    // Sleep returns false when the task is cancelled, which is how Close ends this loop.
    if (!more) break;
  }
}

std::vector<std::string> Host::OtherTopicPeers(const std::string& channel_id) const {
  std::vector<std::string> out;
  // A channel that is not joined yields no peers here, which leaves the callers with the DHT.
  if (!Joined(channel_id)) return out;
  auto peers = router_->TopicPeers(PostsTopic(channel_id));
  std::erase(peers, deps_.host->ID());
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The shuffle spreads catch-up requests over the peers, since PickCatchupPeer takes the first
  // one. The generator is kept per thread, so it needs no lock.
  std::shuffle(peers.begin(), peers.end(), rng);
  out.reserve(peers.size());
  for (const auto& p : peers) out.push_back(p.ToString());
  return out;
}

Task<std::vector<std::string>> Host::OtherProviders(std::string channel_id) {
  std::vector<std::string> out;
  if (!deps_.dht) co_return out;
  auto found = co_await deps_.dht->FindProviders(ProviderKey(channel_id), kMaxProviders,
                                                 Clock::now() + kPickTimeout);
  // A failed lookup counts as no providers found, so the callers can still go on with topic peers.
  if (!found) co_return out;
  const p2p::PeerId& me = deps_.host->ID();
  for (const auto& p : *found) {
    // This node advertises the same key, so the lookup can return the node itself.
    if (!p.id.Empty() && p.id != me) out.push_back(p.id.ToString());
  }
  co_return out;
}

Task<Result<std::string>> Host::PickCatchupPeer(std::string channel_id) {
  std::vector<std::string> peers = OtherTopicPeers(channel_id);
  // The DHT is asked only when the topic has no peers, because a lookup can take up to five
  // seconds.
  if (peers.empty()) peers = co_await OtherProviders(channel_id);
  if (peers.empty()) co_return ErrNoCatchupPeer();
  co_return Text(std::move(peers.front()));
}

Task<Result<std::vector<std::string>>> Host::CatchupPeers(std::string channel_id) {
  std::vector<std::string> peers = OtherTopicPeers(channel_id);
  std::vector<std::string> providers = co_await OtherProviders(channel_id);
  for (auto& p : providers) {
    // Topic peers come first and providers already among them are skipped: topic peers B, A and
    // providers A, C give B, A, C.
    if (std::find(peers.begin(), peers.end(), p) == peers.end()) peers.push_back(std::move(p));
  }
  if (peers.empty()) co_return ErrNoCatchupPeer();
  co_return peers;
}

Task<Result<std::string>> Host::ConnectAndPickPeer(std::vector<std::string> multiaddrs) {
  if (multiaddrs.empty()) co_return Error("no multiaddrs");
  // Addresses are tried one after another in the given order, and the first that connects wins.
  // Malformed ones are skipped, and each unreachable one can cost ten seconds, so three dead
  // addresses may take thirty.
  for (const auto& text : multiaddrs) {
    auto info = p2p::AddrInfoFromString(text);
    if (!info) continue;
    Status st = co_await deps_.host->Connect(*info, Clock::now() + kDialTimeout);
    if (st) co_return Text(info->id.ToString());
  }
  co_return Error("no reachable peers");
}

Task<Result<channels::CatchupResponse>> Host::Catchup(std::string peer, std::string channel_id,
                                                      int64_t since_ms, int64_t limit) {
  auto id = p2p::PeerId::Parse(peer);
  if (!id)
    co_return Error::Wrap(platform::Sprintf("open catchup stream to %s", peer.c_str()), id.error());
  const auto deadline = Clock::now() + kCatchupTimeout;
  std::vector<std::string> protocols{std::string(kCatchupProtocol)};
  auto s = co_await deps_.host->NewStream(*id, std::move(protocols), deadline);
  if (!s) {
    co_return Error::Wrap(platform::Sprintf("open catchup stream to %s", peer.c_str()), s.error());
  }
  p2p::StreamPtr stream = std::move(*s);
  stream->SetDeadline(deadline);
  CatchupRequest req{channel_id, since_ms, limit};
  std::string req_line = EncodeCatchupRequest(req);
  Status w = co_await stream->Write(std::move(req_line));
  if (!w) {
    stream->Reset();
    co_return Error::Wrap("send catchup req", w.error());
  }
  // Tells the server that no more is coming; the reading side stays open for the answer.
  co_await stream->CloseWrite();
  auto line = co_await ReadLine(stream, kMaxCatchupResponse);
  // One line is the whole answer, so the stream is given up here whether the read worked or not.
  stream->Reset();
  const std::string context = platform::Sprintf("decode catchup resp from %s", peer.c_str());
  if (!line) co_return Error::Wrap(context, line.error());
  auto resp = DecodeCatchupResponse(*line);
  if (!resp) co_return Error::Wrap(context, resp.error());
  co_return resp;
}

// Holds the host only weakly, so a slow peer cannot keep it alive. If the host is gone by the time
// the request is read, the peer gets an empty response.
Task<void> Host::Serve(std::weak_ptr<Host> w, p2p::StreamPtr s) {
  const std::string from = s->remote_peer().ToString();
  s->SetDeadline(Clock::now() + kCatchupTimeout);
  auto line = co_await ReadLine(s, kMaxCatchupRequest);
  Result<CatchupRequest> req =
      line ? DecodeCatchupRequest(*line) : Result<CatchupRequest>(line.error());
  if (!req) {
    platform::log::Printf("gossip catchup: decode req from %s: %s", from.c_str(),
                          req.error().c_str());
    s->Reset();
    co_return;
  }
  // The stream is closed without an answer, which the asking side's ReadLine reports as an
  // unexpected EOF.
  if (req->channel_id.empty()) {
    co_await s->CloseWrite();
    co_return;
  }
  // A limit out of range is replaced by the default, not clamped: 200 stays 200, while 0, -1 and
  // 201 all become the default.
  const size_t limit =
      req->limit >= 1 && req->limit <= 200 ? static_cast<size_t>(req->limit) : kDefaultCatchupLimit;
  channels::CatchupResponse resp;
  std::shared_ptr<CatchupSource> source;
  if (auto h = w.lock()) source = h->Source();
  if (source) {
    if (auto st = source->GetState(req->channel_id)) {
      resp.state_json = std::move(st->snapshot_json);
      resp.state_sig_b64 = std::move(st->sig_b64);
    }
    // A since_ms of 0 asks for the latest posts, any other value for a page of posts from that
    // time with a mark for the next page. The state is sent in both cases.
    if (req->since_ms != 0) {
      auto page = source->ListPostsSince(req->channel_id, req->since_ms, limit);
      resp.posts = std::move(page.first);
      resp.next_since_ms = page.second;
    } else {
      resp.posts = source->ListPostsLast(req->channel_id, limit);
    }
  }
  // The flag must match the branch taken above, since it decides from which end posts are dropped
  // when the answer is too large.
  Status wr = co_await s->Write(EncodeCatchupResponse(std::move(resp), req->since_ms == 0));
  if (!wr) {
    platform::log::Printf("gossip catchup: encode resp to %s: %s", from.c_str(),
                          wr.error().c_str());
    s->Reset();
    co_return;
  }
  co_await s->CloseWrite();
}

void Host::Close() {
  std::unordered_map<std::string, Topics> joined;
  {
    std::lock_guard lock(mu_);
    // A second call returns at once, even while the first is still waiting for the tasks.
    if (closed_) return;
    closed_ = true;
    // Takes the channels out under the lock and cancels them outside it. With closed_ already set,
    // no Join can add another in between.
    joined.swap(joined_);
  }
  deps_.host->RemoveStreamHandler(std::string(kCatchupProtocol));
  for (auto& [ch, j] : joined) {
    // Cancelling makes the pending Next return nothing, which ends the receive tasks.
    j.state->Cancel();
    j.posts->Cancel();
    j.comments->Cancel();
  }
  router_->Close();
  // On the host's own thread a wait would block the very thread the tasks need to finish, so they
  // are only cancelled. From any other thread Close waits up to ten seconds for them.
  if (deps_.host->context().get_executor().running_in_this_thread()) {
    tasks_.Cancel();
  } else if (!tasks_.Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kCloseWait))) {
    platform::log::Printf("gossip: tasks still running %d s after close",
                          static_cast<int>(kCloseWait.count()));
  }
}

}  // namespace talvenor::gossip
