// What both roles of the channel load share: the two channels, the subscribers' keys and source
// addresses, the clock every process stamps with, and frames on a signed-in session.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bench/support/wsauth.h"
#include "platform/asio/asio.h"

namespace talvenor::bench::channel_load {

// The channel of 10,000 posts, which nobody follows, and the channel every subscriber follows
// (a follower who is not connected would cost each post an offline copy).
inline constexpr const char* kFullChannel = "bench-full";
inline constexpr const char* kFollowed = "bench-followed";
inline constexpr size_t kFullPosts = 10000;
inline constexpr int64_t kFirstPostMs = 1700000000000;

// steady_clock is CLOCK_MONOTONIC, the same clock in every process of the machine.
int64_t MonoNs();

// Both roles hold thousands of connections: the open-file limit goes up to its hard limit.
void RaiseFileLimit();

// The loopback address connection i comes from.
boost::asio::ip::address_v4 Source(size_t i);

// Subscriber number i: both the parent, which writes the subscriptions, and the child that signs in
// as it derive the same key.
Key SubscriberKey(size_t i);

std::string Frame(std::string_view type, const std::string& payload, std::string_view req_id);
// The "type" of a frame text, "" when it has none.
std::string FrameType(std::string_view frame);
// The next text message, "" once the session fails.
platform::Task<std::string> ReadText(WsStream& ws);

// The subscriber role (a child process): signs in subscribers first .. first + count - 1 of
// the followed channel on `threads` client threads, prints "ready <connected> <failed>", then a
// "notified <post> <arrival ns>..." line for each post once all of them have it, until its standard
// input closes.
int RunSubscribers(int port, size_t first, size_t count, size_t threads);

}  // namespace talvenor::bench::channel_load
