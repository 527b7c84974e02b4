// The real node binary's peer-to-peer host, reached by a stock js-libp2p node.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/interop/js_peer.h"
#include "tests/support/process/node.h"

namespace talvenor::interop {
namespace {

using namespace std::chrono_literals;
namespace proc = tests::process;

// The dial and the ping cover the connection, the identify event covers the protocol list, and the
// exit status at the end covers a shutdown while the js peer may still be connected.
TEST(NodeP2p, JsPeerDialsPingsAndIdentifiesTheNodesHost) {
  JsPeer js;
  ASSERT_TRUE(js.ok()) << js.error();
  proc::TempDir dir;
  auto node = proc::StartNode(TALVENOR_NODE_BIN, dir.path());
  ASSERT_TRUE(node.process) << node.error;
  auto line = node.process->WaitForLine("DHT node id: ", 5s);
  ASSERT_TRUE(line) << node.process->Stderr();
  // The search text is 13 characters long, so the id starts right after it. Line ends are stripped
  // next, as they would spoil both the address and the comparison below.
  std::string id = line->substr(line->find("DHT node id: ") + 13);
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();

  // The peer-to-peer host is dialled one port above node.port: 9000 would give 9001.
  std::string addr = "/ip4/127.0.0.1/tcp/" + std::to_string(node.port + 1) + "/p2p/" + id;
  auto r = js.Call({{"cmd", "dial"}, {"addr", addr}});
  ASSERT_TRUE(r.at("ok").as_bool()) << boost::json::serialize(r);
  EXPECT_EQ(r.at("peer"), id.c_str()) << "the node's host speaks for the identity it logged";
  auto ping = js.Call({{"cmd", "ping"}, {"peer", id}});
  EXPECT_TRUE(ping.at("ok").as_bool()) << boost::json::serialize(ping);
  // Identify runs after the dial has returned, so the protocol list is read only once its event
  // has come.
  ASSERT_TRUE(js.WaitEvent([&](const boost::json::object& e) {
    return e.at("event") == "identify" && e.at("peer") == id.c_str();
  }));
  auto info = js.Call({{"cmd", "peerinfo"}, {"peer", id}});
  ASSERT_TRUE(info.at("ok").as_bool()) << boost::json::serialize(info);
  bool has_ping = false;
  for (const auto& p : info.at("protocols").as_array()) has_ping |= p == "/ipfs/ping/1.0.0";
  EXPECT_TRUE(has_ping);

  ASSERT_TRUE(node.process->Signal(SIGTERM));
  EXPECT_EQ(node.process->Wait(20s), 0) << node.process->Stderr();
}

}  // namespace
}  // namespace talvenor::interop
