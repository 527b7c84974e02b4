/*
 * Tests flag parsing, the choice between flag and configuration, path building and storage
 * directory creation, and also the address helpers of addresses.h. Flag cases go through Parse,
 * which runs DefineFlags on a fresh FlagSet, so no values carry over between them. Path and
 * address cases compare strings only, while the StorageDir fixture gives each directory case its
 * own temporary directory. Those directory cases alter the umask, and one the working directory;
 * both belong to the whole process and are put back.
 */
#include "cmd/node/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cmd/node/addresses.h"

namespace talvenor::node {
namespace {

namespace fs = std::filesystem;

// Keeps the parse status beside the values, so a case can also assert that a command line is
// refused.
struct Parsed {
  Flags flags;
  platform::Status status;
};

// The set writes into out.flags, which outlives it here; the caller gets plain values with no tie
// to the set. The arguments carry no program name.
Parsed Parse(const std::vector<std::string>& args) {
  Parsed out;
  platform::flags::FlagSet set("node");
  DefineFlags(set, &out.flags);
  out.status = set.Parse(args);
  return out;
}

TEST(NodeFlags, Defaults) {
  Parsed p = Parse({});
  ASSERT_TRUE(p.status) << p.status.error().message();
  const Flags& f = p.flags;
  EXPECT_EQ(f.public_host, "127.0.0.1");
  EXPECT_EQ(f.turn_min_port, 49160);
  EXPECT_EQ(f.turn_max_port, 49200);
  EXPECT_EQ(f.admin_addr, "127.0.0.1:8768");
  EXPECT_EQ(f.gossip_port, 0);
  EXPECT_EQ(f.sfu_udp_port, 0);
  EXPECT_FALSE(f.sfu_loopback);
  EXPECT_TRUE(f.bootstrap_peers.empty());
  // The paths must still be empty after parsing, because FillDefaultPaths recognises a missing one
  // by that. The last four entries are not paths but share the empty default.
  for (const std::string* db :
       {&f.push_db, &f.media_db, &f.group_db, &f.channel_db, &f.report_db, &f.tombstone_db,
        &f.user_db, &f.fedqueue_db, &f.ban_db, &f.neighbor_db, &f.audit_db, &f.wakegate_url,
        &f.admin_allowed_hosts, &f.sfu_advertise_ip, &f.listen_addr}) {
    EXPECT_EQ(*db, "");
  }
}

TEST(NodeFlags, ReceiveBudgetFlagWinsOverTheConfiguredOne) {
  // With no flag the field is 0, so the configured 1024 MiB counts, which is 1073741824 bytes.
  // int64_t keeps the shift 64 bits wide.
  EXPECT_EQ(ReceiveBudgetBytes(Parse({}).flags, 1024), int64_t{1024} << 20);
  // The expected 32 MiB holds as long as config::kMaxReceiveBudgetMB is at least 32.
  EXPECT_EQ(ReceiveBudgetBytes(Parse({"-receive-budget-mb", "32"}).flags, 1024), int64_t{32} << 20);
}

TEST(NodeFlags, FederationAuthFlagWinsOverTheConfiguredOne) {
  EXPECT_EQ(FederationAuthSetting(Parse({}).flags, "require"), "require");
  // The flag wins even when it asks for less than the configuration does.
  EXPECT_EQ(FederationAuthSetting(Parse({"-federation-auth", "off"}).flags, "require"), "off");
}

TEST(NodeFlags, ListenAddressFlagWinsOverTheConfiguredOneAndMustBeAnIpLiteral) {
  // "-listen-addr=" parses to an empty value and therefore falls back to 10.0.0.7. The refused
  // rows are a host name, an address with a port and a bracketed IPv6 address: none is a bare IP
  // literal.
  struct Case {
    std::vector<std::string> args;
    std::string configured;
    const char* want;  // nullptr: refused
  } cases[] = {
      {{}, "", ""},
      {{}, "10.0.0.7", "10.0.0.7"},
      {{"-listen-addr", "127.0.0.1"}, "", "127.0.0.1"},
      {{"-listen-addr", "127.0.0.1"}, "10.0.0.7", "127.0.0.1"},
      {{"--listen-addr=::1"}, "10.0.0.7", "::1"},
      {{"-listen-addr="}, "10.0.0.7", "10.0.0.7"},
      {{"-listen-addr", "localhost"}, "", nullptr},
      {{"-listen-addr", "127.0.0.1:8765"}, "", nullptr},
      {{"-listen-addr", "[::1]"}, "10.0.0.7", nullptr},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.args);
    // Refused addresses get through the parse as well, since the flag takes plain text; the check
    // comes in ListenAddress.
    ASSERT_TRUE(p.status) << p.status.error().message();
    SCOPED_TRACE(p.flags.listen_addr + " over \"" + c.configured + "\"");
    auto got = ListenAddress(p.flags, c.configured);
    ASSERT_EQ(static_cast<bool>(got), c.want != nullptr);
    if (got) {
      EXPECT_EQ(*got, c.want);
    } else {
      // The message must quote the flag's text, not the configured address, which the last row
      // sets to something else.
      EXPECT_EQ(got.error().message(),
                "-listen-addr: \"" + p.flags.listen_addr + "\" is not an IP address");
    }
  }
}

TEST(NodeFlags, RepeatsKeepTheLastValueExceptBootstrapPeers) {
  Parsed p =
      Parse({"-public-host", "a", "--public-host=b", "-bootstrap-peer", "/ip4/1.1.1.1/tcp/1",
             "--bootstrap-peer=/ip4/2.2.2.2/tcp/2", "--sfu-loopback", "-port-unused-check=x"});
  // The last argument is not a node flag: the parse must refuse it.
  EXPECT_FALSE(p.status);

  // This parse fills a new Flags, so the peers from the refused one above are not in the list. One
  // dash or two, and "=" or a separate argument, are mixed on purpose to cover each spelling.
  p = Parse({"-public-host", "a", "--public-host=b", "-bootstrap-peer", "/ip4/1.1.1.1/tcp/1",
             "--bootstrap-peer=/ip4/2.2.2.2/tcp/2", "--sfu-loopback",
             "-admin-addr=", "-turn-max-port", "50000", "-user-db", "/x/users.db"});
  ASSERT_TRUE(p.status) << p.status.error().message();
  EXPECT_EQ(p.flags.public_host, "b");
  EXPECT_EQ(p.flags.bootstrap_peers,
            (std::vector<std::string>{"/ip4/1.1.1.1/tcp/1", "/ip4/2.2.2.2/tcp/2"}));
  EXPECT_TRUE(p.flags.sfu_loopback);
  // An explicit empty value replaces the non-empty default, which is how the admin address is
  // cleared.
  EXPECT_EQ(p.flags.admin_addr, "");
  EXPECT_EQ(p.flags.turn_max_port, 50000);
  EXPECT_EQ(p.flags.user_db, "/x/users.db");
}

TEST(NodeFlags, UsageShowsEveryFlagWithItsHelpText) {
  platform::flags::FlagSet set("node");
  Flags flags;
  DefineFlags(set, &flags);
  std::string usage = set.Usage();
  // Each entry is searched for anywhere in the usage, so a name is not tied to its help text. The
  // texts must appear unbroken: wrapping them in Usage would fail here. A flag added to
  // DefineFlags is covered only once it is listed.
  const char* expected[] = {
      "-wakegate-url",
      "wakegate /wake endpoint URL (empty disables push)",
      "-push-db",
      "path of the database file for push tokens (default <storage_path>/relay_push.db)",
      "-channel-db",
      "channels, posts, comments, subs (default <storage_path>/channels.db)",
      "-gossip-port",
      "0 reuses the DHT host on Port+1 (informational, forward-compat)",
      "-public-host",
      "external hostname/IP for TURN URL announcements",
      "-listen-addr",
      "IP address the WebSocket, libp2p and TURN listeners bind (empty: LISTEN_ADDR or "
      "listen_addr, default every interface)",
      "-turn-min-port",
      "TURN media-relay UDP range start (open this range in the firewall)",
      "-turn-max-port",
      "TURN media-relay UDP range end (inclusive)",
      "-sfu-udp-port",
      "group-call SFU UDP port (0 = random per connection)",
      "-sfu-advertise-ip",
      "address the SFU advertises (default: --public-host when it is a public IPv4)",
      "-sfu-loopback",
      "SFU also listens on 127.0.0.1 (e2e)",
      "-admin-addr",
      "bind address for the admin UI (empty disables)",
      "-admin-allowed-hosts",
      "\"*\" disables the check, needed behind a Host-preserving proxy)",
      "-audit-db",
      "path of the database file for the admin audit ledger",
      "-bootstrap-peer",
      "libp2p multiaddr of a bootstrap relay (repeatable)",
      "-media-db",
      "-group-db",
      "-report-db",
      "-tombstone-db",
      "-user-db",
      "-fedqueue-db",
      "-ban-db",
      "-neighbor-db",
  };
  for (const char* text : expected) EXPECT_NE(usage.find(text), std::string::npos) << text;
}

TEST(StoragePaths, JoinCleansAndFixedPathsConcatenate) {
  // In the third row the double slash collapses and "b/.." cancels out, leaving "a/c". In the
  // last, "./x.db" loses its leading dot.
  const std::tuple<std::string, std::string, std::string> joins[] = {
      {"./data", "relay_push.db", "data/relay_push.db"},
      {"/var/lib/talvenor/", "groups.db", "/var/lib/talvenor/groups.db"},
      {"a//b/../c", "x.db", "a/c/x.db"},
      {"", "x.db", "x.db"},
      {".", "x.db", "x.db"},
  };
  for (const auto& [dir, name, want] : joins) EXPECT_EQ(JoinPath(dir, name), want) << dir;
  EXPECT_EQ(FixedPath("./data", "messages.db"), "./data/messages.db");
  // The doubled slash is expected: FixedPath joins without cleaning, where JoinPath would give a
  // single one.
  EXPECT_EQ(FixedPath("/srv/", "node_ed25519.key"), "/srv//node_ed25519.key");
}

TEST(StoragePaths, EmptyDatabaseFlagsTakeTheirDefaultFile) {
  Flags f;
  // Set beforehand to show that a given path survives the filling.
  f.ban_db = "/elsewhere/bans.db";
  FillDefaultPaths(f, "./data");
  // The pointers are read after FillDefaultPaths has run. "./data" shows up as "data/" because the
  // defaults go through JoinPath.
  const std::pair<std::string*, const char*> want[] = {
      {&f.push_db, "data/relay_push.db"},   {&f.media_db, "data/relay_media.db"},
      {&f.group_db, "data/groups.db"},      {&f.channel_db, "data/channels.db"},
      {&f.report_db, "data/reports.db"},    {&f.tombstone_db, "data/tombstones.db"},
      {&f.user_db, "data/relay_users.db"},  {&f.fedqueue_db, "data/relay_fedqueue.db"},
      {&f.ban_db, "/elsewhere/bans.db"},    {&f.neighbor_db, "data/relay_neighbors.db"},
      {&f.audit_db, "data/relay_audit.db"},
  };
  for (const auto& [got, expected] : want) EXPECT_EQ(*got, expected);
}

// Runs each case in a fresh directory under a known umask.
class StorageDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/node_storage.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Under 022 a directory made with mode 0777 would end up 0755, so a 0700 seen by the cases
    // comes from the mode that was asked for.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }
  // Uses EXPECT because ASSERT cannot return from a function with a value. If stat fails, the
  // zeroed struct gives mode 0, which fails the caller's comparison too.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
    return st.st_mode & 07777;
  }
  std::string dir_;
  mode_t old_umask_ = 0;
};

