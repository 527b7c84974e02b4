// The host against itself: connecting, identify, ping, streams and their limits.
#include "platform/p2p/host/host.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/encoding/encoding.h"
#include "platform/p2p/host/host_testing.h"

namespace talvenor::platform::p2p {
namespace {

using namespace hosttest;

// Drains a stream on a task of its own and reports through shared pointers, which stay valid if
// the waiting side gives up first. The done flag is set after a failed read too, so the polling
// loops need not run to their limit; out then stays empty and the caller's size check fails.
Task<void> ReadInto(StreamPtr s, std::shared_ptr<std::string> out, std::shared_ptr<bool> done) {
  auto all = co_await s->ReadAll(64 << 20);
  EXPECT_TRUE(all) << (all ? "" : all.error().message());
  if (all) *out = std::move(*all);
  *done = true;
}

// Steps that run in a coroutine check with EXPECT_ and co_return: the ASSERT_ macros expand to a
// plain return, which a coroutine may not contain. The one 10 s deadline covers the connect, the
// ping and both stream opens, so time spent early shortens what is left for the later ones.
Task<void> ConnectPingIdentifyEcho(std::shared_ptr<Host> a, std::shared_ptr<Host> b) {
  auto deadline = Clock::now() + 10s;
  auto st = co_await a->Connect(InfoOf(*b), deadline);
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  EXPECT_EQ(a->ConnectednessTo(b->ID()), Connectedness::kConnected);
  auto rtt = co_await a->Ping(b->ID(), deadline);
  EXPECT_TRUE(rtt) << (rtt ? "" : rtt.error().message());
  // Identify runs on every new connection, both ways.
  for (int i = 0;
       i < 100 && !(a->peerstore().SupportsProtocol(b->ID(), "/test/echo/1.0.0") &&
                    b->peerstore().SupportsProtocol(a->ID(), std::string(kPingProtocol)));
       ++i) {
    // Waiting on a timer gives the context back between checks. Both hosts run on this one
    // io_context, so a blocking sleep would stall the very identify exchange being waited for. 100
    // rounds of 20 ms give it about 2 s.
    asio::steady_timer t(a->context());
    t.expires_after(20ms);
    co_await t.async_wait(kUseTuple);
  }
  EXPECT_TRUE(a->peerstore().SupportsProtocol(b->ID(), "/test/echo/1.0.0"));
  EXPECT_TRUE(b->peerstore().SupportsProtocol(a->ID(), std::string(kIdentifyProtocol)));
  EXPECT_EQ(b->peerstore().Agent(a->ID()), "talvenor/1.0.0");
  EXPECT_FALSE(b->peerstore().Addrs(a->ID()).empty()) << "listen addresses learned by identify";

  // 2 MiB through one stream: more than the flow-control window, so windows must reopen.
  std::vector<std::string> protos{"/test/missing/1.0.0", "/test/echo/1.0.0"};
  // The first protocol in the list has no handler on b, so the open succeeds only if negotiation
  // goes on to the second after the refusal.
  auto s = co_await a->NewStream(b->ID(), protos, deadline);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  if (!s) co_return;
  EXPECT_EQ((*s)->protocol(), "/test/echo/1.0.0");
  std::string payload(2 << 20, '\0');
  // i * 7 repeats every 256 bytes, so i / 4096 shifts each 4 KiB block by one: byte 0 and byte 256
  // are both 0, but byte 4096 is 1. Neighbouring blocks that arrive swapped or doubled therefore
  // fail the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 4096);
  // The echo comes back while we write, so read it on a task of its own.
  auto got = std::make_shared<std::string>();
  auto reader_done = std::make_shared<bool>(false);
  Spawn(a->context().get_executor(), ReadInto(*s, got, reader_done));
  // 2097152 bytes go out as six writes of 300000 and a last one of 297152, which substr cuts to
  // what is left. A full write is larger than the default window of 262144 bytes, so it cannot
  // finish on one window alone.
  for (size_t at = 0; at < payload.size(); at += 300 * 1000) {
    auto w = co_await (*s)->Write(payload.substr(at, 300 * 1000));
    EXPECT_TRUE(w) << (w ? "" : w.error().message());
  }
  auto c = co_await (*s)->CloseWrite();
  EXPECT_TRUE(c);
  // Waits up to about 5 s for the reader. ReadInto fills got before it sets the flag, so once the
  // flag is seen the bytes are complete.
  for (int i = 0; i < 500 && !*reader_done; ++i) {
    asio::steady_timer t(a->context());
    t.expires_after(10ms);
    co_await t.async_wait(kUseTuple);
  }
  EXPECT_TRUE(*reader_done);
  EXPECT_EQ(got->size(), payload.size());
  EXPECT_TRUE(*got == payload);

  // A protocol nobody serves.
  std::vector<std::string> missing{"/test/missing/1.0.0"};
  auto none = co_await a->NewStream(b->ID(), missing, deadline);
  EXPECT_FALSE(none);
  if (!none) {
    // The kind of error matters: a lost connection or an expired deadline would also fail the
    // open, but would not show that the peer answered and refused.
    EXPECT_TRUE(none.error().Is(ErrProtocolsNotSupported())) << none.error().message();
  }
}

TEST(Host, ConnectPingIdentifyAndStreams) {
  asio::io_context io;
  auto a = NewHost(io);
  auto b = NewHost(io);
  ASSERT_TRUE(a && b);
  b->SetStreamHandler("/test/echo/1.0.0", Echo);
  std::vector<std::pair<PeerId, bool>> events;
  // Subscribing before the hosts connect is what lets events[0] be the connect event. The handler
  // runs on the io_context that both hosts share.
  b->Subscribe([&](const PeerId& p, bool up) { events.emplace_back(p, up); });
  RunBody(io, ConnectPingIdentifyEcho(a, b));
  a->Close();
  // An io_context that was stopped or ran out of work returns from its run functions at once until
  // it is restarted. Close() only starts the closing, so the context has to run again for b to
  // notice that the connection is gone; b still listens, hence a time limit instead of a plain
  // run().
  io.restart();
  io.run_for(300ms);
  // An ASSERT, because events[0] and events.back() are undefined on an empty vector. Only the
  // first and the last event are pinned down; others may lie between them.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], std::make_pair(a->ID(), true));
  EXPECT_EQ(events.back(), std::make_pair(a->ID(), false));
  EXPECT_EQ(b->ConnectednessTo(a->ID()), Connectedness::kNotConnected);
  CloseAll(io, {a, b});
}

Task<void> WrongPeer(std::shared_ptr<Host> a, std::shared_ptr<Host> b, std::shared_ptr<Host> c) {
  // b's address announced under c's peer ID: the Noise-authenticated identity does not match.
  AddrInfo lie{c->ID(), b->Addrs()};
  auto st = co_await a->Connect(lie, Clock::now() + 5s);
  EXPECT_FALSE(st);
  if (!st) {
    // The dial could also fail for unrelated reasons, such as a refused connection, so the text is
    // checked to prove that the identity comparison ended it.
    EXPECT_NE(st.error().message().find("peer id mismatch"), std::string::npos)
        << st.error().message();
  }
  // Neither the claimed peer nor the one that really answered may be left registered as connected
  // by the failed dial.
  EXPECT_EQ(a->ConnectednessTo(c->ID()), Connectedness::kNotConnected);
  EXPECT_EQ(a->ConnectednessTo(b->ID()), Connectedness::kNotConnected);
}

TEST(Host, RefusesWrongPeerIdInDialledAddress) {
  asio::io_context io;
  auto a = NewHost(io), b = NewHost(io), c = NewHost(io);
  RunBody(io, WrongPeer(a, b, c));
  CloseAll(io, {a, b, c});
}

Task<void> Deadlines(std::shared_ptr<Host> a, std::shared_ptr<Host> b) {
  std::vector<std::string> protos{"/test/silent/1.0.0"};
  auto s = co_await a->NewStream(b->ID(), protos, Clock::now() + 5s);
  EXPECT_TRUE(s);
  if (!s) co_return;
  (*s)->SetDeadline(Clock::now() + 100ms);
  auto start = Clock::now();
  auto r = co_await (*s)->Read();
  EXPECT_FALSE(r);
  if (!r) {
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().message();
  }
  EXPECT_LT(Clock::now() - start, 3s);
  // The silent handler never reads: writes stall once the window is full, then time out.
  (*s)->SetDeadline(Clock::now() + 200ms);
  // 1 MiB is four times the default window of 262144 bytes, so the write cannot complete without a
  // reader. It also shows that a new deadline replaces the expired one: the stream waits again
  // instead of failing on the old one.
  auto w = co_await (*s)->Write(std::string(1 << 20, 'x'));
  EXPECT_FALSE(w);
  if (!w) {
    EXPECT_TRUE(w.error().Is(ErrDeadlineExceeded())) << w.error().message();
  }
}

// The unnamed parameter still lives in the coroutine frame, so the stream stays open until the
// timer ends. One second outlasts the two deadlines of the test, 100 ms and 200 ms, so the caller
// runs into them and not into the end of the stream.
Task<void> Silent(StreamPtr) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  t.expires_after(1s);
  co_await t.async_wait(kUseTuple);
}

TEST(Host, StreamDeadlines) {
  asio::io_context io;
  auto a = NewHost(io), b = NewHost(io);
  b->SetStreamHandler("/test/silent/1.0.0", Silent);
  // The test never calls Connect: NewStream dials by itself, and these entries are where it finds
  // the address.
  a->peerstore().AddAddrs(b->ID(), b->Addrs(), addr_ttl::kTemporary);
  RunBody(io, Deadlines(a, b));
  CloseAll(io, {a, b});
}

// Connects a raw TCP socket to the host, sends `bytes`, and reports how long the host took to
// close the connection (or that it did not within `wait`).
Task<void> RawProbe(std::shared_ptr<Host> h, std::string bytes, Clock::duration wait,
                    std::shared_ptr<std::optional<Clock::duration>> closed_after) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  auto hp = h->Addrs().at(0).TcpHostPort();
  auto [cec] = co_await sock.async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address(hp->first), hp->second), kUseTuple);
  EXPECT_FALSE(cec);
  auto start = Clock::now();
  // The result is ignored because the host may close while the bytes are still going out; the read
  // loop below notices that.
  if (!bytes.empty()) co_await asio::async_write(sock, asio::buffer(bytes), kUseTuple);
  asio::steady_timer t(ex);
  t.expires_after(wait);
  bool fired = false;
  // On expiry the probe closes its own socket, which ends the pending read with an error, and
  // fired tells this from a close by the host. A cancelled wait arrives with an error code and
  // touches neither captured local.
  t.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) {
      fired = true;
      sock.close();
    }
  });
  char buf[4096];
  // Whatever the host sends, such as its multistream header, is read and dropped. Any error ends
  // the loop, so an orderly end and a reset both count as closed.
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kUseTuple);
    if (ec) break;
  }
  t.cancel();
  // Left empty when the probe's own timer did the closing, which the caller takes to mean that the
  // host kept the connection open.
  if (!fired) *closed_after = Clock::now() - start;
}

