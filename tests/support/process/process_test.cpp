#include "tests/support/process/process.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "tests/support/process/node.h"

namespace talvenor::tests::process {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Process> Shell(const std::string& script, Process::Options options = {}) {
  options.binary = "/bin/sh";
  options.args = {"-c", script};
  std::string error;
  auto p = Process::Start(options, &error);
  EXPECT_NE(p, nullptr) << error;
  return p;
}

TEST(Process, CapturesBothStreamsAndTheExitCode) {
  auto p = Shell("echo out; echo first >&2; echo second >&2; exit 3");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Wait(10s), 3);
  EXPECT_EQ(p->Wait(0ms), 3) << "the status stays known";
  EXPECT_EQ(p->Stdout(), "out\n");
  EXPECT_EQ(p->Stderr(), "first\nsecond\n");
  EXPECT_EQ(p->StderrLines("sec"), std::vector<std::string>{"second"});
  EXPECT_EQ(p->StderrLines().size(), 2u);
}

TEST(Process, WaitsForALineAndReportsTheEndingSignal) {
  auto p = Shell("printf 'partial'; sleep 0.2; echo ' line ready' >&2; exec sleep 30");
  ASSERT_NE(p, nullptr);
  auto line = p->WaitForLine("ready", 10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, " line ready");
  EXPECT_FALSE(p->Wait(50ms)) << "still running";
  ASSERT_TRUE(p->Signal(SIGTERM));
  EXPECT_EQ(p->Wait(10s), 128 + SIGTERM);
  EXPECT_FALSE(p->Signal(SIGTERM)) << "no signal to a reaped process";
}

TEST(Process, WaitForLineGivesUpOnTimeoutOrWhenTheStreamCloses) {
  auto quiet = Shell("exec sleep 30");
  ASSERT_NE(quiet, nullptr);
  EXPECT_FALSE(quiet->WaitForLine("never", 100ms));

  auto done = Shell("echo bye >&2");
  ASSERT_NE(done, nullptr);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(done->WaitForLine("never", 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // An unterminated last line is not a whole line.
  auto unterminated = Shell("printf 'no line feed' >&2");
  ASSERT_NE(unterminated, nullptr);
  EXPECT_FALSE(unterminated->WaitForLine("no line", 5s));
}

TEST(Process, EnvironmentAndWorkingDirectory) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  setenv("PROCESS_TEST_DROP", "x", 1);
  Process::Options options;
  options.workdir = dir.path();
  options.env = {{"PROCESS_TEST_SET", "bar"}};
  options.unset_env = {"PROCESS_TEST_DROP"};
  auto p = Shell("echo \"$PROCESS_TEST_SET-${PROCESS_TEST_DROP:-none}\" >&2; pwd >&2", options);
  unsetenv("PROCESS_TEST_DROP");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Wait(10s), 0);
  EXPECT_EQ(p->Stderr(), "bar-none\n" + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(Process, StartFailuresAreReported) {
  std::string error;
  EXPECT_EQ(Process::Start({.binary = "/nonexistent/program"}, &error), nullptr);
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  EXPECT_EQ(Process::Start({.binary = "/bin/true", .workdir = "/nonexistent/dir"}, &error),
            nullptr);
}

TEST(Process, DestructorKillsARunningChild) {
  auto p = Shell("exec sleep 30");
  ASSERT_NE(p, nullptr);
  pid_t pid = p->pid();
  p.reset();
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(FreePorts, AreBindableAndTempDirIsRemoved) {
  int base = FreeBasePort();
  ASSERT_GT(base, 0);
  EXPECT_LT(base + 2, 32768);
  EXPECT_GT(FreeTcpPort(), 0);
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    ASSERT_TRUE(std::filesystem::is_directory(path));
    std::filesystem::create_directories(dir.Path("a/b"));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WaitForTcpPort, TrueOnlyWhileSomethingListens) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);
  EXPECT_FALSE(WaitForTcpPort(port, 100ms)) << "bound but not listening";
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(WaitForTcpPort(port, 5s));
  ::close(fd);
}

TEST(StartNode, ReportsAProgramThatNeverGetsReady) {
  TempDir dir;
  auto node = StartNode("/bin/true", dir.path(), {.ready_line = "never", .ready_timeout = 5s});
  EXPECT_EQ(node.process, nullptr);
  EXPECT_NE(node.error.find("did not log \"never\""), std::string::npos) << node.error;
  EXPECT_GT(node.port, 0);
}

}  // namespace
}  // namespace talvenor::tests::process
