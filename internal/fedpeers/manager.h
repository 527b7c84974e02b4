// Neighbour relays: nodes an operator pairs with this one. Each side announces itself over
// "/talvenor/federation/peer/1.0.0" (one JSON announcement each way, at most 64 KiB); the merges
// below keep each neighbour's direction (who asked whom) and state, unreachable neighbours are
// retried with a backoff, and the operator gets suggestions from the peers the host is connected
// to.
//
//   before      operator add   want=true        want=false
//   not stored  out/pending    in/incoming      stays not stored
//   out         out/pending    both/active      out/pending
//   in          both/active    in/incoming      removed
//   both        both/active    both/active      out/pending
// A failure sets state "error" until the next successful merge.
//
// Peers that ask unbidden are capped (kMaxIncoming stored "in" neighbours) and so are the address
// lists they send (kMaxAddrs of at most kMaxAddrBytes each).
//
// Threads: every operation may be called from any thread. Announcements, the stream handler and
// the tick run on the manager's own tasks; the mutex guards only the failure counts and times.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/fedpeers/store.h"
#include "platform/asio/asio.h"
#include "platform/p2p/host/host.h"
#include "platform/runtime/runtime.h"

namespace talvenor::fedpeers {

namespace p2p = platform::p2p;
using platform::Error;
using platform::Task;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kProtocol = "/talvenor/federation/peer/1.0.0";
inline constexpr size_t kMaxAnnounceBytes = 64 << 10;
inline constexpr std::chrono::seconds kStreamLimit{10};
inline constexpr std::chrono::seconds kTickPeriod{30};
inline constexpr size_t kMaxIncoming = 64;
inline constexpr size_t kMaxAddrs = 8;
inline constexpr size_t kMaxAddrBytes = 256;

const Error& ErrCannotAddSelf();  // "cannot add self"

// The wire announcement (standard encoder, one object and a newline).
struct PeerAnnounce {
  std::string peer_id;             // "peerID": the sender's own
  std::vector<std::string> addrs;  // "addrs"
  std::string label;               // "label", left out when empty
  bool want = false;               // "want": the sender wants the pairing
};
std::string EncodeAnnounce(const PeerAnnounce& a);
Result<PeerAnnounce> DecodeAnnounce(std::string_view text);

// "in" -> "incoming", "both" -> "active", anything else -> "pending".
std::string_view StateOf(std::string_view direction);
// The operator's add, over what is stored (if anything).
Neighbor MergeAdd(std::optional<Neighbor> existing, std::string peer_id,
                  std::vector<std::string> addrs, std::string label, int64_t now_ms);
// An announcement received from peer_id (the authenticated remote, whatever the announcement
// says); nullopt removes.
std::optional<Neighbor> MergeAnnounce(std::optional<Neighbor> existing, std::string peer_id,
                                      const PeerAnnounce& a, int64_t now_ms);

// The wait after f consecutive failures before the next try: 2^f seconds below 5, then 30.
Clock::duration Backoff(int failures);

// A neighbour as the admin service shows it.
struct View {
  Neighbor neighbor;
  bool connected = false;  // "connected"
};

struct ManagerDeps {
  std::shared_ptr<p2p::Host> host;  // required
  std::shared_ptr<Store> store;     // required
  // This node's own address (the home-node address).
  std::vector<std::string> self_addrs;
  // The steady clock for the backoff and the wall clock in Unix ms (tests move them).
  std::function<Clock::time_point()> now;
  std::function<int64_t()> now_ms;
  Clock::duration tick = kTickPeriod;
  size_t max_incoming = kMaxIncoming;
};

class Manager {
 public:
  explicit Manager(ManagerDeps deps);
  // Stop().
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Registers the stream handler and starts the tick (now and then every tick period).
  void Start(platform::asio::any_io_executor executor);
  // Removes the handler, cancels the manager's tasks and waits (up to 2 seconds) for them. Not
  // from the host's contexts.
  void Stop();

  // "bad multiaddr: ..." or ErrCannotAddSelf(); otherwise stores the operator's add, keeps the
  // address for an hour and announces to the peer on a task of its own.
  Status Add(std::string_view address, std::string_view label);
  // Deletes the neighbour and tells it (want=false) on a task of its own; an unreachable peer is
  // not an error.
  Status Remove(std::string_view peer_id);
  Result<std::vector<View>> List();
  std::pair<std::string, std::vector<std::string>> Self() const;
  // "<addr>/p2p/<id>" of each connected peer that is not stored, not this node, and has a known
  // address, in the host's order.
  std::vector<std::string> Suggestions();

  // One tick: announces to every stored neighbour whose backoff has passed.
  void Tick();
  // One announcement with want=true and the merge of the reply; a failure is marked.
  Task<Status> AnnounceTo(p2p::PeerId peer);
  // Consecutive failures of the peer (0 when it has none).
  int Failures(std::string_view peer_id) const;

 private:
  Task<void> Serve(p2p::StreamPtr stream);
  Task<void> TickLoop();
  Task<void> Announce(p2p::PeerId peer);
  Task<void> SayGoodbye(p2p::PeerId peer);
  // Sends our announcement and reads the reply's text.
  Task<Result<std::string>> Exchange(p2p::PeerId peer, bool want);
  PeerAnnounce Own(bool want) const;
  void Spawn(Task<void> task, const char* name);
  void MarkFailure(const std::string& peer, const std::string& error);
  void ClearFailure(const std::string& peer);
  bool Due(const std::string& peer, Clock::time_point now) const;

  ManagerDeps deps_;
  std::string self_id_;
  platform::asio::any_io_executor executor_;
  platform::runtime::TaskGroup tasks_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, int> fails_;
  std::unordered_map<std::string, Clock::time_point> last_;
};

}  // namespace talvenor::fedpeers
