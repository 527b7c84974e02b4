// The kad-dht wire message (one protobuf Message behind a varint length on the stream) and its
// record. Decoding checks every length and refuses unknown message types; peer IDs and addresses
// stay raw bytes here and are checked where they are used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace talvenor::platform::p2p::kad::detail {

enum class MessageType : uint8_t {
  kPutValue = 0,
  kGetValue = 1,
  kAddProvider = 2,
  kGetProviders = 3,
  kFindNode = 4,
  kPing = 5,
};

enum class ConnectionType : uint8_t {
  kNotConnected = 0,
  kConnected = 1,
  kCanConnect = 2,
  kCannotConnect = 3,
};

struct WirePeer {
  std::string id;                  // peer ID multihash bytes
  std::vector<std::string> addrs;  // binary multiaddrs
  ConnectionType connection = ConnectionType::kNotConnected;
};

struct WireRecord {
  std::string key;
  std::string value;
  std::string time_received;  // RFC 3339, set by the receiver
};

struct Message {
  MessageType type = MessageType::kPing;
  std::string key;
  std::optional<WireRecord> record;
  std::vector<WirePeer> closer_peers;
  std::vector<WirePeer> provider_peers;
};

// Lists longer than these are cut while decoding: no honest peer sends more, and a hostile one
// must not make us hold more than the message's own size.
inline constexpr size_t kMaxWirePeers = 64;
inline constexpr size_t kMaxWireAddrs = 32;

std::string Encode(const Message& m);
Result<Message> Decode(std::string_view data);

// "2026-01-02T03:04:05.678Z" for now, as the record's receive time.
std::string Rfc3339Now();

}  // namespace talvenor::platform::p2p::kad::detail
