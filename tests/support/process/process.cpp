/*
 * Runs a program as a child process and lets a test watch its output, feed its input, signal it
 * and look up its sockets, with helpers for ports and temporary directories. Start forks, waits
 * for the exec to succeed or fail, then hands the output pipes to a reader thread. That thread
 * appends to the two buffers under mu_ and signals changed_, on which the waiting methods sleep.
 * Wait reaps the child and keeps its exit status, after which the pid is no longer used for
 * signals.
 */
#include "tests/support/process/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

extern char** environ;

namespace talvenor::tests::process {
namespace {

// The program a name stands for, found as the shell would: a name with a slash is a path, any
// other is looked up in the directories of PATH. Unchanged when not found, so that exec reports it.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (name.find('/') != std::string::npos || path == nullptr) return name;
  std::istringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty entry in PATH means the current directory.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

std::unique_ptr<Process> Process::Start(Options options, std::string* error) {
  auto fail = [error](const std::string& why) -> std::unique_ptr<Process> {
    if (error) *error = why;
    return nullptr;
  };

  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    // Splits at the first '=', so a value may itself contain one.
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Removal comes before the additions, so a name listed in both unset_env and env ends up set.
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_entries;
  for (const auto& [k, v] : env) env_entries.push_back(k + "=" + v);
  // The pointers are taken only after env_entries is complete, because growing the vector would
  // move its strings and leave earlier pointers dangling. The same holds for args and argv below.
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A relative path is resolved by the child after its chdir, so against workdir when one is set.
  std::vector<std::string> args{FindProgram(options.binary)};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2], exec_err[2];
  // child_in becomes its standard input; in_write stays with us when the test feeds it.
  int child_in = -1, in_write = -1;
  // Close-on-exec matters for the write end: a copy surviving in the child would keep its standard
  // input from ever reaching end of file.
  if (options.stdin_pipe) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    child_in = in[0];
    in_write = in[1];
  } else {
    child_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (child_in < 0) return fail(std::string("open /dev/null: ") + std::strerror(errno));
  }
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  // Closed by a successful exec; carries errno when exec or chdir fails.
  if (::pipe2(exec_err, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));

  // Taken before the fork so that the child can tell whether its parent is still the same.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
  // The kernel ties the parent-death signal to the thread that forked, so the child is killed when
  // the thread that called Start ends, even if the test process lives on.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect triggers no signal, and the changed parent pid
    // reveals that case. The dup2 copies that follow do not inherit close-on-exec, so they survive
    // the exec while the pipe originals close.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(child_in, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    int code = 0;
    // Sets the soft and the hard limit alike, so an unprivileged program cannot raise its limit
    // again.
    const rlimit files{static_cast<rlim_t>(options.max_open_files),
                       static_cast<rlim_t>(options.max_open_files)};
    if (options.max_open_files > 0 && ::setrlimit(RLIMIT_NOFILE, &files) != 0) {
      code = errno;
    } else if (!options.workdir.empty() && ::chdir(options.workdir.c_str()) != 0) {
      code = errno;
    } else {
      ::execve(argv[0], argv.data(), envp.data());
      // Reached only when execve failed, since a successful call does not return.
      code = errno;
    }
    ssize_t ignored = ::write(exec_err[1], &code, sizeof code);
    (void)ignored;
    ::_exit(127);
  }
  ::close(child_in);
  ::close(out[1]);
  ::close(err[1]);
  ::close(exec_err[1]);
  // The read below blocks until the child's fate is known: a successful exec closes the last write
  // end and gives 0 bytes, a failure delivers the errno. This works only because the parent has
  // closed its own copy of the write end above.
  int code = 0;
  ssize_t n;
  do {
    n = ::read(exec_err[0], &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  ::close(exec_err[0]);
  // The child has failed and is about to exit, so it is reaped here and leaves no zombie behind.
  if (n > 0) {
    ::close(out[0]);
    ::close(err[0]);
    if (in_write >= 0) ::close(in_write);
    ::waitpid(pid, nullptr, 0);
    return fail("start " + options.binary + ": " + std::strerror(code));
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->in_fd_ = in_write;
  int out_fd = out[0], err_fd = err[0];
  Process* raw = p.get();
  // The thread takes over both descriptors and closes them itself. It holds a bare pointer to the
  // Process, which stays valid because the destructor joins the thread.
  p->reader_ = std::thread([raw, out_fd, err_fd] { raw->ReadLoop(out_fd, err_fd); });
  return p;
}

void Process::ReadLoop(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  char buf[4096];
  while (!stop_.load() && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
    // The 50 ms limit bounds how long a request to stop goes unnoticed while the program is
    // silent.
    int ready = ::poll(fds, 2, 50);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // Reads without holding mu_, so callers can get at the buffers meanwhile; the lock is taken
      // only to store the result.
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (got <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, and the loop ends once both are negative.
        fds[i].fd = -1;
        (i == 0 ? out_closed_ : err_closed_) = true;
      } else {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(got));
      }
      changed_.notify_all();
    }
  }
  // After a stop or a poll error pipes may still be open. Closing them and setting both flags
  // releases waiters that would otherwise sit out their timeout.
  std::lock_guard lock(mu_);
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  out_closed_ = err_closed_ = true;
  changed_.notify_all();
}

