// The identify message (/ipfs/id/1.0.0 and /ipfs/id/push/1.0.0): what a peer says about itself.
// On the wire it is one protobuf message behind an unsigned-varint length.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/p2p/keys/keys.h"
#include "platform/p2p/multiformats/multiformats.h"

namespace talvenor::platform::p2p::identify {

// Identify messages longer than this are refused (js-libp2p itself reads at most 8 KiB).
inline constexpr size_t kMaxMessage = 64 * 1024;
// Lists are cut to these lengths; a peer has no business announcing more.
inline constexpr size_t kMaxAddrs = 64;
inline constexpr size_t kMaxProtocols = 256;
inline constexpr size_t kMaxText = 1024;

struct Info {
  std::string protocol_version;
  std::string agent_version;
  std::optional<PublicKey> public_key;
  std::vector<Multiaddr> listen_addrs;
  std::optional<Multiaddr> observed_addr;
  std::vector<std::string> protocols;
  bool has_protocols = false;  // the list was present (possibly empty)
};

// The length-prefixed message.
std::string Encode(const Info& info);
// Decodes a length-prefixed message that must fill `data` exactly. Addresses that do not decode
// are skipped; a public key that does not decode, a bad protobuf or a bad length are errors.
Result<Info> Decode(std::string_view data);

}  // namespace talvenor::platform::p2p::identify
