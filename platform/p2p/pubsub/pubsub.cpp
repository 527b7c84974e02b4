// The host binding of the router: one outbound stream and writer per peer, one reader per
// inbound stream, and the heartbeat. The protocol is the core's (detail/core.h); messages are
// checked outside its lock, and only those not seen yet.
#include "platform/p2p/pubsub/pubsub.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "platform/crypto/crypto.h"
#include "platform/log/log.h"
#include "platform/p2p/pb/pb.h"

namespace talvenor::platform::p2p::pubsub {

using detail::CheckedPtr;
using detail::Output;
using detail::Protocol;

namespace {

constexpr auto kOpenTimeout = std::chrono::seconds(10);
constexpr auto kCloseWait = std::chrono::seconds(10);
// One write of a peer's writer carries at most this much of its queue.
constexpr size_t kWriteBatch = 256 * 1024;

// One list serves New, Close, Consider and Open, so what we accept, look for and offer stays the
// same. A protocol added here also needs a case in ProtocolOf, which takes every name it doesn't
// know for floodsub.
const std::vector<std::string>& OurProtocols() {
  static const std::vector<std::string> p{std::string(kMeshsub11), std::string(kMeshsub10),
                                          std::string(kFloodsub)};
  return p;
}

Protocol ProtocolOf(std::string_view p) {
  if (p == kMeshsub11) return Protocol::kMeshsub11;
  if (p == kMeshsub10) return Protocol::kMeshsub10;
  return Protocol::kFloodsub;
}

uint64_t RandomSeed() {
  auto b = crypto::RandomBytes(8);
  uint64_t s = 0;
  if (b) std::memcpy(&s, b->data(), sizeof s);
  return s ^ static_cast<uint64_t>(Clock::now().time_since_epoch().count());
}

}  // namespace

const Error& ErrClosed() {
  static const Error e = Error::Sentinel("pubsub closed");
  return e;
}

const Error& ErrSubscriptionCancelled() {
  static const Error e = Error::Sentinel("subscription cancelled");
  return e;
}

// ---- subscriptions

struct Subscription::State {
  // Subscribe sets topic, buffer and router before it shares the state and they don't change
  // afterwards, so they are read without mu. The router is held weakly because its subs map holds
  // this state; a strong reference would make a cycle.
  std::string topic;
  size_t buffer = 0;
  std::weak_ptr<Router> router;

  std::mutex mu;  // guards the fields below
  std::deque<Message> queue;
  bool cancelled = false;
  bool overflow_logged = false;
  // The parked Next(), woken on its own executor.
  std::shared_ptr<asio::steady_timer> waiter;

  // False once cancelled.
  bool Push(const detail::Checked& c) {
    std::shared_ptr<asio::steady_timer> wake;
    {
      std::lock_guard lock(mu);
      if (cancelled) return false;
      // A full queue drops the new message and keeps the older ones: with a buffer of 4096, the
      // 4097th waiting message is lost. The result is still true, since the subscription lives,
      // and overflow_logged limits the log to one line per subscription.
      if (queue.size() >= buffer) {
        if (!overflow_logged) {
          log::Printf("pubsub: subscription of %s is full; dropping messages", topic.c_str());
          overflow_logged = true;
        }
        return true;
      }
      queue.push_back(Message{c.msg.topic, c.author, c.msg.data, c.id});
      wake = std::move(waiter);
    }
    // An asio timer may not be used from two threads at once, so the cancel is posted to the
    // timer's own executor. The lambda's copy of the pointer keeps the timer alive until then.
    if (wake) asio::post(wake->get_executor(), [wake] { wake->cancel(); });
    return true;
  }

  void Wake() {
    std::shared_ptr<asio::steady_timer> wake;
    {
      std::lock_guard lock(mu);
      wake = std::move(waiter);
    }
    if (wake) asio::post(wake->get_executor(), [wake] { wake->cancel(); });
  }
};

Subscription::Subscription(std::shared_ptr<State> state) : s_(std::move(state)) {}
Subscription::~Subscription() { Cancel(); }
const std::string& Subscription::topic() const { return s_->topic; }

Task<Result<Message>> Subscription::Next() {
  auto s = s_;
  for (;;) {
    std::shared_ptr<asio::steady_timer> timer;
    {
      std::lock_guard lock(s->mu);
      if (s->cancelled) co_return ErrSubscriptionCancelled();
      if (!s->queue.empty()) {
        Message m = std::move(s->queue.front());
        s->queue.pop_front();
        co_return m;
      }
      // The timer is a signal, not a deadline: Push and Wake end the wait by cancelling it. It is
      // stored under the same lock that found the queue empty, so a message pushed right
      // afterwards finds the waiter.
      timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                   Clock::time_point::max());
      s->waiter = timer;
    }
    co_await timer->async_wait(kUseTuple);
    // A wake-up and a cancelled task both end the wait, and the cancellation state tells them
    // apart. After a wake-up the loop looks at the queue again. A cancelled task leaves the queue
    // as it is and clears waiter only while that is still its own timer.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      std::lock_guard lock(s->mu);
      if (s->waiter == timer) s->waiter.reset();
      co_return ErrSubscriptionCancelled();
    }
  }
}

