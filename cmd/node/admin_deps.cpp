/*
 * Serves the admin API by asking the node's components, held in c_, and joining their answers into
 * adminapi views. Optional components are tested before use: without a neighbor manager the caller
 * gets an error, while absent reports, logs or offline store read as empty. The router, bans and
 * channels must be set, and so must users for Users and DeleteHandle. Methods that show names
 * fetch one Usernames map per call, and Metrics is built on top of Stats.
 */
#include "cmd/node/admin_deps.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "internal/banlist/banlist.h"
#include "internal/channels/channels.h"
#include "internal/channels/comments.h"
#include "internal/channels/posts.h"
#include "internal/channels/subs.h"
#include "internal/dht/dht.h"
#include "internal/homenode/store.h"
#include "internal/identity/identity.h"
#include "internal/logbuf/logbuf.h"
#include "internal/media/media.h"
#include "internal/reports/reports.h"
#include "internal/router/router.h"
#include "platform/log/log.h"

namespace talvenor::node {

using platform::Error;
using platform::Result;
using platform::Status;
using platform::Task;

namespace {

// Shared by the neighbor methods, so an absent manager is reported the same way by each.
Error NoNeighbors() { return Error::Detail(adminapi::ErrUnavailable(), "no neighbor manager"); }

std::string Lookup(const std::map<std::string, std::string, std::less<>>& names,
                   std::string_view pubkey) {
  // The map's std::less<> lets find take the string_view without building a string. An unknown key
  // gives an empty name.
  auto it = names.find(pubkey);
  return it == names.end() ? std::string() : it->second;
}

int64_t FileBytes(const std::string& path) {
  struct stat st {};
  // A file that cannot be read counts as 0 bytes, so its database still gets a row in Stats.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

// Maps public key to username. When users are absent or cannot be listed the map is empty, and
// callers still return their rows, just without names.
std::map<std::string, std::string, std::less<>> AdminDeps::Usernames() const {
  std::map<std::string, std::string, std::less<>> names;
  if (!c_.users) return names;
  auto records = c_.users->List();
  if (!records) return names;
  // emplace keeps an existing entry, so if two records share a key the first one listed supplies
  // the name.
  for (auto& rec : *records) names.emplace(std::move(rec.pubkey), std::move(rec.username));
  return names;
}

// The strings are taken by value because the coroutine may suspend, and a view could outlive the
// caller's text.
Task<Status> AdminDeps::AddNeighbor(std::string multiaddr, std::string label) {
  if (!c_.neighbors) co_return NoNeighbors();
  Status st = co_await c_.neighbors->Add(std::move(multiaddr), std::move(label));
  co_return st;
}

Status AdminDeps::Ban(std::string_view pubkey, std::string_view reason) {
  return c_.bans->Ban(pubkey, reason);
}

Result<std::vector<adminapi::BanView>> AdminDeps::Bans() {
  auto records = c_.bans->List();
  if (!records) return records.error();
  const auto names = Usernames();
  std::vector<adminapi::BanView> out;
  out.reserve(records->size());
  for (auto& rec : *records) {
    // The key is copied, not moved: the initializers run in order and Lookup on the next line
    // still reads it.
    out.push_back({.pubkey = rec.pubkey,
                   .username = Lookup(names, rec.pubkey),
                   .reason = std::move(rec.reason),
                   .banned_at_ms = rec.banned_at});
  }
  return out;
}

std::vector<adminapi::ClientView> AdminDeps::Clients() {
  const auto names = Usernames();
  std::vector<adminapi::ClientView> out;
  for (auto& info : c_.router->OnlineClients()) {
    out.push_back({.pubkey = info.pubkey,
                   .username = Lookup(names, info.pubkey),
                   .ip = std::move(info.ip),
                   .connected_at_ms = info.connected_at_ms});
  }
  return out;
}

Status AdminDeps::DeleteChannel(std::string_view id) {
  // Goes first: if it fails, nothing that hangs off the channel has been touched and the caller
  // gets the error.
  if (auto st = c_.channels->Delete(id); !st) return st;
  // The state record is what makes the channel exist; what hangs off it is cleared as well as it
  // goes, and a failure there leaves only unreachable entries behind.
  if (c_.posts) (void)c_.posts->DeleteChannel(id);
  if (c_.comments) (void)c_.comments->DeleteChannel(id);
  if (c_.subs) (void)c_.subs->DeleteChannel(id);
  if (c_.replication) c_.replication->Dropped(id);
  return platform::Ok();
}

Status AdminDeps::DeleteHandle(std::string_view username) { return c_.users->Delete(username); }

Status AdminDeps::DismissReports(std::string_view kind, std::string_view channel_id,
                                 std::string_view target_id) {
  // With no report store there is nothing to dismiss, which counts as success.
  if (!c_.reports) return platform::Ok();
  return c_.reports->Dismiss(kind, channel_id, target_id);
}

Status AdminDeps::HideReported(std::string_view channel_id, std::string_view target_id) {
  if (!c_.reports) return platform::Ok();
  return c_.reports->Hide(channel_id, target_id);
}

bool AdminDeps::Kick(std::string_view pubkey) { return c_.router->Kick(pubkey); }

std::vector<std::string> AdminDeps::Logs() {
  if (!c_.log_ring) return {};
  return c_.log_ring->Lines();
}

Result<std::vector<std::string>> AdminDeps::NeighborSuggestions() {
  if (!c_.neighbors) return NoNeighbors();
  return c_.neighbors->Suggestions();
}

Result<adminapi::NeighborsResponse> AdminDeps::Neighbors() {
  if (!c_.neighbors) return NoNeighbors();
  const auto forwarded = c_.neighbors->Forwarded();
  adminapi::NeighborsResponse out;
  out.neighbors = c_.neighbors->List();
  std::vector<std::string> keep;
  // Joins the forward counts to the neighbors by peer ID. With neighbors A and B and counts A: 5
  // and C: 2, A shows 5, B shows 0, and keep holds A and B.
  for (auto& n : out.neighbors) {
    auto it = forwarded.find(n.peer_id);
    n.forwarded = it == forwarded.end() ? 0 : it->second;
    keep.push_back(n.peer_id);
  }
  // This makes the listing more than a read: the IDs of the current neighbors are passed on for
  // pruning the forward counts.
  c_.neighbors->PruneForwarded(keep);
  auto [id, addrs] = c_.neighbors->Self();
  out.self_peer_id = std::move(id);
  out.self_multiaddrs = std::move(addrs);
  return out;
}

std::vector<adminapi::QueueEntry> AdminDeps::Queue() {
  std::vector<adminapi::QueueEntry> out;
  if (!c_.offline) return out;
  auto counts = c_.offline->CountByRecipient();
  if (!counts) {
    // The return type has no room for an error, so a failed count is logged and looks like an
    // empty queue to the caller.
    platform::log::Printf("admin: queue count failed: %s", counts.error().c_str());
    return out;
  }
  const auto names = Usernames();
  for (const auto& [pubkey, n] : *counts) {
    out.push_back(
        {.pubkey = pubkey, .username = Lookup(names, pubkey), .count = static_cast<int64_t>(n)});
  }
  return out;
}

Task<Status> AdminDeps::RemoveNeighbor(std::string peer_id) {
  if (!c_.neighbors) co_return NoNeighbors();
  Status st = co_await c_.neighbors->Remove(std::move(peer_id));
  co_return st;
}

Result<std::vector<adminapi::ReportView>> AdminDeps::Reports() {
  std::vector<adminapi::ReportView> out;
  if (!c_.reports) return out;
  auto groups = c_.reports->List();
  if (!groups) return groups.error();
  for (auto& g : *groups) {
    adminapi::ReportView v{.target_kind = g.target_kind,
                           .channel_id = g.channel_id,
                           .target_id = g.target_id,
                           .count = static_cast<int64_t>(g.count),
                           .reasons = std::move(g.reasons),
                           .last_at_ms = g.last_at_ms,
                           .hidden = g.hidden};
    // Starts as a success without text. A target of another kind, or one whose store is absent,
    // keeps that and is listed without text.
    Result<std::optional<std::string>> text = std::optional<std::string>();
    if (g.target_kind == "post" && c_.posts) {
      text = c_.posts->TextByID(g.channel_id, g.target_id);
    } else if (g.target_kind == "comment" && c_.comments) {
      text = c_.comments->TextByID(g.channel_id, g.target_id);
    }
    // The first test is for a failed lookup, the second for a lookup that found no text. In both
    // cases the report itself stays in the list.
    if (text && *text) v.text = std::move(**text);
    out.push_back(std::move(v));
  }
  return out;
}

adminapi::Snapshot AdminDeps::Stats() {
  adminapi::Snapshot s;
  for (const auto& [name, path] : c_.db_paths) {
    adminapi::StorageStat st{.name = name, .file_bytes = FileBytes(path)};
    // Counters are matched to databases by name. Without one, or when it fails, records keeps its
    // default and the row is still added.
    if (auto it = c_.counts.find(name); it != c_.counts.end()) {
      auto n = it->second();
      if (n) st.records = static_cast<int64_t>(*n);
    }
    s.storage.push_back(std::move(st));
  }
  if (c_.media) {
    s.media_used_bytes = c_.media->Used();
  }
  s.media_limit_bytes = c_.media_limit;
  s.version = c_.version;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // A start time of 0 means not set and gives an uptime of 0. Otherwise start 1000 and now 1060
  // give 60 seconds, by the wall clock.
  s.uptime_sec = c_.start_unix > 0 ? now - c_.start_unix : 0;
  s.tasks = std::max<int64_t>(1, c_.tasks ? c_.tasks() : 1);
  const struct mallinfo2 mi = ::mallinfo2();
  // mallinfo2 reports blocks mapped on their own (hblkhd) apart from the arenas, so they are added
  // to both sums. With 10 MB of arena, 6 MB of it in use, and 4 MB mapped, alloc is 10 MB and sys
  // 14 MB.
  s.alloc_bytes = mi.uordblks + mi.hblkhd;
  s.sys_bytes = mi.arena + mi.hblkhd;
  const auto clients = c_.router->OnlineClients();
  s.online = static_cast<int64_t>(clients.size());
  if (c_.dht) {
    s.dht_id = c_.dht->ID();
    s.dht_peer_count = static_cast<int64_t>(c_.dht->PeerCount());
    // Derived from the peer count at this moment, so it turns false again when the routing table
    // empties.
    s.dht_bootstrapped = s.dht_peer_count > 0;
  }
  const auto metrics = c_.router->Metrics();
  s.delivered_live = metrics.delivered_live;
  s.queued_offline = metrics.queued_offline;
  if (c_.offline) {
    auto waiting = c_.offline->Count();
    // A failed count leaves waiting at its default, and the rest of the snapshot is still
    // returned.
    if (waiting) s.waiting = static_cast<int64_t>(*waiting);
  }
  return s;
}

Status AdminDeps::Unban(std::string_view pubkey) { return c_.bans->Unban(pubkey); }

std::vector<adminapi::UserEntry> AdminDeps::Users() {
  std::vector<adminapi::UserEntry> out;
  auto records = c_.users->List();
  if (!records) {
    platform::log::Printf("admin: users list failed: %s", records.error().c_str());
    return out;
  }
  // Collected once, so each user needs one lookup and not a scan of all clients. A key connected
  // more than once is held once.
  std::set<std::string, std::less<>> online;
  for (auto& info : c_.router->OnlineClients()) online.insert(std::move(info.pubkey));
  for (auto& rec : *records) {
    // Read before the push_back below, which moves the key out of the record.
    const bool is_online = online.contains(rec.pubkey);
    out.push_back({.username = std::move(rec.username),
                   .pubkey = std::move(rec.pubkey),
                   .online = is_online});
  }
  return out;
}

std::vector<adminapi::Metric> AdminDeps::Metrics() {
  // Taken once, so the values read from s below belong to the same snapshot.
  const adminapi::Snapshot s = Stats();
  std::vector<adminapi::Metric> out;
  auto gauge = [&](std::string name, std::string help, double v) {
    out.push_back({std::move(name), std::move(help), "gauge", {}, v});
  };
  auto counter = [&](std::string name, std::string help, double v) {
    out.push_back({std::move(name), std::move(help), "counter", {}, v});
  };
  gauge("talvenor_sessions_online", "Connected client devices.", static_cast<double>(s.online));
  counter("talvenor_envelopes_delivered_live_total",
          "Envelopes written to a live connection since start.",
          static_cast<double>(s.delivered_live));
  counter("talvenor_envelopes_queued_offline_total", "Envelopes stored offline since start.",
          static_cast<double>(s.queued_offline));
  gauge("talvenor_offline_envelopes_waiting", "Envelopes now in the offline store.",
        static_cast<double>(s.waiting));
  gauge("talvenor_dht_routing_table_peers", "Peers in the DHT routing table.",
        static_cast<double>(s.dht_peer_count));
  gauge("talvenor_media_used_bytes", "Bytes of stored media.",
        static_cast<double>(s.media_used_bytes));
  for (const auto& st : s.storage) {
    out.push_back({"talvenor_store_file_bytes",
                   "Size of each database file.",
                   "gauge",
                   {{"db", st.name}},
                   static_cast<double>(st.file_bytes)});
  }
  // A second loop over the same stores, so that samples of one metric name stay together, as the
  // Prometheus text format expects. A single loop would alternate the two names.
  for (const auto& st : s.storage) {
    out.push_back({"talvenor_store_records",
                   "Records of each database that counts them.",
                   "gauge",
                   {{"db", st.name}},
                   static_cast<double>(st.records)});
  }
  // /proc/self/statm: size and resident pages.
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0, resident = 0;
  // Both numbers are in pages; the first is read only to reach the second. With 4096-byte pages,
  // 2560 resident pages are 10485760 bytes. If the read fails the metric is left out.
  if (statm >> pages >> resident) {
    gauge("talvenor_process_resident_memory_bytes", "Resident memory of the process.",
          static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)));
  }
  std::error_code ec;
  size_t fds = 0;
  // The error_code forms report failure through ec instead of throwing. The descriptor opened for
  // this listing is itself among the entries counted.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++fds;
  }
  // An error part way through drops the metric, so a partial count is not reported.
  if (!ec)
    gauge("talvenor_process_open_files", "Open file descriptors of the process.",
          static_cast<double>(fds));
  // Each source appends to the same list, after the node's own metrics, and must not be null.
  for (const auto& source : c_.metric_sources) source->AppendMetrics(out);
  return out;
}

}  // namespace talvenor::node
