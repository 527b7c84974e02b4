// The node's settings that come from the configuration file and the environment. Each setting is
// taken, first match wins, from the environment variable named as its key in upper case (PORT,
// STORAGE_PATH, STORAGE_GB, RECEIVE_BUDGET_MB, FEDERATION_AUTH, LISTEN_ADDR; an empty variable
// counts as unset), then from config.yaml in the working directory, then from the defaults. A
// missing or unreadable file is not an error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace talvenor::config {

inline constexpr int kDefaultPort = 8765;
inline constexpr char kDefaultStoragePath[] = "./data";
inline constexpr int64_t kDefaultStorageGB = 10;
inline constexpr int64_t kDefaultReceiveBudgetMB = 1024;
inline constexpr int64_t kMaxReceiveBudgetMB = int64_t{1} << 20;
// The node listens on Port, Port+1 and Port+2, so Port may be at most this.
inline constexpr int kMaxPort = 65533;

struct Config {
  // Base port: WebSocket on TCP Port, peer-to-peer on TCP Port+1, TURN on UDP Port+2 ("port").
  int Port = kDefaultPort;
  // Directory of every database and key file ("storage_path").
  std::string StoragePath = kDefaultStoragePath;
  // Media storage budget in GiB ("storage_gb"); StorageGB << 30 always fits in int64_t.
  int64_t StorageGB = kDefaultStorageGB;
  // MiB of client messages being received that the node holds at once, beyond the first 64 KiB of
  // each ("receive_budget_mb"); 1 to kMaxReceiveBudgetMB.
  int64_t ReceiveBudgetMB = kDefaultReceiveBudgetMB;
  // What a node checks of envelopes other nodes hand it ("federation_auth"): "check", "require"
  // or "off" (internal/federation/gate.h).
  std::string FederationAuth = "check";
  // The IP address the WebSocket, peer-to-peer and TURN listeners bind ("listen_addr"); empty binds
  // every interface.
  std::string ListenAddr;
  // "bootstrap_nodes": read with the rest of the file; the node bootstraps from its flags only.
  std::vector<std::string> Bootstrap;
};

// True for the IPv4 or IPv6 literal a listen address must be ("127.0.0.1", "::1"); host names and
// addresses with a port or a zone are refused.
bool IsIpAddress(const std::string& text);

// Looks up one environment variable; std::nullopt when it is not set.
using Getenv = std::function<std::optional<std::string>(std::string_view name)>;

// Reads ./config.yaml and the process environment. The error names the setting and the value that
// did not convert (the node reports it as "config: <error>").
platform::Result<Config> Load();

// Load with the configuration file looked for in `dir` and the environment read through `getenv`.
platform::Result<Config> LoadFrom(const std::string& dir, const Getenv& getenv);

}  // namespace talvenor::config
