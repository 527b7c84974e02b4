// Starting a real node for an end-to-end test: its own working directory, a free base port, and
// none of the operator's ADMIN_TOKEN / STORAGE_* settings leaking in from the test's environment.
// A RunningNode knows its ports and its directory, so several can run side by side on loopback.
//
//   TempDir dir;
//   auto node = StartNode(TALVENOR_NODE_BIN, dir.path());
//   ASSERT_TRUE(node.process) << node.error;
//   auto client = Client::Connect(node.port, ...);  // the WebSocket listener serves already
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
  // After ready_line, also wait until the node's own WebSocket listener is up on the base port.
  bool wait_for_listener = true;
  std::chrono::milliseconds ready_timeout{60000};  // sanitizer builds start slowly
  int max_open_files = 0;                          // its descriptor limit; 0 keeps the test's
};

struct RunningNode {
  std::unique_ptr<Process> process;  // nullptr when it did not start or never became ready
  int port = 0;                      // base port P: WebSocket P, libp2p P+1, TURN P+2
  std::string workdir;               // its working directory; ./data is its default storage
  std::string error;                 // why process is nullptr (with the node's output)
};

// Starts binary in workdir and waits until it is ready as options say. Another test can take the
// free base port between its choice and the node's bind: then the node is started again on
// another port, a few times, unless the caller fixed PORT.
RunningNode StartNode(const std::string& binary, const std::string& workdir,
                      NodeOptions options = {});

}  // namespace talvenor::tests::process