// ---- the router

struct Router::Impl {
  // Our stream to one peer and what waits for it.
  struct Peer {
    PeerId id;
    std::mutex mu;  // guards the fields below
    StreamPtr out;
    std::deque<std::string> queue;  // encoded RPCs
    size_t queued = 0;
    // True while a Drain task owns the queue, so the stream has one writer at a time and the RPCs
    // keep their order.
    bool writing = false;
    bool closed = false;
    size_t invalid = 0;
  };
  using PeerPtr = std::shared_ptr<Peer>;

  // The core is built from the members host and config, not from the moved-from parameters, so
  // both must stay declared before it. The seqno starts at the wall clock in nanoseconds, so a
  // restarted host goes on above its earlier numbers as long as the clock isn't set back.
  Impl(std::shared_ptr<Host> h, Config c)
      : host(std::move(h)),
        config(std::move(c)),
        core(host->ID(), config.params, config.seed ? config.seed : RandomSeed()),
        seqno(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch() /
                                    std::chrono::nanoseconds(1))) {}

  std::shared_ptr<Host> host;
  const Config config;
  runtime::TaskGroup tasks;
  std::atomic<bool> closed{false};
  int sub_peers = 0, sub_identify = 0;

  mutable std::mutex mu;  // guards the fields below; never held across a co_await
  detail::Core core;
  std::unordered_map<PeerId, PeerPtr> peers;  // outbound streams, open or opening
  std::unordered_map<std::string, std::vector<std::shared_ptr<Subscription::State>>> subs;

  std::atomic<uint64_t> seqno;

  asio::io_context& io() { return host->context(); }

  // Hands what the core produced to the peers' writers and the subscriptions. Called without mu.
  void Dispatch(std::shared_ptr<Router> r, Output out) {
    if (out.send.empty() && out.deliver.empty()) return;
    // Targets are looked up under mu, but the queues are filled after its release, so it isn't
    // held while a peer's or subscription's lock is taken. The raw pointers lead into out, which
    // lives until the function returns; the shared pointers keep targets alive if they are dropped
    // meanwhile.
    std::vector<std::pair<PeerPtr, std::string*>> sends;
    std::vector<std::pair<std::shared_ptr<Subscription::State>, const detail::Checked*>> deliveries;
    {
      std::lock_guard lock(mu);
      for (auto& o : out.send) {
        auto it = peers.find(o.to);
        if (it != peers.end()) sends.emplace_back(it->second, &o.rpc);
      }
      for (const auto& m : out.deliver) {
        auto it = subs.find(m->msg.topic);
        if (it == subs.end()) continue;
        for (const auto& s : it->second) deliveries.emplace_back(s, m.get());
      }
    }
    for (auto& [peer, rpc] : sends) Enqueue(r, peer, std::move(*rpc));
    for (auto& [s, m] : deliveries) s->Push(*m);
  }

  void Enqueue(const std::shared_ptr<Router>& r, const PeerPtr& peer, std::string rpc) {
    {
      std::lock_guard lock(peer->mu);
      if (peer->closed || !peer->out) return;
      // An RPC that doesn't fit is dropped whole and the queued ones stay: with 16 MiB allowed and
      // 15.5 MiB queued, one of 1 MiB is lost while a later one of 100 KiB still goes in.
      if (peer->queued + rpc.size() > config.max_queued_bytes) return;
      peer->queued += rpc.size();
      peer->queue.push_back(std::move(rpc));
      if (peer->writing) return;
      peer->writing = true;
    }
    // When the task can't be started the flag is cleared again; left set, it would keep every
    // later Enqueue from starting a writer.
    if (!tasks.Spawn(io(), Drain(r, peer), "pubsub writer")) {
      std::lock_guard lock(peer->mu);
      peer->writing = false;
    }
  }

  // Writes the peer's queue until it is empty; a failed write drops the peer.
  static Task<void> Drain(std::shared_ptr<Router> r, PeerPtr peer) {
    auto& I = *r->impl_;
    std::string batch;
    for (;;) {
      StreamPtr out;
      batch.clear();
      {
        std::lock_guard lock(peer->mu);
        // The flag is cleared under the same lock that saw the empty queue. An Enqueue that comes
        // later finds it false and starts a new writer; otherwise its RPC could wait with nobody
        // to write it.
        if (peer->queue.empty() || peer->closed) {
          peer->writing = false;
          co_return;
        }
        out = peer->out;
        // Each RPC goes out behind its varint length, and small ones share a write. The size is
        // tested before an RPC is added: with 200, 100 and 10 KiB queued, the first two make one
        // batch of about 300 KiB and the third waits for the next.
        while (!peer->queue.empty() && (batch.empty() || batch.size() < kWriteBatch)) {
          std::string& rpc = peer->queue.front();
          pb::AppendVarint(batch, rpc.size());
          batch.append(rpc);
          peer->queued -= rpc.size();
          peer->queue.pop_front();
        }
      }
      auto st = co_await out->Write(std::move(batch));
      batch = std::string();
      if (!st) {
        {
          std::lock_guard lock(peer->mu);
          peer->writing = false;
        }
        I.DropPeer(peer->id, peer);
        co_return;
      }
    }
  }

  // Forgets the peer (its stream failed, or it went away).
  void DropPeer(const PeerId& id, const PeerPtr& expected) {
    PeerPtr peer;
    {
      std::lock_guard lock(mu);
      auto it = peers.find(id);
      // With expected set, only that very entry is dropped, so a late failure of an old stream
      // can't remove a newer peer under the same ID. Null drops whatever entry is there.
      if (it == peers.end() || (expected && it->second != expected)) return;
      peer = it->second;
      peers.erase(it);
      core.RemovePeer(id);
    }
    StreamPtr out;
    {
      std::lock_guard lock(peer->mu);
      // Tells a running Drain to stop, and an Open still waiting for its stream to reset it on
      // arrival.
      peer->closed = true;
      peer->queue.clear();
      peer->queued = 0;
      out = std::move(peer->out);
    }
    if (out) out->Reset();
  }

  // Opens our stream to a peer that speaks pubsub, once.
  void Consider(const std::shared_ptr<Router>& r, const PeerId& id, bool known_to_speak) {
    if (closed || id == host->ID()) return;
    if (!known_to_speak) {
      bool speaks = false;
      for (const auto& p : OurProtocols())
        speaks = speaks || host->peerstore().SupportsProtocol(id, p);
      if (!speaks) return;
    }
    auto peer = std::make_shared<Peer>();
    peer->id = id;
    {
      std::lock_guard lock(mu);
      // The entry goes in before the stream exists. Identify and an inbound stream can both lead
      // here for one peer, and the emplace lets only the first of them open a stream.
      if (!peers.emplace(id, peer).second) return;
    }
    if (!tasks.Spawn(io(), Open(r, peer), "pubsub open")) DropPeer(id, peer);
  }

  static Task<void> Open(std::shared_ptr<Router> r, PeerPtr peer) {
    auto& I = *r->impl_;
    auto s = co_await I.host->NewStream(peer->id, OurProtocols(), Clock::now() + kOpenTimeout);
    if (!s) {
      I.DropPeer(peer->id, peer);
      co_return;
    }
    const Protocol protocol = ProtocolOf((*s)->protocol());
    {
      std::lock_guard lock(peer->mu);
      // The peer was dropped while NewStream ran. DropPeer had no stream to reset then, so it is
      // done here.
      if (peer->closed) {
        (*s)->Reset();
        co_return;
      }
      peer->out = *s;
    }
    Output out;
    {
      std::lock_guard lock(I.mu);
      // The stream is set before the core learns of the peer, because Enqueue would drop the
      // core's first RPCs without one. A peer dropped in between must not be added: its DropPeer
      // has already run, so the core would keep it.
      auto it = I.peers.find(peer->id);
      if (it == I.peers.end() || it->second != peer) co_return;
      I.core.AddPeer(peer->id, protocol, out);
    }
    I.Dispatch(r, std::move(out));
  }

  // The peer's RPCs, until its stream ends.
  static Task<void> Serve(std::weak_ptr<Router> w, StreamPtr s) {
    const PeerId from = s->remote_peer();
    if (auto r = w.lock()) r->impl_->Consider(r, from, true);
    for (;;) {
      size_t max = 0;
      {
        // A strong reference is taken for each step and let go before ReadMessage, so a reader
        // waiting on a silent peer doesn't keep the router alive.
        auto r = w.lock();
        if (!r || r->impl_->closed) break;
        max = r->impl_->config.max_rpc_size;
      }
      auto data = co_await s->ReadMessage(max);
      if (!data) break;
      auto r = w.lock();
      if (!r || r->impl_->closed) break;
      if (!r->impl_->Handle(r, from, *data)) {
        s->Reset();
        r->impl_->host->ClosePeer(from);
        co_return;
      }
    }
    s->Reset();
  }

  // False when the peer is to be dropped.
  bool Handle(const std::shared_ptr<Router>& r, const PeerId& from, std::string_view data) {
    auto rpc = detail::DecodeRpc(data);
    if (!rpc) return false;
    detail::Inbound in;
    in.subscriptions = std::move(rpc->subscriptions);
    in.control = std::move(rpc->control);
    size_t invalid = 0;
    if (!rpc->publish.empty()) {
      // Checking a signature costs far more than the lookup, so duplicates and messages of
      // topics we left are sorted out first.
      std::vector<bool> skip(rpc->publish.size(), false);
      std::vector<std::string> ids(rpc->publish.size());
      for (size_t i = 0; i < rpc->publish.size(); ++i) {
        auto id = detail::MessageId(rpc->publish[i]);
        if (id) ids[i] = std::move(*id);
      }
      {
        std::lock_guard lock(mu);
        for (size_t i = 0; i < ids.size(); ++i) {
          skip[i] = !core.Joined(rpc->publish[i].topic) || (!ids[i].empty() && core.Seen(ids[i]));
        }
      }
      for (size_t i = 0; i < rpc->publish.size(); ++i) {
        if (skip[i]) continue;
        auto checked = detail::Validate(std::move(rpc->publish[i]));
        if (!checked) {
          ++invalid;
          continue;
        }
        in.messages.push_back(std::move(*checked));
      }
    }
    if (invalid > 0) {
      PeerPtr peer;
      {
        std::lock_guard lock(mu);
        auto it = peers.find(from);
        if (it != peers.end()) peer = it->second;
      }
      if (peer) {
        std::lock_guard lock(peer->mu);
        peer->invalid += invalid;
        // The count runs across RPCs: with the default of 64, the 65th invalid message disconnects
        // the peer. Returning before HandleRpc also discards the rest of this RPC, its valid
        // messages and control part included.
        if (peer->invalid > config.max_invalid_messages) return false;
      }
    }
    Output out;
    {
      std::lock_guard lock(mu);
      core.HandleRpc(from, std::move(in), Clock::now(), out);
    }
    Dispatch(r, std::move(out));
    return true;
  }

  static Task<void> HeartbeatLoop(std::shared_ptr<Router> r) {
    auto& I = *r->impl_;
    for (;;) {
      const bool more = co_await runtime::Sleep(I.config.params.heartbeat);
      if (!more) break;
      Output out;
      {
        std::lock_guard lock(I.mu);
        I.core.Heartbeat(Clock::now(), out);
      }
      I.Dispatch(r, std::move(out));
    }
  }

  void Unsubscribe(const std::shared_ptr<Router>& r, const Subscription::State* s) {
    Output out;
    {
      std::lock_guard lock(mu);
      auto it = subs.find(s->topic);
      if (it == subs.end()) return;
      std::erase_if(it->second, [&](const auto& e) { return e.get() == s; });
      if (!it->second.empty()) return;
      subs.erase(it);
      core.Leave(s->topic, Clock::now(), out);
    }
    Dispatch(r, std::move(out));
  }
};

