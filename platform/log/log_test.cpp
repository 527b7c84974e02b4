#include "platform/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace talvenor::platform::log {
namespace {

// Every case here (and the child process) runs with the writer thread, as the node does.
class WriterOn : public ::testing::Environment {
 public:
  void SetUp() override { StartWriter(); }
  void TearDown() override { StopWriter(); }
};
const auto* const kWriterOn = ::testing::AddGlobalTestEnvironment(new WriterOn);

TEST(LogTest, RecordHasDateTimePrefixAndReachesSinkWhole) {
  std::vector<std::string> records;
  SetStderrEnabled(false);
  SetSink([&](std::string_view r) { records.emplace_back(r); });
  Printf("DHT node id: %s", "12D3KooW");
  Print("already ends\n");
  SetSink(nullptr);
  SetStderrEnabled(true);
  ASSERT_EQ(records.size(), 2u);
  std::regex shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} DHT node id: 12D3KooW\n$)");
  EXPECT_TRUE(std::regex_match(records[0], shape)) << records[0];
  EXPECT_EQ(records[1].substr(20), "already ends\n");
}

// Points standard error at fd for the life of the object.
class StderrTo {
 public:
  explicit StderrTo(int fd) : saved_(dup(STDERR_FILENO)) { dup2(fd, STDERR_FILENO); }
  ~StderrTo() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

// The message of record n of thread t: its own name, then a run of one letter long enough that a
// torn or interleaved write shows as a broken run.
std::string Body(int t, int n) {
  size_t len = 1 + static_cast<size_t>((t * 977 + n * 131) % 3500);
  return "t" + std::to_string(t) + " n" + std::to_string(n) + " " +
         std::string(len, static_cast<char>('a' + (t + n) % 26));
}

TEST(LogTest, ConcurrentRecordsReachStderrAndSinkWholeAndUnmixed) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string piped;
  std::thread drain([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) piped.append(buf, static_cast<size_t>(n));
  });
  std::mutex mu;
  std::vector<std::string> sunk;
  constexpr int kThreads = 8, kRecords = 300;
  {
    StderrTo redirect(fds[1]);
    SetSink([&](std::string_view r) {
      std::lock_guard lock(mu);
      sunk.emplace_back(r);
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int n = 0; n < kRecords; ++n) {
          if (n % 2 == 0) {
            Print(Body(t, n));
          } else {
            Printf("%s", Body(t, n).c_str());
          }
        }
      });
    }
    for (auto& w : writers) w.join();
    SetSink(nullptr);
  }
  close(fds[1]);
  drain.join();
  close(fds[0]);

  std::regex shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} t(\d+) n(\d+) [a-z]+$)");
  auto check = [&](const std::vector<std::string>& lines, const char* where) {
    std::map<std::pair<int, int>, int> seen;
    for (const std::string& line : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << where << ": " << line.substr(0, 80);
      int t = std::stoi(m[1]), n = std::stoi(m[2]);
      ASSERT_EQ(line.substr(20), Body(t, n)) << where;
      ++seen[{t, n}];
    }
    EXPECT_EQ(seen.size(), size_t{kThreads * kRecords}) << where;
    for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << where;
  };
  std::vector<std::string> stderr_lines;
  ASSERT_FALSE(piped.empty());
  ASSERT_EQ(piped.back(), '\n');
  for (size_t start = 0; start < piped.size();) {
    size_t end = piped.find('\n', start);
    stderr_lines.push_back(piped.substr(start, end - start));
    start = end + 1;
  }
  check(stderr_lines, "stderr");
  std::vector<std::string> sink_lines;
  for (const std::string& r : sunk) {
    ASSERT_EQ(r.back(), '\n');
    sink_lines.push_back(r.substr(0, r.size() - 1));
  }
  check(sink_lines, "sink");
}

TEST(LogTest, RecordIsOnStderrBeforeTheSinkSeesIt) {
  char path[] = "/tmp/log_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::vector<bool> already_written;
  {
    StderrTo redirect(fd);
    SetSink([&](std::string_view r) {
      std::string file(4096, '\0');
      ssize_t n = pread(fd, file.data(), file.size(), 0);
      file.resize(n > 0 ? static_cast<size_t>(n) : 0);
      already_written.push_back(file.find(r) != std::string::npos);
    });
    Print("first");
    Printf("second %d", 2);
    SetSink(nullptr);
  }
  close(fd);
  unlink(path);
  EXPECT_EQ(already_written, (std::vector<bool>{true, true}));
}

