// The operations and statistics behind the admin API, over the node's stores and services.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/node/node.h"
#include "internal/adminapi/adminapi.h"
#include "internal/channels/replication.h"

namespace talvenor::node {

// What the admin service needs of the federation's neighbour manager and of its forward counters.
class AdminNeighbors {
 public:
  virtual ~AdminNeighbors() = default;
  virtual platform::Task<platform::Status> Add(std::string multiaddr, std::string label) = 0;
  virtual platform::Task<platform::Status> Remove(std::string peer_id) = 0;
  // The entries without their forward counts.
  virtual std::vector<adminapi::NeighborView> List() = 0;
  virtual std::pair<std::string, std::vector<std::string>> Self() = 0;
  virtual std::vector<std::string> Suggestions() = 0;
  // Envelopes forwarded per peer id since start.
  virtual std::map<std::string, int64_t> Forwarded() = 0;
  // Forgets the counters of every peer not in `keep`.
  virtual void PruneForwarded(const std::vector<std::string>& keep) = 0;
};

// A subsystem's own samples for "/api/metrics" (federation forwards by peer, gossip messages in
// and out, SFU rooms and participants, send refusals by reason), added when it runs.
class MetricSource {
 public:
  virtual ~MetricSource() = default;
  virtual void AppendMetrics(std::vector<adminapi::Metric>& out) = 0;
};

struct AdminDepsConfig {
  std::shared_ptr<router::Router> router;
  std::shared_ptr<dht::Node> dht;
  std::shared_ptr<media::Store> media;
  std::shared_ptr<banlist::Store> bans;
  std::shared_ptr<AdminNeighbors> neighbors;  // absent: the neighbour routes answer 503
  std::shared_ptr<identity::Store> users;
  std::shared_ptr<channels::Store> channels;
  std::shared_ptr<channels::PostStore> posts;
  std::shared_ptr<channels::CommentStore> comments;
  std::shared_ptr<channels::SubStore> subs;
  // Told of a channel the operator deleted, so this node stops providing it; may be absent.
  std::shared_ptr<channels::Replication> replication;
  std::shared_ptr<reports::Store> reports;
  std::shared_ptr<homenode::Store> offline;
  std::shared_ptr<logbuf::Ring> log_ring;
  int64_t media_limit = 0;
  int64_t start_unix = 0;
  std::string version = "dev";
  // Database name → file path: "users", "channels", "reports", "media", "groups", "push",
  // "bans", "neighbors", "audit".
  std::map<std::string, std::string> db_paths;
  // Database name → its record count, for the names that have one.
  std::map<std::string, std::function<platform::Result<uint64_t>()>> counts;
  // The number of running tasks of the process.
  std::function<int64_t()> tasks;
  std::vector<std::shared_ptr<MetricSource>> metric_sources;
};

class AdminDeps : public adminapi::Deps {
 public:
  explicit AdminDeps(AdminDepsConfig config) : c_(std::move(config)) {}

  platform::Task<platform::Status> AddNeighbor(std::string multiaddr, std::string label) override;
  platform::Status Ban(std::string_view pubkey, std::string_view reason) override;
  platform::Result<std::vector<adminapi::BanView>> Bans() override;
  std::vector<adminapi::ClientView> Clients() override;
  platform::Status DeleteChannel(std::string_view id) override;
  platform::Status DeleteHandle(std::string_view username) override;
  platform::Status DismissReports(std::string_view kind, std::string_view channel_id,
                                  std::string_view target_id) override;
  platform::Status HideReported(std::string_view channel_id, std::string_view target_id) override;
  bool Kick(std::string_view pubkey) override;
  std::vector<std::string> Logs() override;
  platform::Result<std::vector<std::string>> NeighborSuggestions() override;
  platform::Result<adminapi::NeighborsResponse> Neighbors() override;
  std::vector<adminapi::QueueEntry> Queue() override;
  platform::Task<platform::Status> RemoveNeighbor(std::string peer_id) override;
  platform::Result<std::vector<adminapi::ReportView>> Reports() override;
  adminapi::Snapshot Stats() override;
  platform::Status Unban(std::string_view pubkey) override;
  std::vector<adminapi::UserEntry> Users() override;
  std::vector<adminapi::Metric> Metrics() override;

 private:
  // Public key → username over every stored user record; empty when listing fails.
  std::map<std::string, std::string, std::less<>> Usernames() const;

  AdminDepsConfig c_;
};

}  // namespace talvenor::node
