#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/http/detail/accept_pause.h"

namespace talvenor::platform::http {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// A server on a free loopback port, its pool running for the test's lifetime.
class Served {
 public:
  // spare: the index of the pool context named as options.spare_context.
  Served(std::shared_ptr<Handler> handler, ServerOptions options = {}, size_t threads = 2,
         std::optional<size_t> spare = std::nullopt)
      : pool_(threads) {
    if (spare) options.spare_context = &pool_.At(*spare);
    auto server = Server::Listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), pool_,
                                 std::move(handler), std::move(options));
    EXPECT_TRUE(server) << server.error().message();
    if (server) server_ = std::move(*server);
    pool_.Start();
  }
  ~Served() {
    if (server_) server_->Shutdown(2000ms);
    pool_.Stop();
    pool_.Join();
  }
  Server& server() { return *server_; }
  uint16_t port() const { return server_->local_endpoint().port(); }
  // The thread that runs pool context i.
  std::thread::id ThreadOf(size_t i) {
    return asio::post(pool_.At(i), asio::use_future([] { return std::this_thread::get_id(); }))
        .get();
  }

 private:
  runtime::IoPool pool_;
  std::unique_ptr<Server> server_;
};

struct Exchanged {
  std::string bytes;
  bool closed = false;  // the server ended the connection within the wait
};

// Sends `request` and collects what comes back until the server closes or `wait` passes.
Exchanged Exchange(uint16_t port, const std::string& request, std::chrono::milliseconds wait) {
  asio::io_context ctx;
  tcp::socket sock(ctx);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(sock, asio::buffer(request));
  Exchanged out;
  char buf[4096];
  std::function<void()> read = [&] {
    sock.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, size_t n) {
      out.bytes.append(buf, n);
      if (ec) {
        out.closed = true;
        ctx.stop();
        return;
      }
      read();
    });
  };
  read();
  ctx.run_for(wait);
  return out;
}

// Answers every request with its path and body; /big may carry 8 bytes, the rest none at all.
class EchoHandler : public Handler {
 public:
  size_t BodyLimit(const ServerRequest& request) override {
    return request.path() == "/big" ? 8 : 0;
  }
  Task<Outcome> Serve(ServerRequest request) override {
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    co_return Reply{200, "text/plain", std::string(request.path()) + "|" + request.TakeBody()};
  }
  std::mutex mu;
  std::set<std::thread::id> threads;
};

TEST(ParseListenAddress, Forms) {
  struct Case {
    std::string address;
    std::string want;  // the endpoint, or the error text
  };
  const Case cases[] = {
      {":8080", "[::]:8080"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"[::1]:9", "[::1]:9"},
      {"[::]:65535", "[::]:65535"},
      {"no-port", "missing port in address"},
      {"127.0.0.1:", "invalid port"},
      {"127.0.0.1:65536", "invalid port"},
      {"127.0.0.1:80x", "invalid port"},
      {"127.0.0.1:-1", "invalid port"},
      {"localhost:80", "host must be an IP address"},
  };
  for (const auto& c : cases) {
    auto ep = ParseListenAddress(c.address);
    std::string got;
    if (ep) {
      std::string host = ep->address().to_string();
      got = (ep->address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep->port());
    } else {
      got = ep.error().message();
    }
    EXPECT_EQ(got, c.want) << c.address;
  }
}

TEST(ResolveListenAddress, TakesNamesAndAnEmptyPort) {
  auto named = ResolveListenAddress("localhost:9");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_TRUE(named->address().is_loopback()) << named->address().to_string();
  EXPECT_EQ(named->port(), 9);
  auto any = ResolveListenAddress(":");
  ASSERT_TRUE(any) << any.error().message();
  EXPECT_TRUE(any->address().is_unspecified());
  EXPECT_EQ(any->port(), 0);
  auto numeric = ResolveListenAddress("127.0.0.1:80");
  ASSERT_TRUE(numeric) << numeric.error().message();
  EXPECT_EQ(numeric->address().to_string(), "127.0.0.1");
  auto missing = ResolveListenAddress("no-port");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing port in address");
}

TEST(Server, ListenErrorsNameTheStepAndKeepTheReason) {
  Served s(std::make_shared<EchoHandler>());
  runtime::IoPool pool(1);
  auto again = Server::Listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port()), pool,
                              std::make_shared<EchoHandler>(), {});
  ASSERT_FALSE(again);
  ASSERT_NE(again.error().Cause(), nullptr);
  EXPECT_EQ(again.error().message(), "bind: " + again.error().Cause()->message());
  EXPECT_NE(again.error().Cause()->message(), "");
}

