// The node's command line, its storage directory and the paths of its files.
#pragma once

#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/flags/flags.h"

namespace talvenor::node {

// Every command-line flag of the node. A database path left empty takes its default file in the
// storage directory (FillDefaultPaths).
struct Flags {
  std::string wakegate_url;
  std::string push_db;
  std::string media_db;
  std::string group_db;
  std::string channel_db;
  std::string report_db;
  std::string tombstone_db;
  std::string user_db;
  std::string fedqueue_db;
  int gossip_port = 0;
  std::string public_host;
  // Empty leaves the listen address to LISTEN_ADDR / listen_addr (config::Config).
  std::string listen_addr;
  int turn_min_port = 0;
  int turn_max_port = 0;
  bool turn_allow_loopback_peers = false;
  int sfu_udp_port = 0;
  std::string sfu_advertise_ip;
  bool sfu_loopback = false;
  std::string admin_addr;
  std::string admin_allowed_hosts;
  std::string ban_db;
  std::string neighbor_db;
  std::string audit_db;
  std::vector<std::string> bootstrap_peers;  // every -bootstrap-peer, in order
  // MiB; 0 leaves the receive budget to RECEIVE_BUDGET_MB / receive_budget_mb (config::Config).
  int receive_budget_mb = 0;
  // "check", "require" or "off"; empty leaves it to FEDERATION_AUTH / federation_auth.
  std::string federation_auth;
};

// The federation_auth setting: the flag when given, otherwise the configured one.
std::string FederationAuthSetting(const Flags& flags, const std::string& configured);

// The receive budget in bytes: the flag when given, otherwise the configured one.
int64_t ReceiveBudgetBytes(const Flags& flags, int64_t configured_mb);

// The IP address the WebSocket, peer-to-peer and TURN listeners bind: -listen-addr when given,
// otherwise the configured one; empty binds every interface. Error: "-listen-addr: \"<text>\" is
// not an IP address".
platform::Result<std::string> ListenAddress(const Flags& flags, const std::string& configured);

// Defines every node flag on `set`, storing into *out (defaults are stored at once).
void DefineFlags(platform::flags::FlagSet& set, Flags* out);

// Go-style path join: the parts joined by "/" and the result cleaned lexically ("./data" and
// "x.db" give "data/x.db"; "" and "x.db" give "x.db").
std::string JoinPath(const std::string& dir, const std::string& name);

// Fills every empty database path flag with its default file joined to storage_path.
void FillDefaultPaths(Flags& flags, const std::string& storage_path);

// The path of a fixed file of the storage directory: storage_path + "/" + name, as it stands.
std::string FixedPath(const std::string& storage_path, const std::string& name);

// Creates the storage directory and its missing parents, each with mode 0700. An existing
// directory is left as it is; an existing non-directory is an error.
platform::Status CreateStorageDir(const std::string& path);

}  // namespace talvenor::node
