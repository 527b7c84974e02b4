/*
 * Runs the node's start-up in-process from a scratch working directory and checks what it leaves
 * behind: files and their modes, derived ports and addresses, log lines, bound sockets and the
 * clean-up list. The fixture hands out a NodeContext whose environment lookup reads a map instead
 * of the process environment. A test whose node started calls Shutdown before the context goes
 * away. The failing cases stop and join the pool themselves, because Startup returns at the
 * failing step without undoing the earlier ones.
 */
#include <arpa/inet.h>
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

// RunAll takes each entry off the list before calling it, so the second RunAll finds nothing and
// the count stays at 3.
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
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/node_startup.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    // Default paths such as data/ are relative, so the change of directory is what keeps one
    // test's files apart from another's. The working directory belongs to the whole process, so
    // these tests cannot share it across threads.
    fs::current_path(dir_);
    platform::log::SetStderrEnabled(false);
  }
  void TearDown() override {
    platform::log::SetStderrEnabled(true);
    // The contexts owned by the test body are already destroyed here; no sink may carry over into
    // the next test.
    platform::log::SetSink(nullptr);
    // Leave the directory before removing it: current_path() in the next SetUp throws when the
    // working directory no longer exists.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  // Builds a context without starting it. Only an absent PORT gets a free one; a PORT set to the
  // empty string is kept, which lets a case test how start-up treats it.
  std::unique_ptr<NodeContext> Context(std::map<std::string, std::string> env,
                                       std::vector<std::string> args = {}) {
    // Tests never listen on fixed ports: a free base port unless the case sets its own.
    if (!env.contains("PORT")) env["PORT"] = std::to_string(tests::process::FreeBasePort());
    auto ctx = std::make_unique<NodeContext>();
    ctx->args = std::move(args);
    // The map is captured by value because the lookup outlives this call. A missing name gives
    // nullopt and a name set to nothing gives "", so the two stay distinct for the settings code.
    ctx->getenv = [env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return ctx;
  }

  // Looks for a substring in each line of the ring, so a short text also matches inside longer
  // words. The ring has to exist, so call this after Startup.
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
  // The three listeners derive from this one port: with 9000 the WebSocket takes 9000, the
  // peer-to-peer host 9001 and TURN 9002.
  int port = ctx->config.Port;

  EXPECT_EQ(ctx->WebSocketPort(), port);
  EXPECT_EQ(ctx->P2pPort(), port + 1);
  EXPECT_EQ(ctx->TurnPort(), port + 2);
  EXPECT_EQ(ctx->flags.user_db, "data/relay_users.db");
  struct stat st {};
  ASSERT_EQ(::stat("data", &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions: owner
  // only, here and for the key files below.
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
  // Without -public-host the TURN URL falls back to loopback, but the SFU address stays empty.
  EXPECT_EQ(ctx->sfu_advertise_ip, "");
  EXPECT_TRUE(Logged(*ctx, "node signer pubkey: "));
  EXPECT_TRUE(Logged(*ctx, "admin UI disabled (no ADMIN_TOKEN)"));
  EXPECT_FALSE(ctx->admin_enabled);

  // The root cancellation is the last clean-up, and it reaches the background tasks.
  ASSERT_FALSE(ctx->cleanups.Order().empty());
  // Order() lists names as they will run, so back() is the entry pushed first and front() the one
  // pushed last.
  EXPECT_EQ(ctx->cleanups.Order().back(), "cancel the root cancellation signal");
  // Without the admin service the ban list is the last database opened, so the first closed.
  EXPECT_EQ(ctx->cleanups.Order().front(), "close data/relay_bans.db");
  ASSERT_NE(ctx->bans, nullptr);
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  // The flags come in as parameters because a coroutine copies those into its frame, while
  // captures would stay in the lambda object. Cancellation makes Sleep yield false, which ends the
  // loop and sets the second flag.
  auto task = [](std::atomic<bool>* started, std::atomic<bool>* ended) -> platform::Task<void> {
    started->store(true);
    while (co_await platform::runtime::Sleep(std::chrono::hours(1))) {
    }
    ended->store(true);
  };
  // Shutdown may only follow once the task has begun, or it could be cancelled before its first
  // line and prove nothing.
  ASSERT_TRUE(ctx->root->Spawn(ctx->pool->Next(), task(&started, &ended), "background"));
  while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Shutdown joins the pool before it returns, so the flag can be read right after it with no
  // further wait.
  Shutdown(*ctx);
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(Logged(*ctx, "shutting down..."));
  EXPECT_TRUE(ctx->cleanups.Order().empty());
}

// Checks precedence: the environment beats the file for the storage path, and flags are accepted
// both as two arguments and in the name=value form.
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
  // A database path not given as a flag follows the storage path, while the explicit users.db
  // above stays as written.
  EXPECT_EQ(ctx->flags.push_db, "from-env/relay_push.db");
  EXPECT_EQ(ctx->turn_url, "turn:198.51.100.4:" + std::to_string(port + 2));
  EXPECT_EQ(ctx->sfu_advertise_ip, "198.51.100.4");
  EXPECT_EQ(ctx->admin_token, "tok");
  EXPECT_TRUE(ctx->admin_enabled);
  EXPECT_FALSE(Logged(*ctx, "admin UI disabled"));
  EXPECT_FALSE(Logged(*ctx, "tok")) << "the admin token is never logged";
  Shutdown(*ctx);
}

// True when a socket of `type` can be bound on address:port now, that is, when no socket holds
// the port on that address or on every interface.
bool CanBind(int type, const char* address, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &at.sin_addr);
  // No address reuse option is set, so the kernel refuses a port that another socket holds. The
  // bind alone answers the question, and closing the socket gives the port back.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return ok;
}

TEST_F(StartupTest, ListenersBindTheListenAddressOnly) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    bool every_interface;
  };
  const Case cases[] = {
      {"every interface by default", {}, {}, true},
      {"environment", {{"LISTEN_ADDR", "127.0.0.1"}}, {}, false},
      {"flag over the file", {}, {"-listen-addr", "127.0.0.1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file names an address no listener here could bind, so a flag that did not win fails.
    std::ofstream("config.yaml") << (c.args.empty() ? "" : "listen_addr: 192.0.2.1\n");
    // The file is truncated for each case, so the cases without arguments run with an empty one.
    auto ctx = Context(c.env, c.args);
    auto s = Startup(*ctx);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_NE(ctx->turn_server, nullptr) << "the TURN relay did not start";
    const int port = ctx->config.Port;
    const std::pair<int, int> listeners[] = {
        {SOCK_STREAM, port}, {SOCK_STREAM, port + 1}, {SOCK_DGRAM, port + 2}};
    for (const auto& [type, at] : listeners) {
      SCOPED_TRACE(::testing::Message() << (type == SOCK_STREAM ? "tcp " : "udp ") << at);
      EXPECT_FALSE(CanBind(type, "127.0.0.1", at)) << "the node does not hold 127.0.0.1";
      // Another loopback address is free only when the node holds 127.0.0.1 alone.
      EXPECT_EQ(CanBind(type, "127.0.0.2", at), !c.every_interface);
    }
    EXPECT_TRUE(tests::process::WaitForTcpPort(port, std::chrono::seconds(5)));
    Shutdown(*ctx);
  }
  fs::remove("config.yaml");
}

// The flag "-admin-addr=" sets an empty address over the default, which turns the service off even
// with a token.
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
    // One line covers every disabled case, including the one that has a token but no address.
    EXPECT_EQ(Logged(*ctx, "admin UI disabled (no ADMIN_TOKEN)"), !c.enabled);
    EXPECT_FALSE(Logged(*ctx, "secret-token"));
    Shutdown(*ctx);
  }
}