TEST(Server, ConnectionsGoToEveryContext) {
  auto handler = std::make_shared<EchoHandler>();
  Served s(handler, {}, 3);
  for (int i = 0; i < 9; ++i) {
    Exchanged e = Exchange(s.port(), "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 5s);
    EXPECT_TRUE(e.closed);
  }
  std::lock_guard lock(handler->mu);
  EXPECT_EQ(handler->threads.size(), 3u);
}

TEST(Server, TheSpareContextTakesNoConnectionsInALargeEnoughPool) {
  struct Case {
    size_t threads;
    size_t spare;
    size_t want_threads;  // the contexts that served
    bool spare_serves;
  };
  const Case cases[] = {
      {kMinPoolForSpare + 1, 2, kMinPoolForSpare, false},
      {kMinPoolForSpare, 0, kMinPoolForSpare - 1, false},
      {kMinPoolForSpare - 1, 1, kMinPoolForSpare - 1, true},
      {1, 0, 1, true},
  };
  for (const auto& c : cases) {
    auto handler = std::make_shared<EchoHandler>();
    Served s(handler, {}, c.threads, c.spare);
    for (size_t i = 0; i < 3 * c.threads; ++i) {
      Exchanged e =
          Exchange(s.port(), "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 5s);
      EXPECT_TRUE(e.closed);
    }
    const std::thread::id spare = s.ThreadOf(c.spare);
    std::lock_guard lock(handler->mu);
    EXPECT_EQ(handler->threads.size(), c.want_threads) << c.threads << " contexts";
    EXPECT_EQ(handler->threads.count(spare) == 1, c.spare_serves) << c.threads << " contexts";
  }
}

TEST(Server, UnreadBodiesEndTheConnectionAndReadOnesKeepIt) {
  Served s(std::make_shared<EchoHandler>());
  struct Case {
    std::string name, request, want;
    bool closed;
  };
  const Case cases[] = {
      {"no body: kept alive", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", "/a|", false},
      {"body within the limit: kept alive",
       "POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", "/big|abc", false},
      {"body the handler does not read: answered, then closed",
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", "/a|", true},
      {"declared body over the limit", "POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\n",
       "request body too large\n", true},
      {"chunked body over the limit",
       "POST /big HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n0\r\n"
       "\r\n",
       "request body too large\n", true},
  };
  for (const auto& c : cases) {
    Exchanged e = Exchange(s.port(), c.request, 500ms);
    EXPECT_NE(e.bytes.find("\r\n\r\n" + c.want), std::string::npos) << c.name << ": " << e.bytes;
    EXPECT_EQ(e.closed, c.closed) << c.name;
  }
}

TEST(Server, UnreadableHeadersAreAnsweredOnlyWhenAsked) {
  const std::string garbage = "GET /a HTTP/1.1\r\nno colon here\r\n\r\n";
  const std::string huge = "GET /a HTTP/1.1\r\nX: " + std::string(200, 'x') + "\r\n\r\n";
  for (bool answer : {false, true}) {
    ServerOptions options;
    options.answer_unreadable = answer;
    options.max_header_bytes = 128;
    Served s(std::make_shared<EchoHandler>(), options);
    Exchanged bad = Exchange(s.port(), garbage, 3s);
    Exchanged big = Exchange(s.port(), huge, 3s);
    EXPECT_TRUE(bad.closed);
    EXPECT_TRUE(big.closed);
    EXPECT_EQ(bad.bytes.rfind("HTTP/1.1 400 Bad Request\r\n", 0) == 0, answer) << bad.bytes;
    EXPECT_EQ(big.bytes.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0) == 0, answer)
        << big.bytes;
    if (!answer) {
      EXPECT_EQ(bad.bytes, "");
      EXPECT_EQ(big.bytes, "");
    }
  }
}

// Takes "/up" over: the session writes a greeting, then echoes what it reads, byte by byte, until
// the client closes or the handler's owner closes its sessions. Counts sessions that ended, however
// they did.
class UpgradeHandler : public Handler {
 public:
  size_t BodyLimit(const ServerRequest&) override { return 0; }
  Task<Outcome> Serve(ServerRequest request) override {
    if (request.path() != "/up") co_return Reply{404, "", ""};
    auto socket = std::make_shared<Socket>(request.Detach());
    {
      std::lock_guard lock(mu_);
      sessions_.push_back(socket);
    }
    co_return Takeover{Session(socket, this)};
  }
  // What the owner of a server does at shutdown: closes every session's connection, each on its
  // own context.
  void CloseSessions() {
    std::lock_guard lock(mu_);
    for (auto& weak : sessions_) {
      if (auto s = weak.lock()) {
        asio::post(s->get_executor(), [s] {
          boost::system::error_code ec;
          s->close(ec);
        });
      }
    }
  }
  static Task<void> Session(std::shared_ptr<Socket> shared, UpgradeHandler* self) {
    Socket& socket = *shared;
    struct Ended {
      std::atomic<int>* count;
      ~Ended() { ++*count; }
    } ended{&self->ended};
    std::string greeting = "switched\n";
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(greeting), kUseTuple);
    (void)wn;
    while (!wec) {
      char c;
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(&c, 1), kUseTuple);
      if (ec) break;
      auto [ec2, n2] = co_await asio::async_write(socket, asio::buffer(&c, n), kUseTuple);
      (void)n2;
      if (ec2) break;
    }
  }
  std::atomic<int> ended{0};

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<Socket>> sessions_;
};

TEST(Server, TakenOverConnectionsAreServedByTheirTaskAlone) {
  auto handler = std::make_shared<UpgradeHandler>();
  Served s(handler);
  // The bytes after the header reach the session, and the HTTP layer adds nothing of its own.
  Exchanged e = Exchange(s.port(), "GET /up HTTP/1.1\r\nHost: h\r\n\r\n", 300ms);
  EXPECT_FALSE(e.closed);
  EXPECT_EQ(e.bytes, "switched\n");
}

TEST(Server, ShutdownCancelsConnectionsAndAwaitsTakenOverSessions) {
  auto handler = std::make_shared<UpgradeHandler>();
  ServerOptions options;
  options.header_timeout = 60s;
  Served s(handler, options);
  asio::io_context ctx;
  // One mid-header, one kept alive between requests, one taken over and waiting for bytes.
  std::vector<std::unique_ptr<tcp::socket>> socks;
  for (const std::string& sent : {std::string("GET /up HTTP/1.1\r\nHost"),
                                  std::string("GET /none HTTP/1.1\r\nHost: h\r\n\r\n"),
                                  std::string("GET /up HTTP/1.1\r\nHost: h\r\n\r\n")}) {
    auto sock = std::make_unique<tcp::socket>(ctx);
    sock->connect({asio::ip::make_address("127.0.0.1"), s.port()});
    asio::write(*sock, asio::buffer(sent));
    socks.push_back(std::move(sock));
  }
  // The taken-over session has started once its greeting is here.
  std::string greeting(9, '\0');
  asio::read(*socks[2], asio::buffer(greeting));
  ASSERT_EQ(greeting, "switched\n");

  // Stopping cancels the connections still in the HTTP layer and leaves the taken-over session to
  // its owner: it still echoes, and the server waits for it.
  s.server().Stop();
  asio::write(*socks[2], asio::buffer(std::string("x")));
  std::string echoed(1, '\0');
  asio::read(*socks[2], asio::buffer(echoed));
  EXPECT_EQ(echoed, "x");
  EXPECT_FALSE(s.server().Shutdown(100ms));
  EXPECT_EQ(handler->ended.load(), 0);

  handler->CloseSessions();
  EXPECT_TRUE(s.server().Shutdown(5000ms));
  EXPECT_EQ(handler->ended.load(), 1);
  // No connection is left open, and nothing is accepted any more.
  for (auto& sock : socks) {
    boost::system::error_code ec;
    std::string rest;
    asio::read(*sock, asio::dynamic_buffer(rest), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
  tcp::socket late(ctx);
  boost::system::error_code ec;
  late.connect({asio::ip::make_address("127.0.0.1"), s.port()}, ec);
  if (!ec) {
    asio::write(late, asio::buffer(std::string("GET /x HTTP/1.1\r\nHost: h\r\n\r\n")), ec);
    std::string rest;
    asio::read(late, asio::dynamic_buffer(rest), ec);
    EXPECT_EQ(rest, "");
  }
}

// Takes "/keep" and "/free" over; a "/keep" session holds its connection's address unit until the
// client goes, a "/free" session gives it back at once (as an upgrade does once its client has
// proved who it is). Anything else is answered.
class AdmissionHandler : public Handler {
 public:
  size_t BodyLimit(const ServerRequest&) override { return 0; }
  Task<Outcome> Serve(ServerRequest request) override {
    if (request.path() != "/keep" && request.path() != "/free") co_return Reply{200, "", "ok"};
    ServerRequest::AddressSlot slot = request.TakeAddressSlot();
    if (request.path() == "/free") slot.Release();
    co_return Takeover{Hold(request.Detach(), std::move(slot))};
  }
  // The slot lives in the session's frame, as the connection it counts does.
  static Task<void> Hold(Socket socket, [[maybe_unused]] ServerRequest::AddressSlot slot) {
    std::string greeting = "held\n";
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(greeting), kUseTuple);
    (void)wn;
    char c;
    while (!wec) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(&c, 1), kUseTuple);
      (void)n;
      if (ec) break;
    }
  }
};

