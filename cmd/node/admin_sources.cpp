/*
 * Adapts the running neighbour manager, the gossip host, the SFU counts and the federation and
 * send-refusal counters to the two interfaces the admin service knows, AdminNeighbors and
 * MetricSource. The adapter classes stay private to this translation unit; callers get them
 * through the factory functions at the end. No adapter keeps numbers of its own: a call reads the
 * underlying service afresh, and a metric source appends to the caller's vector, so several
 * sources can fill one scrape in turn. Neighbour entries and their forward counts travel apart,
 * through List and Forwarded, both carrying the peer id.
 */
#include "cmd/node/admin_sources.h"

#include <algorithm>
#include <utility>

#include "internal/federation/forward.h"
#include "internal/fedpeers/manager.h"
#include "internal/gossip/gossip.h"
#include "internal/wsapi/server.h"
#include "platform/log/log.h"

namespace talvenor::node {

using platform::Status;
using platform::Task;

namespace {

class ManagerNeighbors : public AdminNeighbors {
 public:
  explicit ManagerNeighbors(std::shared_ptr<fedpeers::Manager> m) : m_(std::move(m)) {}

  Task<Status> Add(std::string multiaddr, std::string label) override {
    // The manager's call is an ordinary one, so nothing suspends here; the coroutine exists only
    // because the interface returns a Task. Taking the strings by value keeps them in the
    // coroutine's own frame.
    co_return m_->Add(multiaddr, label);
  }
  Task<Status> Remove(std::string peer_id) override { co_return m_->Remove(peer_id); }

  std::vector<adminapi::NeighborView> List() override {
    std::vector<adminapi::NeighborView> out;
    auto views = m_->List();
    if (!views) {
      // The interface has no error to give; an empty list with a log line beats a failed page.
      platform::log::Printf("admin: list neighbors: %s", views.error().c_str());
      return out;
    }
    out.reserve(views->size());
    for (auto& v : *views) {
      // A reference into the local result, which is not used again after the loop, so its strings
      // and address list can be moved out. The connected flag comes from the view around it, not
      // from the neighbour record.
      fedpeers::Neighbor& n = v.neighbor;
      out.push_back({.peer_id = std::move(n.peer_id),
                     .addrs = std::move(n.addrs),
                     .label = std::move(n.label),
                     .direction = std::move(n.direction),
                     .state = std::move(n.state),
                     .connected = v.connected,
                     .last_seen = n.last_seen,
                     .last_error = std::move(n.last_error)});
    }
    return out;
  }

  std::pair<std::string, std::vector<std::string>> Self() override { return m_->Self(); }
  std::vector<std::string> Suggestions() override { return m_->Suggestions(); }

  std::map<std::string, int64_t> Forwarded() override {
    std::map<std::string, int64_t> out;
    // Only completed transfers count here: a peer with 3 sent and 1 failed is reported as 3, and
    // one with failures alone still appears, with 0.
    for (const auto& [peer, stat] : federation::ForwardStats()) out.emplace(peer, stat.sent);
    return out;
  }
  void PruneForwarded(const std::vector<std::string>& keep) override {
    federation::PruneForwardStats(keep);
  }

 private:
  std::shared_ptr<fedpeers::Manager> m_;
};

class FederationSource : public MetricSource {
 public:
  void AppendMetrics(std::vector<adminapi::Metric>& out) override {
    auto stats = federation::ForwardStats();
    // The pairs are copied into a vector because that can be sorted by peer id.
    std::vector<std::pair<std::string, federation::ForwardStat>> peers(stats.begin(), stats.end());
    // A stable order keeps scrapes comparable; samples of one name stay adjacent.
    std::sort(peers.begin(), peers.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [peer, stat] : peers) {
      // Sent and failed are emitted even at zero, so a peer with one failure and nothing else
      // gives "sent 0" and "failed 1", and no refused sample.
      for (auto [result, n] : {std::pair{"sent", stat.sent}, std::pair{"failed", stat.failed},
                               std::pair{"refused", stat.refused}}) {
        // Refusals are rare; a peer that never refused one keeps its two series.
        if (n == 0 && std::string_view(result) == "refused") continue;
        out.push_back({"talvenor_federation_forwards_total",
                       "Envelope transfers to each federation peer by result.",
                       "counter",
                       {{"peer", peer}, {"result", result}},
                       static_cast<double>(n)});
      }
    }
  }
};

class GossipSource : public MetricSource {
 public:
  explicit GossipSource(std::shared_ptr<gossip::Host> host) : host_(std::move(host)) {}
  void AppendMetrics(std::vector<adminapi::Metric>& out) override {
    // Both directions are emitted even at zero, always "in" before "out". The host is used without
    // a check, so it must not be null.
    for (auto [direction, n] :
         {std::pair{"in", host_->Received()}, std::pair{"out", host_->Published()}}) {
      out.push_back({"talvenor_gossip_messages_total",
                     "Channel gossip messages received from other nodes (in) and published (out).",
                     "counter",
                     {{"direction", direction}},
                     static_cast<double>(n)});
    }
  }

 private:
  std::shared_ptr<gossip::Host> host_;
};

class SendRefusalSource : public MetricSource {
 public:
  void AppendMetrics(std::vector<adminapi::Metric>& out) override {
    // One sample for each reason the server returns, in the order it returns them.
    for (auto& [reason, n] : wsapi::SendRefusals()) {
      out.push_back({"talvenor_send_refusals_total",
                     "send_message requests refused, by reason code.",
                     "counter",
                     {{"reason", reason}},
                     static_cast<double>(n)});
    }
  }
};

class SfuSource : public MetricSource {
 public:
  explicit SfuSource(std::function<sfu::Gauges()> counts) : counts_(std::move(counts)) {}
  void AppendMetrics(std::vector<adminapi::Metric>& out) override {
    // One call supplies both gauges, so the rooms and participants of a scrape belong to the same
    // reading. The function runs at every scrape and must stay callable as long as the source
    // lives.
    const sfu::Gauges g = counts_();
    out.push_back({"talvenor_sfu_rooms",
                   "Group calls with at least one participant.",
                   "gauge",
                   {},
                   static_cast<double>(g.rooms)});
    out.push_back({"talvenor_sfu_participants",
                   "Participants in group calls.",
                   "gauge",
                   {},
                   static_cast<double>(g.participants)});
  }

 private:
  std::function<sfu::Gauges()> counts_;
};

}  // namespace

// The adapter shares ownership, so the manager lives at least as long as the returned object.
std::shared_ptr<AdminNeighbors> NeighborsOf(std::shared_ptr<fedpeers::Manager> manager) {
  return std::make_shared<ManagerNeighbors>(std::move(manager));
}

std::shared_ptr<MetricSource> FederationMetrics() { return std::make_shared<FederationSource>(); }

std::shared_ptr<MetricSource> GossipMetrics(std::shared_ptr<gossip::Host> host) {
  return std::make_shared<GossipSource>(std::move(host));
}

std::shared_ptr<MetricSource> SendRefusalMetrics() { return std::make_shared<SendRefusalSource>(); }

std::shared_ptr<MetricSource> SfuMetrics(std::function<sfu::Gauges()> counts) {
  return std::make_shared<SfuSource>(std::move(counts));
}

}  // namespace talvenor::node
