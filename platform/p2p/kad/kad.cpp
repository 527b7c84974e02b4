// The host binding of the DHT: streams in and out, lookups with alpha requests in flight, and
// routing-table membership from the host's events. The protocol itself is the core's
// (detail/core.h, detail/query.h).
//
// Every lookup runs on the host's first context, where its requests run too, so a lookup's state
// needs no lock; the core is shared with the inbound streams (on every context) under `mu`.
#include "platform/p2p/kad/kad.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stop_token>
#include <unordered_set>

#include "platform/crypto/crypto.h"
#include "platform/log/log.h"
#include "platform/p2p/kad/detail/core.h"
#include "platform/p2p/kad/detail/query.h"

namespace talvenor::platform::p2p::kad {

using detail::Message;
using detail::MessageType;
using detail::Query;

namespace {

// An inbound stream idle this long between requests is closed.
constexpr auto kInboundIdle = std::chrono::minutes(1);
// Refresh lookups aim at random keys of the buckets up to this depth (a key of bucket i takes
// about 2^(i+1) tries to find).
constexpr size_t kRefreshBuckets = 16;
constexpr auto kExpirySweep = std::chrono::minutes(10);
constexpr auto kCloseWait = std::chrono::seconds(10);

// The awaiting coroutine, continued on io.
template <class T>
Task<T> On(asio::io_context& io, Task<T> t) {
  return runtime::AwaitOn(io, std::move(t));
}

// Requests of one lookup or fan-out and their outcomes, on the lookup's executor.
struct Flight {
  explicit Flight(asio::any_io_executor ex) : wake(ex) {}
  asio::steady_timer wake;
  std::vector<std::pair<PeerId, Result<Message>>> replies;
  bool finished = false;
};

}  // namespace

struct Dht::Impl {
  Impl(std::shared_ptr<Host> h, Config c)
      : host(std::move(h)),
        config(std::move(c)),
        protocol(config.protocol_prefix + "/kad/1.0.0"),
        core(CoreConfigOf(*host, config)) {}

  static detail::CoreConfig CoreConfigOf(Host& host, const Config& c) {
    detail::CoreConfig cc;
    cc.self = host.ID();
    cc.validator = c.validator;
    cc.k = c.bucket_size;
    cc.record_ttl = c.record_ttl;
    cc.provider_ttl = c.provider_ttl;
    cc.max_records = c.max_records;
    cc.max_provider_keys = c.max_provider_keys;
    cc.max_providers_per_key = c.max_providers_per_key;
    Host* h = &host;  // the host outlives the DHT
    cc.describe = [h](const PeerId& id) {
      auto connected = h->ConnectednessTo(id) == Connectedness::kConnected
                           ? detail::ConnectionType::kConnected
                           : detail::ConnectionType::kNotConnected;
      return detail::ToWire(id, h->peerstore().Addrs(id), connected);
    };
    return cc;
  }

  std::shared_ptr<Host> host;
  const Config config;
  const std::string protocol;
  runtime::TaskGroup tasks;
  std::atomic<bool> closed{false};
  std::atomic<bool> refreshing{false};
  int sub_peers = 0, sub_identify = 0;

  mutable std::mutex mu;  // guards the fields below; never held across a co_await
  detail::Core core;
  std::set<std::string> provided;  // our own provider keys, republished
  std::unordered_set<PeerId> checking;

  asio::io_context& io() { return host->context(); }
  Clock::time_point Cap(Clock::time_point deadline) const {
    return std::min(deadline, Clock::now() + config.lookup_timeout);
  }
  detail::QueryParams Params(size_t want_providers = 0) const {
    return detail::QueryParams{host->ID(), config.bucket_size, config.alpha, config.validator.get(),
                               want_providers};
  }
  bool Speaks(const PeerId& peer) const {
    return host->peerstore().SupportsProtocol(peer, protocol);
  }

  // The first peers of a lookup: the nearest of the table or, while it is still empty, every
  // connected peer that speaks the protocol.
  std::vector<PeerId> Seeds(std::string_view key) {
    {
      std::lock_guard lock(mu);
      auto near = core.table().Closest(detail::KeyOf(key), config.bucket_size);
      if (!near.empty()) return near;
    }
    std::vector<PeerId> out;
    for (const auto& p : host->Peers()) {
      if (Speaks(p)) out.push_back(p);
    }
    return out;
  }

  void Forget(const PeerId& peer) {
    std::lock_guard lock(mu);
    core.table().Remove(peer);
  }

