/*
 * Caps how many slots one address holds at once. Acquiring turns the address into a key and raises
 * its count in a mutex-guarded table; releasing a slot lowers it. Slots share ownership of the
 * table, so one may outlive its limiter.
 */
#include "platform/addrlimit/addrlimit.h"

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace talvenor::platform::addrlimit {
namespace {

// The counted unit of an address as two words: the IPv4 address in its mapped IPv6 form, or the
// /64 network of an IPv6 address.
struct Key {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  size_t operator()(const Key& k) const noexcept {
    return static_cast<size_t>(k.hi * 0x9e3779b97f4a7c15ULL ^ (k.lo + 0x632be59bd9b4e019ULL));
  }
};

Key KeyOf(const asio::ip::address& address) {
  asio::ip::address_v6::bytes_type bytes{};
  bool v4 = address.is_v4();
  if (v4) {
    bytes = asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
  } else {
    bytes = address.to_v6().to_bytes();
    v4 = address.to_v6().is_v4_mapped();
  }
  Key k;
  std::memcpy(&k.hi, bytes.data(), 8);
  // IPv4 differs only in this half. For other IPv6 it stays zero, so 2001:db8:0:1::5 and
  // 2001:db8:0:1::9 share one count.
  if (v4) std::memcpy(&k.lo, bytes.data() + 8, 8);
  return k;
}

}  // namespace

struct AddressLimiter::Table {
  std::mutex mu;
  std::unordered_map<Key, size_t, KeyHash> held;

  void Give(const Key& k) {
    std::lock_guard lock(mu);
    auto it = held.find(k);
    if (it == held.end()) return;
    // Dropping entries at zero keeps the map to addresses currently held.
    if (--it->second == 0) held.erase(it);
  }
};

AddressLimiter::Slot::Slot(Slot&& other) noexcept
    : table_(std::move(other.table_)), hi_(other.hi_), lo_(other.lo_) {}

AddressLimiter::Slot& AddressLimiter::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // Gives back the old count before its key is overwritten.
    Release();
    table_ = std::move(other.table_);
    hi_ = other.hi_;
    lo_ = other.lo_;
  }
  return *this;
}

void AddressLimiter::Slot::Release() {
  if (!table_) return;
  table_->Give(Key{hi_, lo_});
  // Makes a second release a no-op.
  table_.reset();
}

AddressLimiter::AddressLimiter(size_t per_address)
    : per_address_(per_address), table_(std::make_shared<Table>()) {}

AddressLimiter::~AddressLimiter() = default;

std::optional<AddressLimiter::Slot> AddressLimiter::TryAcquire(const asio::ip::address& address) {
  // Zero means no limit: the slot has no table and nothing is counted.
  if (per_address_ == 0) return Slot();
  const Key k = KeyOf(address);
  {
    std::lock_guard lock(table_->mu);
    size_t& n = table_->held[k];
    // With a limit of 2, the third is refused. A new entry starts at 0 and passes, so refusal
    // leaves no empty entry.
    if (n >= per_address_) return std::nullopt;
    ++n;
  }
  return Slot(table_, k.hi, k.lo);
}

size_t AddressLimiter::Held(const asio::ip::address& address) const {
  const Key k = KeyOf(address);
  std::lock_guard lock(table_->mu);
  auto it = table_->held.find(k);
  return it == table_->held.end() ? 0 : it->second;
}

}  // namespace talvenor::platform::addrlimit
