// The admin service's views of the federation and gossip services the node runs.
#pragma once

#include <functional>
#include <memory>

#include "cmd/node/admin_deps.h"
#include "internal/sfu/sfu.h"

namespace talvenor::fedpeers {
class Manager;
}
namespace talvenor::gossip {
class Host;
}

namespace talvenor::node {

// The neighbour routes over the neighbour manager and the federation's forward counters.
std::shared_ptr<AdminNeighbors> NeighborsOf(std::shared_ptr<fedpeers::Manager> manager);

// "talvenor_federation_forwards_total{peer,result}": transfers to each peer, "sent" or "failed",
// and "refused" (the peer found the envelope not authorized) once a peer has refused one.
std::shared_ptr<MetricSource> FederationMetrics();
// "talvenor_gossip_messages_total{direction}": messages "in" from other nodes and "out" from this.
std::shared_ptr<MetricSource> GossipMetrics(std::shared_ptr<gossip::Host> host);
// "talvenor_send_refusals_total{reason}": "send_message" requests refused, by reason code.
std::shared_ptr<MetricSource> SendRefusalMetrics();
// "talvenor_sfu_rooms" and "talvenor_sfu_participants": the group calls in progress now, as
// `counts` gives them (the SFU manager's Counts).
std::shared_ptr<MetricSource> SfuMetrics(std::function<sfu::Gauges()> counts);

}  // namespace talvenor::node