  bool Spawn(Task<void> t, const char* name) { return tasks.Spawn(io(), std::move(t), name); }

  // ---- requests

  // One request on a fresh stream and its reply (an empty message when none is expected).
  static Task<Result<Message>> Send(std::shared_ptr<Dht> d, PeerId peer, std::string request,
                                    bool want_reply, Clock::time_point deadline) {
    auto& I = *d->impl_;
    std::vector<std::string> protocols{I.protocol};
    auto s = co_await I.host->NewStream(peer, std::move(protocols), deadline);
    if (!s) co_return s.error();
    StreamPtr stream = std::move(*s);
    stream->SetDeadline(deadline);
    auto w = co_await stream->WriteMessage(std::move(request));
    if (!w) {
      stream->Reset();
      co_return w.error();
    }
    if (!want_reply) {
      auto c = co_await stream->CloseWrite();
      if (!c) co_return c.error();
      co_return Message{};
    }
    auto data = co_await stream->ReadMessage(I.config.max_message_size);
    if (!data) {
      stream->Reset();
      co_return data.error();
    }
    auto reply = detail::Decode(*data);
    if (!reply) {
      stream->Reset();
      co_return reply.error();
    }
    co_await stream->CloseWrite();
    co_return reply;
  }

  static Task<void> Ask(std::shared_ptr<Dht> d, std::shared_ptr<Flight> f, PeerId peer,
                        std::string request, bool want_reply, Clock::time_point deadline) {
    auto r = co_await Send(d, peer, std::move(request), want_reply, deadline);
    if (f->finished) co_return;
    f->replies.emplace_back(std::move(peer), std::move(r));
    f->wake.cancel();
  }

  // Waits for the next outcome of f (or the deadline, Close(), or the caller's cancellation);
  // false when the wait should end.
  static Task<bool> Wait(Impl& I, std::shared_ptr<Flight> f, Clock::time_point deadline) {
    if (!f->replies.empty()) co_return true;
    if (I.tasks.StopRequested() || Clock::now() >= deadline) co_return false;
    f->wake.expires_at(deadline);
    co_await f->wake.async_wait(kUseTuple);
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return false;
    co_return !f->replies.empty() || (!I.tasks.StopRequested() && Clock::now() < deadline);
  }

  // Sends request to every peer at once and gathers what comes back by the deadline.
  static Task<std::vector<std::pair<PeerId, Result<Message>>>> Fanout(std::shared_ptr<Dht> d,
                                                                      std::vector<PeerId> peers,
                                                                      std::string request,
                                                                      bool want_reply,
                                                                      Clock::time_point deadline) {
    auto& I = *d->impl_;
    auto f = std::make_shared<Flight>(co_await asio::this_coro::executor);
    std::stop_callback on_stop(I.tasks.stop_token(), [f] {
      asio::post(f->wake.get_executor(), [f] { f->wake.cancel(); });
    });
    size_t sent = 0;
    for (const auto& p : peers) {
      auto per = std::min(deadline, Clock::now() + I.config.query_timeout);
      if (I.Spawn(Ask(d, f, p, request, want_reply, per), "kad request")) ++sent;
    }
    std::vector<std::pair<PeerId, Result<Message>>> out;
    while (out.size() < sent) {
      for (auto& r : f->replies) out.push_back(std::move(r));
      f->replies.clear();
      if (out.size() >= sent) break;
      bool more = co_await Wait(I, f, deadline);
      if (!more) break;
    }
    f->finished = true;
    co_return out;
  }

  // Runs q to its end (or the deadline): alpha requests in flight, answers fed back, the peers
  // it meets remembered, those that answer admitted to the table.
  static Task<Status> Drive(std::shared_ptr<Dht> d, std::shared_ptr<Query> q,
                            Clock::time_point deadline) {
    auto& I = *d->impl_;
    auto f = std::make_shared<Flight>(co_await asio::this_coro::executor);
    std::stop_callback on_stop(I.tasks.stop_token(), [f] {
      asio::post(f->wake.get_executor(), [f] { f->wake.cancel(); });
    });
    const std::string request = detail::Encode(q->request());
    Status status = Ok();
    for (;;) {
      auto replies = std::exchange(f->replies, {});
      for (auto& [peer, r] : replies) I.Absorb(d, *q, peer, r);
      if (I.tasks.StopRequested()) {
        status = ErrClosed();
        break;
      }
      if (q->Done()) break;
      for (auto& peer : q->Next()) {
        auto per = std::min(deadline, Clock::now() + I.config.query_timeout);
        if (!I.Spawn(Ask(d, f, peer, request, true, per), "kad request")) q->OnFailure(peer);
      }
      if (q->InFlight() == 0) break;
      bool more = co_await Wait(I, f, deadline);
      if (!more) break;
    }
    f->finished = true;
    co_return status;
  }

