/*
 * Moves envelopes to the nodes that serve their recipients and keeps a queue for those that cannot
 * be placed yet. Deliver first tries hosts where the recipient is live, then the recipient's home
 * nodes if that lookup is set, and otherwise one resolved address. Failed remote stores become
 * queue entries, which the retrier takes up in passes, again trying live hosts first. A refusal by
 * a node is final: the envelope's entries for all targets are dropped. The lookups and forwarders
 * are optional functions in deps_, and a missing one skips its step.
 */
#include "internal/federation/federation.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/log/log.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::federation {

namespace {

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Only a large envelope can come near the bound, so only a large one is measured.
bool TooLargeToForward(const protocol::Envelope& env, bool is_request) {
  return env.payload.size() >= kMaxFrameBytes / 2 &&
         EncodeDeliverFrame(env, is_request, false).size() > kMaxFrameBytes;
}

}  // namespace

// Each function holds its own reference to the host, so the host stays alive as long as any copy
// of these deps does.
void BindForwarders(FederationDeps& deps, std::shared_ptr<p2p::Host> host) {
  deps.forward = [host](std::string address, protocol::Envelope env, bool is_request,
                        sendauth::Authorization auth) {
    return Forward(host, std::move(address), std::move(env), is_request, std::move(auth));
  };
  deps.forward_live = [host](p2p::PeerId peer, const protocol::Envelope& env,
                             const sendauth::Authorization& auth) {
    return ForwardLive(host, std::move(peer), env, auth);
  };
  deps.forward_store = [host](p2p::PeerId peer, const protocol::Envelope& env, bool is_request,
                              const sendauth::Authorization& auth) {
    return ForwardStore(host, std::move(peer), env, is_request, auth);
  };
}

Federation::Federation(FederationDeps deps) : deps_(std::move(deps)) {
  // A clock given by the caller is kept. It has to count in seconds, since RetryPass subtracts the
  // expiry in seconds from it.
  if (!deps_.now) deps_.now = UnixNow;
}

// The retry loop uses this object's members, so it is stopped before they are destroyed.
Federation::~Federation() { Stop(); }

// These are plain writes to fields that Deliver and RetryPass read without a lock, so this call
// belongs before either can run on another thread. A store forwarder that is already set is kept.
void Federation::SetHomes(FindFn find_homes, p2p::PeerId self_id, std::shared_ptr<p2p::Host> host) {
  deps_.find_homes = std::move(find_homes);
  deps_.self_id = std::move(self_id);
  if (!deps_.forward_store && host) {
    deps_.forward_store = [host](p2p::PeerId peer, const protocol::Envelope& env, bool is_request,
                                 const sendauth::Authorization& auth) {
      return ForwardStore(host, std::move(peer), env, is_request, auth);
    };
  }
}

// The target is a peer ID text when it comes from the home nodes and an address when it comes from
// the resolver; RetryPass tells them apart by the leading slash. The time stored here is what
// expiry is measured against.
Status Federation::Enqueue(std::string target, const protocol::Envelope& env, bool is_request,
                           const sendauth::Authorization& auth) {
  return deps_.queue->Put(Pending{std::move(target), env, is_request, deps_.now(), auth});
}

// Deletes by envelope and not by target, so copies waiting for other nodes go as well.
void Federation::DropRefused(const protocol::Envelope& env, const std::string& by) {
  (void)deps_.queue->DeleteAllForEnv(EnvelopeRef(env));
  platform::log::Printf("federation: env %s refused by %s: not authorized", env.id.c_str(),
                        by.c_str());
}

// Tries hosts one after another and stops at the first that delivers or refuses. With hosts A, B
// and C, where A fails and B delivers, C is never asked and B is returned for the caller to
// remember.
Task<Federation::LiveTry> Federation::TryLive(std::vector<p2p::PeerId> hosts,
                                              protocol::Envelope env,
                                              sendauth::Authorization auth) {
  if (!deps_.forward_live) co_return LiveTry{};
  for (p2p::PeerId& host : hosts) {
    const std::string id = host.ToString();
    // A failed try just moves on to the next host.
    auto delivered = co_await deps_.forward_live(host, env, auth);
    // The result has three outcomes: true is delivered, false means the host answered but did not
    // deliver, and an error is a failed call. Only a refusal among the errors ends the search.
    if (delivered && *delivered) co_return LiveTry{Live::kDelivered, std::move(host)};
    if (!delivered && delivered.error().Is(ErrRefused())) {
      DropRefused(env, id);
      co_return LiveTry{Live::kRefused, std::nullopt};
    }
  }
  co_return LiveTry{};
}

