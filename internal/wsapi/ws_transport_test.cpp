// The WebSocket endpoint on the wire, driven by a raw TCP client: the upgrade, frames that arrive
// many to a read, control frames, and the close codes of protocol violations.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/router/router.h"
#include "internal/wsapi/detail/ws_frames.h"
#include "internal/wsapi/detail/ws_testing.h"
#include "internal/wsapi/server.h"
#include "platform/json/json.h"
#include "platform/runtime/runtime.h"
#include "tests/support/client.h"

namespace talvenor::wsapi {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ws::testing::ClientFrame;
using ws::testing::ServerFrame;

constexpr char kUpgrade[] =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A blocking client whose reads give up after five seconds.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{5, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // A server that has closed makes the write fail: what it answered before is still read.
  void Write(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
  }

  // The HTTP answer's head; what came after it stays for the frames.
  std::string ReadHead() {
    for (;;) {
      const size_t end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = in_.substr(0, end + 4);
        in_.erase(0, end + 4);
        return head;
      }
      if (!ReadMore()) return in_;
    }
  }

  std::optional<ServerFrame> ReadFrame() {
    for (;;) {
      if (auto f = ws::testing::TakeServerFrame(in_)) return f;
      if (!ReadMore()) return std::nullopt;
    }
  }

  // Waits for the first bytes of whatever comes next.
  bool Await() { return !in_.empty() || ReadMore(); }

  // True when the server ended the connection with nothing more to read.
  bool Ended() { return in_.empty() && !ReadMore(); }

  // Upgrades and signs in as a fresh identity.
  void SignIn() {
    id_ = testsupport::Identity::Generate();
    Write(kUpgrade);
    ASSERT_NE(ReadHead().find(" 101 "), std::string::npos);
    auto challenge = ReadFrame();
    ASSERT_TRUE(challenge);
    auto frame = platform::json::Reader::Parse(challenge->payload);
    ASSERT_TRUE(frame);
    std::string payload;
    frame->Raw("payload", &payload);
    std::string nonce;
    auto fields = platform::json::Reader::Parse(payload);
    ASSERT_TRUE(fields);
    fields->String("nonce", &nonce);
    const auto& id = id_;
    const std::string auth = platform::json::Writer()
                                 .String("pubkey", id.pubkey)
                                 .String("device_id", "d1")
                                 .String("nonce", nonce)
                                 .Bytes("sig", id.Sign(nonce))
                                 .Text();
    Write(ClientFrame(ws::kText, true, R"({"type":"auth","payload":)" + auth + "}"));
    auto ack = ReadFrame();
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->payload, R"({"type":"ack"})");
  }
  const std::string& pubkey() const { return id_.pubkey; }

 private:
  bool ReadMore() {
    char buf[16384];
    boost::system::error_code ec;
    const size_t n = socket_.read_some(asio::buffer(buf), ec);
    if (ec) return false;
    in_.append(buf, n);
    return true;
  }

  asio::io_context io_;
  tcp::socket socket_;
  std::string in_;
  testsupport::Identity id_;
};

class WsTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_.Start();
    config_.router = router_;
    auto server = Server::NewServerWithConfig(config_);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    auto ep = server_->Listen("127.0.0.1:0", pool_);
    ASSERT_TRUE(ep) << ep.error().message();
    port_ = ep->port();
  }

  void TearDown() override {
    if (server_) server_->Shutdown();
    pool_.Stop();
    pool_.Join();
  }

  platform::runtime::IoPool pool_{2};
  std::shared_ptr<router::Router> router_ = std::make_shared<router::Router>();
  ServerConfig config_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

