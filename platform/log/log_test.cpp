#include "platform/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace talvenor::platform::log
