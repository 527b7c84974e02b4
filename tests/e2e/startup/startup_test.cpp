// The real node binary: start-up in an empty directory, its files, restart, fatal start-up
// failures and the signals that end it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/encoding/encoding.h"
#include "tests/support/process/node.h"
#include "tests/support/process/process.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
using tests::process::Process;
using tests::process::ReadFile;
using tests::process::TempDir;

// Start-up under the sanitizers on a loaded 2-core machine can take a while.
constexpr auto kStartTimeout = 60s;
constexpr auto kExitTimeout = 30s;

// The node in dir, on a free base port, without waiting for any line (some cases never start).
std::unique_ptr<Process> StartNode(const std::string& dir, std::vector<std::string> args = {},
                                   std::map<std::string, std::string> env = {}) {
  auto node = tests::process::StartNode(TALVENOR_NODE_BIN, dir,
                                        {.args = std::move(args),
                                         .env = std::move(env),
                                         .ready_line = "",
                                         .wait_for_listener = false});
  EXPECT_NE(node.process, nullptr) << node.error;
  return std::move(node.process);
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(NodeStartup, FreshDirectoryThenRestartKeepsTheKeys) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string signer_line;
  std::string libp2p_key;
  // First run ends with SIGTERM, the second (same directory) with SIGINT.
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo == SIGTERM ? "SIGTERM" : "SIGINT");
    // Waited for until it serves: a base port another test took meanwhile is replaced.
    auto started = tests::process::StartNode(TALVENOR_NODE_BIN, dir.path());
    std::unique_ptr<Process> node = std::move(started.process);
    ASSERT_NE(node, nullptr) << started.error;
    auto line = node->WaitForLine("node signer pubkey: ", kStartTimeout);
    ASSERT_TRUE(line) << node->Stderr();
    ASSERT_TRUE(node->WaitForLine("admin UI disabled (no ADMIN_TOKEN)", kStartTimeout))
        << node->Stderr();
    // Every record carries the local date and time.
    EXPECT_TRUE(std::regex_search(
        *line, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} node signer pubkey: )")))
        << *line;

    std::string data = dir.Path("data");
    EXPECT_EQ(Mode(data), 0700u);
    for (const char* name : {"libp2p_ed25519.key", "node_ed25519.key", "turn_auth_secret"}) {
      EXPECT_EQ(Mode(data + "/" + name), 0600u) << name;
    }
    std::string node_key = ReadFile(data + "/node_ed25519.key");
    ASSERT_EQ(node_key.size(), 64u);
    std::string pubkey = platform::encoding::RawUrlEncode(node_key.substr(32));
    EXPECT_EQ(line->substr(line->find("pubkey: ") + 8), pubkey);
    EXPECT_EQ(ReadFile(data + "/turn_auth_secret").size(), 32u);
    EXPECT_FALSE(std::filesystem::exists(data + "/relay_audit.db"));

    if (signer_line.empty()) {
      signer_line = line->substr(line->find("pubkey: "));
      libp2p_key = ReadFile(data + "/libp2p_ed25519.key");
      EXPECT_FALSE(libp2p_key.empty());
    } else {
      EXPECT_EQ(line->substr(line->find("pubkey: ")), signer_line) << "the key file is reused";
      EXPECT_EQ(ReadFile(data + "/libp2p_ed25519.key"), libp2p_key);
    }

    ASSERT_TRUE(node->Signal(signo));
    EXPECT_EQ(node->Wait(kExitTimeout), 0) << node->Stderr();
    EXPECT_EQ(node->StderrLines("shutting down...").size(), 1u) << node->Stderr();
  }
}

TEST(NodeStartup, FatalFailuresAreOneLineAndStatusOne) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::map<std::string, std::string> env;
    std::string line;  // how the fatal line ends
  };
  const Case cases[] = {
      {"63-byte node key",
       [](const TempDir& d) {
         std::filesystem::create_directory(d.Path("data"));
         std::ofstream(d.Path("data/node_ed25519.key")) << std::string(63, 'k');
       },
       {},
       "node signer: node key len = 63, want 64"},
      {"65-byte node key",
       [](const TempDir& d) {
         std::filesystem::create_directory(d.Path("data"));
         std::ofstream(d.Path("data/node_ed25519.key")) << std::string(65, 'k');
       },
       {},
       "node signer: node key len = 65, want 64"},
      {"bad configuration value",
       [](const TempDir& d) { std::ofstream(d.Path("config.yaml")) << "storage_gb: lots\n"; },
       {},
       "config: config.yaml key \"storage_gb\": cannot convert \"lots\" to an integer"},
      {"storage path is a file",
       [](const TempDir& d) { std::ofstream(d.Path("data")) << "x"; },
       {},
       "mkdir storage: mkdir ./data: not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir);
    auto node = StartNode(dir.path(), {}, c.env);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->Wait(kStartTimeout), 1) << node->Stderr();
    // Earlier steps may have logged; the fatal message is the one last line, and nothing that
    // closes what they opened adds to it (no sanitizer report either).
    auto lines = node->StderrLines();
    ASSERT_FALSE(lines.empty()) << node->Stderr();
    EXPECT_TRUE(lines.back().ends_with(c.line)) << node->Stderr();
    EXPECT_EQ(node->StderrLines(c.line).size(), 1u) << node->Stderr();
    EXPECT_TRUE(node->StderrLines("shutting down...").empty()) << node->Stderr();
    EXPECT_TRUE(
        std::regex_search(lines.back(), std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
        << lines.back();
  }
}

TEST(NodeStartup, HelpAndBadFlags) {
  TempDir dir;
  auto help = StartNode(dir.path(), {"-h"});
  ASSERT_NE(help, nullptr);
  EXPECT_EQ(help->Wait(kExitTimeout), 0);
  for (const char* text : {"-bootstrap-peer", "libp2p multiaddr of a bootstrap relay (repeatable)",
                           "-sfu-loopback", "-admin-addr"}) {
    EXPECT_NE(help->Stderr().find(text), std::string::npos) << text;
  }

  auto bad = StartNode(dir.path(), {"-no-such-flag"});
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->Wait(kExitTimeout), 2);
  EXPECT_NE(bad->Stderr().find("flag provided but not defined: -no-such-flag"), std::string::npos)
      << bad->Stderr();
  EXPECT_FALSE(std::filesystem::exists(dir.Path("data"))) << "nothing is created on a bad flag";
}

}  // namespace
}  // namespace talvenor