// True tells the caller that nothing is left to do, which includes an envelope that was queued or
// refused. False means no other node was found for it, and an error means it could not be placed.
Task<Result<bool>> Federation::Deliver(protocol::Envelope env, bool is_request,
                                       sendauth::Authorization auth) {
  const bool oversized = TooLargeToForward(env, is_request);
  // An oversized envelope cannot be sent to any host, so the live step is skipped and only a local
  // copy remains possible.
  if (!oversized && deps_.find_hosts) {
    // The node that took the recipient's last live envelope comes first; only when it no longer
    // does is the DHT asked (and that node not tried twice).
    std::shared_ptr<const p2p::PeerId> known = live_hosts_.Get(env.to);
    if (known && deps_.forward_live) {
      auto delivered = co_await deps_.forward_live(*known, env, auth);
      if (delivered && *delivered) co_return true;
      // Forgotten after any failed try, so the next envelope does not begin with the same host
      // unless the search below finds it again.
      live_hosts_.Forget(env.to, *known);
      if (!delivered && delivered.error().Is(ErrRefused())) {
        DropRefused(env, known->ToString());
        // Reported as handled so that the caller does not keep or retry an envelope that was
        // refused.
        co_return true;
      }
    }
    auto hosts = co_await deps_.find_hosts(env.to);
    if (known) std::erase(hosts, *known);
    LiveTry live = co_await TryLive(std::move(hosts), env, auth);
    if (live.host) live_hosts_.Put(env.to, std::move(*live.host));
    if (live.outcome != Live::kNone) co_return true;
  }

  if (deps_.find_homes) {
    auto homes = co_await deps_.find_homes(env.to);
    if (homes.empty()) co_return false;
    bool placed = false;
    std::optional<Error> failure;
    for (p2p::PeerId& home : homes) {
      // This node can itself be a home. The copy is then routed locally, with no frame to send, so
      // the size bound does not apply.
      if (home == deps_.self_id) {
        Status st = co_await deps_.route_local(env, is_request);
        if (st) {
          placed = true;
        } else {
          failure = st.error();
        }
        continue;
      }
      if (oversized) {
        // Not queued, because a later try would meet the same bound.
        failure = ErrTooLarge();
        continue;
      }
      const std::string target = home.ToString();
      if (deps_.forward_store) {
        Status st = co_await deps_.forward_store(home, env, is_request, auth);
        if (st) {
          placed = true;
          continue;
        }
        if (st.error().Is(ErrRefused())) {
          DropRefused(env, target);
          co_return true;
        }
        failure = st.error();
      }
      // Reached when the direct store failed or no store forwarder is set. Each home gets its own
      // entry, so one that is down does not hold back the others.
      Status queued = Enqueue(target, env, is_request, auth);
      if (!queued) {
        platform::log::Printf("federation: queue env %s for %s: %s", env.id.c_str(), target.c_str(),
                              queued.error().c_str());
        failure = queued.error();
        continue;
      }
      platform::log::Printf("federation: fan-out store to %s failed, queued env %s: %s",
                            target.c_str(), env.id.c_str(),
                            failure ? failure->c_str() : "no store-forward");
      placed = true;
    }
    // Handled only when every copy has a place; otherwise the router keeps one here.
    if (!placed) co_return *failure;
    co_return true;
  }

  if (!deps_.resolve) co_return false;
  auto rec = co_await deps_.resolve(env.to);
  if (!rec) co_return rec.error();
  const std::string* address = nullptr;
  // Takes the first address that is neither empty nor this node: from an empty text, self, X and Y
  // it picks X, and Y is not tried. If none is left the result is false, which avoids forwarding
  // to ourselves.
  for (const std::string& a : rec->home_nodes) {
    if (!a.empty() && a != deps_.self) {
      address = &a;
      break;
    }
  }
  if (address == nullptr) co_return false;
  if (oversized) co_return ErrTooLarge();
  const std::string target = *address;
  // Starts as an error, so without a forwarder the envelope goes to the queue just like one whose
  // forward failed.
  Status st = platform::Errorf("no forwarder");
  if (deps_.forward) st = co_await deps_.forward(target, env, is_request, auth);
  if (st) co_return true;
  if (st.error().Is(ErrRefused())) {
    DropRefused(env, target);
    co_return true;
  }
  Status queued = Enqueue(target, env, is_request, auth);
  if (!queued) {
    platform::log::Printf("federation: queue env %s for %s: %s", env.id.c_str(), target.c_str(),
                          queued.error().c_str());
    co_return queued.error();
  }
  platform::log::Printf("federation: forward to %s failed, queued env %s: %s", target.c_str(),
                        env.id.c_str(), st.error().c_str());
  co_return true;
}