  void Absorb(const std::shared_ptr<Dht>& d, Query& q, const PeerId& peer,
              const Result<Message>& r) {
    if (!r) {
      q.OnFailure(peer);
      Forget(peer);
      return;
    }
    auto learned = q.OnReply(peer, *r);
    for (const auto& info : learned) {
      host->peerstore().AddAddrs(info.id, info.addrs, addr_ttl::kTemporary);
    }
    if (Speaks(peer)) Admit(d, peer);
  }

  // ---- routing-table membership

  // A peer that answered a check (or a lookup) joins the table; a full bucket checks its stalest
  // peer first.
  void Admit(const std::shared_ptr<Dht>& d, const PeerId& peer) {
    PeerId stale;
    {
      std::lock_guard lock(mu);
      auto out = core.table().Add(peer, Clock::now());
      if (out.result != detail::RoutingTable::AddResult::kFull) return;
      if (!checking.insert(out.stalest).second) return;
      stale = out.stalest;
    }
    if (!Spawn(CheckStale(d, stale, peer), "kad check")) {
      std::lock_guard lock(mu);
      checking.erase(stale);
    }
  }

  std::string CheckRequest() const {
    Message m;
    m.type = MessageType::kFindNode;
    m.key = host->ID().Bytes();
    return detail::Encode(m);
  }

  static Task<void> CheckStale(std::shared_ptr<Dht> d, PeerId old, PeerId candidate) {
    auto& I = *d->impl_;
    auto r = co_await Send(d, old, I.CheckRequest(), true, Clock::now() + I.config.query_timeout);
    std::lock_guard lock(I.mu);
    I.checking.erase(old);
    if (r && r->type == MessageType::kFindNode) {
      I.core.table().Touch(old, Clock::now());
    } else if (!I.core.table().Replace(old, candidate, Clock::now())) {
      I.core.table().Remove(old);
    }
  }

  static Task<void> CheckNew(std::shared_ptr<Dht> d, PeerId peer) {
    auto& I = *d->impl_;
    auto r = co_await Send(d, peer, I.CheckRequest(), true, Clock::now() + I.config.query_timeout);
    {
      std::lock_guard lock(I.mu);
      I.checking.erase(peer);
    }
    if (!r || r->type != MessageType::kFindNode) co_return;
    for (const auto& wp : r->closer_peers) {
      auto info = detail::FromWire(wp);
      if (info && !info->addrs.empty() && info->id != I.host->ID()) {
        I.host->peerstore().AddAddrs(info->id, info->addrs, addr_ttl::kTemporary);
      }
    }
    I.Admit(d, peer);
  }

  // A peer whose identify lists our protocol is checked before it joins.
  void Consider(const std::shared_ptr<Dht>& d, const PeerId& peer) {
    if (closed || !Speaks(peer)) return;
    {
      std::lock_guard lock(mu);
      if (core.table().Contains(peer) || !checking.insert(peer).second) return;
    }
    if (!Spawn(CheckNew(d, peer), "kad check")) {
      std::lock_guard lock(mu);
      checking.erase(peer);
    }
  }

  // ---- inbound

  Result<std::optional<Message>> Handle(const PeerId& from, const Message& req) {
    std::lock_guard lock(mu);
    return core.Handle(from, req, Clock::now());
  }

  static Task<void> Serve(std::weak_ptr<Dht> w, size_t max_size, StreamPtr s) {
    const PeerId from = s->remote_peer();
    for (;;) {
      s->SetDeadline(Clock::now() + kInboundIdle);
      auto data = co_await s->ReadMessage(max_size);
      if (!data) {
        if (!data.error().Is(ErrEndOfStream())) {
          s->Reset();
          co_return;
        }
        break;
      }
      auto req = detail::Decode(*data);
      if (!req) {
        s->Reset();
        co_return;
      }
      Result<std::optional<Message>> reply = std::optional<Message>();
      {
        auto d = w.lock();
        if (!d || d->impl_->closed) {
          s->Reset();
          co_return;
        }
        reply = d->impl_->Handle(from, *req);
      }
      if (!reply) {
        s->Reset();
        co_return;
      }
      if (!*reply) continue;
      auto wr = co_await s->WriteMessage(detail::Encode(**reply));
      if (!wr) co_return;
    }
    co_await s->CloseWrite();
  }

