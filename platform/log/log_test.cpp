#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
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

}  // namespace
}  // namespace talvenor::platform::log
