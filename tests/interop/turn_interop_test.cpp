// coturn's turnutils_uclient allocates and relays through the real node's TURN relay with
// credentials the node handed out over "get_turn_credentials"; an expired one is refused.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <random>

#include "platform/crypto/crypto.h"
#include "platform/encoding/encoding.h"
#include "tests/support/client.h"
#include "tests/support/process/node.h"

namespace talvenor::interop {
namespace {

using namespace std::chrono_literals;
namespace proc = tests::process;
using testsupport::Client;
using testsupport::Identity;

// Both fields stay empty when no credentials were obtained; the test checks username before using
// them.
struct Login {
  std::string username;
  std::string password;
};

// Credentials from the node itself, for a fresh user (each gets its own allocation quota).
Login FromNode(int port) {
  const Identity id = Identity::Generate();
  auto client = Client::Connect(static_cast<uint16_t>(port), id, "dev1");
  // EXPECT plus an explicit return is used because ASSERT macros work only in functions returning
  // void.
  EXPECT_TRUE(client) << client.error().message();
  if (!client) return {};
  auto reply = (*client)->Request("get_turn_credentials", "", "turn1");
  EXPECT_TRUE(reply) << reply.error().message();
  if (!reply) return {};
  EXPECT_EQ(reply->type, "turn_credentials_result");
  EXPECT_EQ(reply->PayloadString("turn_url"), "turn:127.0.0.1:" + std::to_string(port + 2));
  return {reply->PayloadString("username"), reply->PayloadString("password")};
}

// A UDP port range of n ports on which nothing is bound now, below the ephemeral range.
std::pair<int, int> FreeUdpRange(int n) {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 50; ++attempt) {
    // The base lies in 20000 to 29999. With n = 40 the highest port that can be returned is 30038.
    const int base = 20000 + static_cast<int>(rng() % 10000);
    bool free = true;
    // Stops at the first port that is taken; the outer loop then draws a new base, up to 50 times.
    for (int p = base; p < base + n && free; ++p) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(p));
      // The address is left at zero, so the bind is to all interfaces. A failed socket call gives
      // -1, which makes bind fail too, and the port then counts as taken.
      free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
    }
    // Both ends are inclusive: base 20000 with n = 40 gives 20000 and 20039.
    if (free) return {base, base + n - 1};
  }
  // The pair of zeros means that no free range was found; the caller asserts on it.
  return {0, 0};
}

// status is empty when the program could not be started; output is its stdout followed by its
// stderr.
struct UclientRun {
  std::optional<int> status;
  std::string output;
};

// Puts the mode flags first, then the options shared by all runs, with the server address as the
// last, positional argument. It blocks for up to 60 s while the program runs.
UclientRun Uclient(const std::vector<std::string>& flags, const Login& login, int turn_port,
                   int peer_port) {
  std::vector<std::string> args = flags;
  for (const std::string& a :
       {std::string("-n"), std::string("10"), std::string("-m"), std::string("1"),
        std::string("-e"), std::string("127.0.0.1"), std::string("-r"), std::to_string(peer_port),
        std::string("-u"), login.username, std::string("-w"), login.password, std::string("-p"),
        std::to_string(turn_port), std::string("127.0.0.1")}) {
    args.push_back(a);
  }
  std::string error;
  auto p = proc::Process::Start({.binary = "turnutils_uclient", .args = args}, &error);
  EXPECT_NE(p, nullptr) << error;
  if (p == nullptr) return {};
  UclientRun run;
  run.status = p->Wait(60s);
  run.output = p->Stdout() + p->Stderr();
  return run;
}

TEST(TurnInterop, UclientRelaysThroughTheNodeAndExpiredCredentialsAreRefused) {
  const auto [min_port, max_port] = FreeUdpRange(40);
  ASSERT_NE(min_port, 0);
  proc::TempDir dir;
  auto node = proc::StartNode(
      TALVENOR_NODE_BIN, dir.path(),
      {.args = {"-turn-allow-loopback-peers", "-turn-min-port", std::to_string(min_port),
                "-turn-max-port", std::to_string(max_port)}});
  ASSERT_TRUE(node.process) << node.error;
  // Clients must not start before the relay listens, so the test waits for its log line.
  ASSERT_TRUE(node.process->WaitForLine("TURN server listening on :", 10s))
      << node.process->Stderr();
  const int turn_port = node.port + 2;

  // The echoing peer the relay sends to (it also takes the port above it).
  const int peer_port = proc::FreeBasePort();
  std::string error;
  auto peer = proc::Process::Start(
      {.binary = "turnutils_peer", .args = {"-L", "127.0.0.1", "-p", std::to_string(peer_port)}},
      &error);
  ASSERT_NE(peer, nullptr) << error;

  // Each mode pairs uclient flags with the totals it has to print. The client to client mode
  // expects 20 messages, twice the 10 given with -n; the other two expect 10.
  const struct {
    const char* name;
    std::vector<std::string> flags;
    const char* received;  // every message came back
  } modes[] = {
      {"channels to a peer", {"-c"}, "tot_send_msgs=10, tot_recv_msgs=10"},
      {"send indications to a peer", {"-c", "-s"}, "tot_send_msgs=10, tot_recv_msgs=10"},
      {"client to client", {"-y", "-c"}, "tot_send_msgs=20, tot_recv_msgs=20"},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    const Login login = FromNode(node.port);
    ASSERT_FALSE(login.username.empty());
    UclientRun run = Uclient(m.flags, login, turn_port, peer_port);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(m.received), std::string::npos) << run.output;
    // The space after the 0 ends the number, so the match covers the whole count.
    EXPECT_NE(run.output.find("Total lost packets 0 "), std::string::npos) << run.output;
  }

  // Valid in form and signed with the node's secret, but a second in the past.
  const std::string secret = proc::ReadFile(dir.Path("data/turn_auth_secret"));
  ASSERT_EQ(secret.size(), 32u);
  Login expired;
  // The username is an expiry in Unix seconds, a colon and a public key. At time 1700000000 it
  // begins with 1699999999, so the expiry has already passed.
  expired.username = std::to_string(std::time(nullptr) - 1) + ":" + Identity::Generate().pubkey;
  // The password is the encoded 20-byte HMAC-SHA1 of the username under the secret. Because it is
  // computed correctly, the expiry is what sets this login apart from a good one.
  auto mac = platform::crypto::HmacSha1(secret, expired.username);
  ASSERT_TRUE(mac);
  expired.password = platform::encoding::StdEncode(
      std::string_view(reinterpret_cast<const char*>(mac->data()), mac->size()));
  UclientRun refused = Uclient({"-c"}, expired, turn_port, peer_port);
  // An empty status also differs from 0, so the two text checks below are needed to show that the
  // allocation itself failed and no traffic totals were printed.
  EXPECT_NE(refused.status, 0) << refused.output;
  EXPECT_NE(refused.output.find("Cannot complete Allocation"), std::string::npos) << refused.output;
  EXPECT_EQ(refused.output.find("tot_recv_msgs"), std::string::npos) << refused.output;

  // The node has to end with status 0 within 30 s of SIGTERM, after having relayed traffic.
  ASSERT_TRUE(node.process->Signal(SIGTERM));
  EXPECT_EQ(node.process->Wait(30s), 0) << node.process->Stderr();
}

}  // namespace
}  // namespace talvenor::interop
