// Where users can be reached: this node announces itself in the DHT as a provider of two keys per
// user, "/talvenor/presence/<pubkey>" while the user has a session here and
// "/talvenor/homenode/<pubkey>" for the users it is a home of, and asks the DHT who provides them.
// Each key is a CIDv1 (raw codec) over the identity multihash of its text; the DHT's provider key
// is that multihash.
//
// Announcements run on tasks of the provider's own group, each bounded to 5 seconds; errors are
// ignored (the 30-minute refreshes announce again). Threads: every operation may be called from
// any thread; the mutex guards only the online set.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/dht/dht.h"
#include "platform/runtime/runtime.h"

namespace talvenor::presence {

using platform::Task;
namespace p2p = platform::p2p;

// The provider keys (multihash bytes) of a public key text.
std::string PresenceKey(std::string_view pubkey);
std::string HomeKey(std::string_view pubkey);

inline constexpr std::chrono::seconds kAnnounceLimit{5};
inline constexpr std::chrono::seconds kFindLimit{5};
inline constexpr size_t kMaxProviders = 8;
inline constexpr std::chrono::minutes kRefreshPeriod{30};

inline constexpr std::chrono::seconds kHostCacheTtl{10};
inline constexpr size_t kHostCacheCapacity = 65536;

// The node that last took a live envelope for a key, remembered for a while so that a stream of
// envelopes to one recipient asks the DHT once rather than once per envelope. An answer may be
// stale (the recipient left that node); the caller then forgets it after the failed live try and
// asks the DHT again, so staleness costs one try, never an envelope.
//
// Threads: every operation may be called from any thread; one mutex guards the table.
class HostCache {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit HostCache(std::chrono::steady_clock::duration ttl = kHostCacheTtl,
                     size_t capacity = kHostCacheCapacity, Now now = {});

  // The remembered node of the key, or null when none is remembered or its time ran out.
  std::shared_ptr<const p2p::PeerId> Get(std::string_view pubkey);
  // Remembers host for the key for one time-to-live from now. A full table first drops the
  // entries whose time ran out, then, when still full, an arbitrary one.
  void Put(std::string_view pubkey, p2p::PeerId host);
  // Forgets the key's node, but only when it is still `host` (a newer answer stays).
  void Forget(std::string_view pubkey, const p2p::PeerId& host);
  size_t Size();

 private:
  struct Entry {
    std::shared_ptr<const p2p::PeerId> host;
    std::chrono::steady_clock::time_point expires;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::chrono::steady_clock::duration ttl_;
  size_t capacity_;
  Now now_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};

// The public keys this node is a home of (the user store's records).
using HomeLister = std::function<std::vector<std::string>()>;

class Provider {
 public:
  // Without a node every operation does nothing and the finders find nobody.
  explicit Provider(std::shared_ptr<dht::Node> node);
  // Stop().
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // The key's first session here began: remember it and announce its presence key.
  void Online(std::string pubkey);
  // Its last session ended: the refresh stops announcing it (the announcement stays until it
  // expires).
  void Offline(std::string pubkey);
  // Announces this node as a home of the key; returns at once.
  void AdvertiseHome(std::string pubkey);

  // The announcements Online and AdvertiseHome start, for callers that want to await one.
  Task<void> AnnouncePresence(std::string pubkey);
  Task<void> AnnounceHome(std::string pubkey);

  // Up to 8 other nodes that announced the key's presence, in arrival order (never this node).
  Task<std::vector<p2p::PeerId>> FindHosts(std::string pubkey);
  // Up to 8 nodes that announced themselves as homes of the key, this node included.
  Task<std::vector<p2p::PeerId>> FindHomes(std::string pubkey);

  // Every 30 minutes (the first after one period), announces the presence of each online key.
  void Start();
  // Every 30 minutes (the first after one period), announces each key the lister returns as
  // homed here.
  void StartHome(HomeLister lister);
  // Cancels the refreshes and announcements and waits (up to 2 seconds) for them to end. Not from
  // the host's contexts.
  void Stop();

  // The refresh periods (tests shorten them).
  void SetRefreshPeriod(std::chrono::steady_clock::duration period) { period_ = period; }

 private:
  Task<void> Announce(std::string key);
  Task<std::vector<p2p::PeerId>> Find(std::string key, bool include_self);
  Task<void> PresenceLoop();
  Task<void> HomeLoop(HomeLister lister);
  void Spawn(Task<void> task, const char* name);

  std::shared_ptr<dht::Node> node_;
  std::chrono::steady_clock::duration period_ = kRefreshPeriod;
  platform::runtime::TaskGroup tasks_;
  std::mutex mu_;
  std::unordered_set<std::string> online_;
};

}  // namespace talvenor::presence