// Reads one end of a pipe to its end on a thread of its own.
class PipeReader {
 public:
  PipeReader() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    });
  }
  ~PipeReader() {
    CloseWriteEnd();
    if (reader_.joinable()) reader_.join();
    close(fds_[0]);
  }
  int write_fd() const { return fds_[1]; }
  void CloseWriteEnd() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }
  // Everything written, once every write end is closed.
  std::vector<std::string> Lines() {
    CloseWriteEnd();
    reader_.join();
    std::vector<std::string> lines;
    for (size_t start = 0; start < text_.size();) {
      size_t end = text_.find('\n', start);
      if (end == std::string::npos) end = text_.size();
      lines.push_back(text_.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

 private:
  int fds_[2];
  std::string text_;
  std::thread reader_;
};

// Checks that lines hold, once each, records "t<thread> n<0..per_thread-1>[ ...]" of `threads`
// threads, each thread's in the order it logged them. Returns the "t n" keys in line order.
std::vector<std::string> CheckPerThreadOrder(const std::vector<std::string>& lines, int threads,
                                             int per_thread, const char* where) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} $)");
  std::vector<int> next(static_cast<size_t>(threads), 0);
  std::vector<std::string> keys;
  for (const std::string& line : lines) {
    int t = -1, n = -1, used = 0;
    bool whole = line.size() > 20 && std::regex_match(line.substr(0, 20), prefix) &&
                 std::sscanf(line.c_str() + 20, "t%d n%d%n", &t, &n, &used) == 2 &&
                 (line.size() == 20 + static_cast<size_t>(used) || line[20 + used] == ' ');
    if (!whole) {
      ADD_FAILURE() << where << ": not a whole record: " << line.substr(0, 80);
      continue;
    }
    if (t < 0 || t >= threads || n != next[static_cast<size_t>(t)]) {
      ADD_FAILURE() << where << ": t" << t << " n" << n << " out of order";
      return keys;
    }
    ++next[static_cast<size_t>(t)];
    keys.push_back(std::to_string(t) + " " + std::to_string(n));
  }
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(next[static_cast<size_t>(t)], per_thread) << where << ": records of t" << t;
  }
  return keys;
}

// Many threads at once: nothing is lost, each thread's records keep their order, and standard
// error and the sink see the same one order.
TEST(LogTest, ManyThreadsKeepTheirOrderAndBothTargetsAgree) {
  constexpr int kThreads = 16, kRecords = 2000;
  PipeReader err;
  std::vector<std::string> sunk;
  {
    StderrTo redirect(err.write_fd());
    SetSink([&](std::string_view r) { sunk.emplace_back(r.substr(0, r.size() - 1)); });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int n = 0; n < kRecords; ++n) Printf("t%d n%d", t, n);
      });
    }
    for (auto& w : writers) w.join();
    SetSink(nullptr);
  }
  auto on_stderr = CheckPerThreadOrder(err.Lines(), kThreads, kRecords, "stderr");
  auto in_sink = CheckPerThreadOrder(sunk, kThreads, kRecords, "sink");
  EXPECT_TRUE(on_stderr == in_sink) << "standard error and the sink saw different orders";
}

// Records gathered into one write must still be whole when someone else writes to the same pipe:
// every line is either one of the other writer's or one whole record.
TEST(LogTest, RecordsStayWholeBesideAnotherWriterOfTheSamePipe) {
  constexpr int kThreads = 4, kRecords = 400, kOtherLines = 3000;
  PipeReader err;
  {
    StderrTo redirect(err.write_fd());
    std::thread other([fd = err.write_fd()] {
      for (int i = 0; i < kOtherLines; ++i) {
        std::string line = "other " + std::string(static_cast<size_t>(1 + i * 37 % 2000), 'o');
        line += '\n';
        EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        // Up to half of PIPE_BUF each, so that several fill one write and a chunk ends mid-batch.
        for (int n = 0; n < kRecords; ++n) {
          std::string run(static_cast<size_t>(1 + (t * 311 + n * 97) % (PIPE_BUF / 2)), 'r');
          Printf("t%d n%d %s", t, n, run.c_str());
        }
      });
    }
    for (auto& w : writers) w.join();
    other.join();
    Flush();
  }
  std::vector<std::string> records;
  int others = 0;
  for (const std::string& line : err.Lines()) {
    if (line.starts_with("other ") && line.find_first_not_of('o', 6) == std::string::npos) {
      ++others;
    } else {
      records.push_back(line);
    }
  }
  EXPECT_EQ(others, kOtherLines);
  CheckPerThreadOrder(records, kThreads, kRecords, "stderr");
  for (const std::string& r : records) {
    std::string run = r.substr(r.rfind(' ') + 1);
    ASSERT_EQ(run.find_first_not_of('r'), std::string::npos) << r.substr(0, 80);
  }
}

