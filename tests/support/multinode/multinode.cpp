/*
 * Starts nodes one at a time and chains each to the one before it, whose address is known only
 * once that node has logged its id. A failure ends the start early and is reported in error, while
 * the nodes already collected stay owned by the returned object and are stopped with it.
 * ConnectReady adds a client whose session has answered a ping.
 */
#include "tests/support/multinode/multinode.h"

namespace talvenor::tests::multinode {

using namespace std::chrono_literals;

MultiNode MultiNode::Start(const std::string& binary, Options options) {
  MultiNode net;
  for (size_t i = 0; i < options.count; ++i) {
    Member m;
    m.dir = std::make_unique<process::TempDir>();
    process::NodeOptions node_options;
    node_options.args = options.args;
    node_options.env = options.env;
    node_options.ready_timeout = options.ready_timeout;
    if (i > 0) {
      node_options.args.push_back("--bootstrap-peer");
      node_options.args.push_back(net.members_[i - 1].p2p_addr);
    }
    m.node = process::StartNode(binary, m.dir->path(), std::move(node_options));
    if (!m.node.process) {
      net.error = "node " + std::to_string(i) + ": " + m.node.error;
      return net;
    }
    auto id_line = m.node.process->WaitForLine("DHT node id: ", options.ready_timeout);
    if (!id_line) {
      net.error =
          "node " + std::to_string(i) + " logged no DHT node id:\n" + m.node.process->Stderr();
      return net;
    }
    // The id is the last word of the line: "DHT node id: abc" gives "abc".
    m.peer_id = id_line->substr(id_line->rfind(' ') + 1);
    // The libp2p port is the base port plus one, so base port 20000 gives /tcp/20001.
    m.p2p_addr = "/ip4/127.0.0.1/tcp/" + std::to_string(m.node.port + 1) + "/p2p/" + m.peer_id;
    if (i > 0) {
      const std::string& prev = net.members_[i - 1].peer_id;
      if (!m.node.process->WaitForLine("bootstrap-peer: connected " + prev,
                                       options.ready_timeout)) {
        net.error = "node " + std::to_string(i) + " did not join node " + std::to_string(i - 1) +
                    ":\n" + m.node.process->Stderr();
        // Collected even though it failed to join, so that Stop also ends this node in an orderly
        // way.
        net.members_.push_back(std::move(m));
        return net;
      }
    }
    net.members_.push_back(std::move(m));
  }
  return net;
}

void MultiNode::Stop() {
  // Reverse order stops each node before the one it was bootstrapped from.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->node.process) it->node.process->Stop(30s);
  }
}

MultiNode::~MultiNode() { Stop(); }

platform::Result<std::unique_ptr<testsupport::Client>> ConnectReady(
    int port, const testsupport::Identity& id, std::string device,
    std::chrono::milliseconds timeout) {
  auto c =
      testsupport::Client::Connect(static_cast<uint16_t>(port), id, std::move(device), timeout);
  if (!c) return c.error();
  auto pong = (*c)->Request("ping", "", "ready", timeout);
  if (!pong) return platform::Error::Wrap("first request", pong.error());
  // An error frame is also a successful Request, so the type has to be checked separately.
  if (pong->type != "pong") return platform::Error("first request answered " + pong->type);
  return std::move(*c);
}

}  // namespace talvenor::tests::multinode
