#include "platform/p2p/kad/detail/store.h"

#include <algorithm>

namespace talvenor::platform::p2p::kad::detail {

bool RecordStore::Put(std::string_view key, std::string value, std::string time_received,
                      Clock::time_point expires, Clock::time_point now) {
  auto it = records_.find(key);
  if (it == records_.end()) {
    if (records_.size() >= max_) {
      Expire(now);
      if (records_.size() >= max_) return false;
    }
    it = records_.emplace(std::string(key), Entry{}).first;
  }
  it->second = Entry{std::move(value), std::move(time_received), expires};
  return true;
}

const RecordStore::Entry* RecordStore::Get(std::string_view key, Clock::time_point now) {
  auto it = records_.find(key);
  if (it == records_.end()) return nullptr;
  if (it->second.expires <= now) {
    records_.erase(it);
    return nullptr;
  }
  return &it->second;
}

void RecordStore::Erase(std::string_view key) {
  if (auto it = records_.find(key); it != records_.end()) records_.erase(it);
}

void RecordStore::Expire(Clock::time_point now) {
  std::erase_if(records_, [now](const auto& kv) { return kv.second.expires <= now; });
}

bool ProviderStore::Prune(std::vector<Entry>& list, Clock::time_point now) {
  std::erase_if(list, [now](const Entry& e) { return e.expires <= now; });
  return list.empty();
}

bool ProviderStore::Add(std::string_view key, const PeerId& provider, std::vector<Multiaddr> addrs,
                        Clock::time_point expires, Clock::time_point now) {
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    if (keys_.size() >= max_keys_) {
      Expire(now);
      if (keys_.size() >= max_keys_) return false;
    }
    it = keys_.emplace(std::string(key), std::vector<Entry>{}).first;
  }
  auto& list = it->second;
  for (auto& e : list) {
    if (e.info.id == provider) {
      e.info.addrs = std::move(addrs);
      e.expires = expires;
      return true;
    }
  }
  // A full key keeps the providers it has: renewals go on, newcomers wait for an expiry.
  if (list.size() >= max_per_key_) Prune(list, now);
  if (list.size() >= max_per_key_) return false;
  list.push_back(Entry{AddrInfo{provider, std::move(addrs)}, expires});
  return true;
}

void ProviderStore::Remove(std::string_view key, const PeerId& provider) {
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  std::erase_if(it->second, [&](const Entry& e) { return e.info.id == provider; });
  if (it->second.empty()) keys_.erase(it);
}

std::vector<AddrInfo> ProviderStore::Get(std::string_view key, Clock::time_point now) {
  std::vector<AddrInfo> out;
  auto it = keys_.find(key);
  if (it == keys_.end()) return out;
  if (Prune(it->second, now)) {
    keys_.erase(it);
    return out;
  }
  out.reserve(it->second.size());
  for (const auto& e : it->second) out.push_back(e.info);
  return out;
}

void ProviderStore::Expire(Clock::time_point now) {
  for (auto it = keys_.begin(); it != keys_.end();) {
    it = Prune(it->second, now) ? keys_.erase(it) : std::next(it);
  }
}

}  // namespace talvenor::platform::p2p::kad::detail