void Federation::StartRetrier(platform::asio::any_io_executor executor,
                              std::chrono::steady_clock::duration interval,
                              std::chrono::seconds expiry) {
  tasks_.Spawn(std::move(executor), RetryLoop(interval, expiry), "federation-retrier");
}

// Gives the retry task up to two seconds to end; RetryPass looks for the stop request between
// entries.
void Federation::Stop() { (void)tasks_.Shutdown(std::chrono::seconds(2)); }

Task<void> Federation::RetryLoop(std::chrono::steady_clock::duration interval,
                                 std::chrono::seconds expiry) {
  for (;;) {
    // The sleep comes first, so nothing is retried until one interval after the start. A pass is
    // awaited before the next sleep, so passes of this loop do not overlap. False means the sleep
    // was cut short, which ends the loop.
    const bool elapsed = co_await platform::runtime::Sleep(interval);
    if (!elapsed) co_return;
    co_await RetryPass(expiry);
  }
}

Task<void> Federation::RetryPass(std::chrono::seconds expiry) {
  Queue& queue = *deps_.queue;
  (void)queue.PurgeExpired(deps_.now() - expiry.count());
  auto keys = queue.Keys();
  if (!keys) co_return;
  // Envelopes delivered live in this pass (their other entries are gone), and the hosts found
  // for each recipient, asked once per pass.
  std::unordered_set<std::string> done;
  std::unordered_map<std::string, std::vector<p2p::PeerId>> hosts_of;
  std::unordered_set<std::string> homes_asked;
  for (const std::string& key : *keys) {
    if (tasks_.StopRequested()) co_return;
    auto entry = queue.Get(key);
    // The keys are a snapshot, and entries can disappear during the awaits, for instance when
    // another target refuses the same envelope. A missing or unreadable entry is passed over.
    if (!entry || !*entry) continue;
    Pending p = std::move(**entry);
    const std::string ref = EnvelopeRef(p.envelope);
    // An envelope queued for two homes has two keys. Once it was delivered live or refused under
    // the first, the second must not be sent.
    if (done.contains(ref)) continue;
    if (deps_.find_hosts) {
      auto it = hosts_of.find(p.envelope.to);
      if (it == hosts_of.end()) {
        auto hosts = co_await deps_.find_hosts(p.envelope.to);
        it = hosts_of.emplace(p.envelope.to, std::move(hosts)).first;
      }
      // A refusal drops every copy at once, as a live delivery does.
      LiveTry live = co_await TryLive(it->second, p.envelope, p.auth);
      // Live delivery makes the stored copies for all homes needless, so every entry of the
      // envelope is removed, not just this one.
      if (live.outcome != Live::kNone) {
        (void)queue.DeleteAllForEnv(ref);
        done.insert(ref);
        continue;
      }
    }
    // Remains an error if the target does not parse or no forwarder fits, which leaves the entry
    // in the queue until it expires.
    Status st = platform::Errorf("no forwarder");
    if (deps_.forward_store && !p.target.starts_with('/')) {
      auto peer = p2p::PeerId::Parse(p.target);
      if (peer) st = co_await deps_.forward_store(*peer, p.envelope, p.is_request, p.auth);
      // Where a home can be dialled is known only for a while (and not at all after a restart):
      // asking for the recipient's homes once per pass learns it again.
      if (peer && !st && !st.error().Is(ErrRefused()) && deps_.find_homes &&
          !homes_asked.contains(p.envelope.to)) {
        homes_asked.insert(p.envelope.to);
        auto homes = co_await deps_.find_homes(p.envelope.to);
        // The second try is made only if this peer is still one of the recipient's homes.
        if (std::find(homes.begin(), homes.end(), *peer) != homes.end()) {
          st = co_await deps_.forward_store(*peer, p.envelope, p.is_request, p.auth);
        }
      }
    } else if (deps_.forward) {
      st = co_await deps_.forward(p.target, p.envelope, p.is_request, p.auth);
    }
    if (!st && st.error().Is(ErrRefused())) {
      DropRefused(p.envelope, p.target);
      done.insert(ref);
      continue;
    }
    // Removes this target's entry alone, since other homes still need their own copy. A failed
    // entry stays with its first queue time, so repeated tries do not postpone its expiry.
    if (st) (void)queue.Delete(p.target, ref);
  }
}

}  // namespace talvenor::federation
