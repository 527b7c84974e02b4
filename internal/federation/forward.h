// Node-to-node transfer of one envelope: one "/talvenor/deliver/1.0.0" stream per envelope, the
// frame, the sender's half-close, one acknowledgement byte; and the receiving side that hands
// incoming envelopes to this node's Router.
//
// Threads: every function may be called from any executor. The forward counters are process-wide
// under their own mutex, held only to update or copy them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/federation/frame.h"
#include "platform/p2p/host/host.h"

namespace talvenor::router {
class Router;
}

namespace talvenor::federation {

namespace p2p = platform::p2p;

// Opening, writing and waiting for the acknowledgement share this limit, per transfer and on the
// receiving side.
inline constexpr std::chrono::seconds kStreamLimit{15};

// Transfers of ForwardToPeer per peer (JSON "sent", "failed"). A 2 counts as sent.
struct ForwardStat {
  int64_t sent = 0;
  int64_t failed = 0;
};
// A copy of every peer's counters, keyed by peer ID text.
std::unordered_map<std::string, ForwardStat> ForwardStats();
// Drops the counters of every peer whose ID text is not in keep.
void PruneForwardStats(const std::vector<std::string>& keep);

// Sends the envelope to the peer: true for 1 (taken), false without error for 2 (live-only and not
// connected there), "delivery rejected" for any other byte. A frame over kMaxFrameBytes fails with
// ErrTooLarge() before any stream is opened. Raises the peer's counter.
Task<Result<bool>> ForwardToPeer(std::shared_ptr<p2p::Host> host, p2p::PeerId peer,
                                 protocol::Envelope env, bool is_request, bool live_only);
// ForwardToPeer with is_request false and live_only true.
Task<Result<bool>> ForwardLive(std::shared_ptr<p2p::Host> host, p2p::PeerId peer,
                               protocol::Envelope env);
// The store-forward: ForwardToPeer with live_only false; false from the peer is
// "store rejected by <peer>".
Task<Status> ForwardStore(std::shared_ptr<p2p::Host> host, p2p::PeerId peer, protocol::Envelope env,
                          bool is_request);
// To a home address "/ip4/../tcp/../p2p/<id>": its transport addresses go into the peer store for
// the temporary lifetime, then one transfer for storage; anything but 1 is "remote rejected
// delivery". The counters are not touched.
Task<Status> Forward(std::shared_ptr<p2p::Host> host, std::string address, protocol::Envelope env,
                     bool is_request);

// Serves one incoming deliver stream: a live-only frame goes to the recipient's live sessions
// (1 when one took it, else 2); any other frame is routed locally (1, or 0 when that failed). A
// frame that does not decode within kMaxFrameBytes, or a stream that stalls past kStreamLimit,
// gets no byte at all.
Task<void> ServeDeliver(p2p::StreamPtr stream, std::shared_ptr<router::Router> router);
// Registers ServeDeliver for the protocol on the host.
void RegisterDeliverHandler(p2p::Host& host, std::shared_ptr<router::Router> router);

}  // namespace talvenor::federation