// While the writer is held up the queue fills; the caller then waits for room instead of dropping
// records or growing the queue without bound, and a record longer than the whole queue still
// goes out whole once there is room.
TEST(LogTest, AFullQueueHoldsCallersBackAndLosesNothing) {
  constexpr size_t kBody = 1000;
  const int total = static_cast<int>(4 * kPendingLimit / kBody);
  std::atomic<int> logged{0};
  std::atomic<bool> done{false};
  int logged_when_held = -1;
  std::vector<std::string> sunk;
  // Through the queue, which silenced standard error would bypass.
  int devnull = open("/dev/null", O_WRONLY);
  ASSERT_GE(devnull, 0);
  StderrTo redirect(devnull);
  SetSink([&](std::string_view r) {
    // The writer stays on the first record until the caller is held back (or, were the queue
    // unbounded, has logged everything).
    if (sunk.empty()) {
      while (CallersWaitingForRoom() == 0 && !done.load()) std::this_thread::yield();
      logged_when_held = logged.load();
    }
    sunk.emplace_back(r.substr(0, r.size() - 1));
  });
  std::thread caller([&] {
    std::string body(kBody, 'q');
    for (int n = 0; n < total; ++n) {
      Printf("t0 n%d %s", n, body.c_str());
      ++logged;
    }
    done = true;
  });
  caller.join();
  std::string huge(3 * kPendingLimit, 'h');
  Print("t0 n" + std::to_string(total) + " " + huge);
  SetSink(nullptr);
  close(devnull);

  // Held back once the batch the writer holds and a full queue behind it were logged: each holds
  // at most kPendingLimit / kBody records plus the one that filled it.
  EXPECT_GT(logged_when_held, 0);
  EXPECT_LE(logged_when_held, 2 * static_cast<int>(kPendingLimit / kBody + 1));
  CheckPerThreadOrder(sunk, 1, total + 1, "sink");
  ASSERT_FALSE(sunk.empty());
  EXPECT_EQ(sunk.back().substr(sunk.back().size() - huge.size()), huge);
}

// With standard error silenced the sink has a record by the time Print returns, after every
// record that was queued before it.
TEST(LogTest, SilencedRecordsReachTheSinkAtOnceAfterQueuedOnes) {
  constexpr int kQueued = 2000;
  std::mutex mu;
  std::vector<std::string> sunk;
  int devnull = open("/dev/null", O_WRONLY);
  ASSERT_GE(devnull, 0);
  {
    StderrTo redirect(devnull);
    SetSink([&](std::string_view r) {
      std::lock_guard lock(mu);
      sunk.emplace_back(r.substr(0, r.size() - 1));
    });
    for (int n = 0; n < kQueued; ++n) Printf("t0 n%d", n);
    SetStderrEnabled(false);
    Printf("t0 n%d", kQueued);
    std::vector<std::string> seen;
    {
      std::lock_guard lock(mu);
      seen = sunk;
    }
    SetSink(nullptr);
    SetStderrEnabled(true);
    CheckPerThreadOrder(seen, 1, kQueued + 1, "sink");
  }
  close(devnull);
}

constexpr int kChildThreads = 4, kChildRecords = 3000;

// The body of the child process NothingLoggedIsLostWhenTheProcessEnds starts: it logs from
// several threads, its sink writes to descriptor 3, and it ends the way LOG_TEST_CHILD_END names.
TEST(LogChild, LogsThenEnds) {
  const char* end = std::getenv("LOG_TEST_CHILD_END");
  if (end == nullptr) GTEST_SKIP() << "runs only as the child of another test";
  SetSink([](std::string_view r) { (void)!write(3, r.data(), r.size()); });
  std::vector<std::thread> writers;
  for (int t = 0; t < kChildThreads; ++t) {
    writers.emplace_back([t] {
      for (int n = 0; n < kChildRecords; ++n) Printf("t%d n%d", t, n);
    });
  }
  for (auto& w : writers) w.join();
  std::string how = end;
  if (how == "Fatal") Fatal("t4 n0 fatal");
  if (how == "Fatalf") Fatalf("t4 n0 %s", "fatalf");
  std::exit(0);
}

// A child process logs and ends by each way out: every record logged before reaches standard
// error and the sink, in order, before the process is gone.
TEST(LogTest, NothingLoggedIsLostWhenTheProcessEnds) {
  struct Case {
    const char* end;
    int status;
  };
  const Case cases[] = {{"exit", 0}, {"Fatal", 1}, {"Fatalf", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    PipeReader err, sunk;
    std::string end_env = std::string("LOG_TEST_CHILD_END=") + c.end;
    std::vector<char*> env{end_env.data(), nullptr};
    std::string filter = "--gtest_filter=LogChild.LogsThenEnds";
    char exe[] = "/proc/self/exe";
    std::vector<char*> argv{exe, filter.data(), nullptr};
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec: the parent has threads.
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, STDOUT_FILENO);
      dup2(err.write_fd(), STDERR_FILENO);
      dup2(sunk.write_fd(), 3);
      execve(exe, argv.data(), env.data());
      _exit(127);
    }
    err.CloseWriteEnd();
    sunk.CloseWriteEnd();
    auto from_stderr = err.Lines();
    auto from_sink = sunk.Lines();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    for (auto* lines : {&from_stderr, &from_sink}) {
      const char* where = lines == &from_stderr ? "stderr" : "sink";
      if (c.status != 0) {
        ASSERT_FALSE(lines->empty()) << where;
        EXPECT_NE(lines->back().find("t4 n0 fatal"), std::string::npos) << lines->back();
        lines->pop_back();
      }
      CheckPerThreadOrder(*lines, kChildThreads, kChildRecords, where);
    }
  }
}

}  // namespace
}  // namespace talvenor::platform::log
