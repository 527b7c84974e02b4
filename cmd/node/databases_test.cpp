#include "cmd/node/databases.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace talvenor::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StartupDb, OpensPrivateRegistersItsCloseAndNamesItsFailures) {
  char tmpl[] = "/tmp/node_db.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/relay_users.db";

  NodeContext ctx;
  auto db = OpenStartupDb(ctx, path, kLockWait, "user db");
  ASSERT_TRUE(db) << db.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ctx.cleanups.Order(), std::vector<std::string>{"close " + path});

  // While it is open, a second opener gives up after its lock wait with the step's context.
  NodeContext other;
  auto start = std::chrono::steady_clock::now();
  auto second = OpenStartupDb(other, path, 100ms, "user db");
  ASSERT_FALSE(second);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(second.error().message().rfind("user db: ", 0), 0u) << second.error().message();
  EXPECT_TRUE(second.error().Is(platform::kv::ErrTimeout())) << second.error().message();
  EXPECT_TRUE(other.cleanups.Order().empty());

  // The clean-up closes it: the file is free for the next opener.
  ctx.cleanups.RunAll();
  EXPECT_FALSE((*db)->View([](platform::kv::Txn&) { return platform::Ok(); }));
  auto third = OpenStartupDb(other, path, 100ms, "user db");
  EXPECT_TRUE(third) << third.error().message();
  other.cleanups.RunAll();
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace talvenor::node