TEST_F(StorageDir, MissingParentsAreCreatedPrivate) {
  // Three levels are missing, so the checks below also cover the intermediate directories, not
  // just the last.
  std::string path = dir_ + "/a/b/data";
  ASSERT_TRUE(CreateStorageDir(path));
  EXPECT_EQ(Mode(dir_ + "/a"), 0700u);
  EXPECT_EQ(Mode(dir_ + "/a/b"), 0700u);
  EXPECT_EQ(Mode(path), 0700u);
  EXPECT_TRUE(CreateStorageDir(path)) << "an existing directory is fine";
  // Here the walk ends with the path including its slash, which stat resolves to the same
  // directory.
  EXPECT_TRUE(CreateStorageDir(path + "/")) << "a trailing separator is fine";
}

TEST_F(StorageDir, RelativePathIsCreatedInTheWorkingDirectory) {
  auto old = fs::current_path();
  fs::current_path(dir_);
  auto s = CreateStorageDir("./data");
  // Goes back before the assertion, because a failing ASSERT leaves the test at once and later
  // tests would start in a directory that TearDown has removed.
  fs::current_path(old);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(Mode(dir_ + "/data"), 0700u);
}

TEST_F(StorageDir, AFileInTheWayIsAnError) {
  // The temporary stream closes at the end of the statement, so the file exists before the loop
  // starts.
  std::ofstream(dir_ + "/file") << "x";
  // Three ways to fail: the target is a file, a parent is a file, and the path is empty.
  for (const std::string& path : {dir_ + "/file", dir_ + "/file/data", std::string()}) {
    auto s = CreateStorageDir(path);
    ASSERT_FALSE(s) << path;
    // rfind with position 0 matches only at the start, so this tests the prefix of the message.
    EXPECT_EQ(s.error().message().rfind("mkdir ", 0), 0u) << s.error().message();
  }
}

