#include "cmd/wakegate/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/http/client.h"

namespace talvenor::wakegate {
namespace {

// A server on a free loopback port, served on its own thread for the test's lifetime.
struct Served {
  std::unique_ptr<HttpServer> server;
  std::thread thread;
  Served(RequestHandler handler, ServerOptions options) {
    auto s = HttpServer::Listen("127.0.0.1:0", std::move(handler), options);
    EXPECT_TRUE(s) << s.error().message();
    server = std::move(*s);
    thread = std::thread([this] { (void)server->Run(false, std::chrono::seconds(2)); });
  }
  ~Served() {
    server->Stop();
    thread.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + path;
  }
};

// Raw bytes to the server; what it answers until it closes (or `wait` passes).
std::string RawExchange(uint16_t port, const std::string& bytes, std::chrono::milliseconds wait,
                        bool* closed) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  std::string out;
  *closed = false;
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 20) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Reply Echo(const GatewayRequest& r) {
  return Reply{200, "text/plain; charset=utf-8",
               r.path + "|" + r.admin_key.value_or("<none>") + "|" + r.body};
}

TEST(HttpServer, PassesPathHeaderAndBodyAndKeepsConnectionsAlive) {
  Served s(Echo, ServerOptions{});
  platform::http::Client client(platform::http::ClientOptions{});
  for (const std::string method : {"POST", "PUT", "GET"}) {
    platform::http::Request req;
    req.method = method;
    req.url = s.url("/admin/allowlist?x=1");
    req.headers = {{"X-Admin-Key", "k1"}};
    req.body = method == "GET" ? "" : "{\"add\":[]}";
    auto r = client.Do(req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "/admin/allowlist|k1|" + req.body) << method;
  }
  bool closed = false;
  std::string two = RawExchange(s.server->port(),
                                "POST /wake HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab"
                                "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
                                std::chrono::milliseconds(500), &closed);
  EXPECT_NE(two.find("/wake|<none>|ab"), std::string::npos) << two;
  EXPECT_NE(two.find("/healthz|<none>|"), std::string::npos) << two;
  EXPECT_NE(two.find("X-Content-Type-Options: nosniff"), std::string::npos);
}

TEST(HttpServer, AnswersWithoutBodiesKeepTheConnectionInStep) {
  Served s(
      [](const GatewayRequest& r) {
        if (r.path == "/none") return Reply{204, "", ""};
        return Reply{200, "application/json", R"({"ok":true})"};
      },
      ServerOptions{});
  bool closed = false;
  std::string three = RawExchange(s.server->port(),
                                  "HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
                                  "POST /none HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
                                  "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                  std::chrono::seconds(10), &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(three,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n"
            "HTTP/1.1 204 No Content\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
            "Content-Length: 11\r\n\r\n"
            R"({"ok":true})");
}

TEST(HttpServer, SlowHeadersAndOversizedBodiesAreCutOff) {
  ServerOptions options;
  options.header_timeout = std::chrono::milliseconds(200);
  Served s(Echo, options);
  bool closed = false;
  auto t0 = std::chrono::steady_clock::now();
  std::string partial = RawExchange(s.server->port(), "POST /wake HTTP/1.1\r\nHost: x\r\n",
                                    std::chrono::seconds(5), &closed);
  EXPECT_TRUE(closed) << "a request whose header never ends is dropped";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));

  std::string big =
      "POST /wake HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kMaxWakeBody + 1) +
      "\r\n\r\n" + std::string(kMaxWakeBody + 1, 'x');
  std::string refused = RawExchange(s.server->port(), big, std::chrono::seconds(3), &closed);
  EXPECT_EQ(refused.rfind("HTTP/1.1 413", 0), 0u) << refused.substr(0, 80);

  std::string garbage =
      RawExchange(s.server->port(), "POST /wake HTTP/1.1\r\nno colon here\r\n\r\n",
                  std::chrono::seconds(3), &closed);
  EXPECT_EQ(garbage.rfind("HTTP/1.1 400", 0), 0u) << garbage;
}

TEST(HttpServer, ASlowPushDoesNotHoldUpOtherRequests) {
  // Each request blocks until eight are in the handler at once: served one after another, they
  // would never get there and every request would give up waiting.
  constexpr int kClients = 8;
  std::mutex mu;
  std::condition_variable cv;
  int in_handler = 0;
  int most = 0;
  Served s(
      [&](const GatewayRequest& r) {
        std::unique_lock lock(mu);
        most = std::max(most, ++in_handler);
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return most >= kClients; });
        --in_handler;
        return Echo(r);
      },
      ServerOptions{});
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      platform::http::Client client(platform::http::ClientOptions{});
      platform::http::Request req;
      req.url = s.url("/wake");
      auto r = client.Do(req);
      if (r && r->status == 200) ++ok;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok.load(), kClients);
  EXPECT_EQ(most, kClients);
}

TEST(HttpServer, ListenErrors) {
  Served s(Echo, ServerOptions{});
  std::string taken = "127.0.0.1:" + std::to_string(s.server->port());
  auto again = HttpServer::Listen(taken, Echo);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message().rfind("listen tcp " + taken + ": bind: ", 0), 0u)
      << again.error().message();
  EXPECT_FALSE(HttpServer::Listen("no-port", Echo));
}

}  // namespace
}  // namespace talvenor::wakegate
