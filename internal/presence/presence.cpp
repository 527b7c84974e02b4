#include "internal/presence/presence.h"

#include <algorithm>

#include "platform/p2p/multiformats/multiformats.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::presence {

using Clock = std::chrono::steady_clock;
using platform::Status;

namespace {

std::string ProviderKey(std::string_view prefix, std::string_view pubkey) {
  std::string text(prefix);
  text.append(pubkey);
  return p2p::RawIdentityCid(text).multihash;
}

}  // namespace

std::string PresenceKey(std::string_view pubkey) {
  return ProviderKey("/talvenor/presence/", pubkey);
}
std::string HomeKey(std::string_view pubkey) { return ProviderKey("/talvenor/homenode/", pubkey); }

HostCache::HostCache(Clock::duration ttl, size_t capacity, Now now)
    : ttl_(ttl), capacity_(std::max<size_t>(1, capacity)), now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

std::shared_ptr<const p2p::PeerId> HostCache::Get(std::string_view pubkey) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  auto it = entries_.find(pubkey);
  if (it == entries_.end()) return nullptr;
  if (it->second.expires <= now) {
    entries_.erase(it);
    return nullptr;
  }
  return it->second.host;
}

void HostCache::Put(std::string_view pubkey, p2p::PeerId host) {
  auto shared = std::make_shared<const p2p::PeerId>(std::move(host));
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  auto it = entries_.find(pubkey);
  if (it != entries_.end()) {
    it->second = Entry{std::move(shared), now + ttl_};
    return;
  }
  if (entries_.size() >= capacity_) {
    std::erase_if(entries_, [now](const auto& e) { return e.second.expires <= now; });
    if (entries_.size() >= capacity_) entries_.erase(entries_.begin());
  }
  entries_.emplace(std::string(pubkey), Entry{std::move(shared), now + ttl_});
}

void HostCache::Forget(std::string_view pubkey, const p2p::PeerId& host) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(pubkey);
  if (it != entries_.end() && *it->second.host == host) entries_.erase(it);
}

size_t HostCache::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Provider::Provider(std::shared_ptr<dht::Node> node) : node_(std::move(node)) {}

Provider::~Provider() { Stop(); }

void Provider::Spawn(Task<void> task, const char* name) {
  // Announcements are small and hop to the DHT's own context anyway, so they all start on the
  // host's first context.
  tasks_.Spawn(node_->Host()->context(), std::move(task), name);
}

void Provider::Online(std::string pubkey) {
  if (!node_) return;
  {
    std::lock_guard lock(mu_);
    online_.insert(pubkey);
  }
  Spawn(AnnouncePresence(std::move(pubkey)), "presence-announce");
}

void Provider::Offline(std::string pubkey) {
  std::lock_guard lock(mu_);
  online_.erase(pubkey);
}

void Provider::AdvertiseHome(std::string pubkey) {
  if (!node_) return;
  Spawn(AnnounceHome(std::move(pubkey)), "home-announce");
}

Task<void> Provider::AnnouncePresence(std::string pubkey) {
  if (node_) co_await Announce(PresenceKey(pubkey));
}

Task<void> Provider::AnnounceHome(std::string pubkey) {
  if (node_) co_await Announce(HomeKey(pubkey));
}

Task<void> Provider::Announce(std::string key) {
  Status st = co_await node_->DHT()->Provide(std::move(key), true, Clock::now() + kAnnounceLimit);
  (void)st;  // the next refresh announces again
}

Task<std::vector<p2p::PeerId>> Provider::FindHosts(std::string pubkey) {
  auto found = co_await Find(PresenceKey(pubkey), false);
  co_return found;
}

Task<std::vector<p2p::PeerId>> Provider::FindHomes(std::string pubkey) {
  auto found = co_await Find(HomeKey(pubkey), true);
  co_return found;
}

Task<std::vector<p2p::PeerId>> Provider::Find(std::string key, bool include_self) {
  std::vector<p2p::PeerId> out;
  if (!node_) co_return out;
  auto providers = co_await node_->DHT()->FindProviders(std::move(key), kMaxProviders,
                                                        Clock::now() + kFindLimit);
  if (!providers) co_return out;
  const p2p::PeerId& self = node_->Host()->ID();
  for (auto& info : *providers) {
    if (info.id.Bytes().empty()) continue;
    if (!include_self && info.id == self) continue;
    out.push_back(std::move(info.id));
  }
  co_return out;
}

void Provider::Start() {
  if (node_) Spawn(PresenceLoop(), "presence-refresh");
}

void Provider::StartHome(HomeLister lister) {
  if (node_) Spawn(HomeLoop(std::move(lister)), "home-refresh");
}

void Provider::Stop() { (void)tasks_.Shutdown(std::chrono::seconds(2)); }

Task<void> Provider::PresenceLoop() {
  for (;;) {
    const bool elapsed = co_await platform::runtime::Sleep(period_);
    if (!elapsed) co_return;
    std::vector<std::string> keys;
    {
      std::lock_guard lock(mu_);
      keys.assign(online_.begin(), online_.end());
    }
    for (std::string& k : keys) co_await AnnouncePresence(std::move(k));
  }
}

Task<void> Provider::HomeLoop(HomeLister lister) {
  for (;;) {
    const bool elapsed = co_await platform::runtime::Sleep(period_);
    if (!elapsed) co_return;
    for (std::string& k : lister()) AdvertiseHome(std::move(k));
  }
}

}  // namespace talvenor::presence