TEST(Host, HostileHandshakesAreCutOff) {
  asio::io_context io;
  HostConfig cfg;
  cfg.handshake_timeout = 300ms;
  auto h = NewHost(io, cfg);
  // A multistream message starts with its length as a varint, newline included:
  // "/multistream/1.0.0" is 18 characters plus the newline, 19 or 0x13. The lengths 0x0b and 0x07
  // in the cases below are counted the same way.
  std::string header = "\x13/multistream/1.0.0\n";
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The oversized length ff ff 03 decodes to 127 + 127 * 128 + 3 * 16384 = 65535, with only 100
  // bytes behind it. Noise frames carry a two-byte big-endian length instead: 00 05 fits "hello",
  // while ff ff promises 65535 bytes and three follow. The explicit 7 is needed because that
  // literal begins with a zero byte, where the string would otherwise end.
  const Case cases[] = {
      {"silence", ""},
      {"garbage", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"oversized message", header + "\xff\xff\x03" + std::string(100, 'a')},
      {"unknown security protocol only", header + "\x0b/tls/1.0.0\n"},
      {"noise then a short first message",
       header + "\x07/noise\n" + std::string("\x00\x05hello", 7)},
      {"noise then a truncated frame",
       header + "\x07/noise\n" + std::string("\xff\xff", 2) + "abc"},
  };
  // The cases share one host, so each of them also shows that it still accepts connections after
  // the ones before.
  for (const auto& c : cases) {
    auto closed = std::make_shared<std::optional<Clock::duration>>();
    RunBody(io, RawProbe(h, c.bytes, 3s, closed));
    ASSERT_TRUE(closed->has_value()) << c.name << ": the host kept the connection open";
    // The limit leaves room for both ways out, an immediate refusal and the 300 ms handshake
    // timeout, and stays below the probe's own 3 s wait.
    EXPECT_LT(**closed, 2s) << c.name;
  }
  CloseAll(io, {h});
}

