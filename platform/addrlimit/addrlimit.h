// How many of something each source address holds at once: connections not yet authenticated,
// handshakes in progress. One address that opens them by the thousand then takes its own share
// only, and everybody else keeps getting in.
//
// IPv4 addresses (also in their IPv6-mapped form) count one by one; IPv6 addresses count by their
// /64 network, since one machine is commonly given a whole /64 and could otherwise pick a fresh
// address for every connection.
//
// Threads: safe from any thread. A slot may outlive its limiter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/asio/asio.h"

namespace talvenor::platform::addrlimit {

class AddressLimiter {
  struct Table;

 public:
  // One unit held by an address until Release() or destruction. An empty slot holds nothing.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Release(); }

    void Release();
    // Whether it still holds its unit (a limiter without a limit hands out empty slots).
    bool held() const { return table_ != nullptr; }

   private:
    friend class AddressLimiter;
    Slot(std::shared_ptr<Table> table, std::uint64_t hi, std::uint64_t lo)
        : table_(std::move(table)), hi_(hi), lo_(lo) {}
    std::shared_ptr<Table> table_;
    std::uint64_t hi_ = 0;
    std::uint64_t lo_ = 0;
  };

  // per_address 0: no limit (every acquisition succeeds, and nothing is counted).
  explicit AddressLimiter(size_t per_address);
  ~AddressLimiter();
  AddressLimiter(const AddressLimiter&) = delete;
  AddressLimiter& operator=(const AddressLimiter&) = delete;

  // A slot of the address, or nullopt when it already holds per_address of them.
  std::optional<Slot> TryAcquire(const asio::ip::address& address);

  // What the address (its /64 for IPv6) holds now.
  size_t Held(const asio::ip::address& address) const;
  size_t per_address() const { return per_address_; }

 private:
  const size_t per_address_;
  std::shared_ptr<Table> table_;
};

}  // namespace talvenor::platform::addrlimit
