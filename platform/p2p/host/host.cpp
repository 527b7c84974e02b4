// The host itself: listening and accepting, dialling, the connections by peer, the handler table
// and peer events. What a connection does once it is upgraded lives in secure_conn.cpp and
// stream.cpp.
#include "platform/p2p/host/host.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/addrlimit/addrlimit.h"
#include "platform/log/log.h"
#include "platform/p2p/host/detail/conn.h"

namespace talvenor::platform::p2p {

using detail::Conn;
using detail::OnContext;
using detail::StreamState;
using detail::tcp;
using detail::Value;

const Error& ErrHostClosed() {
  static const Error e = Error::Sentinel("host closed");
  return e;
}

namespace {

// An inbound connection counted against max_inbound_handshakes until Release() or its end.
class HandshakeSlot {
 public:
  explicit HandshakeSlot(std::atomic<size_t>* count) : count_(count) { ++*count_; }
  HandshakeSlot(HandshakeSlot&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
  HandshakeSlot& operator=(HandshakeSlot&&) = delete;
  ~HandshakeSlot() { Release(); }
  void Release() {
    if (count_) --*count_;
    count_ = nullptr;
  }

 private:
  std::atomic<size_t>* count_;
};

// On the connection's context.
Task<Result<StreamPtr>> OpenOptimistic(std::shared_ptr<Conn> c,
                                       std::vector<std::string> protocols) {
  co_return detail::OpenStreamOptimistic(c, std::move(protocols));
}

}  // namespace

// ---------------------------------------------------------------- Impl

struct Host::Impl final : detail::ConnOwner {
  using Waiters = std::vector<std::shared_ptr<asio::steady_timer>>;

  Impl(Host* h, std::vector<asio::io_context*> ctxs)
      : self(h),
        contexts(std::move(ctxs)),
        handshakes_by_address(h->config_.max_inbound_handshakes_per_address) {}

  Host* self;
  const std::vector<asio::io_context*> contexts;
  std::atomic<size_t> next_context{0};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;  // on the first context
  std::vector<tcp::endpoint> listen_endpoints;            // fixed at creation
  // Addrs() as last read: every provider record carries them, and reading the machine's
  // interfaces is a netlink dump, far dearer than the announcement itself. Read again once
  // kAddrsFresh has passed, so a changed interface shows within that time.
  mutable std::mutex addrs_mu;
  mutable std::vector<Multiaddr> addrs;
  mutable Clock::time_point addrs_read{};
  std::atomic<bool> closed{false};
  std::atomic<size_t> handshaking{0};
  addrlimit::AddressLimiter handshakes_by_address;
  std::atomic<size_t> conn_count{0};
  runtime::TaskGroup tasks;

  mutable std::mutex mu;  // guards the fields below; never held across a co_await or a call out
  std::map<PeerId, std::vector<std::shared_ptr<Conn>>> conns;
  std::vector<PeerId> connected;  // conns' peers, in the order they connected
  // Peers being dialled, with the timers of the callers waiting for the outcome (each on the
  // context its caller runs on).
  std::map<PeerId, Waiters> dialing;
  // Busy peers getting one more connection (at most one such dial per peer at a time).
  std::set<PeerId> growing;
  // Shared, so that a stream takes its handler without copying what the handler holds.
  std::map<std::string, std::shared_ptr<const StreamHandler>, std::less<>> handlers;
  std::map<int, PeerEventHandler> subscribers;
  std::map<int, IdentifyHandler> identify_subscribers;
  int next_sub = 1;
  // Held from a peer's change of state until its subscribers have heard of it, so that they hear
  // of the changes one at a time and in order. A subscriber may close connections on its own
  // thread, hence recursive.
  std::recursive_mutex events;

  const HostConfig& cfg() const { return self->config_; }