// Opens `count` connections from `source` (127.0.0.1 unless given) that never speak, waits, and
// counts those the host closed meanwhile. `meanwhile` runs while they are held.
Task<void> HoldIdle(std::shared_ptr<Host> h, int count, Clock::duration wait,
                    std::shared_ptr<int> closed_early, const char* source = nullptr,
                    std::function<Task<void>()> meanwhile = {}) {
  auto ex = co_await asio::this_coro::executor;
  auto hp = h->Addrs().at(0).TcpHostPort();
  asio::ip::tcp::endpoint ep(asio::ip::make_address(hp->first), hp->second);
  // The sockets stay in this vector until the count is done; dropping one would close it and free
  // its handshake slot.
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> socks;
  for (int i = 0; i < count; ++i) {
    socks.push_back(std::make_unique<asio::ip::tcp::socket>(ex));
    // Binding to another loopback address makes the host see a different source, which is what its
    // limit per address counts. The socket must be opened explicitly first, since bind comes
    // before the connect that would otherwise open it; port 0 leaves the port to the system.
    if (source != nullptr) {
      socks.back()->open(asio::ip::tcp::v4());
      socks.back()->bind({asio::ip::make_address(source), 0});
    }
    co_await socks.back()->async_connect(ep, kUseTuple);
  }
  if (meanwhile) co_await meanwhile();
  // Past the cap, connections are closed at once; the others wait for their handshake deadline.
  asio::steady_timer t(ex);
  t.expires_after(wait);
  co_await t.async_wait(kUseTuple);
  for (auto& s : socks) {
    // Without this, reading from a connection the host still holds open would block the only
    // thread. Now such a read fails with would_block, which ends the loop below and is not counted
    // as closed.
    s->non_blocking(true);
    char b;
    boost::system::error_code ec;
    size_t n = s->read_some(asio::buffer(&b, 1), ec);
    // The host's multistream header may be waiting; read past it to find out whether it closed.
    while (!ec && n > 0) n = s->read_some(asio::buffer(&b, 1), ec);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) ++*closed_early;
  }
}

