// The records and provider entries a node holds, each with its expiry, under caps. Not
// thread-safe: the DHT guards them. Validation is the caller's (the core validates before it
// stores and again before it answers).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/p2p/host/host.h"

namespace talvenor::platform::p2p::kad::detail {

class RecordStore {
 public:
  explicit RecordStore(size_t max_records) : max_(max_records) {}

  struct Entry {
    std::string value;
    std::string time_received;
    Clock::time_point expires;
  };
  // Stores or replaces the record of key; false when a new key would pass the cap.
  bool Put(std::string_view key, std::string value, std::string time_received,
           Clock::time_point expires, Clock::time_point now);
  // The record of key, or nullptr when absent or expired (an expired one is dropped).
  const Entry* Get(std::string_view key, Clock::time_point now);
  void Erase(std::string_view key);
  void Expire(Clock::time_point now);
  size_t Size() const { return records_.size(); }

 private:
  size_t max_;
  std::map<std::string, Entry, std::less<>> records_;
};

class ProviderStore {
 public:
  ProviderStore(size_t max_keys, size_t max_per_key)
      : max_keys_(max_keys), max_per_key_(max_per_key) {}

  // Adds the provider of key, or renews it with these addresses; false when a cap refused it.
  bool Add(std::string_view key, const PeerId& provider, std::vector<Multiaddr> addrs,
           Clock::time_point expires, Clock::time_point now);
  // Forgets provider as a provider of key.
  void Remove(std::string_view key, const PeerId& provider);
  // The live providers of key in the order they first arrived.
  std::vector<AddrInfo> Get(std::string_view key, Clock::time_point now);
  void Expire(Clock::time_point now);
  size_t Keys() const { return keys_.size(); }

 private:
  struct Entry {
    AddrInfo info;
    Clock::time_point expires;
  };
  // Drops the expired entries of one key's list; true when the list is empty afterwards.
  static bool Prune(std::vector<Entry>& list, Clock::time_point now);

  size_t max_keys_, max_per_key_;
  std::map<std::string, std::vector<Entry>, std::less<>> keys_;
};

}  // namespace talvenor::platform::p2p::kad::detail
