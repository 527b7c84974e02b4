/*
 * Checks line splitting with a table of writes, overflow by one line and by one long block,
 * writers running beside a reader, and delivery from the process logger. Stored contents are
 * compared through Lines(), oldest first. The last test changes the logger's global settings and
 * puts them back.
 */
#include "internal/logbuf/logbuf.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/log/log.h"

namespace talvenor::logbuf {
namespace {

using Lines = std::vector<std::string>;

TEST(RingTest, SplitsBlocksIntoLines) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"empty lines dropped", {"a\n\nb\n"}, {"a", "b"}},
      {"empty block", {""}, {}},
      {"no trailing line feed", {"one", "two\n"}, {"one", "two"}},
      {"line feeds only", {"\n\n\n"}, {}},
      {"carriage returns kept", {"a\r\nb\r"}, {"a\r", "b\r"}},
      {"record with inner line feeds",
       {"2026/01/01 00:00:00 first\nsecond\n"},
       {"2026/01/01 00:00:00 first", "second"}},
  };
  for (const auto& tc : cases) {
    // A fresh ring for each case, with room for 10 lines, so no case loses lines to overflow.
    Ring ring(10);
    for (const auto& w : tc.writes) EXPECT_EQ(ring.Write(w), w.size()) << tc.name;
    EXPECT_EQ(ring.Lines(), tc.want) << tc.name;
  }
}

TEST(RingTest, KeepsOnlyTheNewestLines) {
  Ring ring;
  ASSERT_EQ(ring.size(), 1000u);
  for (int i = 1; i <= 1001; ++i) ring.Write("line " + std::to_string(i) + "\n");
  Lines lines = ring.Lines();
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 1001");

  // One block longer than the ring keeps its own last lines.
  Ring small(3);
  small.Write("old\n");
  // Ten bytes are five digits and five line feeds; the whole block is reported although only three
  // lines stay.
  EXPECT_EQ(small.Write("1\n2\n3\n4\n5\n"), 10u);
  EXPECT_EQ(small.Lines(), (Lines{"3", "4", "5"}));

  // The copy belongs to the caller.
  Lines copy = small.Lines();
  small.Write("6\n");
  EXPECT_EQ(copy, (Lines{"3", "4", "5"}));
}

TEST(RingTest, ConcurrentWritersAndReaders) {
  Ring ring(100);
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 2000;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&ring, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        ring.Write("w" + std::to_string(w) + " " + std::to_string(i) + "\n");
      }
    });
  }
  threads.emplace_back([&ring] {
    for (int i = 0; i < 2000; ++i) {
      Lines lines = ring.Lines();
      // A failed ASSERT returns from this lambda only, ending the reader; the test thread still
      // joins it.
      ASSERT_LE(lines.size(), 100u);
      for (const auto& l : lines) ASSERT_EQ(l[0], 'w');
    }
  });
  for (auto& t : threads) t.join();
  Lines lines = ring.Lines();
  ASSERT_EQ(lines.size(), 100u);
  // Each writer's lines stay in its own order.
  std::vector<int> last(kWriters, -1);
  for (const auto& l : lines) {
    // In "w3 1999" the writer is 3 and the number starts at index 3; one digit is enough for four
    // writers.
    int w = l[1] - '0';
    int i = std::stoi(l.substr(3));
    EXPECT_GT(i, last[w]) << l;
    last[w] = i;
  }
}

TEST(RingTest, ReceivesTheProcessLog) {
  Ring ring(10);
  platform::log::SetStderrEnabled(false);
  platform::log::SetSink([&ring](std::string_view record) { ring.Write(record); });
  platform::log::Print("hello ring");
  // The sink holds the ring by reference, so it is removed before the ring is destroyed, and ahead
  // of the ASSERT, which could leave the test early.
  platform::log::SetSink({});
  platform::log::SetStderrEnabled(true);
  Lines lines = ring.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // "YYYY/MM/DD HH:MM:SS " then the message.
  EXPECT_EQ(lines[0].size(), 20u + 10u);
  EXPECT_EQ(lines[0].substr(20), "hello ring");
}

}  // namespace
}  // namespace talvenor::logbuf
