/*
 * Checks which source wins for each setting, which values are refused and what the error text
 * says. Most tests are tables: for each row the old config.yaml is removed, a new one is written
 * if the row has one, and LoadWith runs LoadFrom on the fixture's directory with the row's map as
 * the environment. That keeps them independent of the real working directory and process
 * environment. Only the last test calls Load itself, and it has to change both and put them back.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace talvenor::config {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory per test. Rows within one test share it, which is why the loops clear the
// file themselves.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/config_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opening truncates, so a second call replaces the earlier text, and the temporary stream is
  // closed before the function returns.
  void WriteFile(const std::string& text) { std::ofstream(dir_ + "/config.yaml") << text; }

  platform::Result<Config> LoadWith(const std::map<std::string, std::string>& env) {
    // The lookup holds env by reference, which is fine because LoadFrom is done with it before
    // LoadWith returns.
    return LoadFrom(dir_, [&env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  }

  std::string dir_;
};

// One row: the file and environment to load, then the values expected from them. A row that leaves
// a setting out expects its default.
struct PrecedenceCase {
  const char* name;
  const char* file;  // nullptr: no configuration file
  std::map<std::string, std::string> env;
  int port;
  std::string storage_path;
  int64_t storage_gb;
  std::vector<std::string> bootstrap;
};

TEST_F(ConfigTest, EnvironmentWinsOverFileWhichWinsOverDefaults) {
  // Precedence is decided per setting, not per source: in "environment over file" only
  // STORAGE_PATH is set, so the path comes from the environment while port 9100 and storage 3
  // still come from the file.
  const PrecedenceCase cases[] = {
      {"defaults", nullptr, {}, 8765, "./data", 10, {}},
      {"empty file", "", {}, 8765, "./data", 10, {}},
      {"file only",
       "port: 9100\nstorage_path: /srv/relay\nstorage_gb: 3\nbootstrap_nodes: "
       "[/ip4/1.2.3.4/tcp/1]\n",
       {},
       9100,
       "/srv/relay",
       3,
       {"/ip4/1.2.3.4/tcp/1"}},
      {"environment only",
       nullptr,
       {{"PORT", "9200"}, {"STORAGE_PATH", "/env"}, {"STORAGE_GB", "7"}},
       9200,
       "/env",
       7,
       {}},
      {"environment over file",
       "port: 9100\nstorage_path: /file\nstorage_gb: 3\n",
       {{"STORAGE_PATH", "/env"}},
       9100,
       "/env",
       3,
       {}},
      {"empty variable counts as unset", "port: 9100\n", {{"PORT", ""}}, 9100, "./data", 10, {}},
      {"file keys match without regard to case",
       "Port: 9300\nSTORAGE_PATH: x\n",
       {},
       9300,
       "x",
       10,
       {}},
      {"null value keeps the default", "port:\nstorage_path: y\n", {}, 8765, "y", 10, {}},
      {"quoted number and unknown keys",
       "port: '9400'\nextra: [1, 2]\n",
       {},
       9400,
       "./data",
       10,
       {}},
      {"bootstrap as one value",
       "bootstrap_nodes: /ip4/5.6.7.8/tcp/2\n",
       {},
       8765,
       "./data",
       10,
       {"/ip4/5.6.7.8/tcp/2"}},
      {"only the upper-case variable is read", nullptr, {{"port", "1"}}, 8765, "./data", 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a row with no file would read the one left by the row before it. Removing a
    // file that does not exist is not an error.
    fs::remove(dir_ + "/config.yaml");
    if (c.file) WriteFile(c.file);
    auto cfg = LoadWith(c.env);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->Port, c.port);
    EXPECT_EQ(cfg->StoragePath, c.storage_path);
    EXPECT_EQ(cfg->StorageGB, c.storage_gb);
    EXPECT_EQ(cfg->Bootstrap, c.bootstrap);
  }
}

TEST_F(ConfigTest, ReceiveBudgetFromEnvironmentFileOrDefault) {
  // Zero can stand for a refusal because the smallest accepted budget is 1. The refused rows are a
  // value below the range, a fraction, and 1048577, which is one more than kMaxReceiveBudgetMB.
  struct Case {
    const char* file;
    std::map<std::string, std::string> env;
    int64_t want;  // 0: refused
  } cases[] = {
      {nullptr, {}, kDefaultReceiveBudgetMB},
      {"receive_budget_mb: 64\n", {}, 64},
      {"receive_budget_mb: 64\n", {{"RECEIVE_BUDGET_MB", "128"}}, 128},
      {nullptr, {{"RECEIVE_BUDGET_MB", "0"}}, 0},
      {nullptr, {{"RECEIVE_BUDGET_MB", "2048.5"}}, 0},
      {"receive_budget_mb: 1048577\n", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "no file");
    fs::remove(dir_ + "/config.yaml");
    if (c.file) WriteFile(c.file);
    auto cfg = LoadWith(c.env);
    // Compares success with expectation in both directions, so a wrongly accepted value fails the
    // test just as a wrongly refused one does.
    ASSERT_EQ(static_cast<bool>(cfg), c.want != 0);
    if (cfg) {
      EXPECT_EQ(cfg->ReceiveBudgetMB, c.want);
    }
  }
}

TEST_F(ConfigTest, FederationAuthFromEnvironmentFileOrDefault) {
  // The row with an empty variable shows the fallback to the file's "require"; the one with
  // "Require" shows that values, unlike file keys, are matched with regard to case.
  struct Case {
    const char* file;
    std::map<std::string, std::string> env;
    const char* want;  // nullptr: refused
  } cases[] = {
      {nullptr, {}, "check"},
      {"federation_auth: require\n", {}, "require"},
      {"federation_auth: require\n", {{"FEDERATION_AUTH", "off"}}, "off"},
      {"federation_auth: require\n", {{"FEDERATION_AUTH", ""}}, "require"},
      {nullptr, {{"FEDERATION_AUTH", "Require"}}, nullptr},
      {"federation_auth: strict\n", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "no file");
    fs::remove(dir_ + "/config.yaml");
    if (c.file) WriteFile(c.file);
    auto cfg = LoadWith(c.env);
    ASSERT_EQ(static_cast<bool>(cfg), c.want != nullptr);
    if (cfg) {
      EXPECT_EQ(cfg->FederationAuth, c.want);
    } else {
      // Whichever source the bad value came from, the message has to name the setting.
      EXPECT_NE(cfg.error().message().find("federation_auth"), std::string::npos);
    }
  }
}

TEST_F(ConfigTest, ListenAddrIsAnIpLiteralFromEnvironmentFileOrEveryInterface) {
  // The refused rows cover a host name, an address with a port, a bracketed IPv6 address, too few
  // parts and a part above 255. The bracketed value in the last row is a YAML list, so it fails on
  // its shape before any address check.
  struct Case {
    const char* file;
    std::map<std::string, std::string> env;
    const char* want;   // nullptr: refused
    const char* error;  // part of the refusal
  } cases[] = {
      {nullptr, {}, "", nullptr},
      {"listen_addr: 127.0.0.1\n", {}, "127.0.0.1", nullptr},
      {"listen_addr: \"::1\"\n", {}, "::1", nullptr},
      {"listen_addr: 127.0.0.1\n", {{"LISTEN_ADDR", "10.0.0.7"}}, "10.0.0.7", nullptr},
      {"listen_addr: 127.0.0.1\n", {{"LISTEN_ADDR", ""}}, "127.0.0.1", nullptr},
      {nullptr, {{"LISTEN_ADDR", "0.0.0.0"}}, "0.0.0.0", nullptr},
      {nullptr,
       {{"LISTEN_ADDR", "localhost"}},
       nullptr,
       "environment variable LISTEN_ADDR: \"localhost\" is not an IP address"},
      {nullptr, {{"LISTEN_ADDR", "127.0.0.1:8765"}}, nullptr, "is not an IP address"},
      {nullptr, {{"LISTEN_ADDR", "[::1]"}}, nullptr, "is not an IP address"},
      {nullptr, {{"LISTEN_ADDR", "1.2.3"}}, nullptr, "is not an IP address"},
      {"listen_addr: 256.0.0.1\n", {}, nullptr, "config.yaml key \"listen_addr\": \"256.0.0.1\""},
      {"listen_addr: [127.0.0.1]\n", {}, nullptr, "want a single value"},
  };
  for (const auto& c : cases) {
    // Each row sets at most one variable, so the first map entry is enough to label it.
    SCOPED_TRACE(::testing::Message() << (c.file ? c.file : "no file") << " LISTEN_ADDR="
                                      << (c.env.empty() ? "unset" : c.env.begin()->second));
    fs::remove(dir_ + "/config.yaml");
    if (c.file) WriteFile(c.file);
    auto cfg = LoadWith(c.env);
    ASSERT_EQ(static_cast<bool>(cfg), c.want != nullptr)
        << (cfg ? cfg->ListenAddr : cfg.error().message());
    if (cfg) {
      EXPECT_EQ(cfg->ListenAddr, c.want);
    } else {
      // c.error is null only in rows that expect success, and the ASSERT above has already ended
      // the test if such a row was refused, so find does not get a null pointer here.
      EXPECT_NE(cfg.error().message().find(c.error), std::string::npos) << cfg.error().message();
    }
  }
}

TEST_F(ConfigTest, UnreadableFileIsIgnored) {
  // Reading from a directory yields no characters, so ReadFile returns no entries and the
  // environment and defaults decide alone.
  fs::create_directory(dir_ + "/config.yaml");  // exists but cannot be read as a file
  auto cfg = LoadWith({{"PORT", "9000"}});
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Port, 9000);
  EXPECT_EQ(cfg->StoragePath, "./data");
}

// One row that must be refused. The error is matched as a substring, so a row can pin down the
// source and value or just the kind of refusal.
struct BadCase {
  const char* name;
  const char* file;
  std::map<std::string, std::string> env;
  const char* error;  // expected part of the error text
};

TEST_F(ConfigTest, ValuesThatDoNotConvertAreErrors) {
  // Two rows sit just past a limit. Port 65534 would need 65536 as its third port, beyond the
  // largest port number 65535. Storage 8589934592 is 2^33, and 2^33 shifted left by 30 is 2^63,
  // one more than int64_t can hold.
  const BadCase cases[] = {
      {"env port not a number",
       nullptr,
       {{"PORT", "abc"}},
       "environment variable PORT: cannot convert \"abc\" to an integer"},
      {"env port with trailing text", nullptr, {{"PORT", "80x"}}, "cannot convert \"80x\""},
      {"env storage_gb fraction",
       nullptr,
       {{"STORAGE_GB", "1.5"}},
       "environment variable STORAGE_GB: cannot convert \"1.5\""},
      {"file port not a number",
       "port: eighty\n",
       {},
       "config.yaml key \"port\": cannot convert \"eighty\" to an integer"},
      {"file port a list", "port: [1, 2]\n", {}, "config.yaml key \"port\": want a single value"},
      {"file storage_path a map", "storage_path: {a: b}\n", {}, "want a single value"},
      {"port beyond the last usable base", nullptr, {{"PORT", "65534"}}, "out of range"},
      {"port zero", "port: 0\n", {}, "out of range"},
      {"negative storage", nullptr, {{"STORAGE_GB", "-1"}}, "out of range"},
      {"storage too large to count in bytes",
       nullptr,
       {{"STORAGE_GB", "8589934592"}},
       "out of range"},
      {"bootstrap list of maps", "bootstrap_nodes:\n  - {a: b}\n", {}, "want a list of values"},
      {"broken yaml", "port: [1\n", {}, "config.yaml:"},
      {"document not a mapping", "- a\n- b\n", {}, "not a mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ + "/config.yaml");
    if (c.file) WriteFile(c.file);
    auto cfg = LoadWith(c.env);
    // A row that loads by mistake ends the test here, before error() is called on a successful
    // result.
    ASSERT_FALSE(cfg);
    EXPECT_NE(cfg.error().message().find(c.error), std::string::npos) << cfg.error().message();
  }
}

TEST_F(ConfigTest, EnvironmentValueIsCheckedEvenWhenTheFileIsFine) {
  WriteFile("port: 9100\n");
  // The bad variable is an error in itself; the loader does not fall back to the file's valid
  // 9100.
  EXPECT_FALSE(LoadWith({{"PORT", "nine"}}));
  // And a good environment value hides a bad one in the file, which is never read.
  WriteFile("port: nine\n");
  auto cfg = LoadWith({{"PORT", "9100"}});
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Port, 9100);
}

// The working directory and the environment belong to the whole process, so this test restores
// both before its first check on the result. An ASSERT returns at once, and a failure before the
// cleanup would leave later tests in a changed process.
TEST(ConfigLoad, ReadsTheWorkingDirectoryAndProcessEnvironment) {
  char tmpl[] = "/tmp/config_load.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  auto old = fs::current_path();
  fs::current_path(tmpl);
  // The file sets both values and the environment only one, so a single load shows both sources in
  // use: the port must come from the file and the path from the variable.
  std::ofstream("config.yaml") << "port: 9500\nstorage_path: from-file\n";
  setenv("STORAGE_PATH", "from-env", 1);
  auto cfg = Load();
  unsetenv("STORAGE_PATH");
  // Leaves the temporary directory before it is deleted, so the process is not left in one that no
  // longer exists.
  fs::current_path(old);
  fs::remove_all(tmpl);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Port, 9500);
  EXPECT_EQ(cfg->StoragePath, "from-env");
}

}  // namespace
}  // namespace talvenor::config