TEST_F(WsTransportTest, UpgradeIsAnsweredWithTheChallengeOrRefused) {
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> head_has;
  };
  const std::string good = kUpgrade;
  auto without = [&good](std::string_view line) {
    std::string r = good;
    r.erase(r.find(line), line.size() + 2);
    return r;
  };
  auto replaced = [&good](std::string_view from, std::string_view to) {
    std::string r = good;
    r.replace(r.find(from), from.size(), to);
    return r;
  };
  const Case cases[] = {
      {"good",
       good,
       {"HTTP/1.1 101 ", "Upgrade: websocket\r\n",
        // The example of RFC 6455 section 1.3.
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"}},
      {"other version",
       replaced("Version: 13", "Version: 8"),
       {"HTTP/1.1 426 ", "Sec-WebSocket-Version: 13"}},
      {"no key", without("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="), {"HTTP/1.1 400 "}},
      {"no version", without("Sec-WebSocket-Version: 13"), {"HTTP/1.1 400 "}},
      {"no Upgrade", without("Upgrade: websocket"), {"HTTP/1.1 400 "}},
      {"not an upgrade connection",
       replaced("Connection: Upgrade", "Connection: keep-alive"),
       {"HTTP/1.1 400 "}},
      {"POST", replaced("GET", "POST"), {"HTTP/1.1 400 "}},
  };
  for (const auto& c : cases) {
    RawClient client(port_);
    client.Write(c.request);
    const std::string head = client.ReadHead();
    for (const auto& want : c.head_has) {
      EXPECT_NE(head.find(want), std::string::npos) << c.name << ": " << head;
    }
    if (head.find(" 101 ") == std::string::npos) continue;
    auto challenge = client.ReadFrame();
    ASSERT_TRUE(challenge) << c.name;
    EXPECT_EQ(challenge->opcode, ws::kText);
    EXPECT_NE(challenge->payload.find(R"("type":"auth_challenge")"), std::string::npos);
  }
}

TEST_F(WsTransportTest, FramesArrivingInOneReadAreAllAnsweredInOrder) {
  RawClient client(port_);
  ASSERT_NO_FATAL_FAILURE(client.SignIn());
  std::string burst;
  std::vector<std::string> want;
  auto ping = [&](const std::string& id) {
    burst += ClientFrame(ws::kText, true, R"({"type":"ping","req_id":")" + id + R"("})");
    want.push_back(R"(T{"type":"pong","req_id":")" + id + R"("})");
  };
  for (int i = 0; i < 40; ++i) ping("a" + std::to_string(i));
  // A control frame is answered in its place among the replies.
  burst += ClientFrame(ws::kPing, true, "heartbeat");
  want.push_back("Pheartbeat");
  // A message in fragments, with a pong (which needs no answer) between them.
  burst += ClientFrame(ws::kText, false, R"({"type":"ping",)");
  burst += ClientFrame(ws::kPong, true, "");
  burst += ClientFrame(ws::kContinuation, true, R"("req_id":"frag"})");
  want.push_back(R"(T{"type":"pong","req_id":"frag"})");
  for (int i = 0; i < 10; ++i) ping("b" + std::to_string(i));
  client.Write(burst);

  std::vector<std::string> got;
  while (got.size() < want.size()) {
    auto f = client.ReadFrame();
    if (!f) break;
    got.push_back((f->opcode == ws::kPong ? "P" : f->opcode == ws::kText ? "T" : "?") + f->payload);
  }
  EXPECT_EQ(got, want);
}

TEST_F(WsTransportTest, AFrameArrivingWhileRepliesWaitForTheWriteQueueIsStillRead) {
  RawClient client(port_);
  ASSERT_NO_FATAL_FAILURE(client.SignIn());
  // A routed frame larger than the socket buffers holds the write queue while the client does not
  // read.
  auto routed = asio::co_spawn(
      pool_.At(1), router_->WriteTo(client.pubkey(), std::string(24 << 20, 'r')), asio::use_future);
  ASSERT_TRUE(client.Await());  // its write has begun
  const std::string third = ClientFrame(ws::kText, true, R"({"type":"ping","req_id":"c"})");
  // Two requests and the first byte of a third: the replies wait for the queue before the session
  // waits for the rest of the third.
  client.Write(ClientFrame(ws::kText, true, R"({"type":"ping","req_id":"a"})") +
               ClientFrame(ws::kText, true, R"({"type":"ping","req_id":"b"})") +
               third.substr(0, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  client.Write(third.substr(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<std::string> got;
  while (got.size() < 4) {
    auto f = client.ReadFrame();
    if (!f) break;
    got.push_back(f->payload.size() > 64 ? "routed" : f->payload);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"routed", R"({"type":"pong","req_id":"a"})",
                                           R"({"type":"pong","req_id":"b"})",
                                           R"({"type":"pong","req_id":"c"})"}));
  EXPECT_TRUE(routed.get());
}

TEST_F(WsTransportTest, CloseAndViolationsAreAnsweredWithTheirCodeThenTheConnectionEnds) {
  struct Case {
    const char* name;
    std::string frame;
    bool signed_in;
    uint16_t code;
  };
  const Case cases[] = {
      {"close", ClientFrame(ws::kClose, true, ws::ClosePayload(ws::kCloseNormal)), true,
       ws::kCloseNormal},
      {"close with another code", ClientFrame(ws::kClose, true, ws::ClosePayload(4001)), true,
       4001},
      {"unmasked frame", ClientFrame(ws::kText, true, "{}", 0, 0, false), true,
       ws::kCloseProtocolError},
      {"text not UTF-8", ClientFrame(ws::kText, true, "\xC3\x28"), true, ws::kCloseBadPayload},
      // The header alone declares it: the server answers before the payload (which it would not
      // read) is sent.
      {"over the limit before signing in",
       ClientFrame(ws::kText, true, std::string(70000, 'x')).substr(0, 14), false,
       ws::kCloseTooBig},
  };
  for (const auto& c : cases) {
    RawClient client(port_);
    if (c.signed_in) {
      ASSERT_NO_FATAL_FAILURE(client.SignIn());
    } else {
      client.Write(kUpgrade);
      ASSERT_NE(client.ReadHead().find(" 101 "), std::string::npos);
      ASSERT_TRUE(client.ReadFrame());  // the challenge
    }
    client.Write(c.frame);
    auto answer = client.ReadFrame();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->opcode, ws::kClose) << c.name;
    EXPECT_EQ(answer->payload, ws::ClosePayload(c.code)) << c.name;
    EXPECT_TRUE(client.Ended()) << c.name;
  }
}

}  // namespace
}  // namespace talvenor::wsapi

