// Starting a real node for an end-to-end test: an empty working directory, a free base port, and
// none of the operator's ADMIN_TOKEN / STORAGE_* settings leaking in from the test's environment.
//
//   TempDir dir;
//   auto node = StartNode(TALVENOR_NODE_BIN, dir.path());
//   ASSERT_TRUE(node.process) << node.error;
//   ASSERT_TRUE(WaitForTcpPort(node.port, std::chrono::seconds(30)));  // the WebSocket listener
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process/process.h"

namespace talvenor::tests::process {

struct NodeOptions {
  std::vector<std::string> args;           // node flags
  std::map<std::string, std::string> env;  // e.g. ADMIN_TOKEN; PORT here overrides the free one
  std::string ready_line = "node signer pubkey: ";  // waited for; empty: do not wait
  std::chrono::milliseconds ready_timeout{60000};   // sanitizer builds start slowly
};

struct RunningNode {
  std::unique_ptr<Process> process;  // nullptr when it did not start or never became ready
  int port = 0;                      // base port P: WebSocket P, libp2p P+1, TURN P+2
  std::string error;                 // why process is nullptr (with the node's output)
};

// Starts binary in workdir and waits for options.ready_line on its standard error.
RunningNode StartNode(const std::string& binary, const std::string& workdir,
                      NodeOptions options = {});

// True once a TCP connection to 127.0.0.1:port succeeds (retried until the timeout).
bool WaitForTcpPort(int port, std::chrono::milliseconds timeout);

}  // namespace talvenor::tests::process