void Subscription::Cancel() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->cancelled) return;
    s_->cancelled = true;
  }
  s_->Wake();
  if (auto r = s_->router.lock()) r->impl_->Unsubscribe(r, s_.get());
}

Result<std::shared_ptr<Router>> Router::New(std::shared_ptr<Host> host, Config config) {
  if (!host) return Error("pubsub: no host");
  auto r = std::shared_ptr<Router>(
      new Router(std::make_unique<Impl>(std::move(host), std::move(config))));
  auto& I = *r->impl_;
  // The callbacks live in the host, so they hold the router weakly; a strong reference there would
  // keep it alive for as long as they are registered.
  std::weak_ptr<Router> w = r;
  for (const auto& p : OurProtocols()) {
    I.host->SetStreamHandler(p, [w](StreamPtr s) { return Impl::Serve(w, std::move(s)); });
  }
  I.sub_identify = I.host->SubscribeIdentify([w](const PeerId& peer) {
    if (auto r = w.lock()) r->impl_->Consider(r, peer, false);
  });
  I.sub_peers = I.host->Subscribe([w](const PeerId& peer, bool connected) {
    if (connected) return;
    if (auto r = w.lock()) r->impl_->DropPeer(peer, nullptr);
  });
  // Peers that connected before the router existed are looked at here. The event subscriptions
  // come first so that no peer falls in between, and one seen twice is stopped by the emplace in
  // Consider.
  for (const auto& p : I.host->Peers()) I.Consider(r, p, false);
  I.tasks.Spawn(I.io(), Impl::HeartbeatLoop(r), "pubsub heartbeat");
  return r;
}

