// Runs a real program for a test: start it with arguments, environment and working directory,
// capture its standard output and standard error, wait for a log line, signal it and wait for its
// exit status. The child is killed when the Process object goes away (or when the test process
// dies), so a failing test never leaves a server behind. Its standard input is /dev/null unless
// the test asks for a pipe to feed it (a peer driven by commands, one a line).
//
//   auto node = Process::Start({.binary = TALVENOR_NODE_BIN, .workdir = dir,
//                               .env = {{"PORT", std::to_string(FreeBasePort())}}});
//   ASSERT_TRUE(node->WaitForLine("node signer pubkey: ", std::chrono::seconds(30)));
//   node->Signal(SIGTERM);
//   EXPECT_EQ(node->Wait(std::chrono::seconds(10)), 0);
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace talvenor::tests::process {

class Process {
 public:
  struct Options {
    std::string binary;             // a name without a slash is looked up in the test's PATH
    std::vector<std::string> args;  // without the program name
    std::string workdir;            // empty: the test's working directory
    // Added to (or replacing in) the test's environment; unset_env names are removed from it.
    std::map<std::string, std::string> env;
    std::vector<std::string> unset_env;
    // True: its standard input is a pipe that WriteStdin feeds and CloseStdin ends.
    bool stdin_pipe = false;
    // Its limit of open descriptors (soft and hard); 0 keeps the test's own.
    int max_open_files = 0;
  };

  // Starts the program. nullptr when it could not be started (the reason is in *error).
  static std::unique_ptr<Process> Start(Options options, std::string* error = nullptr);
  ~Process();  // SIGKILL and reap when still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until a whole line of standard error containing `text` has been read; returns that
  // line. nullopt when the timeout passed or the program closed its standard error first.
  std::optional<std::string> WaitForLine(std::string_view text, std::chrono::milliseconds timeout);
  // The same for standard output.
  std::optional<std::string> WaitForStdoutLine(std::string_view text,
                                               std::chrono::milliseconds timeout);

  // The next whole line of standard output (without its line feed) that this call has not
  // returned before; nullopt when none came within the timeout or standard output closed first.
  // Apart from WaitForStdoutLine and Stdout, which see all of standard output.
  std::optional<std::string> ReadStdoutLine(std::chrono::milliseconds timeout);

  // With Options::stdin_pipe, from one thread at a time: writes all of data to its standard
  // input. False when the program has stopped reading it (or without the pipe, or after
  // CloseStdin); a program that has gone away fails the write, it does not raise SIGPIPE here.
  bool WriteStdin(std::string_view data);
  // The program reads the end of its input. The destructor does it too.
  void CloseStdin();

  // Everything read so far.
  std::string Stderr() const;
  std::string Stdout() const;
  // Whole lines of standard error read so far that contain `text`.
  std::vector<std::string> StderrLines(std::string_view text = {}) const;

  bool Signal(int signo);

  // Waits for the program to end: its exit code, or 128 + the signal that ended it; nullopt when
  // it is still running after `timeout`. Once it has ended, every call returns the same status.
  // After the exit, all of its output has been read.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // SIGTERM, then Wait.
  std::optional<int> Stop(std::chrono::milliseconds timeout);

  // True when a listening TCP socket on `port` (of any local address) is one of this program's
  // own descriptors: something else that took the port does not count.
  bool ListensOn(int port) const;
  // Waits until ListensOn(port); false once the program has ended or the timeout passed.
  bool WaitListening(int port, std::chrono::milliseconds timeout);
  // Whether the program said that an address it wanted was in use (EADDRINUSE's text, on either
  // stream): it lost a port chosen for it to another program, and a try on another port may pass.
  bool ReportedPortInUse() const;

 private:
  Process() = default;
  void ReadLoop(int out_fd, int err_fd);
  std::optional<std::string> WaitFor(bool from_stderr, std::string_view text,
                                     std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int in_fd_ = -1;  // the pipe to its standard input, with Options::stdin_pipe
  std::optional<int> status_;
  std::thread reader_;
  std::atomic<bool> stop_{false};

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool out_closed_ = false;
  bool err_closed_ = false;
  size_t out_taken_ = 0;  // how much of out_ ReadStdoutLine has returned
};

// A port number P on 127.0.0.1 such that TCP P, TCP P+1 and UDP P+2 are free right now: the base
// port of a node. Chosen at random below the kernel's ephemeral range so parallel tests rarely
// collide; still, a test should expect the port can be taken by the time it is used.
int FreeBasePort();

// A free TCP port on 127.0.0.1 (bound to port 0 and released).
int FreeTcpPort();

// True once a TCP connection to 127.0.0.1:port succeeds (retried until the timeout).
bool WaitForTcpPort(int port, std::chrono::milliseconds timeout);

// One row of the kernel's TCP tables (/proc/net/tcp and /proc/net/tcp6): every socket of this
// network namespace, whichever process holds it.
struct TcpSocket {
  int local_port = 0;
  int remote_port = 0;
  int state = 0;      // TCP_ESTABLISHED is 1, TCP_LISTEN 10
  std::string timer;  // "tr:when": tr 02 is the keep-alive timer, when in clock ticks (hex)
  std::string inode;  // as in a descriptor's "socket:[inode]" link
  std::string row;    // the row as the kernel wrote it
};
std::vector<TcpSocket> TcpSockets();

// A fresh directory under the system's temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Path(std::string_view name) const;

 private:
  std::string path_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace talvenor::tests::process
