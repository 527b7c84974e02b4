#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "cmd/node/node.h"
#include "platform/log/log.h"
#include "tests/support/process/process.h"

namespace talvenor::node {
namespace {

namespace fs = std::filesystem;

TEST(Cleanups, RunInReverseOrderOnce) {
  Cleanups cleanups;
  std::vector<std::string> ran;
  for (const char* name : {"first", "second", "third"}) {
    cleanups.Push(name, [&ran, name] { ran.push_back(name); });
  }
  EXPECT_EQ(cleanups.Order(), (std::vector<std::string>{"third", "second", "first"}));
  cleanups.RunAll();
  EXPECT_EQ(ran, (std::vector<std::string>{"third", "second", "first"}));
  cleanups.RunAll();
  EXPECT_EQ(ran.size(), 3u);
}

// Runs start-up in a fresh working directory with the given environment.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/node_startup.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    platform::log::SetStderrEnabled(false);
  }
  void TearDown() override {
    platform::log::SetStderrEnabled(true);
    platform::log::SetSink(nullptr);
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  std::unique_ptr<NodeContext> Context(std::map<std::string, std::string> env,
                                       std::vector<std::string> args = {}) {
    // Tests never listen on fixed ports: a free base port unless the case sets its own.
    if (!env.contains("PORT")) env["PORT"] = std::to_string(tests::process::FreeBasePort());
    auto ctx = std::make_unique<NodeContext>();
    ctx->args = std::move(args);
    ctx->getenv = [env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return ctx;
  }

  static bool Logged(const NodeContext& ctx, const std::string& text) {
    auto lines = ctx.log_ring->Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  std::string dir_;
  fs::path old_cwd_;
};

TEST_F(StartupTest, DefaultsCreateTheStorageAndKeysAndShutdownEndsTheRoot) {
  // Everything at its default but the port.
  auto ctx = Context({});
  auto s = Startup(*ctx);
  ASSERT_TRUE(s) << s.error().message();
  int port = ctx->config.Port;

  EXPECT_EQ(ctx->WebSocketPort(), port);
  EXPECT_EQ(ctx->P2pPort(), port + 1);
  EXPECT_EQ(ctx->TurnPort(), port + 2);
  EXPECT_EQ(ctx->flags.user_db, "data/relay_users.db");
  struct stat st {};
  ASSERT_EQ(::stat("data", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* key : {"data/libp2p_ed25519.key", "data/node_ed25519.key",
                          "data/turn_auth_secret", "data/relay_bans.db"}) {
    ASSERT_EQ(::stat(key, &st), 0) << key;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
  }
  EXPECT_EQ(ctx->signer.public_key.size(), 32u);
  EXPECT_EQ(ctx->turn_secret.size(), 32u);
  EXPECT_EQ(ctx->home_node_addr,
            "/ip4/127.0.0.1/tcp/" + std::to_string(port + 1) + "/p2p/" + ctx->peer_id.ToString());
  EXPECT_EQ(ctx->turn_url, "turn:127.0.0.1:" + std::to_string(port + 2));
  EXPECT_EQ(ctx->sfu_advertise_ip, "");
  EXPECT_TRUE(Logged(*ctx, "node signer pubkey: "));
  EXPECT_TRUE(Logged(*ctx, "admin UI disabled (no ADMIN_TOKEN)"));
  EXPECT_FALSE(ctx->admin_enabled);

  // The root cancellation is the last clean-up, and it reaches the background tasks.
  ASSERT_FALSE(ctx->cleanups.Order().empty());
  EXPECT_EQ(ctx->cleanups.Order().back(), "cancel the root cancellation signal");
  // Without the admin service the ban list is the last database opened, so the first closed.
  EXPECT_EQ(ctx->cleanups.Order().front(), "close data/relay_bans.db");
  ASSERT_NE(ctx->bans, nullptr);
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  auto task = [](std::atomic<bool>* started, std::atomic<bool>* ended) -> platform::Task<void> {
    started->store(true);
    while (co_await platform::runtime::Sleep(std::chrono::hours(1))) {
    }
    ended->store(true);
  };
  ASSERT_TRUE(ctx->root->Spawn(ctx->pool->Next(), task(&started, &ended), "background"));
  while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Shutdown(*ctx);
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(Logged(*ctx, "shutting down..."));
  EXPECT_TRUE(ctx->cleanups.Order().empty());
}

TEST_F(StartupTest, EnvironmentAndFileSettingsReachTheSteps) {
  int port = tests::process::FreeBasePort();
  ASSERT_GT(port, 0);
  std::ofstream("config.yaml") << "port: " << port << "\nstorage_path: from-file\n";
  // An empty PORT counts as unset, so the file's port applies.
  auto ctx = Context({{"PORT", ""}, {"STORAGE_PATH", "from-env"}, {"ADMIN_TOKEN", "tok"}},
                     {"-public-host", "198.51.100.4", "--user-db=users.db"});
  auto s = Startup(*ctx);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(fs::is_directory("from-env"));
  EXPECT_FALSE(fs::exists("from-file"));
  EXPECT_TRUE(fs::exists("from-env/node_ed25519.key"));
  EXPECT_EQ(ctx->config.Port, port);
  EXPECT_EQ(ctx->flags.user_db, "users.db");
  EXPECT_EQ(ctx->flags.push_db, "from-env/relay_push.db");
  EXPECT_EQ(ctx->turn_url, "turn:198.51.100.4:" + std::to_string(port + 2));
  EXPECT_EQ(ctx->sfu_advertise_ip, "198.51.100.4");
  EXPECT_EQ(ctx->admin_token, "tok");
  EXPECT_TRUE(ctx->admin_enabled);
  EXPECT_FALSE(Logged(*ctx, "admin UI disabled"));
  EXPECT_FALSE(Logged(*ctx, "tok")) << "the admin token is never logged";
  Shutdown(*ctx);
}

TEST_F(StartupTest, AdminServiceNeedsBothTokenAndAddress) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    bool enabled;
  };
  const Case cases[] = {
      {"no token", {}, {}, false},
      {"empty token", {{"ADMIN_TOKEN", ""}}, {}, false},
      {"token without address", {{"ADMIN_TOKEN", "secret-token"}}, {"-admin-addr="}, false},
      {"token and default address", {{"ADMIN_TOKEN", "secret-token"}}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = Context(c.env, c.args);
    auto s = Startup(*ctx);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(ctx->admin_enabled, c.enabled);
    EXPECT_EQ(Logged(*ctx, "admin UI disabled (no ADMIN_TOKEN)"), !c.enabled);
    EXPECT_FALSE(Logged(*ctx, "secret-token"));
    Shutdown(*ctx);
  }
}

TEST_F(StartupTest, FatalStepsStopStartUpWithTheirLine) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::map<std::string, std::string> env;
    std::string error;
  };
  const Case cases[] = {
      {"bad config value", [] {}, {{"PORT", "eighty"}}, "config: environment variable PORT:"},
      {"storage is a file",
       [] { std::ofstream("data") << "x"; },
       {},
       "mkdir storage: mkdir ./data: not a directory"},
      {"63-byte node key",
       [] {
         fs::create_directory("data");
         std::ofstream("data/node_ed25519.key") << std::string(63, 'k');
       },
       {},
       "node signer: node key len = 63, want 64"},
      {"ban db is a directory",
       [] { fs::create_directories("data/relay_bans.db"); },
       {},
       "open ban db: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("data");
    c.setup();
    auto ctx = Context(c.env);
    auto s = Startup(*ctx);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message().rfind(c.error, 0), 0u) << s.error().message();
    // Nothing after the failing step ran.
    EXPECT_FALSE(Logged(*ctx, "admin UI disabled"));
    if (ctx->pool) {
      ctx->pool->Stop();
      ctx->pool->Join();
    }
  }
}

}  // namespace
}  // namespace talvenor::node
