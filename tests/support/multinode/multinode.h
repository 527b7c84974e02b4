// N real node processes on 127.0.0.1, each with fresh storage of its own, chained by
// --bootstrap-peer (node i dials node i-1). Start returns once every node serves its WebSocket
// endpoint and every node but the first has logged that its bootstrap peer is connected and
// identified as a DHT peer, so a DHT operation on any node can reach the others. The nodes are
// stopped (SIGTERM, then killed if they hang) when the MultiNode goes away.
//
//   auto net = MultiNode::Start(TALVENOR_NODE_BIN, 5);
//   ASSERT_TRUE(net.ok()) << net.error;
//   auto client = Client::Connect(net.node(4).port, ...);
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/client.h"
#include "tests/support/process/node.h"

namespace talvenor::tests::multinode {

struct Options {
  size_t count = 5;
  // Given to every node (the chain's --bootstrap-peer flags come on top).
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::chrono::milliseconds ready_timeout{90000};
};

struct Member {
  process::RunningNode node;
  std::unique_ptr<process::TempDir> dir;  // its working directory; storage in ./data
  std::string peer_id;                    // from "DHT node id: <id>"
  // "/ip4/127.0.0.1/tcp/<P+1>/p2p/<id>": how other nodes dial it, and its home-node address.
  std::string p2p_addr;
};

class MultiNode {
 public:
  static MultiNode Start(const std::string& binary, Options options);
  static MultiNode Start(const std::string& binary, size_t count) {
    Options o;
    o.count = count;
    return Start(binary, std::move(o));
  }
  MultiNode() = default;
  MultiNode(MultiNode&&) = default;
  MultiNode& operator=(MultiNode&&) = default;
  ~MultiNode();

  bool ok() const { return error.empty(); }
  size_t size() const { return members_.size(); }
  Member& member(size_t i) { return members_[i]; }
  process::RunningNode& node(size_t i) { return members_[i].node; }
  process::Process& process(size_t i) { return *members_[i].node.process; }
  // Stops every node (last first); idempotent.
  void Stop();

  std::string error;  // why Start failed, with the failing node's output

 private:
  std::vector<Member> members_;
};

// A client of the node on this base port, authenticated as id, returned once the node has
// answered a first request: from then on its session is registered with the node's Router, so
// nothing routed to the user misses it.
platform::Result<std::unique_ptr<testsupport::Client>> ConnectReady(
    int port, const testsupport::Identity& id, std::string device = "dev",
    std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace talvenor::tests::multinode