TEST(Host, CapsInboundConnectionsInHandshake) {
  asio::io_context io;
  HostConfig cfg;
  cfg.max_inbound_handshakes = 3;
  cfg.handshake_timeout = 10s;
  auto h = NewHost(io, cfg);
  auto closed = std::make_shared<int>(0);
  RunBody(io, HoldIdle(h, 5, 500ms, closed));
  // Five connections against a cap of three leave two refused. The 10 s handshake timeout is far
  // beyond the 500 ms wait, so it cannot add to the count, and the default share of eight per
  // address is not reached.
  EXPECT_EQ(*closed, 2);
  CloseAll(io, {h});
}

TEST(Host, OneAddressHoldsOnlyItsShareOfHandshakes) {
  asio::io_context io;
  HostConfig cfg;
  cfg.max_inbound_handshakes_per_address = 2;
  cfg.handshake_timeout = 10s;
  auto h = NewHost(io, cfg);
  auto honest = NewHost(io);
  auto closed = std::make_shared<int>(0);
  auto connected = std::make_shared<bool>(false);
  // While another address holds its share of half-open connections, a peer still gets in.
  std::function<Task<void>()> connect = [&]() -> Task<void> {
    // The captures live in the closure and not in the coroutine frame, so the closure must outlive
    // the coroutine. HoldIdle keeps its copy of the function in its own frame while it awaits
    // this.
    auto st = co_await honest->Connect(InfoOf(*h), Clock::now() + 5s);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    *connected = static_cast<bool>(st);
  };
  RunBody(io, HoldIdle(h, 5, 500ms, closed, "127.0.0.2", connect));
  EXPECT_EQ(*closed, 3);
  EXPECT_TRUE(*connected);
  CloseAll(io, {h, honest});
}

Task<void> ReplyWithoutClosing(StreamPtr s) {
  auto req = co_await s->ReadAll(1024);
  if (!req) co_return;
  co_await s->Write("reply to " + *req);
  // Returning without CloseWrite: the host closes the stream, it does not reset it.
}

Task<void> RequestReply(std::shared_ptr<Host> a, std::shared_ptr<Host> b) {
  std::vector<std::string> protos{"/test/reply/1.0.0"};
  for (int i = 0; i < 20; ++i) {
    auto s = co_await a->NewStream(b->ID(), protos, Clock::now() + 5s);
    EXPECT_TRUE(s);
    if (!s) co_return;
    co_await (*s)->Write("ping " + std::to_string(i));
    // The handler reads to the end of the request before it answers, so without this half-close
    // both sides would wait for each other.
    co_await (*s)->CloseWrite();
    auto reply = co_await (*s)->ReadAll(1024);
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().message());
    if (reply) {
      EXPECT_EQ(*reply, "reply to ping " + std::to_string(i));
    }
  }
}

TEST(Host, HandlerThatReturnsAfterTheExchangeClosesGracefully) {
  asio::io_context io;
  auto a = NewHost(io), b = NewHost(io);
  b->SetStreamHandler("/test/reply/1.0.0", ReplyWithoutClosing);
  a->peerstore().AddAddrs(b->ID(), b->Addrs(), addr_ttl::kTemporary);
  RunBody(io, RequestReply(a, b));
  CloseAll(io, {a, b});
}

Task<void> Greet(StreamPtr s) {
  co_await s->Write("hello");
  co_await s->CloseWrite();
}

struct OptimisticCase {
  const char* name;
  std::string protocol;
  std::string request;  // written before anything is read; empty: nothing written
  bool not_supported;   // the first read fails with ErrProtocolsNotSupported()
  std::string reply;
};

