/*
 * Puts a Kademlia DHT on a shared p2p host and answers lookups from the node's own values before
 * asking the network. PutValue writes the local map and then the DHT, while GetValue reads the map
 * first; mu_ guards the map and is not held across an await. Connect adds a wait to the host's
 * dial, because a peer is usable only once it is known to speak the DHT's protocol. Close runs its
 * shutdown once, and the destructor calls it too.
 */
#include "internal/dht/dht.h"

#include <atomic>
#include <mutex>

#include "platform/log/log.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::dht {

namespace asio = platform::asio;
namespace kad = platform::p2p::kad;
using platform::Error;

Result<std::shared_ptr<Node>> Node::NewNode(std::shared_ptr<p2p::Host> host,
                                            handles::RecordValidator::UserRecordCheck check,
                                            NodeOptions options) {
  auto validator = std::make_shared<kad::NamespacedValidator>();
  validator->Add(std::string(handles::kNamespace),
                 std::make_shared<handles::RecordValidator>(std::move(check)));
  // The caller's tuning is kept, but the prefix and validator set next replace whatever the
  // options held.
  kad::Config config = std::move(options.kad);
  config.protocol_prefix = kProtocolPrefix;
  config.validator = std::move(validator);
  // host is copied here because the node takes it over further down.
  auto d = kad::Dht::New(host, std::move(config));
  if (!d) return Error::Wrap("create dht", d.error());
  (*d)->Bootstrap();
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<Node>(new Node(std::move(host), std::move(*d)));
}

Node::~Node() { Close(); }

std::string Node::ID() const { return host_->ID().ToString(); }

std::vector<std::string> Node::Addrs() const {
  std::vector<std::string> out;
  for (const auto& a : host_->Addrs()) out.push_back(a.ToString());
  return out;
}

size_t Node::PeerCount() const { return host_->Peers().size(); }

// Success means the value is held locally, not that a peer has it. A second put of the same key
// replaces the copy.
Task<Status> Node::PutValue(std::string key, std::string value, Clock::time_point deadline) {
  {
    // The inner scope unlocks before the await: a coroutine may resume on another thread, and a
    // mutex must be released by the thread that locked it.
    std::unique_lock lock(mu_);
    values_[key] = value;
  }
  Status st = co_await dht_->PutValue(key, std::move(value), deadline);
  if (!st) {
    platform::log::Printf(
        "dht: PutValue \"%s\": network write failed (will retry via republisher): %s", key.c_str(),
        st.error().c_str());
  }
  co_return platform::Ok();
}

Task<Result<std::string>> Node::GetValue(std::string key, Clock::time_point deadline) {
  {
    std::shared_lock lock(mu_);
    auto it = values_.find(key);
    if (it != values_.end()) {
      co_return Result<std::string>(boost::system::in_place_value, it->second);
    }
  }
  if (PeerCount() == 0) co_return kad::ErrNotFound();
  auto found = co_await dht_->GetValue(std::move(key), deadline);
  co_return found;
}

Task<Status> Node::Connect(p2p::AddrInfo info, Clock::time_point deadline) {
  // Copied first, since info is moved into the dial and the id is still needed for the wait.
  const p2p::PeerId peer = info.id;
  Status st = co_await host_->Connect(std::move(info), deadline);
  if (!st) co_return st;
  const bool usable = co_await WaitIdentified(peer, deadline);
  if (!usable) {
    co_return platform::Errorf("peer %s did not identify as a %s peer in time",
                               peer.ToString().c_str(), dht_->protocol().c_str());
  }
  co_return platform::Ok();
}

Task<bool> Node::WaitIdentified(p2p::PeerId peer, Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
  auto woken = std::make_shared<std::atomic<bool>>(false);
  // The identify of the peer wakes the wait on its own executor; one that came before the
  // subscription shows in the peer store, checked after subscribing so none is missed.
  const int sub = host_->SubscribeIdentify([peer, timer, woken, executor](const p2p::PeerId& p) {
    // The callback can run on a different thread and a timer is not thread-safe, so the cancel is
    // posted to the waiting executor. Sharing the timer keeps it alive for a cancel that runs
    // after this coroutine has ended.
    if (p == peer && !woken->exchange(true)) asio::post(executor, [timer] { timer->cancel(); });
  });
  if (!host_->peerstore().SupportsProtocol(peer, dht_->protocol())) {
    auto [ec] = co_await timer->async_wait(platform::kUseTuple);
    (void)ec;
  }
  host_->Unsubscribe(sub);
  // The peer store decides, not the way the wait ended: an identify that lacks the protocol gives
  // false before the deadline, and one that arrives just at the deadline can still give true.
  co_return host_->peerstore().SupportsProtocol(peer, dht_->protocol());
}

void Node::Close() {
  // Only the first caller goes on; a later or concurrent one returns at once, possibly before the
  // shutdown has finished.
  if (closed_.exchange(true)) return;
  // The DHT works over the host, so it stops while the host is still there.
  dht_->Close();
  host_->Shutdown(std::chrono::seconds(2));
}

}  // namespace talvenor::dht