  // ---- background

  // A random key that falls into bucket i of our table.
  std::string RandomKeyOfBucket(size_t i) const {
    const detail::Key self = detail::KeyOf(host->ID());
    for (size_t tries = 0; tries < (size_t{8} << i); ++tries) {
      auto bytes = crypto::RandomBytes(32);
      if (!bytes) break;
      if (detail::CommonPrefixLength(self, detail::KeyOf(*bytes)) == i) return *bytes;
    }
    return {};
  }

  static Task<void> Refresh(std::shared_ptr<Dht> d) {
    auto& I = *d->impl_;
    if (I.refreshing.exchange(true)) co_return;
    std::vector<std::string> targets{I.host->ID().Bytes()};
    std::optional<size_t> deepest;
    {
      std::lock_guard lock(I.mu);
      deepest = I.core.table().DeepestBucket();
    }
    if (deepest) {
      for (size_t i = 0; i <= std::min(*deepest, kRefreshBuckets - 1); ++i) {
        auto key = I.RandomKeyOfBucket(i);
        if (!key.empty()) targets.push_back(std::move(key));
      }
    }
    for (auto& key : targets) {
      if (I.tasks.StopRequested()) break;
      auto seeds = I.Seeds(key);
      if (seeds.empty()) break;
      auto q = std::make_shared<Query>(MessageType::kFindNode, key, I.Params(), seeds);
      co_await Drive(d, q, Clock::now() + I.config.query_timeout);
    }
    I.refreshing = false;
  }

  static Task<void> RefreshLoop(std::shared_ptr<Dht> d) {
    auto& I = *d->impl_;
    for (;;) {
      const bool more = co_await runtime::Sleep(I.config.refresh_interval);
      if (!more) break;
      size_t size;
      {
        std::lock_guard lock(I.mu);
        size = I.core.table().Size();
      }
      if (size < I.config.low_water) co_await Refresh(d);
    }
  }

  static Task<void> RepublishLoop(std::shared_ptr<Dht> d) {
    auto& I = *d->impl_;
    for (;;) {
      const bool more = co_await runtime::Sleep(I.config.provider_republish);
      if (!more) break;
      std::vector<std::string> keys;
      {
        std::lock_guard lock(I.mu);
        keys.assign(I.provided.begin(), I.provided.end());
      }
      for (auto& key : keys) {
        if (I.tasks.StopRequested()) break;
        co_await ProvideOn(d, key, true, Clock::now() + I.config.lookup_timeout);
      }
    }
  }

  static Task<void> ExpiryLoop(std::shared_ptr<Dht> d) {
    auto& I = *d->impl_;
    for (;;) {
      const bool more = co_await runtime::Sleep(kExpirySweep);
      if (!more) break;
      std::lock_guard lock(I.mu);
      I.core.Expire(Clock::now());
    }
  }

  // ---- operations (on io())

  static Task<Result<std::vector<PeerId>>> ClosestOn(std::shared_ptr<Dht> d, std::string key,
                                                     Clock::time_point deadline) {
    auto& I = *d->impl_;
    if (I.closed) co_return ErrClosed();
    auto seeds = I.Seeds(key);
    if (seeds.empty()) co_return ErrNotFound();
    auto q = std::make_shared<Query>(MessageType::kFindNode, std::move(key), I.Params(), seeds);
    auto st = co_await Drive(d, q, I.Cap(deadline));
    if (!st) co_return st.error();
    co_return q->Closest();
  }

  static std::string PutMessage(const std::string& key, const std::string& value) {
    Message m;
    m.type = MessageType::kPutValue;
    m.key = key;
    m.record = detail::WireRecord{key, value, detail::Rfc3339Now()};
    return detail::Encode(m);
  }

  // Finds the k closest peers to key and sends them request.
  static Task<Result<std::vector<std::pair<PeerId, Result<Message>>>>> ToClosest(
      std::shared_ptr<Dht> d, std::string key, std::string request, bool want_reply,
      Clock::time_point deadline) {
    auto closest = co_await ClosestOn(d, key, deadline);
    if (!closest) co_return closest.error();
    if (closest->empty()) co_return ErrNotFound();
    co_return co_await Fanout(d, std::move(*closest), std::move(request), want_reply,
                              d->impl_->Cap(deadline));
  }