// Cases run in turn on one connection, so a refused proposal must leave it usable.
Task<void> Optimistic(std::shared_ptr<Host> a, std::shared_ptr<Host> b,
                      std::vector<OptimisticCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = co_await a->NewStreamOptimistic(b->ID(), c.protocol, Clock::now() + 5s);
    // The open is expected to succeed even for a protocol nobody serves: no answer has been
    // awaited yet, and the refusal shows up only in the read below.
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    if (!s) continue;
    EXPECT_EQ((*s)->protocol(), c.protocol);
    (*s)->SetDeadline(Clock::now() + 10s);
    if (!c.request.empty()) {
      auto w = co_await (*s)->Write(c.request);
      EXPECT_TRUE(w) << (w ? "" : w.error().message());
    }
    // With an empty request no write has carried the proposal, yet those cases still expect the
    // peer's answer, so sending no data must not keep the proposal back.
    co_await (*s)->CloseWrite();
    auto got = co_await (*s)->ReadAll(1 << 20);
    EXPECT_EQ(got.has_value(), !c.not_supported) << (got ? "" : got.error().message());
    if (got) {
      EXPECT_TRUE(*got == c.reply) << got->size() << " bytes back";
    } else {
      EXPECT_TRUE(got.error().Is(ErrProtocolsNotSupported())) << got.error().message();
    }
  }
}

TEST(Host, OptimisticStreamsSendTheProposalWithTheFirstData) {
  // 100000 bytes stay below the default window of 262144, so the whole request can be written
  // before anything reads the echo, and no separate reader task is needed.
  const std::string large = Pattern(100 * 1000, 3);
  std::vector<OptimisticCase> cases = {
      {"a short request and its echo", "/test/echo/1.0.0", "ping", false, "ping"},
      {"a request larger than one negotiation read", "/test/echo/1.0.0", large, false, large},
      {"a protocol nobody serves", "/test/missing/1.0.0", "ping", true, ""},
      {"a handler that speaks first", "/test/greet/1.0.0", "", false, "hello"},
      {"a refused proposal without data", "/test/missing/1.0.0", "", true, ""},
      {"the connection still serves", "/test/echo/1.0.0", "again", false, "again"},
  };
  asio::io_context io;
  auto a = NewHost(io), b = NewHost(io);
  b->SetStreamHandler("/test/echo/1.0.0", Echo);
  b->SetStreamHandler("/test/greet/1.0.0", Greet);
  a->peerstore().AddAddrs(b->ID(), b->Addrs(), addr_ttl::kTemporary);
  RunBody(io, Optimistic(a, b, std::move(cases)));
  CloseAll(io, {a, b});
}

// Reads to the end, then answers with the count of bytes read and its half-close in one go.
Task<void> CountThenClose(StreamPtr s) {
  auto all = co_await s->ReadAll(4 << 20);
  if (!all) co_return;
  co_await s->WriteAndClose("got " + std::to_string(all->size()));
}

// optimistic chooses between NewStreamOptimistic and NewStream. A size of 0 leaves nothing to send
// but the proposal and the half-close, and the handler answers "got 0".
struct WriteAndCloseCase {
  const char* name;
  bool optimistic;
  size_t size;
};

Task<void> WritesThatClose(std::shared_ptr<Host> a, std::shared_ptr<Host> b,
                           std::vector<WriteAndCloseCase> cases, Signals* identified) {
  const std::string protocol = "/test/count/1.0.0";
  // Once the hosts know each other as their own kind, FIN rides on the last data frame.
  auto st = co_await a->Connect(InfoOf(*b), Clock::now() + 5s);
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  bool known = co_await identified->WaitFor(2, 10s);
  EXPECT_TRUE(known);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both branches assign to s, so it needs a value beforehand; an error cannot be mistaken for
    // an open stream.
    Result<StreamPtr> s = Error("not opened");
    if (c.optimistic) {
      s = co_await a->NewStreamOptimistic(b->ID(), protocol, Clock::now() + 5s);
    } else {
      std::vector<std::string> protocols{protocol};
      s = co_await a->NewStream(b->ID(), std::move(protocols), Clock::now() + 5s);
    }
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    if (!s) continue;
    (*s)->SetDeadline(Clock::now() + 10s);
    auto w = co_await (*s)->WriteAndClose(Pattern(c.size, 5));
    EXPECT_TRUE(w) << (w ? "" : w.error().message());
    // The write half is closed on this side as soon as WriteAndClose succeeds, so a further write
    // has to fail while reading the answer still works.
    auto late = co_await (*s)->Write("late");
    EXPECT_FALSE(late) << "closed for writing";
    // The answer's last data carried its FIN: the data, then the end.
    auto answer = co_await (*s)->Read();
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message());
    if (answer) {
      EXPECT_EQ(*answer, "got " + std::to_string(c.size));
    }
    // Read returns data first and reports the end only on the next call, as an empty result
    // without an error.
    auto end = co_await (*s)->Read();
    EXPECT_TRUE(end && end->empty());
  }
}