Router::Router(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Router::~Router() { Close(); }

const std::shared_ptr<Host>& Router::host() const { return impl_->host; }

Result<std::shared_ptr<Subscription>> Router::Subscribe(std::string topic) {
  auto& I = *impl_;
  if (I.closed) return ErrClosed();
  if (topic.empty()) return Error("pubsub: empty topic");
  auto state = std::make_shared<Subscription::State>();
  state->topic = topic;
  state->buffer = I.config.subscription_buffer;
  state->router = weak_from_this();
  Output out;
  {
    std::lock_guard lock(I.mu);
    I.subs[topic].push_back(state);
    I.core.Join(topic, Clock::now(), out);
  }
  I.Dispatch(shared_from_this(), std::move(out));
  return std::make_shared<Subscription>(std::move(state));
}

Status Router::Publish(std::string topic, std::string data) {
  auto& I = *impl_;
  if (I.closed) return ErrClosed();
  uint64_t n = I.seqno.fetch_add(1) + 1;
  std::string seqno(8, '\0');
  // Big-endian, lowest byte last: n = 258 gives six zero bytes, then 1 and 2.
  for (int i = 7; i >= 0; --i, n >>= 8) seqno[i] = static_cast<char>(n & 0xff);
  auto msg = detail::Sign(I.host->identity(), std::move(topic), std::move(data), std::move(seqno));
  if (!msg) return msg.error();
  Output out;
  {
    std::lock_guard lock(I.mu);
    if (!I.core.Publish(*msg, Clock::now(), out)) return Error("pubsub: duplicate message");
    if (I.core.Joined((*msg)->msg.topic)) out.deliver.push_back(*msg);
  }
  I.Dispatch(shared_from_this(), std::move(out));
  return Ok();
}

void Router::Validated(const std::string& message_id, bool accepted) {
  auto& I = *impl_;
  if (I.closed) return;
  Output out;
  {
    std::lock_guard lock(I.mu);
    I.core.Validated(message_id, accepted, Clock::now(), out);
  }
  I.Dispatch(shared_from_this(), std::move(out));
}

std::vector<PeerId> Router::TopicPeers(const std::string& topic) const {
  std::lock_guard lock(impl_->mu);
  return impl_->core.TopicPeers(topic);
}

std::vector<PeerId> Router::MeshPeers(const std::string& topic) const {
  std::lock_guard lock(impl_->mu);
  return impl_->core.MeshPeers(topic);
}

std::vector<PeerId> Router::Peers() const {
  std::vector<PeerId> out;
  std::lock_guard lock(impl_->mu);
  for (const auto& [id, peer] : impl_->peers) {
    // The one place that holds mu and a peer's mu together, mu first. Code that took them in the
    // other order could deadlock with it.
    std::lock_guard plock(peer->mu);
    if (peer->out) out.push_back(id);
  }
  return out;
}

void Router::Close() {
  auto& I = *impl_;
  // The first call does the work; a second returns at once, even while the first still waits for
  // the tasks.
  if (I.closed.exchange(true)) return;
  for (const auto& p : OurProtocols()) I.host->RemoveStreamHandler(p);
  I.host->Unsubscribe(I.sub_identify);
  I.host->Unsubscribe(I.sub_peers);
  std::vector<std::shared_ptr<Subscription::State>> subs;
  std::vector<Impl::PeerPtr> peers;
  {
    std::lock_guard lock(I.mu);
    for (auto& [topic, list] : I.subs) subs.insert(subs.end(), list.begin(), list.end());
    I.subs.clear();
    for (auto& [id, p] : I.peers) peers.push_back(p);
  }
  for (auto& s : subs) {
    {
      std::lock_guard lock(s->mu);
      s->cancelled = true;
    }
    s->Wake();
  }
  for (auto& p : peers) I.DropPeer(p->id, p);
  // Waiting on a thread that runs the tasks would block the very tasks it waits for, so there they
  // are cancelled but not awaited.
  if (I.io().get_executor().running_in_this_thread()) {
    I.tasks.Cancel();
  } else if (!I.tasks.Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kCloseWait))) {
    log::Printf("pubsub: tasks still running %d s after close",
                static_cast<int>(kCloseWait.count()));
  }
}

}  // namespace talvenor::platform::p2p::pubsub
