#include "internal/turn/server.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <optional>
#include <thread>

#include "internal/turn/credentials.h"
#include "internal/turn/detail/test_client.h"

namespace talvenor::turn {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // NOLINT: the test client's helpers
using udp = asio::ip::udp;

const std::string kSecret(32, 'k');

// One datagram within the timeout.
std::optional<std::pair<std::string, udp::endpoint>> Receive(udp::socket& s,
                                                             std::chrono::milliseconds timeout) {
  pollfd p{s.native_handle(), POLLIN, 0};
  // Zero means the time ran out and -1 a failed poll; both come back as nullopt, so a lost
  // datagram fails the test rather than hanging it in receive_from.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  // Larger than any UDP payload, so a datagram is never cut short.
  std::string buf(65536, '\0');
  udp::endpoint from;
  boost::system::error_code ec;
  const size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
  if (ec) return std::nullopt;
  buf.resize(n);
  return std::make_pair(std::move(buf), from);
}

udp::socket Bound(asio::io_context& io) {
  udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the thread starts: without outstanding work, run() would return before a test
    // has put a relay on the loop.
    guard.emplace(io.get_executor());
    runner = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    guard.reset();
    io.stop();
    // The thread must be joined before the fixture goes: destroying a joinable std::thread
    // terminates the process, and the thread still uses `io`.
    runner.join();
  }

  ServerConfig Config() const {
    ServerConfig c;
    c.public_host = "127.0.0.1";
    c.listen_address = "127.0.0.1";
    c.port = 0;
    c.min_port = 0;  // set per test
    c.max_port = 0;
    c.secret = kSecret;
    // The test's peer is itself on 127.0.0.1.
    c.allow_loopback_peers = true;
    return c;
  }

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread runner;
  asio::io_context client_io;  // the test's own sockets, used synchronously
};

// A free UDP port range of n ports on 127.0.0.1, found by binding them (then released).
std::pair<int, int> FreeRange(int n) {
  asio::io_context io;
  // The start depends on the process ID, so that parallel runs tend to search apart: ID 1234 gives
  // 42000 + 234 * 16 = 45744.
  for (int base = 42000 + (::getpid() % 500) * 16; base < 60000; base += n) {
    bool ok = true;
    std::vector<udp::socket> held;
    for (int p = base; p < base + n && ok; ++p) {
      udp::socket s(io);
      boost::system::error_code ec;
      s.open(udp::v4(), ec);
      s.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), p), ec);
      ok = !ec;
      // Kept open until the whole range has been tried; a failed bind drops them all and moves on
      // by n.
      held.push_back(std::move(s));
    }
    // Both ends are inclusive: base 45744 with n = 4 gives 45744 to 45747.
    if (ok) return {base, base + n - 1};
  }
  return {0, 0};
}

TEST_F(ServerTest, AllocatesAndRelaysOverRealSockets) {
  ServerConfig config = Config();
  std::tie(config.min_port, config.max_port) = FreeRange(4);
  ASSERT_NE(config.min_port, 0);
  auto server = Server::NewServer(config, io);
  ASSERT_TRUE(server) << server.error().message();
  const udp::endpoint turn(asio::ip::make_address("127.0.0.1"), (*server)->port());

  udp::socket client = Bound(client_io);
  udp::socket peer = Bound(client_io);
  auto exchange = [&](const std::string& request) {
    client.send_to(asio::buffer(request), turn);
    auto got = Receive(client, 5s);
    // EXPECT rather than ASSERT, which cannot be used in a lambda that returns a value; a timeout
    // yields an empty string.
    EXPECT_TRUE(got);
    return got ? got->first : std::string();
  };

  auto creds = Issue(kSecret, "alice", platform::UnixSeconds(platform::WallClock()));
  ASSERT_TRUE(creds);
  const Login login{creds->username, creds->password};
  // Sent without a login to draw the 401, whose nonce the authenticated requests below carry.
  const std::string challenge =
      exchange(Request(stun::kAllocate, stun::NewTransactionId(), AllocateUdp()));
  auto c = stun::Message::Parse(challenge);
  ASSERT_TRUE(c);
  ASSERT_EQ(CodeOf(*c), 401);
  const std::string nonce(*c->Find(stun::attr::kNonce));

  const std::string allocated =
      exchange(Request(stun::kAllocate, stun::NewTransactionId(), AllocateUdp(), &login, nonce));
  auto a = stun::Message::Parse(allocated);
  ASSERT_TRUE(a);
  ASSERT_EQ(CodeOf(*a), 0);
  const udp::endpoint relayed = *a->XorAddress(stun::attr::kXorRelayedAddress);
  EXPECT_GE(relayed.port(), config.min_port);
  EXPECT_LE(relayed.port(), config.max_port);
  // No address translation lies between the two on loopback, so the mapped address is the client's
  // own.
  EXPECT_EQ(*a->XorAddress(stun::attr::kXorMappedAddress), client.local_endpoint());

  const udp::endpoint peer_at = peer.local_endpoint();
  auto bound = stun::Message::Parse(exchange(Request(
      stun::kChannelBind, stun::NewTransactionId(), ChannelAttrs(0x4000, peer_at), &login, nonce)));
  ASSERT_TRUE(bound);
  ASSERT_EQ(CodeOf(*bound), 0);

  // Client to peer, as a Send indication and over the channel; the peer sees the relayed address.
  client.send_to(asio::buffer(SendIndication(peer_at, "via send")), turn);
  auto got = Receive(peer, 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "via send");
  EXPECT_EQ(got->second, relayed);
  client.send_to(asio::buffer(ChannelDataMessage(0x4000, "via channel")), turn);
  got = Receive(peer, 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "via channel");

  // Peer to client: ChannelData on the bound channel.
  peer.send_to(asio::buffer(std::string("answer")), relayed);
  got = Receive(client, 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, ChannelDataMessage(0x4000, "answer"));

  (*server)->Close();
  client.send_to(asio::buffer(ChannelDataMessage(0x4000, "after close")), turn);
  // A passing run waits out the whole timeout here, hence the short one.
  EXPECT_FALSE(Receive(peer, 200ms));
}

TEST_F(ServerTest, StartRefusals) {
  // Stays open for the whole test, so its port is still occupied when the last case tries to
  // listen there.
  udp::socket taken = Bound(client_io);
  const struct {
    const char* name;
    std::function<void(ServerConfig&)> change;
    const char* error;
  } cases[] = {
      {"host name", [](ServerConfig& c) { c.public_host = "relay.example.org"; },
       "relay address: relay.example.org is not an IP address"},
      {"empty range", [](ServerConfig& c) { c.min_port = 50010, c.max_port = 50000; },
       "relay ports: 50010-50000 is not a port range"},
      {"port in use", [&](ServerConfig& c) { c.port = taken.local_endpoint().port(); },
       "listen UDP: "},
  };
  for (const auto& c : cases) {
    ServerConfig config = Config();
    // A valid range to begin with, so that each case is refused for its own change alone.
    config.min_port = 50000;
    config.max_port = 50010;
    c.change(config);
    auto server = Server::NewServer(config, io);
    ASSERT_FALSE(server) << c.name;
    // Only the start is compared, because the "listen UDP: " text continues with the system's
    // cause.
    EXPECT_TRUE(server.error().message().starts_with(c.error)) << server.error().message();
  }
}

}  // namespace
}  // namespace talvenor::turn