TEST(Host, WriteAndCloseDeliversTheDataThenTheEnd) {
  std::vector<WriteAndCloseCase> cases = {
      {"a short request with the proposal", true, 100},
      {"the proposal and the close alone", true, 0},
      {"a request sent from the caller's buffer", true, 100 * 1000},
      {"a negotiated stream", false, 10},
      {"more than the window", false, 600 * 1000},
  };
  asio::io_context io;
  auto a = NewHost(io), b = NewHost(io);
  b->SetStreamHandler("/test/count/1.0.0", CountThenClose);
  Signals identified(io);
  // Both hosts raise the same signal, and the two that WritesThatClose waits for stand for
  // identify applied in each direction. The subscriptions come before the connect so that neither
  // is missed.
  for (auto* h : {a.get(), b.get()})
    h->SubscribeIdentify([&](const PeerId&) { identified.Raise(); });
  RunBody(io, WritesThatClose(a, b, std::move(cases), &identified));
  CloseAll(io, {a, b});
}

// A handler that reads only once it is told to, and reports how its read ended.
struct HeldReader {
  explicit HeldReader(asio::io_context& io) : released(io), finished(io) {}
  Signals released, finished;
  // Starts as an error other than ErrStreamReset(), so a handler that never got to read does not
  // pass for one whose stream was reset.
  Result<std::string> got = Error("not read");
};

// The outcome of the wait is not checked: if nobody releases the handler within 10 s it reads
// anyway, and finished is raised however the read ends.
Task<void> ReadWhenReleased(std::shared_ptr<HeldReader> h, StreamPtr s) {
  co_await h->released.WaitFor(1, 10s);
  h->got = co_await s->ReadAll(4 << 20);
  h->finished.Raise();
}

Task<void> WriteAndCloseCutShort(std::shared_ptr<Host> a, std::shared_ptr<Host> b,
                                 std::shared_ptr<HeldReader> h) {
  auto s = co_await a->NewStreamOptimistic(b->ID(), "/test/held/1.0.0", Clock::now() + 5s);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  if (!s) co_return;
  // More than the window: the first part goes out, the rest waits for a reader that never comes.
  (*s)->SetDeadline(Clock::now() + 300ms);
  auto w = co_await (*s)->WriteAndClose(std::string(1 << 20, 'x'));
  EXPECT_FALSE(w);
  if (!w) {
    EXPECT_TRUE(w.error().Is(ErrDeadlineExceeded())) << w.error().message();
  }
  // The arrow goes through the Result to the shared_ptr, so this drops the handle and does not
  // call Stream::Reset(). As the last handle of a stream not closed both ways, it resets the
  // stream.
  s->reset();
  // Only now may the handler read. Released earlier, it would have reopened the window, and the
  // write could have finished instead of running into its deadline.
  h->released.Raise();
  bool finished = co_await h->finished.WaitFor(1, 10s);
  EXPECT_TRUE(finished);
  // What went out is never taken for the whole: no end of stream, a reset.
  EXPECT_FALSE(h->got) << (h->got ? std::to_string(h->got->size()) + " bytes read as whole" : "");
  if (!h->got) {
    EXPECT_TRUE(h->got.error().Is(ErrStreamReset())) << h->got.error().message();
  }
}

TEST(Host, WriteAndCloseThatFailsLeavesTheStreamUnclosed) {
  asio::io_context io;
  auto a = NewHost(io), b = NewHost(io);
  auto held = std::make_shared<HeldReader>(io);
  b->SetStreamHandler("/test/held/1.0.0",
                      [held](StreamPtr s) { return ReadWhenReleased(held, std::move(s)); });
  a->peerstore().AddAddrs(b->ID(), b->Addrs(), addr_ttl::kTemporary);
  RunBody(io, WriteAndCloseCutShort(a, b, held));
  CloseAll(io, {a, b});
}

// An empty message is a value like any other and is echoed; only an error ends the loop, including
// ErrEndOfStream() when the sender has closed. The half-close afterwards is what gives the sender
// its own end of stream.
Task<void> EchoMessages(StreamPtr s) {
  for (;;) {
    auto m = co_await s->ReadMessage(1 << 20);
    if (!m) break;
    auto w = co_await s->WriteMessage(std::move(*m));
    if (!w) break;
  }
  co_await s->CloseWrite();
}