TEST(DerivedAddresses, HomeNodeAndTurn) {
  // The peer-to-peer port is the base port plus 1, here 8766, and the TURN port is the base plus
  // 2, so 9000 gives 9002.
  EXPECT_EQ(HomeNodeAddress("203.0.113.5", 8765, "12D3KooWabc"),
            "/ip4/203.0.113.5/tcp/8766/p2p/12D3KooWabc");
  EXPECT_EQ(TurnUrl("relay.example.org", 9000), "turn:relay.example.org:9002");
}

TEST(DerivedAddresses, ListenersBindTheListenAddressOrEveryInterface) {
  struct Case {
    const char* listen_addr;
    const char* websocket;
    const char* p2p;
    const char* turn;
  } cases[] = {
      {"", ":8765", "/ip4/0.0.0.0/tcp/8766", "0.0.0.0"},
      {"127.0.0.1", "127.0.0.1:8765", "/ip4/127.0.0.1/tcp/8766", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0:8765", "/ip4/0.0.0.0/tcp/8766", "0.0.0.0"},
      {"::1", "[::1]:8765", "/ip6/::1/tcp/8766", "::1"},
      {"2001:db8::7", "[2001:db8::7]:8765", "/ip6/2001:db8::7/tcp/8766", "2001:db8::7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WebSocketListenAddress(c.listen_addr, 8765), c.websocket) << c.listen_addr;
    EXPECT_EQ(P2pListenAddress(c.listen_addr, 8765), c.p2p) << c.listen_addr;
    EXPECT_EQ(TurnListenAddress(c.listen_addr), c.turn) << c.listen_addr;
  }
}

TEST(DerivedAddresses, SfuAdvertisesOnlyPublicIPv4UnlessGivenOne) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"", "8.8.8.8", "8.8.8.8"},
      {"", "203.0.113.7", "203.0.113.7"},
      {"", "172.32.0.1", "172.32.0.1"},
      {"", "127.0.0.1", ""},
      {"", "10.1.2.3", ""},
      {"", "172.16.0.1", ""},
      {"", "172.31.255.255", ""},
      {"", "192.168.1.1", ""},
      {"", "169.254.1.1", ""},
      {"", "0.0.0.0", ""},
      {"", "224.0.0.1", ""},
      {"", "255.255.255.255", ""},
      {"", "relay.example.org", ""},
      {"", "2001:db8::1", ""},
      {"", "1.2.3", ""},
      {"192.168.1.9", "8.8.8.8", "192.168.1.9"},
      {"relay.example.org", "127.0.0.1", "relay.example.org"},
  };
  for (const auto& [advertise, host, want] : cases) {
    EXPECT_EQ(SfuAdvertiseAddress(advertise, host), want) << advertise << " / " << host;
  }
}

}  // namespace
}  // namespace talvenor::node
