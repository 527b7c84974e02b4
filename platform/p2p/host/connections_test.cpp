// Connections over a pool of contexts, and dials that callers share.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/p2p/host/detail/conn.h"
#include "platform/p2p/host/host_testing.h"

namespace talvenor::platform::p2p {
namespace {

using namespace hosttest;

// Echoes one message and records the thread the stream ran on, by remote peer.
struct Threads {
  // Handlers for different connections run on different pool threads, so each access to by_peer
  // takes this lock, the test's own reads included.
  std::mutex mu;
  std::map<PeerId, std::set<std::thread::id>> by_peer;
};

Task<void> EchoWhere(StreamPtr s, Threads* threads) {
  {
    // The block ends before the first co_await. Held across a suspension, the lock could block
    // another handler resumed on the same thread.
    std::lock_guard lock(threads->mu);
    threads->by_peer[s->remote_peer()].insert(std::this_thread::get_id());
  }
  auto m = co_await s->ReadMessage(1 << 20);
  if (!m) co_return;
  co_await s->WriteMessage(std::move(*m));
  co_await s->CloseWrite();
}

// Counts itself in done only after both streams were opened and used; giving up early leaves the
// count short, which the test then notices. The arguments are taken by value so that they live in
// the coroutine's frame across suspensions.
Task<void> TwoStreams(std::shared_ptr<Host> client, AddrInfo server, std::shared_ptr<int> done) {
  auto st = co_await client->Connect(server, Clock::now() + 10s);
  // EXPECT rather than ASSERT throughout the coroutines: a failed ASSERT does a plain return,
  // which a coroutine cannot contain. Where going on makes no sense, an explicit co_return
  // follows.
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  std::vector<std::string> protos{"/test/where/1.0.0"};
  for (int i = 0; i < 2; ++i) {
    auto s = co_await client->NewStream(server.id, protos, Clock::now() + 10s);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    if (!s) co_return;
    (*s)->SetDeadline(Clock::now() + 10s);
    // The first stream sends only 'a' and the second only 'b', so bytes that end up on the wrong
    // stream fail the comparison.
    std::string big(300000, static_cast<char>('a' + i));  // sealed and opened on the workers
    auto w = co_await (*s)->WriteMessage(big);
    EXPECT_TRUE(w);
    auto back = co_await (*s)->ReadMessage(1 << 20);
    EXPECT_TRUE(back && *back == big);
  }
  ++*done;
}

TEST(Host, ConnectionsAreSpreadOverThePoolAndEachStaysOnItsContext) {
  runtime::IoPool pool(3);
  pool.Start();
  HostConfig cfg;
  cfg.identity = *PrivateKey::Generate();
  cfg.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
  cfg.workers = &Workers();
  auto server = Host::New(pool, cfg);
  ASSERT_TRUE(server) << server.error().message();
  auto b = *server;
  Threads threads;
  b->SetStreamHandler("/test/where/1.0.0",
                      [&threads](StreamPtr s) { return EchoWhere(std::move(s), &threads); });

  // The clients live on a context outside the pool, so the thread ids EchoWhere collects are those
  // of the server's side alone.
  asio::io_context io;
  std::vector<std::shared_ptr<Host>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(NewHost(io));
  auto done = std::make_shared<int>(0);
  for (auto& c : clients) RunBody(io, TwoStreams(c, InfoOf(*b), done));
  EXPECT_EQ(*done, 3);

  std::set<std::thread::id> all;
  {
    std::lock_guard lock(threads.mu);
    EXPECT_EQ(threads.by_peer.size(), 3u);
    for (const auto& [peer, ids] : threads.by_peer) {
      // Each client opened two streams, so a set of one id means that both handlers began on the
      // same thread.
      EXPECT_EQ(ids.size(), 1u) << "every stream of a connection runs on its context";
      all.insert(ids.begin(), ids.end());
    }
  }
  // The union is 3 only if no two clients share a thread; two connections on one context would
  // make it 2.
  EXPECT_EQ(all.size(), 3u) << "one connection per context";
  // The host goes down while the pool still runs, because its tasks need those threads to finish.
  // It also has to happen before threads leaves scope, since the stream handler refers to it.
  EXPECT_TRUE(b->Shutdown(5000ms)) << "host tasks still running after shutdown";
  CloseAll(io, clients);
  pool.Stop();
  pool.Join();
}

// Stands in for a's own identify handler: it counts the question and closes without an answer. A
// plain int is enough, as both hosts of this test share one context.
Task<void> CountIdentify(std::shared_ptr<int> asked, StreamPtr s) {
  ++*asked;
  co_await s->CloseWrite();
}

Task<void> ConnectOnce(std::shared_ptr<Host> a, AddrInfo info, Signals* signals) {
  auto st = co_await a->Connect(info, Clock::now() + 5s);
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  // Raised on failure too, so that a refused connection shows as a failed expectation and not as a
  // wait that runs into its time limit.
  signals->Raise();
}

TEST(Host, CallersConnectingAtOnceShareOneDial) {
  asio::io_context io;
  auto a = NewHost(io), b = NewHost(io);
  // b asks who we are on every connection it gets: one question per connection.
  auto asked = std::make_shared<int>(0);
  a->SetStreamHandler(std::string(kIdentifyProtocol),
                      [asked](StreamPtr s) { return CountIdentify(asked, std::move(s)); });
  Signals connected(io);
  auto body = [&]() -> Task<void> {
    // The loop never suspends, so all five callers are spawned before any dial can complete on
    // this single context.
    for (int i = 0; i < 5; ++i) Spawn(io.get_executor(), ConnectOnce(a, InfoOf(*b), &connected));
    bool all = co_await connected.WaitFor(5, 10s);
    EXPECT_TRUE(all);
    // b's question follows its side of the upgrade; a ping makes sure it had time to arrive.
    auto rtt = co_await a->Ping(b->ID(), Clock::now() + 5s);
    EXPECT_TRUE(rtt);
    // Polls for at most 50 * 10 ms = 500 ms and stops at the first question; the exact count is
    // checked after the body.
    for (int i = 0; i < 50 && *asked == 0; ++i) {
      asio::steady_timer t(io, 10ms);
      co_await t.async_wait(kUseTuple);
    }
  };
  RunBody(io, body());
  EXPECT_EQ(*asked, 1) << "one connection for all five callers";
  EXPECT_EQ(a->Peers(), std::vector<PeerId>{b->ID()});
  CloseAll(io, {a, b});
}

// Accepts TCP connections and never answers: a dial to it lasts until its deadline.
Task<void> Swallow(asio::ip::tcp::acceptor* acc, std::vector<asio::ip::tcp::socket>* held) {
  // Runs until the acceptor is closed, which makes the pending accept return an error.
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(kUseTuple);
    if (ec) co_return;
    // The socket must be kept: destroying it would close the connection, and the dial would fail
    // at once instead of hanging.
    held->push_back(std::move(sock));
  }
}

// The outer optional of out stays empty while Connect is pending; the Status inside tells how it
// ended. It is stored before the signal is raised, so whoever waits for the signal finds the
// result in place.
Task<void> DialThatHangs(std::shared_ptr<Host> a, AddrInfo info, Clock::duration limit,
                         std::shared_ptr<std::optional<Status>> out, Signals* signals) {
  *out = co_await a->Connect(info, Clock::now() + limit);
  signals->Raise();
}

TEST(Host, AWaitingCallerGivesUpAtItsOwnDeadlineAndAFailedDialLetsTheNextOneDial) {
  asio::io_context io;
  auto a = NewHost(io);
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<asio::ip::tcp::socket> held;
  Spawn(io.get_executor(), Swallow(&acc, &held));
  // The peer id comes from a fresh key, and port 0 above let the system choose a free port, read
  // back here.
  AddrInfo silent{PeerId::FromPublicKey(PrivateKey::Generate()->Public()),
                  {Multiaddr::FromTcp("127.0.0.1", acc.local_endpoint().port())}};
  auto first = std::make_shared<std::optional<Status>>();
  auto second = std::make_shared<std::optional<Status>>();
  auto third = std::make_shared<std::optional<Status>>();
  Signals ended(io);
  auto body = [&]() -> Task<void> {
    Spawn(io.get_executor(), DialThatHangs(a, silent, 1500ms, first, &ended));
    // Tasks start in the order they were spawned: the first caller claims the dial before the
    // second.
    co_await asio::post(io, asio::use_awaitable);
    // With 200 ms against the first caller's 1500 ms, this one has to give up while the dial it
    // waits for is still going on.
    Spawn(io.get_executor(), DialThatHangs(a, silent, 200ms, second, &ended));
    bool waited = co_await ended.WaitFor(1, 10s);
    EXPECT_TRUE(waited);
    EXPECT_TRUE(*second && !**second) << "the second caller ends first, at its deadline";
    EXPECT_FALSE(*first);
    bool both = co_await ended.WaitFor(2, 10s);
    EXPECT_TRUE(both);
    // Starts only after the first dial has failed. Were the claim still held, this caller would
    // wait for it and end with ErrDeadlineExceeded as the second did; a different error shows that
    // it dialled itself.
    Spawn(io.get_executor(), DialThatHangs(a, silent, 200ms, third, &ended));
    bool all = co_await ended.WaitFor(3, 10s);
    EXPECT_TRUE(all);
  };
  RunBody(io, body());
  ASSERT_TRUE(*first && *second && *third);
  ASSERT_FALSE(**second);
  EXPECT_TRUE((*second)->error().Is(ErrDeadlineExceeded())) << (*second)->error().message();
  ASSERT_FALSE(**first);
  EXPECT_FALSE((*first)->error().Is(ErrDeadlineExceeded())) << "the first caller dialled";
  ASSERT_FALSE(**third);
  EXPECT_FALSE((*third)->error().Is(ErrDeadlineExceeded()))
      << "the claim of the failed dial was released: " << (*third)->error().message();
  // Swallow works through raw pointers to acc and held; closing acc is what ends its loop.
  acc.close();
  held.clear();
  CloseAll(io, {a});
}

// Opens a stream for the echo protocol and keeps it.
// Opens a short transfer's stream (optimistic, as the ones that make a peer busy are), or a
// negotiated one with `negotiated`.
Task<bool> OpenHeld(std::shared_ptr<Host> a, PeerId peer, std::vector<StreamPtr>* held,
                    bool negotiated = false) {
  std::string proto = "/test/where/1.0.0";
  // Only a placeholder so that both branches can assign to s; one of them always replaces it.
  Result<StreamPtr> s = Error("not opened");
  if (negotiated) {
    std::vector<std::string> protos{proto};
    s = co_await a->NewStream(std::move(peer), std::move(protos), Clock::now() + 10s);
  } else {
    s = co_await a->NewStreamOptimistic(std::move(peer), std::move(proto), Clock::now() + 10s);
  }
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  if (!s) co_return false;
  (*s)->SetDeadline(Clock::now() + 15s);
  // Keeping the pointer keeps the stream open, and so counted towards its connection's load, until
  // the test drops it.
  held->push_back(std::move(*s));
  co_return true;
}

// Works once per stream, since EchoWhere answers a single message and then closes its write side.
Task<bool> EchoOn(StreamPtr s, std::string text) {
  auto w = co_await s->WriteMessage(text);
  if (!w) co_return false;
  auto back = co_await s->ReadMessage(1 << 20);
  co_return back&&* back == text;
}

// Both hosts on pools of three contexts; `a` dials another connection once every one it has
// carries two of its streams, up to `max_conns`.
struct BusyPair {
  explicit BusyPair(size_t max_conns) : a_pool(3), b_pool(3) {
    a_pool.Start();
    b_pool.Start();
    HostConfig cfg;
    cfg.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
    cfg.workers = &Workers();
    cfg.busy_conn_streams = 2;
    cfg.max_conns_per_peer = max_conns;
    // One config serves both hosts; the identity is replaced before each New so that they are two
    // different peers.
    cfg.identity = *PrivateKey::Generate();
    a = *Host::New(a_pool, cfg);
    cfg.identity = *PrivateKey::Generate();
    b = *Host::New(b_pool, cfg);
    b->SetStreamHandler("/test/where/1.0.0",
                        [this](StreamPtr s) { return EchoWhere(std::move(s), &threads); });
    // The callback may run on a pool thread, whereas identified is waited for on io, so the signal
    // is raised by a task posted there.
    identify_sub = a->SubscribeIdentify([this](const PeerId& p) {
      if (p == b->ID()) asio::post(io, [this] { identified.Raise(); });
    });
    event_sub = a->Subscribe([this](const PeerId&, bool up) { ++(up ? ups : downs); });
  }
  // Unsubscribing comes first because the callbacks use this object. Then the hosts shut down
  // while their pools can still run them, and the pools are joined before the members go away.
  ~BusyPair() {
    a->Unsubscribe(identify_sub);
    a->Unsubscribe(event_sub);
    EXPECT_TRUE(a->Shutdown(5000ms));
    EXPECT_TRUE(b->Shutdown(5000ms));
    for (auto* p : {&a_pool, &b_pool}) {
      p->Stop();
      p->Join();
    }
  }