  asio::io_context& NextContext() {
    return *contexts[next_context.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
  }

  std::shared_ptr<Conn> NewConn(std::shared_ptr<Host> host, asio::io_context& io, tcp::socket sock,
                                bool outbound) {
    // The connection shares the host's ownership and reaches it as its owner.
    std::shared_ptr<detail::ConnOwner> owner(std::move(host), this);
    return std::make_shared<Conn>(std::move(owner), io, std::move(sock), outbound, cfg());
  }

  std::shared_ptr<Conn> BestConnLocked(const PeerId& peer) const {
    auto it = conns.find(peer);
    if (it == conns.end()) return nullptr;
    for (auto& c : it->second) {
      if (c->usable) return c;
    }
    return nullptr;
  }

  std::shared_ptr<Conn> BestConn(const PeerId& peer) const {
    std::lock_guard lock(mu);
    return BestConnLocked(peer);
  }

  size_t MaxConnsPerPeer() const {
    return std::max<size_t>(1, std::min(cfg().max_conns_per_peer, contexts.size()));
  }

  // The connection a new stream to the peer takes: the least busy one, or the calling thread's
  // own unless that is busier by more than busy_conn_streams (no hop). `grow` is set, and the
  // peer marked growing, when every connection is busy and the peer may have another; the caller
  // then dials it.
  std::shared_ptr<Conn> PickConn(const PeerId& peer, asio::io_context** grow) {
    std::lock_guard lock(mu);
    auto it = conns.find(peer);
    if (it == conns.end()) return nullptr;
    std::shared_ptr<Conn> least, here;
    uint32_t least_load = 0, here_load = 0;
    size_t usable = 0;
    for (auto& c : it->second) {
      if (!c->usable) continue;
      ++usable;
      const uint32_t load = c->load.load(std::memory_order_relaxed);
      if (!least || load < least_load) {
        least = c;
        least_load = load;
      }
      if (c->io.get_executor().running_in_this_thread() && (!here || load < here_load)) {
        here = c;
        here_load = load;
      }
    }
    if (!least) return nullptr;
    const size_t busy = std::max<size_t>(1, cfg().busy_conn_streams);
    if (grow && least_load >= busy && usable < MaxConnsPerPeer() &&
        conn_count < cfg().max_connections && !closed && growing.insert(peer).second) {
      *grow = &FreeContextLocked(it->second);
    }
    if (here && here_load <= least_load + busy) return here;
    return least;
  }

  // The next context in turn that holds no connection of the list (any when all do).
  asio::io_context& FreeContextLocked(const std::vector<std::shared_ptr<Conn>>& list) {
    const size_t start = next_context.fetch_add(1, std::memory_order_relaxed);
    for (size_t i = 0; i < contexts.size(); ++i) {
      asio::io_context* io = contexts[(start + i) % contexts.size()];
      if (std::none_of(list.begin(), list.end(), [io](const auto& c) { return &c->io == io; }))
        return *io;
    }
    return *contexts[start % contexts.size()];
  }

  static void Wake(Waiters waiters) {
    for (auto& w : waiters) asio::post(w->get_executor(), [w] { w->cancel(); });
  }

  // Called with `events` held.
  void Notify(const PeerId& peer, bool up) {
    std::vector<PeerEventHandler> subs;
    {
      std::lock_guard lock(mu);
      for (auto& [k, h] : subscribers) subs.push_back(h);
    }
    for (auto& h : subs) h(peer, up);
  }

  // ---- connection life (on the connection's context)

  void Register(const std::shared_ptr<Conn>& c, std::shared_ptr<Host> host) {
    c->registered = true;
    self->peerstore_.SetPublicKey(c->remote, c->remote_key);
    if (c->outbound) self->peerstore_.AddAddrs(c->remote, {c->remote_addr}, addr_ttl::kOneHour);
    {
      std::lock_guard ev(events);
      bool first = false;
      Waiters waiters;
      {
        std::lock_guard lock(mu);
        auto& list = conns[c->remote];
        first = list.empty();
        list.push_back(c);
        ++conn_count;
        if (first) connected.push_back(c->remote);
        // Callers waiting for a dial to this peer can use this connection now.
        if (auto d = dialing.find(c->remote); d != dialing.end())
          waiters = std::exchange(d->second, {});
      }
      Wake(std::move(waiters));
      if (first) Notify(c->remote, true);
    }
    auto& io = c->io;
    bool ok = tasks.Spawn(io, detail::WriteLoop(c), "p2p write loop");
    if (detail::StartPipeline(c)) {
      ok = ok && tasks.Spawn(io, detail::ReadLoop(c), "p2p read loop");
      ok = ok && tasks.Spawn(io, detail::OpenLoop(c), "p2p open loop");
      ok = ok && tasks.Spawn(io, detail::IdentifyPeer(host, c), "p2p identify");
      if (ok && cfg().keepalive_interval.count() > 0) {
        ok = tasks.Spawn(io, detail::KeepAlive(c, cfg().keepalive_interval), "p2p keep-alive");
      }
    }
    if (!ok) detail::CloseConn(c);
  }

  void Closed(std::shared_ptr<Conn> c) override {
    if (!c->registered) return;
    std::lock_guard ev(events);
    bool last = false;
    {
      std::lock_guard lock(mu);
      auto it = conns.find(c->remote);
      if (it == conns.end()) return;
      auto& list = it->second;
      list.erase(std::remove(list.begin(), list.end(), c), list.end());
      --conn_count;
      if (list.empty()) {
        conns.erase(it);
        connected.erase(std::remove(connected.begin(), connected.end(), c->remote),
                        connected.end());
        last = true;
      }
    }
    if (last) Notify(c->remote, false);
  }

  void Identified(const PeerId& peer) override {
    std::lock_guard ev(events);
    std::vector<IdentifyHandler> subs;
    {
      std::lock_guard lock(mu);
      for (auto& [k, h] : identify_subscribers) subs.push_back(h);
    }
    for (auto& h : subs) h(peer);
  }

  void IncomingStream(std::shared_ptr<StreamState> s) override {
    auto& io = s->io;
    tasks.Spawn(io, ServeStream(self->shared_from_this(), std::move(s)), "p2p stream");
  }

  Task<void> ServeStream([[maybe_unused]] std::shared_ptr<Host> host,
                         std::shared_ptr<StreamState> s) {
    std::shared_ptr<const StreamHandler> handler;
    multistream::Listener l([this, &handler](std::string_view p) {
      std::lock_guard lock(mu);
      auto it = handlers.find(p);
      if (it == handlers.end()) return false;
      handler = it->second;
      return true;
    });
    auto stream = detail::Access::NewStream(s);
    auto st =
        co_await detail::AcceptStream(s, std::move(l), Clock::now() + cfg().negotiate_timeout);
    if (!st) co_return;
    try {
      co_await (*handler)(stream);
    } catch (const boost::system::system_error& e) {
      // A handler cancelled by Shutdown() is no failure.
      if (e.code() != asio::error::operation_aborted) {
        log::Printf("p2p: handler for %s failed: %s", s->protocol.c_str(), e.what());
      }
      stream->Reset();
    } catch (const std::exception& e) {
      log::Printf("p2p: handler for %s failed: %s", s->protocol.c_str(), e.what());
      stream->Reset();
    }
  }

  // ---- dialling

  // Ends a dial: the next caller may dial, and those waiting look again.
  struct DialClaim {
    Impl* impl;
    PeerId peer;
    ~DialClaim() {
      Waiters waiters;
      {
        std::lock_guard lock(impl->mu);
        auto d = impl->dialing.find(peer);
        waiters = std::move(d->second);
        impl->dialing.erase(d);
      }
      Wake(std::move(waiters));
    }
  };

  Task<Result<std::shared_ptr<Conn>>> DialAddr(std::shared_ptr<Host> host, asio::io_context* io,
                                               PeerId peer, Multiaddr addr,
                                               Clock::time_point deadline) {
    auto hp = addr.TcpHostPort();
    if (!hp) co_return Errorf("%s: not a TCP address", addr.ToString().c_str());
    tcp::resolver resolver(*io);
    auto [rec, results] =
        co_await resolver.async_resolve(hp->first, std::to_string(hp->second), kUseTuple);
    if (rec || results.empty())
      co_return Errorf("resolve %s: %s", hp->first.c_str(), rec.message().c_str());
    auto c = NewConn(std::move(host), *io, tcp::socket(*io), true);
    detail::Watchdog dog(c, deadline);
    auto [cec, ep] = co_await asio::async_connect(c->sock, results, kUseTuple);
    if (cec) {
      co_return Errorf("dial %s: %s", addr.ToString().c_str(),
                       Clock::now() >= deadline ? "deadline reached" : cec.message().c_str());
    }
    boost::system::error_code ignored;
    c->sock.set_option(tcp::no_delay(true), ignored);
    c->remote_addr = detail::EndpointAddr(ep);
    c->local_addr = detail::EndpointAddr(c->sock.local_endpoint(ignored));
    auto st = co_await detail::Upgrade(c, &cfg(), self->id_, peer);
    if (!st) {
      c->sock.close(ignored);
      co_return Error::Wrap("upgrade " + addr.ToString(), st.error());
    }
    co_return Value(c);
  }

  // Runs on *io, where the new connection will live.
  Task<Status> ConnectImpl(std::shared_ptr<Host> host, AddrInfo info, Clock::time_point deadline,
                           asio::io_context* io) {
    // One dial per peer at a time; later callers wait for its outcome, or for a connection the
    // peer makes meanwhile.
    for (;;) {
      std::shared_ptr<asio::steady_timer> wake;
      bool connected_now = false, late = false;
      {
        std::lock_guard lock(mu);
        auto d = dialing.find(info.id);
        if (BestConnLocked(info.id)) {
          connected_now = true;
        } else if (d == dialing.end()) {
          dialing.emplace(info.id, Waiters());
          break;
        } else if (Clock::now() >= deadline) {
          late = true;
        } else {
          wake = std::make_shared<asio::steady_timer>(*io, deadline);
          d->second.push_back(wake);
        }
      }
      if (connected_now) co_return Ok();
      if (late) co_return ErrDeadlineExceeded();
      co_await wake->async_wait(kUseTuple);
    }
    DialClaim claim{this, info.id};
    co_return co_await DialAndRegister(std::move(host), std::move(info), deadline, io);
  }

  // Dials the peer's addresses (given, then known) in turn on *io and registers the first
  // connection made.
  Task<Status> DialAndRegister(std::shared_ptr<Host> host, AddrInfo info,
                               Clock::time_point deadline, asio::io_context* io) {
    std::vector<Multiaddr> addrs = info.addrs;
    for (const auto& a : self->peerstore_.Addrs(info.id)) {
      if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
    }
    if (addrs.empty()) co_return Errorf("no addresses for peer %s", info.id.ToString().c_str());
    Error last("no dialable address");
    deadline = std::min(deadline, Clock::now() + cfg().dial_timeout);
    for (const auto& a : addrs) {
      auto c = co_await DialAddr(host, io, info.id, a, deadline);
      if (c) {
        if (closed) {
          detail::CloseConn(*c);
          co_return ErrHostClosed();
        }
        Register(*c, host);
        co_return Ok();
      }
      last = c.error();
      if (Clock::now() >= deadline) break;
    }
    co_return Error::Wrap("connect " + info.id.ToString(), last);
  }

  // One more connection to a busy peer, on its own context. Streams keep taking the existing
  // connections meanwhile; a failure only leaves the peer with what it has.
  Task<void> Grow(std::shared_ptr<Host> host, PeerId peer, asio::io_context* io) {
    struct Done {
      Impl* impl;
      PeerId peer;
      ~Done() {
        std::lock_guard lock(impl->mu);
        impl->growing.erase(peer);
      }
    } done{this, peer};
    AddrInfo info{std::move(peer), {}};
    co_await DialAndRegister(std::move(host), std::move(info), Clock::now() + cfg().dial_timeout,
                             io);
  }

  // Opens a stream on a connection to the peer, dialled when there is none: negotiated in full,
  // or optimistically for the first protocol.
  Task<Result<StreamPtr>> OpenTo(std::shared_ptr<Host> host, PeerId peer,
                                 std::vector<std::string> protocols, Clock::time_point deadline,
                                 bool optimistic) {
    if (closed) co_return ErrHostClosed();
    if (protocols.empty()) co_return Error("no protocol given");
    asio::io_context* grow = nullptr;
    // Only the short transfers that open optimistically spread over a busy peer's connections.
    // Negotiated streams (pubsub's, the DHT's) may live long and stay on the peer's first one:
    // an extra connection that drops while the others remain tells nobody the peer is gone.
    auto c = optimistic ? PickConn(peer, &grow) : BestConn(peer);
    if (grow && !tasks.Spawn(*grow, Grow(host, peer, grow), "p2p grow")) {
      std::lock_guard lock(mu);
      growing.erase(peer);
    }
    if (!c) {
      auto dialled = co_await DialFor(host, peer, deadline);
      if (!dialled) co_return dialled.error();
      c = std::move(*dialled);
    }
    auto& io = c->io;
    // Aliases the connection's ownership: it outlives a failed open that took the last handle.
    detail::LoadMark load(std::shared_ptr<std::atomic<uint32_t>>(c, &c->load));
    std::optional<Result<StreamPtr>> s;
    if (optimistic && io.get_executor().running_in_this_thread()) {
      s.emplace(detail::OpenStreamOptimistic(c, std::move(protocols)));
    } else if (optimistic) {
      s.emplace(co_await OnContext(io, OpenOptimistic(std::move(c), std::move(protocols))));
    } else {
      s.emplace(co_await OnContext(io, detail::OpenStream(std::move(c), std::move(protocols),
                                                          deadline, cfg().negotiate_timeout)));
    }
    if (!*s) co_return Error::Wrap("new stream to " + peer.ToString(), s->error());
    detail::Access::State(***s)->load = std::move(load);
    co_return std::move(*s);
  }

  // Dials the peer for a stream when no connection to it is usable.
  Task<Result<std::shared_ptr<Conn>>> DialFor(std::shared_ptr<Host> host, PeerId peer,
                                              Clock::time_point deadline) {
    AddrInfo info{peer, {}};
    auto st = co_await host->Connect(std::move(info), deadline);
    if (!st) co_return st.error();
    auto c = BestConn(peer);
    if (!c) co_return Error("connection lost");
    co_return Value(std::move(c));
  }

  // ---- accepting

  Task<void> AcceptLoop(std::shared_ptr<Host> host, tcp::acceptor* acceptor) {
    try {
      tcp::endpoint remote;
      for (;;) {
        auto& io = NextContext();
        auto [ec, sock] = co_await acceptor->async_accept(io, remote, kUseTuple);
        if (closed) break;
        if (ec) {
          if (ec == asio::error::operation_aborted) break;
          // Out of descriptors or a transient failure: back off instead of spinning.
          asio::steady_timer t(*contexts[0]);
          t.expires_after(std::chrono::milliseconds(100));
          co_await t.async_wait(kUseTuple);
          continue;
        }
        std::optional<addrlimit::AddressLimiter::Slot> by_address;
        if (handshaking < cfg().max_inbound_handshakes && conn_count < cfg().max_connections) {
          by_address = handshakes_by_address.TryAcquire(remote.address());
        }
        if (!by_address) {
          boost::system::error_code ignored;
          sock.close(ignored);
          continue;
        }
        HandshakeSlot slot(&handshaking);
        tasks.Spawn(
            io,
            HandleInboundConn(host, &io, std::move(sock), std::move(slot), std::move(*by_address)),
            "p2p inbound");
      }
    } catch (...) {
      boost::system::error_code ignored;
      acceptor->close(ignored);
      throw;
    }
  }

  Task<void> HandleInboundConn(std::shared_ptr<Host> host, asio::io_context* io, tcp::socket sock,
                               HandshakeSlot slot, addrlimit::AddressLimiter::Slot by_address) {
    auto c = NewConn(host, *io, std::move(sock), false);
    boost::system::error_code ignored;
    c->sock.set_option(tcp::no_delay(true), ignored);
    c->remote_addr = detail::EndpointAddr(c->sock.remote_endpoint(ignored));
    c->local_addr = detail::EndpointAddr(c->sock.local_endpoint(ignored));
    Status st = Ok();
    {
      detail::Watchdog dog(c, Clock::now() + cfg().handshake_timeout);
      st = co_await detail::Upgrade(c, &cfg(), self->id_, std::nullopt);
    }
    slot.Release();
    by_address.Release();
    if (!st || closed) {
      c->sock.close(ignored);
      co_return;
    }
    try {
      Register(c, host);
    } catch (...) {
      detail::CloseConn(c);
      throw;
    }
  }

  // On the first context.
  void CloseAll() {
    if (closed.exchange(true)) return;
    boost::system::error_code ignored;
    for (auto& a : acceptors) a->close(ignored);
    std::vector<std::shared_ptr<Conn>> all;
    {
      std::lock_guard lock(mu);
      for (auto& [p, list] : conns) all.insert(all.end(), list.begin(), list.end());
    }
    CloseOnTheirContexts(std::move(all));
  }

  static void CloseOnTheirContexts(std::vector<std::shared_ptr<Conn>> list) {
    for (auto& c : list) detail::RunOnContext(c->io, [c] { detail::CloseConn(c); });
  }

  std::vector<std::shared_ptr<Conn>> ConnsTo(const PeerId& peer) const {
    std::lock_guard lock(mu);
    auto it = conns.find(peer);
    return it == conns.end() ? std::vector<std::shared_ptr<Conn>>() : it->second;
  }
};

void detail::Access::FailOpenLoopsForTest(Host& host, const PeerId& peer) {
  for (auto& c : host.impl_->ConnsTo(peer)) {
    RunOnContext(c->io, [c] {
      c->fail_open_for_test = true;
      c->inq_signal.cancel();
    });
  }
}

// ---------------------------------------------------------------- Host

Host::Host(std::vector<asio::io_context*> contexts, HostConfig config)
    : io_(*contexts.front()),
      config_(std::move(config)),
      impl_(std::make_unique<Impl>(this, std::move(contexts))) {
  id_ = PeerId::FromPublicKey(config_.identity.Public());
}

Host::~Host() = default;

Result<std::shared_ptr<Host>> Host::New(runtime::IoPool& pool, HostConfig config) {
  // The listener takes the next context in turn, as any other component's would.
  asio::io_context* first = &pool.Next();
  std::vector<asio::io_context*> contexts{first};
  for (size_t i = 0; i < pool.size(); ++i) {
    if (&pool.At(i) != first) contexts.push_back(&pool.At(i));
  }
  return Start(std::move(contexts), std::move(config));
}

Result<std::shared_ptr<Host>> Host::New(asio::io_context& io, HostConfig config) {
  return Start({&io}, std::move(config));
}

Result<std::shared_ptr<Host>> Host::Start(std::vector<asio::io_context*> contexts,
                                          HostConfig config) {
  if (config.identity.Empty()) return Error("create host: no identity key");
  std::shared_ptr<Host> host(new Host(std::move(contexts), std::move(config)));
  auto& impl = *host->impl_;
  for (const auto& text : host->config_.listen_addrs) {
    auto ma = Multiaddr::Parse(text);
    if (!ma) return Error::Wrap("listen address " + text, ma.error());
    auto hp = ma->TcpHostPort();
    if (!hp) return Errorf("listen address %s: not a TCP address", text.c_str());
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(hp->first, ec);
    if (ec) return Errorf("listen address %s: %s", text.c_str(), ec.message().c_str());
    auto acc = std::make_unique<tcp::acceptor>(host->io_);
    tcp::endpoint ep(addr, hp->second);
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Errorf("listen %s: %s", text.c_str(), ec.message().c_str());
    impl.listen_endpoints.push_back(acc->local_endpoint(ec));
    impl.acceptors.push_back(std::move(acc));
  }
  detail::ServeIdentifyAndPing(*host);
  for (auto& acc : impl.acceptors) {
    impl.tasks.Spawn(host->io_, impl.AcceptLoop(host, acc.get()), "p2p accept");
  }
  return host;
}

Task<Status> Host::Connect(AddrInfo info, Clock::time_point deadline) {
  auto host = shared_from_this();
  if (impl_->closed) co_return ErrHostClosed();
  if (info.id == id_) co_return Error("cannot dial self");
  if (!info.addrs.empty()) peerstore_.AddAddrs(info.id, info.addrs, addr_ttl::kTemporary);
  if (impl_->BestConn(info.id)) co_return Ok();
  auto& io = impl_->NextContext();
  co_return co_await OnContext(io, impl_->ConnectImpl(host, std::move(info), deadline, &io));
}

Task<Result<StreamPtr>> Host::NewStream(PeerId peer, std::vector<std::string> protocols,
                                        Clock::time_point deadline) {
  return impl_->OpenTo(shared_from_this(), std::move(peer), std::move(protocols), deadline, false);
}

Task<Result<StreamPtr>> Host::NewStreamOptimistic(PeerId peer, std::string protocol,
                                                  Clock::time_point deadline) {
  std::vector<std::string> protocols;
  protocols.push_back(std::move(protocol));  // an initializer list would copy it
  return impl_->OpenTo(shared_from_this(), std::move(peer), std::move(protocols), deadline, true);
}

asio::io_context* Host::ConnectionContext(const PeerId& peer) const {
  auto c = impl_->PickConn(peer, nullptr);
  return c ? &c->io : nullptr;
}

Task<Result<Clock::duration>> Host::Ping(PeerId peer, Clock::time_point deadline) {
  std::vector<std::string> protocols{std::string(kPingProtocol)};
  auto s = co_await NewStream(std::move(peer), std::move(protocols), deadline);
  if (!s) co_return s.error();
  auto& io = detail::Access::State(**s)->io;
  co_return co_await OnContext(io, detail::PingOnce(std::move(*s), deadline));
}

void Host::SetStreamHandler(std::string protocol, StreamHandler handler) {
  auto shared = std::make_shared<const StreamHandler>(std::move(handler));
  std::lock_guard lock(impl_->mu);
  impl_->handlers[std::move(protocol)] = std::move(shared);
}

void Host::RemoveStreamHandler(const std::string& protocol) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers.erase(protocol);
}

std::vector<std::string> Host::Protocols() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [p, h] : impl_->handlers) out.push_back(p);
  return out;
}

