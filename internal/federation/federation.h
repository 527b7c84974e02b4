// Delivery of envelopes through other nodes, for recipients without a session here: first a
// live-only try at each node where the recipient is online, then a store hand-off to each of the
// recipient's home nodes (this node's own home is routed locally). Hand-offs that fail wait in the
// pending-forward queue, which the retrier works off every 30 seconds for up to 7 days.
//
// An envelope handed to Deliver is never lost: when Deliver reports it handled, a remote node
// acknowledged it, it was routed locally, or it waits in the queue. An envelope too large for any
// other node to decode is refused with ErrTooLarge() instead of being reported as sent.
//
// A node that answers kAckRefused ("refused: not authorized") has the last word: the envelope and
// every queued copy of it are dropped, the refusal is logged once with the envelope ID and counted
// for that peer (ForwardStat::refused), and Deliver reports the envelope handled so that it is not
// stored here either.
//
// Threads: Deliver runs on the sending session's task and may run on many at once; the retrier is
// one task of the federation's own group. Nothing here holds a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/federation/forward.h"
#include "internal/federation/queue.h"
#include "internal/presence/presence.h"
#include "internal/router/router.h"
#include "platform/runtime/runtime.h"

namespace talvenor::federation {

// Peers where a key is online now (the presence provider's FindHosts), or its home nodes
// (FindHomes, this node included).
using FindFn = std::function<Task<std::vector<p2p::PeerId>>(std::string pubkey)>;
using ResolveFn = std::function<Task<Result<protocol::UserRecord>>(std::string pubkey)>;
// The forwarders carry the sender's token; ErrRefused() from one is final for the envelope. The
// live and store forwarders take the envelope and the token by reference: the task they return
// owns whatever of them it needs (the bound ones encode the frame at once), so an envelope tried
// at several peers is not copied for each.
using ForwardFn = std::function<Task<Status>(std::string address, protocol::Envelope env,
                                             bool is_request, sendauth::Authorization auth)>;
using ForwardLiveFn = std::function<Task<Result<bool>>(
    p2p::PeerId peer, const protocol::Envelope& env, const sendauth::Authorization& auth)>;
using ForwardStoreFn =
    std::function<Task<Status>(p2p::PeerId peer, const protocol::Envelope& env, bool is_request,
                               const sendauth::Authorization& auth)>;
using RouteLocalFn = std::function<Task<Status>(protocol::Envelope env, bool is_request)>;

inline constexpr std::chrono::seconds kRetryInterval{30};
inline constexpr std::chrono::seconds kRetryExpiry{7 * 24 * 3600};

struct FederationDeps {
  std::shared_ptr<Queue> queue;  // required
  std::string self;              // this node's home address
  p2p::PeerId self_id;
  ResolveFn resolve;  // used only without a home finder
  ForwardFn forward;
  ForwardLiveFn forward_live;
  ForwardStoreFn forward_store;
  RouteLocalFn route_local;
  FindFn find_hosts;  // optional
  FindFn find_homes;  // optional; start-up always installs it
  // Unix seconds (tests move it).
  std::function<int64_t()> now;
};

// The forwarders of the deps bound to a host, as start-up installs them.
void BindForwarders(FederationDeps& deps, std::shared_ptr<p2p::Host> host);

class Federation : public router::Federation {
 public:
  explicit Federation(FederationDeps deps);
  // Stop().
  ~Federation() override;

  // Installs the home finder and this node's identity, and the default store-forward when none
  // is installed yet.
  void SetHomes(FindFn find_homes, p2p::PeerId self_id, std::shared_ptr<p2p::Host> host);

  // Handled true ends routing; false (with or without an error) leaves the envelope to the
  // router's local routing. ErrTooLarge(): no other node can take it. auth travels with every
  // copy, queued ones included.
  Task<Result<bool>> Deliver(protocol::Envelope env, bool is_request,
                             sendauth::Authorization auth) override;

  // Every interval (the first one interval after start) one retry pass with this expiry, until
  // Stop().
  void StartRetrier(platform::asio::any_io_executor executor,
                    std::chrono::steady_clock::duration interval = kRetryInterval,
                    std::chrono::seconds expiry = kRetryExpiry);
  // One pass: purges entries older than expiry, then tries every entry once.
  Task<void> RetryPass(std::chrono::seconds expiry);
  // Cancels the retrier and waits (up to 2 seconds) for it. Not from the retrier's executor.
  void Stop();

 private:
  Task<void> RetryLoop(std::chrono::steady_clock::duration interval, std::chrono::seconds expiry);
  enum class Live { kNone, kDelivered, kRefused };
  struct LiveTry {
    Live outcome = Live::kNone;
    std::optional<p2p::PeerId> host;  // the host that took it, when one did
  };
  // Tries each host in turn until one takes the envelope live or refuses it.
  Task<LiveTry> TryLive(std::vector<p2p::PeerId> hosts, protocol::Envelope env,
                        sendauth::Authorization auth);
  Status Enqueue(std::string target, const protocol::Envelope& env, bool is_request,
                 const sendauth::Authorization& auth);
  // The refusal is final: every queued copy goes, and it is logged once.
  void DropRefused(const protocol::Envelope& env, const std::string& by);

  FederationDeps deps_;
  // Where recipients last took a live envelope.
  presence::HostCache live_hosts_;
  platform::runtime::TaskGroup tasks_;
};

}  // namespace talvenor::federation
