/*
 * Exercises the key loaders and WritePrivateFile against real files in a temporary directory. The
 * tests create, reload and damage files, then compare the returned key, the bytes on disk and the
 * file mode. The mode doubles as evidence: files planted with 0644 keep it when they are merely
 * read and turn to 0600 when they are replaced. Errors are matched by their leading text, since
 * the rest may depend on the system.
 */
#include "cmd/node/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace talvenor::node {
namespace {

namespace fs = std::filesystem;
namespace p2p = platform::p2p;
namespace crypto = platform::crypto;

// Gives each test a fresh directory, so files from one test cannot influence another.
class KeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/node_keys.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The mode is set by a separate chmod because a stream creates files with the default mode cut
  // by the umask, and leaves the mode of an existing file alone.
  static void Write(const std::string& path, const std::string& data, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary) << data;
    ::chmod(path.c_str(), mode);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask keeps the set-id and sticky bits as well as the permissions, so a comparison with
    // 0600 also proves that those are clear.
    return st.st_mode & 07777;
  }

  std::string dir_;
};

// Covers the first start and a restart: the first call finds no file and generates, the second
// must return the same key from disk.
TEST_F(KeyFiles, NodeSignerIsCreatedOnceAndReloaded) {
  std::string path = Path(kNodeKeyFile);
  auto created = LoadOrCreateNodeSigner(path);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(Mode(path), 0600u);
  std::string file = Read(path);
  ASSERT_EQ(file.size(), 64u);
  EXPECT_EQ(created->private_key.Bytes(), file);
  // The file is 64 bytes, seed in 0..31 and public key in 32..63, so the tail from offset 32 is
  // the public half.
  EXPECT_EQ(created->public_key.Bytes(), file.substr(32));

  // The public half belongs to the seed: a signature made with the key verifies under it.
  EXPECT_TRUE(created->private_key.MatchesSeed());
  EXPECT_TRUE(
      crypto::Verify(created->public_key, "hello", crypto::Sign(created->private_key, "hello")));

  auto again = LoadOrCreateNodeSigner(path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->private_key.Bytes(), created->private_key.Bytes());
  EXPECT_EQ(again->public_key, created->public_key);
}

// The file is the key as it stands: its halves are not re-derived, so what was on disk before
// signs and announces exactly as before.
TEST_F(KeyFiles, NodeSignerTakesTheFileAsItIs) {
  std::string path = Path(kNodeKeyFile);
  const std::string seed(32, 's');
  const std::string announced(32, 'p');
  // The second half is not derived from the seed, so a loader that recomputed the public key would
  // return something other than the 'p' bytes.
  Write(path, seed + announced);
  auto signer = LoadOrCreateNodeSigner(path);
  ASSERT_TRUE(signer) << signer.error().message();
  EXPECT_EQ(signer->private_key.Bytes(), seed + announced);
  EXPECT_EQ(signer->public_key.Bytes(), announced);
  EXPECT_EQ(Read(path), seed + announced) << "a loaded file is never rewritten";
}

// An existing file that cannot serve as the signing key must give an error, not a fresh key. The
// sizes lie one byte either side of 64, and the empty file is refused for its length rather than
// treated as missing.
TEST_F(KeyFiles, NodeSignerRefusals) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> setup;
    const char* error;
  };
  const Case cases[] = {
      {"63 bytes", [](const std::string& p) { Write(p, std::string(63, 'k')); },
       "node key len = 63, want 64"},
      {"65 bytes", [](const std::string& p) { Write(p, std::string(65, 'k')); },
       "node key len = 65, want 64"},
      {"empty file", [](const std::string& p) { Write(p, ""); }, "node key len = 0, want 64"},
      {"a directory", [](const std::string& p) { fs::create_directory(p); }, "read node key: "},
      {"unreadable", [](const std::string& p) { Write(p, std::string(64, 'k'), 0); },
       "read node key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own path, such as "node_63 bytes", so no case meets what an earlier one
    // left.
    std::string path = Path(std::string("node_") + c.name);
    c.setup(path);
    if (std::string(c.name) == "unreadable" && ::geteuid() == 0) continue;  // root reads anything
    auto signer = LoadOrCreateNodeSigner(path);
    ASSERT_FALSE(signer);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(signer.error().message().rfind(c.error, 0), 0u) << signer.error().message();
  }
  // The parent directory is missing, so the read fails with ENOENT, the loader generates a key,
  // and the error comes from the write step.
  auto missing_dir = LoadOrCreateNodeSigner(Path("missing/node_ed25519.key"));
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().message().rfind("write node key: ", 0), 0u)
      << missing_dir.error().message();
}