Connectedness Host::ConnectednessTo(const PeerId& peer) const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.count(peer) ? Connectedness::kConnected : Connectedness::kNotConnected;
}

std::vector<PeerId> Host::Peers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connected;
}

size_t Host::ConnectionCount(const PeerId& peer) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->conns.find(peer);
  return it == impl_->conns.end() ? 0 : it->second.size();
}

void Host::ClosePeer(const PeerId& peer) { Impl::CloseOnTheirContexts(impl_->ConnsTo(peer)); }

int Host::Subscribe(PeerEventHandler handler) {
  std::lock_guard lock(impl_->mu);
  int h = impl_->next_sub++;
  impl_->subscribers[h] = std::move(handler);
  return h;
}

int Host::SubscribeIdentify(IdentifyHandler handler) {
  std::lock_guard lock(impl_->mu);
  int h = impl_->next_sub++;
  impl_->identify_subscribers[h] = std::move(handler);
  return h;
}

void Host::Unsubscribe(int handle) {
  std::lock_guard lock(impl_->mu);
  impl_->subscribers.erase(handle);
  impl_->identify_subscribers.erase(handle);
}

void Host::Close() {
  auto host = shared_from_this();
  detail::RunOnContext(io_, [host] { host->impl_->CloseAll(); });
}

bool Host::Shutdown(std::chrono::milliseconds timeout) {
  Close();
  return impl_->tasks.Shutdown(timeout);
}

std::vector<Multiaddr> Host::Addrs() const {
  constexpr auto kAddrsFresh = std::chrono::seconds(1);
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard lock(impl_->addrs_mu);
    if (impl_->addrs_read != Clock::time_point{} && now - impl_->addrs_read < kAddrsFresh) {
      return impl_->addrs;
    }
  }
  std::vector<Multiaddr> fresh = detail::ListenAddrs(impl_->listen_endpoints);
  std::lock_guard lock(impl_->addrs_mu);
  impl_->addrs = fresh;
  impl_->addrs_read = now;
  return fresh;
}

}  // namespace talvenor::platform::p2p