Task<void> Messages(std::shared_ptr<Host> a, std::shared_ptr<Host> b) {
  std::vector<std::string> protos{"/test/msgs/1.0.0"};
  auto s = co_await a->NewStream(b->ID(), protos, Clock::now() + 5s);
  EXPECT_TRUE(s);
  if (!s) co_return;
  (*s)->SetDeadline(Clock::now() + 10s);
  // Several messages in one write, and one large one spanning many frames.
  std::string batch;
  // The three messages take 1 + 1, 1 + 0 and 2 + 300 bytes, 305 in all, since a length above 127
  // needs a second varint byte. ReadMessage must return one at a time and keep the rest for the
  // next call.
  for (std::string m : {std::string("a"), std::string(), std::string(300, 'b')}) {
    batch += encoding::Uvarint(m.size());
    batch += m;
  }
  co_await (*s)->Write(batch);
  // With its three length bytes this brings the total to 200308 bytes, still under the default
  // window of 262144, so both writes can finish before the first echo is read.
  co_await (*s)->WriteMessage(std::string(200000, 'c'));
  for (const std::string& want :
       {std::string("a"), std::string(), std::string(300, 'b'), std::string(200000, 'c')}) {
    auto got = co_await (*s)->ReadMessage(1 << 20);
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
    if (got) {
      EXPECT_EQ(*got, want);
    }
  }
  co_await (*s)->CloseWrite();
  auto end = co_await (*s)->ReadMessage(1 << 20);
  EXPECT_FALSE(end);
  if (!end) {
    EXPECT_TRUE(end.error().Is(ErrEndOfStream())) << end.error().message();
  }
  // A length above the limit is refused before the body is read.
  auto t = co_await a->NewStream(b->ID(), protos, Clock::now() + 5s);
  EXPECT_TRUE(t);
  if (!t) co_return;
  co_await (*t)->WriteMessage(std::string(5000, 'd'));
  // 5000 bytes pass the handler's limit of 1 MiB and come back whole, so it is the 4096 given here
  // that refuses them.
  auto big = co_await (*t)->ReadMessage(4096);
  EXPECT_FALSE(big);
}

TEST(Host, LengthPrefixedMessages) {
  asio::io_context io;
  auto a = NewHost(io), b = NewHost(io);
  b->SetStreamHandler("/test/msgs/1.0.0", EchoMessages);
  a->peerstore().AddAddrs(b->ID(), b->Addrs(), addr_ttl::kTemporary);
  RunBody(io, Messages(a, b));
  CloseAll(io, {a, b});
}

TEST(Host, WildcardListenAddressIsAnnouncedAsConcreteAddresses) {
  asio::io_context io;
  HostConfig cfg;
  cfg.identity = *PrivateKey::Generate();
  cfg.listen_addrs = {"/ip4/0.0.0.0/tcp/0"};
  auto h = Host::New(io, cfg);
  ASSERT_TRUE(h) << h.error().message();
  bool loopback = false;
  for (const auto& a : (*h)->Addrs()) {
    auto hp = a.TcpHostPort();
    ASSERT_TRUE(hp);
    // What is announced must be dialable: a concrete address in place of the wildcard, and the
    // port the system picked in place of 0.
    EXPECT_NE(hp->first, "0.0.0.0");
    EXPECT_NE(hp->second, 0);
    loopback |= hp->first == "127.0.0.1";
  }
  EXPECT_TRUE(loopback);
  // The braces fill identity and listen_addrs in the order of their declaration. The first host
  // has a good key but an address that is not TCP, the second a good address but an empty key;
  // each must fail on its own.
  EXPECT_FALSE(Host::New(io, HostConfig{*PrivateKey::Generate(), {"/ip4/1.2.3.4/udp/1/quic-v1"}}));
  EXPECT_FALSE(Host::New(io, HostConfig{PrivateKey(), {"/ip4/127.0.0.1/tcp/0"}}));
  CloseAll(io, {*h});
}

// Writes `sizes` one after another on a new stream (small writes are copied, large ones are
// sealed from the caller's buffer) and checks that the echo brings back the same bytes.
Task<void> MixedWrites(std::shared_ptr<Host> a, std::shared_ptr<Host> b, std::vector<size_t> sizes,
                       size_t seed, std::shared_ptr<int> done) {
  std::vector<std::string> protos{"/test/echo/1.0.0"};
  auto s = co_await a->NewStream(b->ID(), protos, Clock::now() + 5s);
  EXPECT_TRUE(s);
  if (!s) co_return;
  (*s)->SetDeadline(Clock::now() + 15s);
  auto got = std::make_shared<std::string>();
  auto reader_done = std::make_shared<bool>(false);
  Spawn(a->context().get_executor(), ReadInto(*s, got, reader_done));
  std::string sent;
  for (size_t n : sizes) {
    // The seed moves on with the bytes already sent, so equal sizes get different seeds: on the
    // second stream the first 2 MiB write uses 1000003 and the other one 1000003 + 2097152 + 1 =
    // 3097156.
    std::string part = Pattern(n, seed + sent.size());
    sent += part;
    auto w = co_await (*s)->Write(std::move(part));
    EXPECT_TRUE(w) << (w ? "" : w.error().message());
  }
  co_await (*s)->CloseWrite();
  for (int i = 0; i < 1000 && !*reader_done; ++i) {
    asio::steady_timer t(a->context());
    t.expires_after(10ms);
    co_await t.async_wait(kUseTuple);
  }
  EXPECT_TRUE(*reader_done);
  EXPECT_EQ(got->size(), sent.size());
  EXPECT_TRUE(*got == sent) << "stream " << seed;
  // Counts streams that ran to the end, even if their bytes differed, which the expectations above
  // report. A stream that never opened is not counted, so the total in the test comes out short.
  ++*done;
}

