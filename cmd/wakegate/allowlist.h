// The node keys allowed to ask for wakes. Lives in memory only: loaded at start, changed through
// the admin endpoint. An empty list admits no node.
#pragma once

#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace talvenor::wakegate {

class Allowlist {
 public:
  void Add(std::string key);
  void Remove(std::string_view key);
  bool Has(std::string_view key) const;
  size_t size() const;

  // Adds every key of a JSON file holding a list of texts (["pubkey1", ...]).
  platform::Status LoadFile(const std::string& path);

 private:
  mutable std::shared_mutex mu_;
  std::set<std::string, std::less<>> keys_;
};

}  // namespace talvenor::wakegate
