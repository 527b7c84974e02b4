// The records the admin API answers with, and their JSON forms. Times are Unix milliseconds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/audit/audit.h"

namespace talvenor::adminapi {

struct StorageStat {
  std::string name;
  int64_t file_bytes = 0;
  int64_t records = 0;
};

// JSON: {"process":{"version","uptimeSec","tasks","allocBytes","sysBytes"},"online":{"count"},
// "dht":{"id","peerCount","bootstrapped"},"storage":[...],"media":{"usedBytes","limitBytes"},
// "messages":{"deliveredLive","queuedOffline","waiting"},"auth":{"noCredentialRejects"}}
struct Snapshot {
  std::string version;
  int64_t uptime_sec = 0;
  int64_t tasks = 1;
  uint64_t alloc_bytes = 0;
  uint64_t sys_bytes = 0;
  int64_t online = 0;
  std::string dht_id;
  int64_t dht_peer_count = 0;
  bool dht_bootstrapped = false;
  std::vector<StorageStat> storage;
  int64_t media_used_bytes = 0;
  int64_t media_limit_bytes = 0;
  uint64_t delivered_live = 0;
  uint64_t queued_offline = 0;
  int64_t waiting = 0;
  uint64_t no_credential_rejects = 0;
};

struct ClientView {
  std::string pubkey;
  std::string username;  // left out when empty
  std::string ip;
  int64_t connected_at_ms = 0;
};

struct QueueEntry {
  std::string pubkey;
  std::string username;  // left out when empty
  int64_t count = 0;
};

struct UserEntry {
  std::string username;
  std::string pubkey;
  bool online = false;
};

struct BanView {
  std::string pubkey;
  std::string username;  // left out when empty
  std::string reason;
  int64_t banned_at_ms = 0;
};

struct ReportView {
  std::string target_kind;
  std::string channel_id;
  std::string target_id;
  int64_t count = 0;
  std::vector<std::string> reasons;
  int64_t last_at_ms = 0;
  bool hidden = false;
  std::string text;  // left out when empty
};

struct NeighborView {
  std::string peer_id;
  std::vector<std::string> addrs;
  std::string label;
  std::string direction;
  std::string state;
  bool connected = false;
  int64_t last_seen = 0;
  std::string last_error;  // left out when empty
  int64_t forwarded = 0;
};

struct NeighborsResponse {
  std::string self_peer_id;
  std::vector<std::string> self_multiaddrs;
  std::vector<NeighborView> neighbors;
};

std::string ToJson(const Snapshot& s);
std::string ToJson(const ClientView& v);
std::string ToJson(const QueueEntry& v);
std::string ToJson(const UserEntry& v);
std::string ToJson(const BanView& v);
std::string ToJson(const ReportView& v);
std::string ToJson(const NeighborsResponse& v);
std::string ToJson(const audit::Entry& e);

// A JSON array of the elements' forms ("[]" when empty, never null).
template <class T>
std::string ListJson(const std::vector<T>& items) {
  std::string out = "[";
  for (const T& item : items) {
    if (out.size() > 1) out += ',';
    out += ToJson(item);
  }
  out += ']';
  return out;
}

}  // namespace talvenor::adminapi