  static Task<Status> PutOn(std::shared_ptr<Dht> d, std::string key, std::string value,
                            Clock::time_point deadline) {
    auto& I = *d->impl_;
    {
      std::lock_guard lock(I.mu);
      auto st = I.core.PutRecord(key, value, Clock::now());
      if (!st) co_return st.error();
    }
    auto replies = co_await ToClosest(d, key, PutMessage(key, value), true, deadline);
    if (!replies) co_return replies.error();
    // A peer that refuses a record may still echo it, so the echo is only a sign, and one is
    // enough: the value is stored here already and the republishers come back.
    for (const auto& [peer, r] : *replies) {
      if (r && r->type == MessageType::kPutValue && r->record && r->record->value == value) {
        co_return Ok();
      }
    }
    co_return Error("put value: no peer accepted the record");
  }

  static Task<Result<std::string>> GetOn(std::shared_ptr<Dht> d, std::string key,
                                         Clock::time_point deadline) {
    auto& I = *d->impl_;
    if (I.closed) co_return ErrClosed();
    std::optional<std::string> local;
    {
      std::lock_guard lock(I.mu);
      local = I.core.GetRecord(key, Clock::now());
    }
    auto seeds = I.Seeds(key);
    auto q = std::make_shared<Query>(MessageType::kGetValue, key, I.Params(), seeds);
    if (!seeds.empty()) {
      auto st = co_await Drive(d, q, I.Cap(deadline));
      if (!st) co_return st.error();
    }
    auto res = detail::Resolve(*I.config.validator, key, local, q->values());
    if (!res) co_return res.error();
    if (local && *local != res->best) {
      std::lock_guard lock(I.mu);
      I.core.PutRecord(key, res->best, Clock::now());
    }
    if (!res->outdated.empty()) {
      I.Spawn(Correct(d, std::move(res->outdated), PutMessage(key, res->best)), "kad correction");
    }
    co_return Result<std::string>(boost::system::in_place_value, std::move(res->best));
  }

  static Task<void> Correct(std::shared_ptr<Dht> d, std::vector<PeerId> peers, std::string put) {
    auto deadline = Clock::now() + d->impl_->config.query_timeout;
    co_await Fanout(d, std::move(peers), std::move(put), true, deadline);
  }

  static Task<Status> ProvideOn(std::shared_ptr<Dht> d, std::string key, bool broadcast,
                                Clock::time_point deadline) {
    auto& I = *d->impl_;
    if (I.closed) co_return ErrClosed();
    AddrInfo self{I.host->ID(), I.host->Addrs()};
    {
      std::lock_guard lock(I.mu);
      auto st = I.core.AddProvider(key, self, Clock::now());
      if (!st) co_return st.error();
      I.provided.insert(key);
    }
    if (!broadcast) co_return Ok();
    Message m;
    m.type = MessageType::kAddProvider;
    m.key = key;
    m.provider_peers.push_back(
        detail::ToWire(self.id, self.addrs, detail::ConnectionType::kConnected));
    auto sent = co_await ToClosest(d, key, detail::Encode(m), false, deadline);
    if (!sent) co_return sent.error();
    for (const auto& [peer, r] : *sent) {
      if (r) co_return Ok();
    }
    co_return Error("provide: no peer took the provider record");
  }

