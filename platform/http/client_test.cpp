/*
 * Drives the real client over loopback against a server run in the same process, whose handler
 * counts the requests it sees. A test calls Serve first, which starts a new peer on a port the
 * kernel picks, then builds requests with Get, which asks the running server for that port. Where
 * it matters how often a request went out, the peer's count is checked beside the client's result.
 */
#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/http/server.h"

namespace talvenor::platform::http {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// The peer of the client: drops the first request it gets without a word, makes "/slow" wait
// half a minute, answers "/big" with 100 bytes and anything else with its request's method and
// body.
class Peer : public Handler {
 public:
  size_t BodyLimit(const ServerRequest&) override { return 1 << 10; }
  Task<Outcome> Serve(ServerRequest request) override {
    int hit = ++hits;
    if (drop_first && hit == 1) {
      // The detached socket closes at the end of this block, and the empty Takeover means no reply
      // is written, so the client sees the connection end before any header.
      Socket dropped = request.Detach();
      co_return Takeover{};
    }
    if (request.path() == "/slow") {
      bool slept = co_await runtime::Sleep(30s);
      (void)slept;
    }
    if (request.path() == "/big") co_return Reply{200, "text/plain", std::string(100, 'x')};
    std::string method(request.message().method_string());
    co_return Reply{201, "text/plain", method + " " + request.TakeBody()};
  }
  bool drop_first = false;
  std::atomic<int> hits{0};
};

class ClientTest : public ::testing::Test {
 protected:
  // A fresh peer (and server) each time.
  void Serve(bool drop_first) {
    TearDown();
    pool_ = std::make_unique<runtime::IoPool>(1);
    peer_ = std::make_shared<Peer>();
    // Set before the pool starts, as drop_first is a plain bool that the pool's thread reads.
    peer_->drop_first = drop_first;
    auto server =
        Server::Listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), *pool_, peer_, {});
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    pool_->Start();
  }
  void TearDown() override {
    // The server is shut down while the pool still runs, since closing its acceptor is posted
    // there. It is destroyed before the pool, which its state points to.
    if (server_) server_->Shutdown(2000ms);
    if (pool_) {
      pool_->Stop();
      pool_->Join();
    }
    server_.reset();
    pool_.reset();
  }
  Request Get(const std::string& path) {
    Request r;
    r.method = "GET";
    r.url = "http://127.0.0.1:" + std::to_string(server_->local_endpoint().port()) + path;
    return r;
  }

  std::unique_ptr<runtime::IoPool> pool_;
  std::shared_ptr<Peer> peer_;
  std::unique_ptr<Server> server_;
};

TEST_F(ClientTest, MethodsBodiesAndTheBodyCap) {
  Serve(false);
  Client client{ClientOptions{}};
  for (const std::string method : {"POST", "PUT", "DELETE"}) {
    Request r = Get("/echo");
    r.method = method;
    r.body = "payload";
    auto got = client.Do(r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, 201);
    EXPECT_EQ(got->body, method + " payload");
  }
  Request big = Get("/big");
  big.max_body = 10;
  auto got = client.Do(big);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, std::string(10, 'x'));
  // The rest of the body was read, so the connection serves the next request.
  auto next = client.Do(Get("/echo"));
  ASSERT_TRUE(next) << next.error().message();
  // A GET sends no body, so only the method and the space come back.
  EXPECT_EQ(next->body, "GET ");
}

TEST_F(ClientTest, AnUnansweredRequestIsRetriedOnlyWhenAsked) {
  struct Case {
    bool retry, detailed;
    std::string want;  // the answer's body, or the error text
    int hits;
  };
  // The peer drops only its first hit, so a retry makes two hits and gets an answer. Without one,
  // `detailed` chooses between the error buffer's text and that of the code.
  const Case cases[] = {
      {true, true, "GET ", 2},
      {false, true, "Empty reply from server", 1},
      {false, false, "Server returned nothing (no headers, no data)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Serve(true);
    ClientOptions options;
    options.retry_unanswered = c.retry;
    options.detailed_errors = c.detailed;
    Client client(options);
    auto got = client.Do(Get("/echo"));
    EXPECT_EQ(got ? got->body : got.error().message(), c.want);
    EXPECT_EQ(peer_->hits.load(), c.hits);
  }
}

TEST_F(ClientTest, CancellingEndsTheTransfer) {
  Serve(false);
  ClientOptions options;
  // Shorter than the 30 s of "/slow" but far longer than cancelling takes, so a flag that went
  // unheeded would show up as a timeout error.
  options.timeout = 20s;
  Client client(options);
  // Already true, so the first Send returns before it even takes a handle.
  std::atomic<bool> cancelled{true};
  auto before = client.Send(Get("/echo"), "", &cancelled);
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().Is(ErrCancelled()));
  EXPECT_EQ(peer_->hits.load(), 0) << "a cancelled request is not sent";

  cancelled = false;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancelled = true;
  });
  auto during = client.Send(Get("/slow"), "", &cancelled);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a joinable
  // thread terminates the process.
  canceller.join();
  ASSERT_FALSE(during);
  EXPECT_TRUE(during.error().Is(ErrCancelled())) << during.error().message();
}

}  // namespace
}  // namespace talvenor::platform::http
