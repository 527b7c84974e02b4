// "get_turn_credentials" against the real node: credentials for the relay it runs, and empty
// fields when its relay could not start.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>

#include "platform/asio/asio.h"
#include "platform/crypto/crypto.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"
#include "tests/support/client.h"
#include "tests/support/process/node.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
namespace proc = tests::process;
using testsupport::Client;
using testsupport::Identity;

// Runs a table of start-up situations, each against its own node and directory, and checks the
// relay's log line, the reply to a credentials request and the exit status. Issued credentials are
// verified by recomputation: the username is an expiry time, a colon and the public key, and the
// password is the base64 HMAC-SHA1 of that username under the secret in the node's data directory.
// This helper does that computation on the test's side.
std::string HmacSha1Base64(std::string_view key, std::string_view data) {
  auto mac = platform::crypto::HmacSha1(key, data);
  EXPECT_TRUE(mac);
  return platform::encoding::StdEncode(
      std::string_view(reinterpret_cast<const char*>(mac->data()), mac->size()));
}

TEST(TurnCredentials, IssuedForTheRunningRelayEmptyWithoutOne) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool take_turn_port;    // something else holds UDP P+2 before the node starts
    // Only part of the line, as the port or the system's error text follows it.
    const char* turn_line;  // what start-up logs about the relay
    bool issued;
  };
  const Case cases[] = {
      {"relay running", {}, false, "TURN server listening on :", true},
      {"public host is a name",
       {"-public-host", "relay.example.org"},
       false,
       "TURN server warning: relay address: relay.example.org is not an IP address (continuing "
       "without TURN)",
       false},
      {"TURN port taken", {}, true, "TURN server warning: listen UDP: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proc::TempDir dir;
    proc::NodeOptions options{.args = c.args};
    // Declared before holder, which uses it, so that it is destroyed after it.
    platform::asio::io_context io;
    std::optional<platform::asio::ip::udp::socket> holder;
    if (c.take_turn_port) {
      // The port must be known before the node starts, so the test picks it and passes it in PORT.
      // With P = 20000 the socket holds UDP 20002, where the relay would listen. It stays bound
      // until the end of this iteration.
      const int port = proc::FreeBasePort();
      holder.emplace(io, platform::asio::ip::udp::endpoint(
                             platform::asio::ip::make_address("127.0.0.1"), port + 2));
      options.env["PORT"] = std::to_string(port);
    }
    auto node = proc::StartNode(TALVENOR_NODE_BIN, dir.path(), options);
    ASSERT_TRUE(node.process) << node.error;
    // A relay that cannot start is only a warning; the node keeps running and answers requests.
    ASSERT_TRUE(node.process->WaitForLine(c.turn_line, 10s)) << node.process->Stderr();
    const std::string url = "turn:127.0.0.1:" + std::to_string(node.port + 2);
    if (c.issued) {
      EXPECT_TRUE(node.process->WaitForLine(
          "TURN server listening on :" + std::to_string(node.port + 2) + " (url=" + url + ")", 1s));
    }

    const Identity id = Identity::Generate();
    auto client = Client::Connect(static_cast<uint16_t>(node.port), id, "dev1");
    ASSERT_TRUE(client) << client.error().message();
    // Taken before the request to give the expiry a lower bound. If before is 1000 and the check
    // runs at 1001, an expiry from 1300 to 1301 passes.
    const int64_t before = std::time(nullptr);
    auto reply = (*client)->Request("get_turn_credentials", "", "t1");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->type, "turn_credentials_result");
    auto r = platform::json::Reader::Parse(reply->payload);
    ASSERT_TRUE(r);
    // Start values that no case expects, so a field that was not read cannot pass for an empty one
    // or a zero.
    std::string turn_url = "x", username = "x", password = "x";
    int64_t ttl = -1;
    r->String("turn_url", &turn_url);
    r->String("username", &username);
    r->String("password", &password);
    r->Int64("ttl_sec", &ttl);
    ASSERT_TRUE(r->status()) << r->status().error().message();
    // Searches the raw text, because empty values must still be sent as fields.
    for (const char* key : {"\"turn_url\"", "\"username\"", "\"password\"", "\"ttl_sec\""}) {
      EXPECT_NE(reply->payload.find(key), std::string::npos) << "no field is left out: " << key;
    }
    // The log lines show only the first eight characters of the key.
    const std::string prefix = id.pubkey.substr(0, 8);
    if (!c.issued) {
      EXPECT_EQ(turn_url, "");
      EXPECT_EQ(username, "");
      EXPECT_EQ(password, "");
      EXPECT_EQ(ttl, 0);
      EXPECT_TRUE(
          node.process->WaitForLine("get_turn_credentials: turn not configured for " + prefix, 5s));
    } else {
      EXPECT_EQ(turn_url, url);
      EXPECT_EQ(ttl, 300);
      const size_t colon = username.find(':');
      // Fatal, since the expiry and key below are cut out at the colon.
      ASSERT_NE(colon, std::string::npos) << username;
      const int64_t expiry = std::stoll(username.substr(0, colon));
      EXPECT_GE(expiry, before + 300);
      EXPECT_LE(expiry, std::time(nullptr) + 300);
      EXPECT_EQ(username.substr(colon + 1), id.pubkey);
      const std::string secret = proc::ReadFile(dir.Path("data/turn_auth_secret"));
      ASSERT_EQ(secret.size(), 32u);
      // The MAC covers the whole username, expiry included, so a client cannot extend its own
      // credentials.
      EXPECT_EQ(password, HmacSha1Base64(secret, username));
      EXPECT_TRUE(node.process->WaitForLine(
          "get_turn_credentials: ok pubKey=" + prefix + " url=" + url, 5s));
    }
    EXPECT_EQ(node.process->Stderr().find(
                  platform::encoding::StdEncode(proc::ReadFile(dir.Path("data/turn_auth_secret")))),
              std::string::npos)
        << "the secret is never logged";

    // SIGTERM must lead to a normal exit with status 0, with or without a relay.
    ASSERT_TRUE(node.process->Signal(SIGTERM));
    EXPECT_EQ(node.process->Wait(30s), 0) << node.process->Stderr();
  }
}

}  // namespace
}  // namespace talvenor