  static Task<Result<std::vector<AddrInfo>>> FindProvidersOn(std::shared_ptr<Dht> d,
                                                             std::string key, size_t count,
                                                             Clock::time_point deadline) {
    auto& I = *d->impl_;
    if (I.closed) co_return ErrClosed();
    std::vector<AddrInfo> out;
    std::unordered_set<PeerId> ids;
    auto take = [&](const std::vector<AddrInfo>& found) {
      for (const auto& p : found) {
        if (out.size() >= count) break;
        if (ids.insert(p.id).second) out.push_back(p);
      }
    };
    {
      std::lock_guard lock(I.mu);
      take(I.core.Providers(key, Clock::now()));
    }
    if (out.size() >= count) co_return out;
    auto seeds = I.Seeds(key);
    if (seeds.empty()) co_return out;
    auto q = std::make_shared<Query>(MessageType::kGetProviders, key, I.Params(count), seeds);
    auto st = co_await Drive(d, q, I.Cap(deadline));
    if (!st) co_return st.error();
    for (const auto& p : q->providers()) {
      if (!p.addrs.empty() && p.id != I.host->ID()) {
        I.host->peerstore().AddAddrs(p.id, p.addrs, addr_ttl::kTemporary);
      }
    }
    take(q->providers());
    co_return out;
  }
};

Result<std::shared_ptr<Dht>> Dht::New(std::shared_ptr<Host> host, Config config) {
  if (!host) return Error("kad: no host");
  if (!config.validator) return Error("kad: no validator");
  if (config.bucket_size == 0 || config.alpha == 0)
    return Error("kad: bucket size and alpha must be positive");
  auto d =
      std::shared_ptr<Dht>(new Dht(std::make_unique<Impl>(std::move(host), std::move(config))));
  auto& I = *d->impl_;
  std::weak_ptr<Dht> w = d;
  const size_t max_size = I.config.max_message_size;
  I.host->SetStreamHandler(
      I.protocol, [w, max_size](StreamPtr s) { return Impl::Serve(w, max_size, std::move(s)); });
  I.sub_identify = I.host->SubscribeIdentify([w](const PeerId& peer) {
    if (auto d = w.lock()) d->impl_->Consider(d, peer);
  });
  I.sub_peers = I.host->Subscribe([w](const PeerId& peer, bool connected) {
    if (connected) return;
    if (auto d = w.lock()) d->impl_->Forget(peer);
  });
  // Peers connected before the DHT existed have been identified already.
  for (const auto& p : I.host->Peers()) I.Consider(d, p);
  I.Spawn(Impl::RefreshLoop(d), "kad refresh");
  I.Spawn(Impl::RepublishLoop(d), "kad republish");
  I.Spawn(Impl::ExpiryLoop(d), "kad expiry");
  return d;
}

Dht::Dht(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Dht::~Dht() { Close(); }

const std::string& Dht::protocol() const { return impl_->protocol; }

Task<Status> Dht::PutValue(std::string key, std::string value, Clock::time_point deadline) {
  auto d = shared_from_this();
  auto st = impl_->config.validator->Validate(key, value);
  if (!st) co_return st.error();
  co_return co_await On(impl_->io(), Impl::PutOn(d, std::move(key), std::move(value), deadline));
}

Task<Result<std::string>> Dht::GetValue(std::string key, Clock::time_point deadline) {
  auto d = shared_from_this();
  co_return co_await On(impl_->io(), Impl::GetOn(d, std::move(key), deadline));
}

Task<Status> Dht::Provide(std::string key, bool broadcast, Clock::time_point deadline) {
  auto d = shared_from_this();
  co_return co_await On(impl_->io(), Impl::ProvideOn(d, std::move(key), broadcast, deadline));
}

void Dht::StopProviding(std::string_view key) {
  std::lock_guard lock(impl_->mu);
  impl_->provided.erase(std::string(key));
  impl_->core.RemoveProvider(key, impl_->host->ID());
}

Task<Result<std::vector<AddrInfo>>> Dht::FindProviders(std::string key, size_t count,
                                                       Clock::time_point deadline) {
  auto d = shared_from_this();
  co_return co_await On(impl_->io(), Impl::FindProvidersOn(d, std::move(key), count, deadline));
}

Task<Result<std::vector<PeerId>>> Dht::GetClosestPeers(std::string key,
                                                       Clock::time_point deadline) {
  auto d = shared_from_this();
  co_return co_await On(impl_->io(), Impl::ClosestOn(d, std::move(key), deadline));
}

void Dht::Bootstrap() {
  if (impl_->closed) return;
  impl_->Spawn(Impl::Refresh(shared_from_this()), "kad refresh");
}

size_t Dht::RoutingTableSize() const {
  std::lock_guard lock(impl_->mu);
  return impl_->core.table().Size();
}

std::vector<PeerId> Dht::RoutingTablePeers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->core.table().Peers();
}

void Dht::Close() {
  auto& I = *impl_;
  if (I.closed.exchange(true)) return;
  I.host->RemoveStreamHandler(I.protocol);
  I.host->Unsubscribe(I.sub_identify);
  I.host->Unsubscribe(I.sub_peers);
  // Waiting from the context the tasks run on would wait for ever.
  if (I.io().get_executor().running_in_this_thread()) {
    I.tasks.Cancel();
  } else if (!I.tasks.Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kCloseWait))) {
    log::Printf("kad: tasks still running %d s after close", static_cast<int>(kCloseWait.count()));
  }
}

}  // namespace talvenor::platform::p2p::kad
