#include "cmd/wakegate/adb.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/log/log.h"

extern char** environ;

namespace talvenor::wakegate {

using platform::Errorf;

AdbBridge::AdbBridge(std::string serial, std::string component, std::string program)
    : serial_(std::move(serial)), component_(std::move(component)), program_(std::move(program)) {}

platform::Status AdbBridge::Send(std::string_view token, std::string_view /*kind*/) {
  platform::log::Printf("test-bridge: waking device %s for token %.*s", serial_.c_str(),
                        static_cast<int>(token.size()), token.data());
  // An argument vector, never a shell: neither the serial nor the component is ever parsed.
  std::vector<std::string> args = {program_, "-s",    serial_, "shell",
                                   "am",     "start", "-n",    component_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The gateway's sockets stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Errorf("exec: \"%s\": %s", program_.c_str(), strerror(rc));

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Errorf("wait for %s: %s", program_.c_str(), strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return platform::Ok();
  if (WIFEXITED(status)) return Errorf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return Errorf("signal: %s", strsignal(WTERMSIG(status)));
  return Errorf("adb ended abnormally");
}

}  // namespace talvenor::wakegate
