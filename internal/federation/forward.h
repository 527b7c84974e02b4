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

// Transfers of ForwardToPeer per peer (JSON "sent", "failed"). A 2 counts as sent; a 3 (the peer
// refused the envelope as not authorized) counts only as refused.
struct ForwardStat {
  int64_t sent = 0;
  int64_t failed = 0;
  int64_t refused = 0;
};
// A copy of every peer's counters, keyed by peer ID text.
std::unordered_map<std::string, ForwardStat> ForwardStats();
// Drops the counters of every peer whose ID text is not in keep.
void PruneForwardStats(const std::vector<std::string>& keep);

// "refused: not authorized": the peer answered kAckRefused. Final: the envelope is not sent again.
const Error& ErrRefused();

// Sends the envelope with the sender's token to the peer: true for 1 (taken), false without error
// for 2 (live-only and not connected there), ErrRefused() for 3, "delivery rejected" for any other
// byte. A frame over kMaxFrameBytes fails with ErrTooLarge() before any stream is opened. Raises
// the peer's counter. The frame is encoded before the call returns: the envelope and the token
// need not outlive it.
Task<Result<bool>> ForwardToPeer(std::shared_ptr<p2p::Host> host, p2p::PeerId peer,
                                 const protocol::Envelope& env, bool is_request, bool live_only,
                                 const sendauth::Authorization& auth = {});
// ForwardToPeer with is_request false and live_only true.
Task<Result<bool>> ForwardLive(std::shared_ptr<p2p::Host> host, p2p::PeerId peer,
                               const protocol::Envelope& env,
                               const sendauth::Authorization& auth = {});
// The store-forward: ForwardToPeer with live_only false; false from the peer is
// "store rejected by <peer>".
Task<Status> ForwardStore(std::shared_ptr<p2p::Host> host, p2p::PeerId peer,
                          const protocol::Envelope& env, bool is_request,
                          const sendauth::Authorization& auth = {});
// To a home address "/ip4/../tcp/../p2p/<id>": its transport addresses go into the peer store for
// the temporary lifetime, then one transfer for storage; 3 is ErrRefused(), anything else but 1
// "remote rejected delivery". The counters are not touched.
Task<Status> Forward(std::shared_ptr<p2p::Host> host, std::string address, protocol::Envelope env,
                     bool is_request, sendauth::Authorization auth = {});

class Gate;

// Serves one incoming deliver stream. A live-only frame for a recipient without a device here is
// answered 2 at once. Otherwise the gate (gate.h) first decides whether the sender may write to
// the recipient: a refusal is answered 3 and nothing is routed. Then a live-only frame goes to
// the recipient's live sessions (1 when one took it, else 2); any other frame is routed locally
// with the gate's contact-request flag (1, or 0 when that failed). A frame that does not decode
// within kMaxFrameBytes, or a stream that stalls past kStreamLimit, gets no byte at all. Without a
// gate every frame is taken as it says.
Task<void> ServeDeliver(p2p::StreamPtr stream, std::shared_ptr<router::Router> router,
                        std::shared_ptr<Gate> gate = nullptr);
// Registers ServeDeliver for the protocol on the host.
void RegisterDeliverHandler(p2p::Host& host, std::shared_ptr<router::Router> router,
                            std::shared_ptr<Gate> gate = nullptr);

}  // namespace talvenor::federation
