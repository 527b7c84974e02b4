// The DHT's sentinels and the namespaced validator.
#include "platform/p2p/kad/kad.h"

namespace talvenor::platform::p2p::kad {

// Built on the first call and returned by reference after that, so callers share one object. C++
// makes the initialization of a local static thread-safe.
const Error& ErrNotFound() {
  static const Error e = Error::Sentinel("routing: not found");
  return e;
}

const Error& ErrClosed() {
  static const Error e = Error::Sentinel("dht closed");
  return e;
}

const Error& ErrInvalidRecordKeyType() {
  static const Error e = Error::Sentinel("invalid record keytype");
  return e;
}

namespace {

// "ns" of "/ns/rest"; empty when the key has no namespace.
std::string_view NamespaceOf(std::string_view key) {
  if (key.size() < 2 || key[0] != '/') return {};
  auto end = key.find('/', 1);
  // A second slash is required and may not directly follow the first: "/pk/abc" gives "pk", while
  // "/pk" and "//abc" give an empty view.
  if (end == std::string_view::npos || end == 1) return {};
  return key.substr(1, end - 1);
}

}  // namespace

void NamespacedValidator::Add(std::string ns, std::shared_ptr<const Validator> validator) {
  namespaces_[std::move(ns)] = std::move(validator);
}

Status NamespacedValidator::Validate(std::string_view key, std::string_view value) const {
  auto it = namespaces_.find(NamespaceOf(key));
  // The empty check keeps a validator added under the empty name from catching keys without a
  // namespace; the null check covers an entry added with a null pointer.
  if (it == namespaces_.end() || NamespaceOf(key).empty() || !it->second) {
    return ErrInvalidRecordKeyType();
  }
  // The validator receives the full key, namespace included.
  return it->second->Validate(key, value);
}

Result<size_t> NamespacedValidator::Select(std::string_view key,
                                           const std::vector<std::string>& values) const {
  auto it = namespaces_.find(NamespaceOf(key));
  if (it == namespaces_.end() || NamespaceOf(key).empty() || !it->second) {
    return ErrInvalidRecordKeyType();
  }
  return it->second->Select(key, values);
}

}  // namespace talvenor::platform::p2p::kad