namespace talvenor::wsapi {
namespace {

// Writers on a thread of no connection's context: their frames go out from that thread, and what
// the socket does not take is finished by the connection's own context.
class ForeignWriterTest : public WsTransportTest {
 protected:
  ForeignWriterTest() {
    // Long enough that only the connection's own doing can end a stuck write in these tests.
    config_.timing.write = std::chrono::seconds(60);
    config_.timing.ping_interval = std::chrono::hours(1);
    config_.timing.pong_window = std::chrono::hours(1);
  }
  void TearDown() override {
    work_.reset();
    foreign_.join();
    WsTransportTest::TearDown();
  }

  std::future<bool> WriteFromForeignThread(const std::string& pubkey, std::string frame) {
    return asio::co_spawn(io_, router_->WriteTo(pubkey, std::move(frame)), asio::use_future);
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  std::thread foreign_{[this] { io_.run(); }};
};

TEST_F(ForeignWriterTest, AFrameTheSocketCannotTakeAtOnceIsFinishedByTheConnection) {
  struct Case {
    const char* name;
    // Whether the client reads again; otherwise the connection is kicked mid-write.
    bool resume_reading;
  };
  const Case cases[] = {
      {"the client reads again: both frames arrive whole, in order, and both writes succeed", true},
      {"the connection is closed mid-write: both writes fail at once", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_NO_FATAL_FAILURE(client.SignIn());
    // Far more than the socket buffers hold while the client does not read.
    std::string big(24 << 20, 'b');
    for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
    auto first = WriteFromForeignThread(client.pubkey(), big);
    ASSERT_TRUE(client.Await());  // its write has begun, and cannot end before the client reads
    // Queued behind the unfinished write.
    auto second = WriteFromForeignThread(client.pubkey(), "small");
    if (c.resume_reading) {
      auto f = client.ReadFrame();
      ASSERT_TRUE(f);
      EXPECT_TRUE(f->payload == big) << "a frame of " << f->payload.size() << " bytes";
      f = client.ReadFrame();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->payload, "small");
    } else {
      EXPECT_TRUE(router_->Kick(client.pubkey()));
    }
    ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(first.get(), c.resume_reading);
    EXPECT_EQ(second.get(), c.resume_reading);
  }
}

TEST_F(ForeignWriterTest, WritesRacingACloseEachEndAndNeverCorruptTheStream) {
  RawClient client(port_);
  ASSERT_NO_FATAL_FAILURE(client.SignIn());
  constexpr int kWrites = 2000;
  std::vector<std::future<bool>> writes;
  for (int i = 0; i < kWrites; ++i) {
    writes.push_back(WriteFromForeignThread(client.pubkey(),
                                            "frame-" + std::to_string(i) + std::string(i, 'x')));
    if (i == kWrites / 2) {
      EXPECT_TRUE(router_->Kick(client.pubkey()));
    }
  }
  // Every frame the client got is whole and one of those written, every write ended, and each
  // that reported success reached the client.
  std::set<std::string> sent;
  for (int i = 0; i < kWrites; ++i) sent.insert("frame-" + std::to_string(i) + std::string(i, 'x'));
  size_t received = 0;
  while (auto f = client.ReadFrame()) {
    if (f->opcode != ws::kText) break;
    EXPECT_TRUE(sent.contains(f->payload)) << f->payload.substr(0, 40);
    ++received;
  }
  size_t succeeded = 0;
  for (auto& w : writes) {
    ASSERT_EQ(w.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    succeeded += w.get();
  }
  EXPECT_LT(succeeded, size_t{kWrites});
  EXPECT_LE(succeeded, received);
}

}  // namespace
}  // namespace talvenor::wsapi

namespace talvenor::wsapi {
namespace {

// Frames a thread was allowed to hold in the kernel each report their own success at once, and
// leave whole and in order once the thread pushes.
TEST_F(ForeignWriterTest, HeldFramesEachSucceedAndLeaveWholeInOrder) {
  RawClient client(port_);
  ASSERT_NO_FATAL_FAILURE(client.SignIn());
  auto held = [](std::shared_ptr<router::Router> router, std::string pubkey) -> Task<int> {
    int ok = 0;
    for (int i = 0; i < 3; ++i) {
      HoldNextWrite();
      ok += co_await router->WriteTo(pubkey, "held " + std::to_string(i));
    }
    co_return ok;
  };
  auto writes = asio::co_spawn(io_, held(router_, client.pubkey()), asio::use_future);
  ASSERT_EQ(writes.get(), 3);
  auto pushed = asio::co_spawn(
      io_,
      []() -> Task<void> {
        PushHeldWrites();
        co_return;
      },
      asio::use_future);
  pushed.get();
  for (int i = 0; i < 3; ++i) {
    auto f = client.ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, "held " + std::to_string(i));
  }
}

}  // namespace
}  // namespace talvenor::wsapi
