#include "cmd/wakegate/allowlist.h"

#include <mutex>

#include "cmd/wakegate/files.h"
#include "platform/json/json.h"

namespace talvenor::wakegate {

using platform::Error;

void Allowlist::Add(std::string key) {
  std::unique_lock lock(mu_);
  keys_.insert(std::move(key));
}

void Allowlist::Remove(std::string_view key) {
  std::unique_lock lock(mu_);
  auto it = keys_.find(key);
  if (it != keys_.end()) keys_.erase(it);
}

bool Allowlist::Has(std::string_view key) const {
  std::shared_lock lock(mu_);
  return keys_.find(key) != keys_.end();
}

size_t Allowlist::size() const {
  std::shared_lock lock(mu_);
  return keys_.size();
}

platform::Status Allowlist::LoadFile(const std::string& path) {
  platform::Result<std::string> text = ReadFile(path);
  if (!text) return text.error();
  platform::Result<boost::json::value> doc = platform::json::Parse(*text);
  if (!doc) return doc.error();
  if (doc->is_null()) return platform::Ok();
  if (!doc->is_array()) return Error("allowlist is not a JSON list of texts");
  std::vector<std::string> keys;
  for (const boost::json::value& v : doc->as_array()) {
    if (v.is_null()) continue;
    if (!v.is_string()) return Error("allowlist is not a JSON list of texts");
    keys.emplace_back(v.as_string());
  }
  // All or nothing: a file that fails half-way adds no key.
  for (std::string& k : keys) Add(std::move(k));
  return platform::Ok();
}

}  // namespace talvenor::wakegate
