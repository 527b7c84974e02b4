// identify messages: whatever decodes re-encodes to a message that decodes to the same peer
// description, within the decoder's bounds.
#include <string>

#include "fuzz/fuzz.h"
#include "platform/p2p/identify/identify.h"

namespace identify = talvenor::platform::p2p::identify;
using talvenor::fuzz::AsText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto info = identify::Decode(AsText(data, size));
  if (!info) return 0;
  FUZZ_CHECK(info->listen_addrs.size() <= identify::kMaxAddrs);
  FUZZ_CHECK(info->protocols.size() <= identify::kMaxProtocols);
  FUZZ_CHECK(info->protocol_version.size() <= identify::kMaxText);
  FUZZ_CHECK(info->agent_version.size() <= identify::kMaxText);

  std::string encoded = identify::Encode(*info);
  auto again = identify::Decode(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->protocol_version == info->protocol_version);
  FUZZ_CHECK(again->agent_version == info->agent_version);
  FUZZ_CHECK(again->public_key == info->public_key);
  FUZZ_CHECK(again->listen_addrs == info->listen_addrs);
  FUZZ_CHECK(again->observed_addr == info->observed_addr);
  FUZZ_CHECK(again->protocols == info->protocols);
  // An empty list has no wire form, so only a non-empty one must survive as present.
  if (!info->protocols.empty()) FUZZ_CHECK(again->has_protocols);
  FUZZ_CHECK(identify::Encode(*again) == encoded);
  return 0;
}
