#include "tests/support/process/node.h"

#include <cstdlib>

namespace talvenor::tests::process {
namespace {

constexpr int kAttempts = 4;

struct Attempt {
  RunningNode node;
  bool port_lost = false;  // another program had one of the node's ports first
};

Attempt StartOnce(const std::string& binary, const std::string& workdir,
                  const NodeOptions& options) {
  Attempt attempt;
  RunningNode& node = attempt.node;
  node.workdir = workdir;
  Process::Options p;
  p.binary = binary;
  p.args = options.args;
  p.workdir = workdir;
  p.unset_env = {"ADMIN_TOKEN", "STORAGE_PATH", "STORAGE_GB", "PORT"};
  p.env = options.env;
  p.max_open_files = options.max_open_files;
  if (auto it = p.env.find("PORT"); it != p.env.end()) {
    node.port = std::atoi(it->second.c_str());
  } else {
    node.port = FreeBasePort();
    if (node.port <= 0) {
      node.error = "no free base port";
      return attempt;
    }
    p.env["PORT"] = std::to_string(node.port);
  }
  auto process = Process::Start(std::move(p), &node.error);
  if (!process) return attempt;

  const auto deadline = std::chrono::steady_clock::now() + options.ready_timeout;
  auto left = [deadline] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  };
  auto fail = [&](const std::string& why, bool port_lost) {
    node.error = why + "; its output:\n" + process->Stderr();
    attempt.port_lost = port_lost;
    return std::move(attempt);
  };
  if (!options.ready_line.empty() && !process->WaitForLine(options.ready_line, left())) {
    // A node that lost its libp2p port ends at start-up with the bind error.
    return fail("node did not log \"" + options.ready_line + "\"", process->ReportedPortInUse());
  }
  if (options.wait_for_listener) {
    // Logged once the bind was tried, whether or not it succeeded; a node whose bind failed goes on
    // without the listener, and what answers on the port is another program.
    const std::string listening = "WebSocket API listening on :" + std::to_string(node.port);
    if (!process->WaitForLine(listening, left())) {
      return fail("node did not log \"" + listening + "\"", process->ReportedPortInUse());
    }
    if (!process->ListensOn(node.port)) {
      return fail("node could not listen on its WebSocket port", /*port_lost=*/true);
    }
  }
  node.process = std::move(process);
  return attempt;
}

}  // namespace

RunningNode StartNode(const std::string& binary, const std::string& workdir, NodeOptions options) {
  const bool port_fixed = options.env.contains("PORT");
  for (int tries = 1;; ++tries) {
    Attempt attempt = StartOnce(binary, workdir, options);
    if (attempt.node.process || !attempt.port_lost || port_fixed || tries == kAttempts) {
      return std::move(attempt.node);
    }
  }
}

}  // namespace talvenor::tests::process