Process::~Process() {
  CloseStdin();
  // Once the child is reaped its pid may belong to another process, so only an unreaped child is
  // killed.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  // Descendants of the program can hold the pipes open after it is gone, so the reader is told to
  // stop instead of being left to wait for end of file.
  stop_ = true;
  if (reader_.joinable()) reader_.join();
}

namespace {

// The whole line of buffer around position pos.
std::string LineAt(const std::string& buffer, size_t pos) {
  // In "a\nport 5\n" a match at position 7 finds the line feeds at 1 and 8 and yields "port 5".
  size_t start = buffer.rfind('\n', pos);
  start = start == std::string::npos ? 0 : start + 1;
  size_t end = buffer.find('\n', pos);
  return buffer.substr(start, end - start);
}

// The first whole (line-feed terminated) line containing text.
std::optional<std::string> FindLine(const std::string& buffer, std::string_view text) {
  size_t pos = buffer.find(text);
  // A match in the unterminated last line waits for the rest of that line.
  if (pos == std::string::npos || buffer.find('\n', pos) == std::string::npos) return std::nullopt;
  return LineAt(buffer, pos);
}

}  // namespace

std::optional<std::string> Process::WaitFor(bool from_stderr, std::string_view text,
                                            std::chrono::milliseconds timeout) {
  // Only the references are bound before the lock; the buffers and flags are read under it, inside
  // the wait.
  const std::string& buffer = from_stderr ? err_ : out_;
  const bool& closed = from_stderr ? err_closed_ : out_closed_;
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  // Each wake-up searches the buffer from its start, so a line logged before the call counts, and
  // repeating a call finds the same line again. A closed stream ends the wait early with no
  // result.
  changed_.wait_for(lock, timeout, [&] {
    found = FindLine(buffer, text);
    return found.has_value() || closed;
  });
  return found;
}

std::optional<std::string> Process::WaitForLine(std::string_view text,
                                                std::chrono::milliseconds timeout) {
  return WaitFor(true, text, timeout);
}

std::optional<std::string> Process::WaitForStdoutLine(std::string_view text,
                                                      std::chrono::milliseconds timeout) {
  return WaitFor(false, text, timeout);
}

std::optional<std::string> Process::ReadStdoutLine(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  size_t end = std::string::npos;
  changed_.wait_for(lock, timeout, [&] {
    // out_taken_ marks what earlier calls have consumed: with "ab\ncd\n" the first call returns
    // "ab" and moves it to 3, the second returns "cd" and moves it to 6. WaitForStdoutLine ignores
    // this mark. A last line without a line feed is not returned.
    end = out_.find('\n', out_taken_);
    return end != std::string::npos || out_closed_;
  });
  if (end == std::string::npos) return std::nullopt;
  std::string line = out_.substr(out_taken_, end - out_taken_);
  out_taken_ = end + 1;
  return line;
}

