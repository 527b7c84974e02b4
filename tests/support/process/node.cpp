#include "tests/support/process/node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace talvenor::tests::process {

RunningNode StartNode(const std::string& binary, const std::string& workdir, NodeOptions options) {
  RunningNode node;
  Process::Options p;
  p.binary = binary;
  p.args = std::move(options.args);
  p.workdir = workdir;
  p.unset_env = {"ADMIN_TOKEN", "STORAGE_PATH", "STORAGE_GB", "PORT"};
  p.env = std::move(options.env);
  if (auto it = p.env.find("PORT"); it != p.env.end()) {
    node.port = std::atoi(it->second.c_str());
  } else {
    node.port = FreeBasePort();
    if (node.port <= 0) {
      node.error = "no free base port";
      return node;
    }
    p.env["PORT"] = std::to_string(node.port);
  }
  auto process = Process::Start(std::move(p), &node.error);
  if (!process) return node;
  if (!options.ready_line.empty() &&
      !process->WaitForLine(options.ready_line, options.ready_timeout)) {
    node.error =
        "node did not log \"" + options.ready_line + "\"; its output:\n" + process->Stderr();
    return node;
  }
  node.process = std::move(process);
  return node;
}

bool WaitForTcpPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace talvenor::tests::process
