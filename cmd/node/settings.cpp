/*
 * Turns the command line into settings and prepares the storage directory on disk. DefineFlags
 * binds a Flags to a FlagSet; after the caller's parse, small resolvers weigh a flag against its
 * configured value, and FillDefaultPaths completes the database paths that are still empty. An
 * empty string or a budget of 0 stands for "not given", so the resolvers need the parsed values.
 * No state is kept between calls, and only CreateStorageDir touches the file system.
 */
#include "cmd/node/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "config/config.h"

namespace talvenor::node {

using platform::Errorf;
using platform::Status;

// The set writes through these pointers during the later parse, so *f must stay at its address
// until parsing is done.
void DefineFlags(platform::flags::FlagSet& set, Flags* f) {
  set.StringVar(&f->wakegate_url, "wakegate-url", "",
                "wakegate /wake endpoint URL (empty disables push)");
  // Database paths default to empty, not to the path in the help text, because the storage
  // directory is not an input here. FillDefaultPaths supplies it later.
  set.StringVar(&f->push_db, "push-db", "",
                "path of the database file for push tokens (default <storage_path>/relay_push.db)");
  set.StringVar(
      &f->media_db, "media-db", "",
      "path of the database file for media blobs (default <storage_path>/relay_media.db)");
  set.StringVar(&f->group_db, "group-db", "",
                "path of the database file for group state (default <storage_path>/groups.db)");
  set.StringVar(&f->channel_db, "channel-db", "",
                "path of the database file for channel state — channels, posts, comments, subs "
                "(default <storage_path>/channels.db)");
  set.StringVar(&f->report_db, "report-db", "",
                "path of the database file for channel moderation reports (default "
                "<storage_path>/reports.db)");
  set.StringVar(&f->tombstone_db, "tombstone-db", "",
                "path of the tombstones database file (default <storage_path>/tombstones.db)");
  set.StringVar(&f->user_db, "user-db", "",
                "path of the database file for the durable user registry (default "
                "<storage_path>/relay_users.db)");
  set.StringVar(&f->fedqueue_db, "fedqueue-db", "",
                "path of the database file for the federation pending-forward queue (default "
                "<storage_path>/relay_fedqueue.db)");
  set.IntVar(&f->gossip_port, "gossip-port", 0,
             "libp2p TCP port for gossip; 0 reuses the DHT host on Port+1 (informational, "
             "forward-compat)");
  set.StringVar(&f->public_host, "public-host", "127.0.0.1",
                "external hostname/IP for TURN URL announcements");
  set.StringVar(&f->listen_addr, "listen-addr", "",
                "IP address the WebSocket, libp2p and TURN listeners bind (empty: LISTEN_ADDR or "
                "listen_addr, default every interface)");
  set.IntVar(&f->turn_min_port, "turn-min-port", 49160,
             "TURN media-relay UDP range start (open this range in the firewall)");
  set.IntVar(&f->turn_max_port, "turn-max-port", 49200,
             "TURN media-relay UDP range end (inclusive)");
  set.BoolVar(&f->turn_allow_loopback_peers, "turn-allow-loopback-peers", false,
              "TURN relay may send to peers on 127.0.0.0/8 (local tests only)");
  set.IntVar(&f->sfu_udp_port, "sfu-udp-port", 0,
             "group-call SFU UDP port (0 = random per connection)");
  set.StringVar(&f->sfu_advertise_ip, "sfu-advertise-ip", "",
                "address the SFU advertises (default: --public-host when it is a public IPv4)");
  set.BoolVar(&f->sfu_loopback, "sfu-loopback", false, "SFU also listens on 127.0.0.1 (e2e)");
  // The default is not empty, so leaving the flag out and passing "-admin-addr=" differ: only the
  // second stores an empty address.
  set.StringVar(&f->admin_addr, "admin-addr", "127.0.0.1:8768",
                "bind address for the admin UI (empty disables)");
  set.StringVar(&f->admin_allowed_hosts, "admin-allowed-hosts", "",
                "comma-separated Host values the admin UI answers for (default: loopback names + "
                "the --admin-addr host; \"*\" disables the check, needed behind a Host-preserving "
                "proxy)");
  set.StringVar(&f->ban_db, "ban-db", "",
                "path of the database file for the moderation banlist (default "
                "<storage_path>/relay_bans.db)");
  set.StringVar(&f->neighbor_db, "neighbor-db", "",
                "path of the database file for the federation neighbor list (default "
                "<storage_path>/relay_neighbors.db)");
  set.StringVar(&f->audit_db, "audit-db", "",
                "path of the database file for the admin audit ledger (default "
                "<storage_path>/relay_audit.db)");
  set.ListVar(&f->bootstrap_peers, "bootstrap-peer", {},
              "libp2p multiaddr of a bootstrap relay (repeatable)");
  set.IntVar(&f->receive_budget_mb, "receive-budget-mb", 0,
             "MiB of client messages being received the node holds at once (0: RECEIVE_BUDGET_MB "
             "or receive_budget_mb, default 1024)");
  set.StringVar(&f->federation_auth, "federation-auth", "",
                "what envelopes from other nodes must prove: check (a token when present), require "
                "(a valid token), off (nothing); empty: FEDERATION_AUTH or federation_auth, "
                "default check");
}

// "-federation-auth=" counts as not given, so the configured value applies.
std::string FederationAuthSetting(const Flags& flags, const std::string& configured) {
  return flags.federation_auth.empty() ? configured : flags.federation_auth;
}

// Zero or a negative flag selects the configured value. The cap applies to the flag alone;
// configured_mb is used as passed.
int64_t ReceiveBudgetBytes(const Flags& flags, int64_t configured_mb) {
  const int64_t mb = flags.receive_budget_mb > 0
                         ? std::min<int64_t>(flags.receive_budget_mb, config::kMaxReceiveBudgetMB)
                         : configured_mb;
  // Shifting by 20 turns MiB into bytes: 32 gives 33554432. mb is 64-bit because 4096 already
  // gives 4294967296, too large for a 32-bit int.
  return mb << 20;
}

// Only the flag's text is checked here; the configured address is returned as passed.
platform::Result<std::string> ListenAddress(const Flags& flags, const std::string& configured) {
  if (flags.listen_addr.empty()) return {boost::system::in_place_value, configured};
  if (!config::IsIpAddress(flags.listen_addr)) {
    return Errorf("-listen-addr: \"%s\" is not an IP address", flags.listen_addr.c_str());
  }
  return {boost::system::in_place_value, flags.listen_addr};
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  // An empty part is dropped together with its slash, so "" and "x.db" do not become "/x.db".
  std::string joined = dir.empty() ? name : name.empty() ? dir : dir + "/" + name;
  if (joined.empty()) return "";
  // The cleaning works on the text alone and follows no symlinks: "a//b/../c/x.db" becomes
  // "a/c/x.db" whatever b is on disk. Trailing slashes it keeps are stripped next, but a lone "/"
  // stays.
  std::string clean = std::filesystem::path(joined).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

// A path that was given stays exactly as typed, without cleaning, and a second call changes
// nothing.
void FillDefaultPaths(Flags& f, const std::string& storage_path) {
  struct Default {
    std::string* flag;
    const char* name;
  };
  // The rows point into f, so the loop writes to the caller's struct. A new database flag needs a
  // row here to get a default file.
  const Default defaults[] = {
      {&f.push_db, "relay_push.db"},   {&f.media_db, "relay_media.db"},
      {&f.group_db, "groups.db"},      {&f.channel_db, "channels.db"},
      {&f.report_db, "reports.db"},    {&f.tombstone_db, "tombstones.db"},
      {&f.user_db, "relay_users.db"},  {&f.fedqueue_db, "relay_fedqueue.db"},
      {&f.ban_db, "relay_bans.db"},    {&f.neighbor_db, "relay_neighbors.db"},
      {&f.audit_db, "relay_audit.db"},
  };
  for (const auto& d : defaults) {
    if (d.flag->empty()) *d.flag = JoinPath(storage_path, d.name);
  }
}

// Unlike JoinPath, this leaves "./" and doubled slashes in place. An empty storage_path would give
// a file in the root directory; CreateStorageDir refuses that path.
std::string FixedPath(const std::string& storage_path, const std::string& name) {
  return storage_path + "/" + name;
}

// For "/srv/x/data" the walk visits "/srv", "/srv/x" and "/srv/x/data". It stops at the first
// failure and leaves the directories already made.
Status CreateStorageDir(const std::string& path) {
  // Without this the loop would skip the empty prefix and the last check would report "not a
  // directory" instead.
  if (path.empty()) return Errorf("mkdir %s: no such file or directory", path.c_str());
  // Walk from the top so that every directory made here gets 0700, not only the last one.
  std::string prefix;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    prefix = path.substr(0, next);
    // Stepping past the separator also ends the loop: after the last part next is path.size(), so
    // pos becomes one larger.
    pos = next + 1;
    if (prefix.empty()) continue;  // the root of an absolute path
    struct stat st {};
    // stat follows symlinks, so a link to a directory is accepted as a directory.
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Errorf("mkdir %s: not a directory", prefix.c_str());
      continue;
    }
    // EEXIST means that something appeared under this name after the stat, for example from
    // another process, and is not a failure yet. The umask can only take bits away from 0700.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return Errorf("mkdir %s: %s", prefix.c_str(), std::strerror(errno));
    }
  }
  // Checks the final path again, since the EEXIST case above does not tell whether the existing
  // entry is a directory.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Errorf("mkdir %s: not a directory", path.c_str());
  }
  return platform::Ok();
}

}  // namespace talvenor::node
