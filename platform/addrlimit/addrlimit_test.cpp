#include "platform/addrlimit/addrlimit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvenor::platform::addrlimit {
namespace {

asio::ip::address Addr(const char* text) { return asio::ip::make_address(text); }

TEST(AddressLimiter, EachAddressHoldsUpToItsShare) {
  AddressLimiter limiter(2);
  std::vector<AddressLimiter::Slot> held;
  for (int i = 0; i < 2; ++i) {
    auto slot = limiter.TryAcquire(Addr("192.0.2.1"));
    ASSERT_TRUE(slot);
    EXPECT_TRUE(slot->held());
    held.push_back(std::move(*slot));
  }
  EXPECT_FALSE(limiter.TryAcquire(Addr("192.0.2.1")));
  // Another address is not held back by the first one's share.
  auto other = limiter.TryAcquire(Addr("192.0.2.2"));
  ASSERT_TRUE(other);
  EXPECT_EQ(limiter.Held(Addr("192.0.2.1")), 2u);

  held.pop_back();  // gives its unit back
  EXPECT_EQ(limiter.Held(Addr("192.0.2.1")), 1u);
  EXPECT_TRUE(limiter.TryAcquire(Addr("192.0.2.1")));
}

// Which addresses count as one: an IPv4 address and its mapped IPv6 form are the same client,
// and so is every address of one IPv6 /64.
TEST(AddressLimiter, AddressesThatCountAsOne) {
  struct Case {
    const char* first;
    const char* second;
    bool shared;
  } cases[] = {
      {"198.51.100.7", "::ffff:198.51.100.7", true},
      {"198.51.100.7", "198.51.100.8", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:198.51.100.7", "::ffff:198.51.100.9", false},
      {"127.0.0.1", "::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    AddressLimiter limiter(1);
    auto first = limiter.TryAcquire(Addr(c.first));
    ASSERT_TRUE(first);
    EXPECT_EQ(limiter.TryAcquire(Addr(c.second)).has_value(), !c.shared);
  }
}

TEST(AddressLimiter, MovedAndReleasedSlotsGiveBackOnce) {
  AddressLimiter limiter(1);
  auto slot = limiter.TryAcquire(Addr("203.0.113.5"));
  ASSERT_TRUE(slot);
  AddressLimiter::Slot moved = std::move(*slot);
  EXPECT_FALSE(slot->held());
  slot.reset();  // the moved-from slot holds nothing to give back
  EXPECT_EQ(limiter.Held(Addr("203.0.113.5")), 1u);
  AddressLimiter::Slot assigned;
  assigned = std::move(moved);
  EXPECT_EQ(limiter.Held(Addr("203.0.113.5")), 1u);
  assigned.Release();
  assigned.Release();
  EXPECT_EQ(limiter.Held(Addr("203.0.113.5")), 0u);
  auto again = limiter.TryAcquire(Addr("203.0.113.5"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(limiter.TryAcquire(Addr("203.0.113.5")));
}

TEST(AddressLimiter, WithoutALimitNothingIsCountedOrRefused) {
  AddressLimiter limiter(0);
  std::vector<AddressLimiter::Slot> slots;
  for (int i = 0; i < 100; ++i) {
    auto slot = limiter.TryAcquire(Addr("192.0.2.1"));
    ASSERT_TRUE(slot);
    EXPECT_FALSE(slot->held());
    slots.push_back(std::move(*slot));
  }
  EXPECT_EQ(limiter.Held(Addr("192.0.2.1")), 0u);
}

TEST(AddressLimiter, ASlotMayOutliveItsLimiter) {
  std::optional<AddressLimiter::Slot> slot;
  {
    AddressLimiter limiter(1);
    slot = limiter.TryAcquire(Addr("192.0.2.1"));
    ASSERT_TRUE(slot);
  }
  slot->Release();  // under AddressSanitizer a dangling table would show here
  EXPECT_FALSE(slot->held());
}

}  // namespace
}  // namespace talvenor::platform::addrlimit