// A client socket from `source`, connected to the server and sent `request`; what it read back
// within `wait` (and whether the server closed it).
struct Probe {
  Probe(const char* source, uint16_t port, const std::string& request) : sock(ctx) {
    boost::system::error_code ec;
    sock.open(tcp::v4(), ec);
    if (!ec) sock.bind({asio::ip::make_address(source), 0}, ec);
    if (!ec) sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec && !request.empty()) asio::write(sock, asio::buffer(request), ec);
    connected = !ec;
  }
  Exchanged Read(std::chrono::milliseconds wait) {
    Exchanged out;
    char buf[256];
    std::function<void()> read = [&] {
      sock.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, size_t n) {
        out.bytes.append(buf, n);
        if (ec) {
          out.closed = true;
          return;
        }
        read();
      });
    };
    read();
    ctx.restart();
    ctx.run_for(wait);
    return out;
  }
  asio::io_context ctx;
  tcp::socket sock;
  bool connected = false;
};

TEST(Server, OneAddressHoldsOnlyItsShareOfConnectionsNotYetHandedOver) {
  ServerOptions options;
  options.max_pending_per_address = 2;
  Served s(std::make_shared<AdmissionHandler>(), options);
  const std::string free = "GET /free HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string keep = "GET /keep HTTP/1.1\r\nHost: h\r\n\r\n";
  // Given back by its handler: not counted, however long it stays.
  Probe freed("127.0.0.1", s.port(), free);
  ASSERT_EQ(freed.Read(300ms).bytes, "held\n");
  // Still reading its request, and taken over with the unit kept: both counted.
  Probe partial("127.0.0.1", s.port(), "GET /x HTTP/1.1\r\nHo");
  Probe kept("127.0.0.1", s.port(), keep);
  ASSERT_EQ(kept.Read(300ms).bytes, "held\n");
  // The address is at its share: one more is closed without a word...
  Probe refused("127.0.0.1", s.port(), "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  Exchanged r = refused.Read(2s);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, "");
  // ...while another address is served, and so are the connections already in.
  Probe other("127.0.0.2", s.port(), "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(other.connected);
  EXPECT_NE(other.Read(2s).bytes.find("ok"), std::string::npos);
  Exchanged still = freed.Read(100ms);
  EXPECT_FALSE(still.closed);
}

// Accepting that fails (the process out of descriptors) pauses every acceptor of the socket for
// one shared pause, which is logged once; pauses grow while failures go on.
TEST(AcceptPause, AcceptorsShareOnePauseThatGrowsWhileFailuresGoOn) {
  using Clock = std::chrono::steady_clock;
  detail::AcceptPause pause(50ms, 200ms);
  const Clock::time_point t0 = Clock::now();
  struct Step {
    std::chrono::milliseconds at;  // since t0
    bool worked;                   // an accept that worked, instead of one that failed
    bool starts;                   // whether the failure starts (and logs) a pause
    std::chrono::milliseconds until;
  } steps[] = {
      {0ms, false, true, 50ms},    {10ms, false, false, 50ms},   // another acceptor joins it
      {49ms, false, false, 50ms},  {50ms, false, true, 150ms},   // failing again: twice as long
      {150ms, false, true, 350ms}, {350ms, false, true, 550ms},  // at the longest
      {360ms, true, false, 0ms},   {600ms, false, true, 650ms},  // short again after an accept
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    if (s.worked) {
      pause.Worked();
      continue;
    }
    auto p = pause.Failed(t0 + s.at);
    EXPECT_EQ(p.started, s.starts);
    EXPECT_EQ(p.until, t0 + s.until);
  }
}

}  // namespace
}  // namespace talvenor::platform::http