TEST_F(StartupTest, FatalStepsStopStartUpWithTheirLine) {
  struct Case {
    const char* name;
    // Runs after data/ is removed and before Startup, to plant whatever makes the step fail.
    std::function<void()> setup;
    std::map<std::string, std::string> env;
    std::string error;
  };
  const Case cases[] = {
      {"bad config value", [] {}, {{"PORT", "eighty"}}, "config: environment variable PORT:"},
      {"listen address not an IP address",
       [] {},
       {{"LISTEN_ADDR", "localhost"}},
       "config: environment variable LISTEN_ADDR: \"localhost\" is not an IP address"},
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
    // The cases share one directory, so what the previous case planted or created must go first.
    fs::remove_all("data");
    c.setup();
    auto ctx = Context(c.env);
    // The log ring is the first step, so Logged has a ring to read even when the settings step
    // fails.
    auto s = Startup(*ctx);
    ASSERT_FALSE(s);
    // rfind from position 0 can match only at the start, so this is a prefix test; the rest of the
    // message may vary.
    EXPECT_EQ(s.error().message().rfind(c.error, 0), 0u) << s.error().message();
    // Nothing after the failing step ran.
    EXPECT_FALSE(Logged(*ctx, "admin UI disabled"));
    // An early failure can come before the pool exists. Otherwise its threads must end before the
    // context they use is destroyed.
    if (ctx->pool) {
      ctx->pool->Stop();
      ctx->pool->Join();
    }
  }
}

}  // namespace
}  // namespace talvenor::node