bool Process::WriteStdin(std::string_view data) {
  if (in_fd_ < 0) return false;
  // SIGPIPE is held back on this thread for the write, and one the write raised is taken off
  // again, so that a program that is gone shows as EPIPE and the test goes on to report it.
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  bool ok = true;
  // A pipe may accept only part of the data, so the rest is written in further rounds; the call
  // blocks while the pipe is full.
  while (!data.empty()) {
    ssize_t n = ::write(in_fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      if (errno == EPIPE) {
        // With a zero timeout the call takes a pending SIGPIPE without waiting. Left pending, it
        // would be delivered as soon as the old mask is restored.
        const timespec now{};
        ::sigtimedwait(&pipe_only, nullptr, &now);
      }
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return ok;
}

void Process::CloseStdin() {
  if (in_fd_ >= 0) ::close(in_fd_);
  // Marks the descriptor as closed, so calling this again, as the destructor does, has no effect.
  in_fd_ = -1;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::string Process::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::vector<std::string> Process::StderrLines(std::string_view text) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < err_.size()) {
    size_t end = err_.find('\n', start);
    // An unterminated last line is left out, as it may still be growing.
    if (end == std::string::npos) break;
    std::string line = err_.substr(start, end - start);
    if (line.find(text) != std::string::npos) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// False once the status is known. A child that has exited but is not yet reaped still accepts the
// signal, so true does not prove that it is running.
bool Process::Signal(int signo) { return !status_ && ::kill(pid_, signo) == 0; }

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    // WNOHANG keeps the call from blocking, so the timeout is checked between polls; a timeout of
    // 0 makes exactly one check unless a signal interrupts it.
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported as the shell does it: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (r < 0 && errno != EINTR) {
      // A failed waitpid is recorded as -1, so later calls return at once instead of trying again.
      status_ = -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The program is gone; its output ends once any children it left have closed the pipes too.
  std::unique_lock lock(mu_);
  // Lets the reader take in the last output, so that Stderr and Stdout are normally complete after
  // Wait. This can add up to two seconds to the caller's timeout.
  changed_.wait_for(lock, std::chrono::seconds(2), [&] { return out_closed_ && err_closed_; });
  return status_;
}

std::optional<int> Process::Stop(std::chrono::milliseconds timeout) {
  // The result can be ignored: if the child was already reaped, Wait returns the stored status. A
  // child that outlasts the timeout is not killed here, and the result is then empty.
  Signal(SIGTERM);
  return Wait(timeout);
}

bool Process::ListensOn(int port) const {
  // Collects the inode numbers of the child's own sockets, which tell its listener from one that
  // another program has on the same port.
  std::set<std::string> own;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec);
  // Descriptors come and go while the directory is read; one that is gone is no socket of ours.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (!link_ec && target.starts_with("socket:[") && target.ends_with("]")) {
      // For "socket:[12345]", 14 characters long, this takes the 5 characters from position 8,
      // "12345".
      own.insert(target.substr(8, target.size() - 9));
    }
  }
  constexpr int kListen = 10;
  for (const TcpSocket& s : TcpSockets()) {
    if (s.local_port == port && s.state == kListen && own.contains(s.inode)) return true;
  }
  return false;
}

bool Process::WaitListening(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ListensOn(port)) {
    // Wait with a zero timeout notices a program that has ended, which can no longer start to
    // listen.
    if (Wait(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool Process::ReportedPortInUse() const {
  std::lock_guard lock(mu_);
  // strerror's text, as C++ and asio put it, and lower-cased where a message is built around it.
  for (const char* text : {"Address already in use", "address already in use"}) {
    if (err_.find(text) != std::string::npos || out_.find(text) != std::string::npos) return true;
  }
  return false;
}

namespace {

bool CanBind(int type, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = Loopback(port);
  // No SO_REUSEADDR is set, so a port with connections lingering in TIME_WAIT may count as taken
  // too. The probe socket is closed again, so a true result reserves nothing.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int FreeBasePort() {
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}());
  std::lock_guard lock(mu);
  // The highest port probed is 32002, below 32768, where Linux by default starts handing out
  // ephemeral ports.
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int p = pick(rng);
    // Probes what a node needs from base port P: TCP on P and P+1, UDP on P+2.
    if (CanBind(SOCK_STREAM, p) && CanBind(SOCK_STREAM, p + 1) && CanBind(SOCK_DGRAM, p + 2)) {
      return p;
    }
  }
  return -1;
}

int FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Port 0 lets the kernel choose a free port, which getsockname then reports. It is released
  // before the return, so another program can still take it.
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool WaitForTcpPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  const sockaddr_in addr = Loopback(port);
  while (true) {
    // Each attempt uses a new socket, because the state of one whose connect failed is
    // unspecified.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<TcpSocket> TcpSockets() {
  std::vector<TcpSocket> out;
  // Hexadecimal "address:port" to the port.
  auto port_of = [](const std::string& endpoint) {
    size_t colon = endpoint.rfind(':');
    // "0100007F:1F90" gives 0x1F90, which is 8080.
    return colon == std::string::npos ? 0 : std::stoi(endpoint.substr(colon + 1), nullptr, 16);
  };
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string row;
    std::getline(in, row);  // the column names
    while (std::getline(in, row)) {
      std::istringstream fields(row);
      std::string slot, local, remote, state, queues, retransmits, uid, timeout;
      TcpSocket s;
      fields >> slot >> local >> remote >> state >> queues >> s.timer >> retransmits >> uid >>
          timeout >> s.inode;
      // Skips rows that end before the inode column or do not parse.
      if (!fields) continue;
      s.local_port = port_of(local);
      s.remote_port = port_of(remote);
      s.state = std::stoi(state, nullptr, 16);
      s.row = std::move(row);
      out.push_back(std::move(s));
    }
  }
  return out;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "talvenor.XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards. On failure
  // path_ is not assigned.
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  // A file that cannot be opened gives an empty string, just as an empty file does.
  return content.str();
}

}  // namespace talvenor::tests::process