TEST(Host, MixedWriteSizesOnStreamsSharingAConnectionArriveIntact) {
  asio::io_context io;
  auto a = NewHost(io), b = NewHost(io);
  b->SetStreamHandler("/test/echo/1.0.0", Echo);
  a->peerstore().AddAddrs(b->ID(), b->Addrs(), addr_ttl::kTemporary);
  // Sizes around the point where writes stop being copied, and writes far larger than the
  // connection's send queue, on three streams at once.
  const std::vector<std::vector<size_t>> streams = {
      {1, 16383, 16384, 3, 700000, 5, 65507, 65508, 2},
      {2 << 20, 1, 2 << 20},
      {100, 200, 300, 40000, 1, 1, 1, 1500000}};
  auto done = std::make_shared<int>(0);
  auto body = [&]() -> Task<void> {
    // Connecting first gives the three streams an existing connection to share. The result is
    // dropped because a failure shows again when each stream is opened.
    co_await a->Connect(InfoOf(*b), Clock::now() + 5s);
    for (size_t i = 0; i < streams.size(); ++i) {
      Spawn(io.get_executor(), MixedWrites(a, b, streams[i], i * 1000003, done));
    }
    // 2000 rounds of 10 ms give about 20 s, longer than the 15 s deadline the streams set for
    // themselves, so a stuck stream reports its own error before this loop gives up.
    for (int i = 0; i < 2000 && *done < static_cast<int>(streams.size()); ++i) {
      asio::steady_timer t(io);
      t.expires_after(10ms);
      co_await t.async_wait(kUseTuple);
    }
  };
  RunBody(io, body());
  EXPECT_EQ(*done, static_cast<int>(streams.size()));
  CloseAll(io, {a, b});
}

// Reads a fixed count instead of reading to the end, because the stream stays open between bursts
// and an end of stream would never come.
Task<void> ReadN(StreamPtr s, size_t n, std::shared_ptr<std::string> out,
                 std::shared_ptr<bool> done) {
  auto got = co_await s->ReadFull(n);
  EXPECT_TRUE(got) << (got ? "" : got.error().message());
  if (got) *out = std::move(*got);
  *done = true;
}

Task<void> BurstsWithPauses(std::shared_ptr<Host> a, std::shared_ptr<Host> b,
                            std::shared_ptr<int> rounds) {
  std::vector<std::string> protos{"/test/echo/1.0.0"};
  auto s = co_await a->NewStream(b->ID(), protos, Clock::now() + 5s);
  EXPECT_TRUE(s);
  if (!s) co_return;
  (*s)->SetDeadline(Clock::now() + 20s);
  // Buffers sized for a burst are given back during a pause and taken again for the next one.
  for (size_t n : {size_t{1500000}, size_t{10}, size_t{1500000}}) {
    // The round number goes into the seed, so the two large bursts use 1500000 and 1500002. Bytes
    // left over from the first one would not pass for the last.
    std::string sent = Pattern(n, n + *rounds);
    auto back = std::make_shared<std::string>();
    auto done = std::make_shared<bool>(false);
    // The reader starts before the write, since a burst of 1500000 bytes is far more than one
    // window and its echo has to be consumed while it is being sent.
    Spawn(a->context().get_executor(), ReadN(*s, n, back, done));
    auto w = co_await (*s)->Write(sent);
    EXPECT_TRUE(w) << (w ? "" : w.error().message());
    asio::steady_timer t(a->context());
    for (int i = 0; i < 1000 && !*done; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(kUseTuple);
    }
    EXPECT_TRUE(*back == sent) << "round " << *rounds;
    // A mismatch ends the run before the round is counted, so the test also sees fewer than three
    // rounds.
    if (*back != sent) co_return;
    ++*rounds;
    t.expires_after(1200ms);
    co_await t.async_wait(kUseTuple);
  }
}

TEST(Host, BurstsAfterPausesArriveIntact) {
  asio::io_context io;
  auto a = NewHost(io), b = NewHost(io);
  b->SetStreamHandler("/test/echo/1.0.0", Echo);
  a->peerstore().AddAddrs(b->ID(), b->Addrs(), addr_ttl::kTemporary);
  auto rounds = std::make_shared<int>(0);
  RunBody(io, BurstsWithPauses(a, b, rounds));
  EXPECT_EQ(*rounds, 3);
  CloseAll(io, {a, b});
}

}  // namespace
}  // namespace talvenor::platform::p2p