  // Declared before identified, which is constructed from it; members are initialised in order of
  // declaration.
  asio::io_context io;
  runtime::IoPool a_pool, b_pool;
  std::shared_ptr<Host> a, b;
  Threads threads;
  Signals identified{io};
  // Atomic because the event callback may count on a pool thread while the test reads from its
  // own.
  std::atomic<int> ups{0}, downs{0};
  int identify_sub = 0, event_sub = 0;
};

// Contexts are compared by address. Streams of one connection share a context, so the size of the
// set shows over how many contexts the streams are spread.
std::set<asio::io_context*> ContextsOf(const std::vector<StreamPtr>& streams) {
  std::set<asio::io_context*> out;
  for (const auto& s : streams) out.insert(&s->context());
  return out;
}

TEST(Host, ABusyPeerIsSpreadOverMoreConnectionsAndStaysOnePeer) {
  BusyPair t(3);
  std::vector<StreamPtr> held;
  auto body = [&]() -> Task<void> {
    auto st = co_await t.a->Connect(InfoOf(*t.b), Clock::now() + 10s);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    // Each new connection raises identified once more, so waiting for 1, 2 and 3 follows the
    // connections as they come up.
    bool first = co_await t.identified.WaitFor(1, 10s);
    EXPECT_TRUE(first);
    // The third stream finds the only connection busy.
    for (int i = 0; i < 3; ++i) {
      if (!co_await OpenHeld(t.a, t.b->ID(), &held)) co_return;
    }
    bool second = co_await t.identified.WaitFor(2, 10s);
    EXPECT_TRUE(second) << "no second connection";
    // The new connection takes streams until it is busy too, which brings the third.
    for (int i = 0; i < 3; ++i) {
      if (!co_await OpenHeld(t.a, t.b->ID(), &held)) co_return;
    }
    bool third = co_await t.identified.WaitFor(3, 10s);
    EXPECT_TRUE(third) << "no third connection";
    // These bring the held streams to 12, twice what three connections carry before all are busy
    // (3 * 2), so only the limit prevents a fourth.
    for (int i = 0; i < 6; ++i) {
      if (!co_await OpenHeld(t.a, t.b->ID(), &held)) co_return;
    }
    EXPECT_EQ(t.a->ConnectionCount(t.b->ID()), 3u) << "never more than max_conns_per_peer";
    EXPECT_EQ(ContextsOf(held).size(), 3u) << "each connection on a context of its own";
    EXPECT_EQ(t.a->Peers(), std::vector<PeerId>{t.b->ID()});
    // A negotiated stream, which may live long, stays on the peer's first connection.
    std::vector<StreamPtr> negotiated;
    for (int i = 0; i < 3; ++i) {
      if (!co_await OpenHeld(t.a, t.b->ID(), &negotiated, true)) co_return;
      // held.front() was opened while there was just one connection, so its context marks the
      // first one.
      EXPECT_EQ(&negotiated.back()->context(), &held.front()->context());
    }
    negotiated.clear();

    // Losing one connection leaves the others and their streams serving.
    asio::io_context* lost = &held.front()->context();
    detail::Access::CloseConnectionOfForTest(*held.front());
    auto gone = co_await held.front()->ReadMessage(1 << 20);
    // Either an error or an empty message is accepted as the end of the stream.
    EXPECT_FALSE(gone && !gone->empty()) << "a stream of the closed connection still reads";
    EXPECT_EQ(t.a->ConnectionCount(t.b->ID()), 2u);
    EXPECT_EQ(t.a->ConnectednessTo(t.b->ID()), Connectedness::kConnected);
    std::erase_if(held, [lost](const StreamPtr& s) { return &s->context() == lost; });
    if (!co_await OpenHeld(t.a, t.b->ID(), &held)) co_return;
    EXPECT_NE(&held.back()->context(), lost) << "a new stream took the closed connection";
    // Includes streams opened long before the loss: their handlers have been waiting for a first
    // message until now.
    for (size_t i = 0; i < held.size(); ++i) {
      bool echoed = co_await EchoOn(held[i], "m" + std::to_string(i));
      EXPECT_TRUE(echoed) << "stream " << i;
    }
  };
  RunBody(t.io, body());
  EXPECT_EQ(t.ups.load(), 1) << "one peer to the subscribers, however many connections";
  EXPECT_EQ(t.downs.load(), 0) << "the peer stayed connected while one connection went";
  // The server's threads run until BusyPair is destroyed. The lock is declared after t, so it is
  // released before that.
  std::lock_guard lock(t.threads.mu);
  EXPECT_EQ(t.threads.by_peer[t.a->ID()].size(), 3u) << "the peer's streams ran on three threads";
}

TEST(Host, APeerStaysOnOneConnectionWhenOnlyOneIsAllowed) {
  BusyPair t(1);
  std::vector<StreamPtr> held;
  auto body = [&]() -> Task<void> {
    // Eight streams are four times the busy threshold of 2, so without the limit of one connection
    // more would be dialled.
    for (int i = 0; i < 8; ++i) {
      if (!co_await OpenHeld(t.a, t.b->ID(), &held)) co_return;
    }
  };
  // Nothing calls Connect in this test; the first OpenHeld needs these addresses to reach b.
  t.a->peerstore().AddAddrs(t.b->ID(), t.b->Addrs(), addr_ttl::kTemporary);
  RunBody(t.io, body());
  EXPECT_EQ(t.a->ConnectionCount(t.b->ID()), 1u);
  EXPECT_EQ(ContextsOf(held).size(), 1u);
}

}  // namespace
}  // namespace talvenor::platform::p2p