TEST_F(KeyFiles, TurnSecretKeepsLongFilesAndReplacesShortOnes) {
  struct Case {
    const char* name;
    std::optional<std::string> existing;  // nullopt: no file
    bool kept;
  };
  // The boundary is 32 bytes: 31 are replaced, 32 are kept, and 40 are returned whole rather than
  // cut to 32.
  const Case cases[] = {
      {"missing", std::nullopt, false},          {"empty", std::string(), false},
      {"31 bytes", std::string(31, 's'), false}, {"32 bytes", std::string(32, 's'), true},
      {"40 bytes", std::string(40, 's'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Path(std::string("turn_") + c.name);
    // Planted with a mode the loader never writes, so the checks below can tell a file that was
    // read from one that was replaced.
    if (c.existing) Write(path, *c.existing, 0644);
    auto secret = LoadOrCreateTurnSecret(path);
    ASSERT_TRUE(secret) << secret.error().message();
    if (c.kept) {
      EXPECT_EQ(*secret, *c.existing);
      EXPECT_EQ(Mode(path), 0644u) << "a usable file is only read";
    } else {
      EXPECT_EQ(secret->size(), 32u);
      // Rules out a short file of 's' bytes being padded to full length instead of replaced.
      EXPECT_NE(*secret, std::string(32, 's'));
      EXPECT_EQ(Read(path), *secret);
      EXPECT_EQ(Mode(path), 0600u);
    }
  }
  // Two fresh secrets differ: they come from the random source, not a constant.
  auto a = LoadOrCreateTurnSecret(Path("turn_a"));
  auto b = LoadOrCreateTurnSecret(Path("turn_b"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);

  // Reading fails because the directory is missing; that alone leads to a new secret, and the
  // failure to store it is what reaches the caller.
  auto unwritable = LoadOrCreateTurnSecret(Path("missing/turn_auth_secret"));
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().message().rfind("write secret: ", 0), 0u)
      << unwritable.error().message();
}

TEST_F(KeyFiles, Libp2pKeyIsReloadedAndUnusableFilesAreReplaced) {
  std::string path = Path(kLibp2pKeyFile);
  auto created = LoadOrCreateLibp2pKey(path);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(Mode(path), 0600u);
  auto decoded = p2p::PrivateKey::Unmarshal(Read(path));
  ASSERT_TRUE(decoded) << "the file holds the libp2p private-key encoding";
  EXPECT_EQ(decoded->Raw(), created->Raw());
  // The peer ID is derived from the public key, so comparing IDs shows whether the node kept its
  // identity.
  p2p::PeerId first = p2p::PeerId::FromPublicKey(created->Public());

  auto reloaded = LoadOrCreateLibp2pKey(path);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(p2p::PeerId::FromPublicKey(reloaded->Public()), first);

  // Taken before the loop overwrites the file, as the truncated case needs a valid encoding to
  // shorten by one byte.
  std::string valid = Read(path);
  const std::pair<const char*, std::string> unusable[] = {
      {"garbage", "not a protobuf at all"},
      {"empty", ""},
      {"truncated encoding", valid.substr(0, valid.size() - 1)},
  };
  for (const auto& [name, content] : unusable) {
    SCOPED_TRACE(name);
    // All cases reuse one path, so each overwrites the valid key that the previous round
    // generated.
    Write(path, content, 0644);
    auto replaced = LoadOrCreateLibp2pKey(path);
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_NE(p2p::PeerId::FromPublicKey(replaced->Public()), first) << "a new identity";
    // The replacement must also be the key on disk, otherwise the next start would take yet
    // another identity.
    auto on_disk = p2p::PrivateKey::Unmarshal(Read(path));
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->Raw(), replaced->Raw());
    EXPECT_EQ(Mode(path), 0600u);
  }

  auto unwritable = LoadOrCreateLibp2pKey(Path("missing/libp2p_ed25519.key"));
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().message().rfind("write libp2p key: ", 0), 0u)
      << unwritable.error().message();
}

TEST_F(KeyFiles, PrivateFilesReplaceWiderModesAndLeaveNoTemporary) {
  std::string path = Path("secret");
  Write(path, "old", 0644);
  // Plays the part of a temporary file left by an interrupted write, with a wider mode and other
  // contents; neither may show up in the final file.
  Write(path + ".tmp", "stale", 0666);
  ASSERT_TRUE(WritePrivateFile(path, "new"));
  EXPECT_EQ(Read(path), "new");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

}  // namespace
}  // namespace talvenor::node
