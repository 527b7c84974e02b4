/*
 * Checks the child-process helpers against short shell and Python programs, and the node starter
 * against a scripted node that loses its ports on purpose. Most tests start a child, wait for a
 * line or an exit status that proves it reached a known state, and only then look at its output,
 * sockets or signals. That order replaces guessed sleeps, so a new test should also synchronise on
 * a line or on Wait before it asserts. Timeouts are upper bounds for slow machines, except the
 * short ones that expect nothing to happen.
 */
#include "tests/support/process/process.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/process/node.h"

namespace talvenor::tests::process {
namespace {

using namespace std::chrono_literals;

// python3 -c kListen PORT TEXT: listens on 127.0.0.1:PORT (0: any free port), then writes TEXT and
// the bound port as a line of standard error, and stays.
constexpr char kListen[] = R"(import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
sys.stderr.write(sys.argv[2] + str(s.getsockname()[1]) + "\n")
sys.stderr.flush()
time.sleep(30)
)";

// A TCP socket of this test process bound to a free port of 127.0.0.1; closed by the destructor.
class BoundSocket {
 public:
  BoundSocket() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed port asks the kernel to choose one, and getsockname writes that choice back into
    // addr. If either call fails port_ stays 0, which the tests rule out before using it.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~BoundSocket() { ::close(fd_); }
  int port() const { return port_; }
  bool Listen() { return ::listen(fd_, 4) == 0; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Overwrites binary and args, so callers use options only for the other settings such as workdir
// and env. A failed start is recorded here but still returns nullptr, so callers must assert on
// the result before dereferencing it.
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
  // The unfinished text goes to standard output and the awaited line to standard error, so a
  // mix-up of the streams would show in the exact comparison below. With exec, sleep takes over
  // the shell's pid and receives the signal itself.
  auto p = Shell("printf 'partial'; sleep 0.2; echo ' line ready' >&2; exec sleep 30");
  ASSERT_NE(p, nullptr);
  auto line = p->WaitForLine("ready", 10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, " line ready");
  EXPECT_FALSE(p->Wait(50ms)) << "still running";
  ASSERT_TRUE(p->Signal(SIGTERM));
  // SIGTERM is 15, so the expected status is 143.
  EXPECT_EQ(p->Wait(10s), 128 + SIGTERM);
  EXPECT_FALSE(p->Signal(SIGTERM)) << "no signal to a reaped process";
}

TEST(Process, WaitForLineGivesUpOnTimeoutOrWhenTheStreamCloses) {
  auto quiet = Shell("exec sleep 30");
  ASSERT_NE(quiet, nullptr);
  EXPECT_FALSE(quiet->WaitForLine("never", 100ms));

  auto done = Shell("echo bye >&2");
  ASSERT_NE(done, nullptr);
  // The 10 s bound lies well under the 20 s timeout, so passing it shows that the closed stream
  // ended the wait, not the clock.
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
  // Set in the test's own environment, because unset_env can only be seen to work on a variable
  // the child would otherwise inherit.
  setenv("PROCESS_TEST_DROP", "x", 1);
  Process::Options options;
  options.workdir = dir.path();
  options.env = {{"PROCESS_TEST_SET", "bar"}};
  options.unset_env = {"PROCESS_TEST_DROP"};
  auto p = Shell("echo \"$PROCESS_TEST_SET-${PROCESS_TEST_DROP:-none}\" >&2; pwd >&2", options);
  // Comes before the assertion so that a failed start does not leave the variable set for later
  // tests.
  unsetenv("PROCESS_TEST_DROP");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Wait(10s), 0);
  // The shell prints "none" for a variable that is unset, hence "bar-none". The path is made
  // canonical because the temporary directory may be reached through a symbolic link that pwd
  // resolves.
  EXPECT_EQ(p->Stderr(), "bar-none\n" + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(Process, StartFailuresAreReported) {
  std::string error;
  EXPECT_EQ(Process::Start({.binary = "/nonexistent/program"}, &error), nullptr);
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  // The program itself exists here, so the working directory is what makes the start fail.
  EXPECT_EQ(Process::Start({.binary = "/bin/true", .workdir = "/nonexistent/dir"}, &error),
            nullptr);
}

TEST(Process, FindsAProgramOnPathAndGivesItNoInput) {
  std::string error;
  // cat ends at once on /dev/null; on the test's own standard input it could wait for ever.
  auto p = Process::Start({.binary = "sh", .args = {"-c", "cat; echo done >&2"}}, &error);
  ASSERT_NE(p, nullptr) << error;
  EXPECT_EQ(p->Wait(10s), 0);
  EXPECT_EQ(p->Stderr(), "done\n");
}

TEST(Process, FeedsStandardInputAndHandsOutStandardOutputLineByLine) {
  std::string error;
  auto p = Process::Start({.binary = "cat", .stdin_pipe = true}, &error);
  ASSERT_NE(p, nullptr) << error;
  ASSERT_TRUE(p->WriteStdin("one\ntwo\n"));
  EXPECT_EQ(p->ReadStdoutLine(10s), "one");
  EXPECT_EQ(p->ReadStdoutLine(10s), "two");
  ASSERT_TRUE(p->WriteStdin("thr"));
  EXPECT_EQ(p->ReadStdoutLine(200ms), std::nullopt) << "half a line is no line yet";
  ASSERT_TRUE(p->WriteStdin("ee\n"));
  EXPECT_EQ(p->ReadStdoutLine(10s), "three");
  // A zero timeout is enough because "two" has already been read.
  EXPECT_EQ(p->WaitForStdoutLine("two", 0ms), "two") << "lines handed out stay in the output";
  p->CloseStdin();
  EXPECT_EQ(p->Wait(10s), 0) << "cat ends at the end of its input";
  EXPECT_EQ(p->ReadStdoutLine(10s), std::nullopt);
  EXPECT_EQ(p->Stdout(), "one\ntwo\nthree\n");
  EXPECT_FALSE(p->WriteStdin("late\n"));
}

TEST(Process, WritingToAProgramThatStoppedReadingFails) {
  std::string error;
  // Waiting for the exit first guarantees that the pipe has no reader left when the writes below
  // are made.
  auto gone = Process::Start({.binary = "true", .stdin_pipe = true}, &error);
  ASSERT_NE(gone, nullptr) << error;
  ASSERT_EQ(gone->Wait(10s), 0);
  // Without SIGPIPE held back this ends the test binary.
  EXPECT_FALSE(gone->WriteStdin("anyone there?\n"));
  EXPECT_FALSE(gone->WriteStdin("still no one\n"));

  auto no_pipe = Shell("exec sleep 30");
  ASSERT_NE(no_pipe, nullptr);
  EXPECT_FALSE(no_pipe->WriteStdin("x\n")) << "its input is /dev/null";
}

TEST(Process, StopAsksWithSigterm) {
  auto p =
      Shell("trap 'echo asked >&2; exit 7' TERM; echo ready >&2; while :; do sleep 0.05; done");
  ASSERT_NE(p, nullptr);
  // The trap is in place once "ready" appears. A SIGTERM sent earlier would kill the shell and
  // give 143 instead of 7. The script sleeps in short steps because a shell runs a trap only after
  // its foreground command returns.
  ASSERT_TRUE(p->WaitForLine("ready", 10s));
  EXPECT_EQ(p->Stop(10s), 7);
  EXPECT_EQ(p->StderrLines("asked").size(), 1u);
}

TEST(Process, ListensOnCountsOnlyItsOwnSockets) {
  BoundSocket mine;
  ASSERT_GT(mine.port(), 0);
  ASSERT_TRUE(mine.Listen());
  auto p = Process::Start({.binary = "python3", .args = {"-c", kListen, "0", "port "}});
  ASSERT_NE(p, nullptr);
  auto line = p->WaitForLine("port ", 20s);
  ASSERT_TRUE(line) << p->Stderr();
  // Skips the five characters of "port ", so "port 40001" gives 40001. The child writes this line
  // after listen(), so ListensOn can be checked at once.
  int port = std::stoi(line->substr(5));
  EXPECT_TRUE(p->ListensOn(port));
  EXPECT_TRUE(p->WaitListening(port, 5s));
  EXPECT_FALSE(p->ListensOn(mine.port())) << "the test's listener is not the child's";
  ASSERT_TRUE(p->Signal(SIGKILL));
  ASSERT_TRUE(p->Wait(10s));
  EXPECT_FALSE(p->ListensOn(port));

  auto quitter = Shell("exit 3");
  ASSERT_NE(quitter, nullptr);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(quitter->WaitListening(port, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "an ended program is not waited for";
}

TEST(Process, DestructorKillsARunningChild) {
  auto p = Shell("exec sleep 30");
  ASSERT_NE(p, nullptr);
  // Copied before reset() destroys the object that holds it.
  pid_t pid = p->pid();
  p.reset();
  // Signal 0 delivers nothing and only tests whether the pid exists. A killed but unreaped child
  // would still be found, so ESRCH shows that the destructor reaped it too.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(FreePorts, AreBindableAndTempDirIsRemoved) {
  int base = FreeBasePort();
  ASSERT_GT(base, 0);
  // base + 2 is the highest of the three ports, and 32768 is where Linux's ephemeral range starts
  // by default.
  EXPECT_LT(base + 2, 32768);
  EXPECT_GT(FreeTcpPort(), 0);
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    ASSERT_TRUE(std::filesystem::is_directory(path));
    // Leaves nested directories behind, so the destructor has to remove a tree and not just an
    // empty directory.
    std::filesystem::create_directories(dir.Path("a/b"));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WaitForTcpPort, TrueOnlyWhileSomethingListens) {
  // Holds the port through both checks, so only the call to Listen changes the outcome.
  BoundSocket socket;
  int port = socket.port();
  ASSERT_GT(port, 0);
  EXPECT_FALSE(WaitForTcpPort(port, 100ms)) << "bound but not listening";
  ASSERT_TRUE(socket.Listen());
  EXPECT_TRUE(WaitForTcpPort(port, 5s));
}

TEST(StartNode, ReportsAProgramThatNeverGetsReady) {
  TempDir dir;
  // The program exits without printing anything, so the ready line can't appear. The result still
  // names the port that was tried.
  auto node = StartNode("/bin/true", dir.path(), {.ready_line = "never", .ready_timeout = 5s});
  EXPECT_EQ(node.process, nullptr);
  EXPECT_NE(node.error.find("did not log \"never\""), std::string::npos) << node.error;
  EXPECT_GT(node.port, 0);
}

// A stand-in for the node in dir: run n writes its PORT to dir/ports; the first run loses its
// libp2p port and ends, the second loses its WebSocket port and goes on, the third serves.
void WriteFlakyNode(const TempDir& dir) {
  // Each run appends its port before counting the lines, so the first run sees 1. The second run
  // prints its startup lines and stays alive despite the lost port, so neither those lines nor a
  // living process prove success. The third uses exec so that the listening socket belongs to the
  // started pid.
  std::ofstream(dir.Path("node")) << R"(#!/bin/sh
echo "$PORT" >> ports
case $(wc -l < ports) in
  1) echo "dht: create host: listen tcp4 0.0.0.0:$((PORT + 1)): bind: address already in use" >&2
     exit 1 ;;
  2) echo "node signer pubkey: k" >&2
     echo "WebSocket API listening on :$PORT" >&2
     echo "http: listen tcp :$PORT: bind: Address already in use" >&2
     exec sleep 30 ;;
esac
echo "node signer pubkey: k" >&2
exec python3 -c "$LISTEN" "$PORT" "WebSocket API listening on :"
)";
  // The script is run directly through its #! line, which needs the execute permission.
  std::filesystem::permissions(dir.Path("node"), std::filesystem::perms::owner_all);
}

// A final line feed adds no empty entry: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(StartNode, StartsAgainOnAnotherPortWhenOneWasTaken) {
  TempDir dir;
  WriteFlakyNode(dir);
  // PORT is left out so that a new one can be chosen for each try; LISTEN carries the Python
  // program that the third run executes.
  auto node = StartNode(dir.Path("node"), dir.path(), {.env = {{"LISTEN", kListen}}});
  ASSERT_NE(node.process, nullptr) << node.error;
  auto ports = Lines(ReadFile(dir.Path("ports")));
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports.back(), std::to_string(node.port));
  EXPECT_TRUE(node.process->ListensOn(node.port));
  EXPECT_EQ(node.workdir, dir.path());
}

TEST(StartNode, AFixedPortIsNotChangedAndItsLossIsReported) {
  TempDir dir;
  WriteFlakyNode(dir);
  // The first run reports 20001 as taken and exits. A single line in ports then proves there was
  // no second try, and LISTEN is not needed because the serving branch is not reached.
  auto node = StartNode(dir.Path("node"), dir.path(), {.env = {{"PORT", "20000"}}});
  EXPECT_EQ(node.process, nullptr);
  EXPECT_EQ(Lines(ReadFile(dir.Path("ports"))), std::vector<std::string>{"20000"});
  EXPECT_NE(node.error.find("address already in use"), std::string::npos) << node.error;
  EXPECT_EQ(node.port, 20000);
}

}  // namespace
}  // namespace talvenor::tests::process
