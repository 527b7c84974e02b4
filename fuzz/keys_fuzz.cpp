// libp2p key protobufs and peer IDs: what decodes re-encodes to a value that decodes the same, and
// a peer ID that inlines a key matches that key.
#include <string>

#include "fuzz/fuzz.h"
#include "platform/p2p/keys/keys.h"

namespace p2p = talvenor::platform::p2p;
using talvenor::fuzz::AsText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = AsText(data, size);

  if (auto key = p2p::PublicKey::Unmarshal(in)) {
    FUZZ_CHECK(key->Raw().size() == 32);
    auto again = p2p::PublicKey::Unmarshal(key->Marshal());
    FUZZ_CHECK(again && *again == *key);
    p2p::PeerId id = p2p::PeerId::FromPublicKey(*key);
    FUZZ_CHECK(id.Matches(*key));
    auto extracted = id.ExtractPublicKey();
    FUZZ_CHECK(extracted && *extracted == *key);
  }
  if (auto key = p2p::PrivateKey::Unmarshal(in)) {
    auto again = p2p::PrivateKey::Unmarshal(key->Marshal());
    FUZZ_CHECK(again && again->Raw() == key->Raw());
    // A pair whose halves belong together signs what its public half verifies.
    std::string sig = key->Sign(in);
    FUZZ_CHECK(key->Public().Verify(in, sig));
  }
  if (in.size() >= 32) {
    if (auto key = p2p::PublicKey::FromRaw(in.substr(0, 32))) {
      (void)key->Verify(in.substr(32), in.substr(in.size() > 96 ? in.size() - 64 : 32));
    }
  }

  if (auto id = p2p::PeerId::FromBytes(in)) {
    FUZZ_CHECK(id->Bytes() == in);
    auto parsed = p2p::PeerId::Parse(id->ToString());
    FUZZ_CHECK(parsed && *parsed == *id);
    if (auto key = id->ExtractPublicKey()) FUZZ_CHECK(id->Matches(*key));
  }
  if (auto id = p2p::PeerId::Parse(in)) {
    auto again = p2p::PeerId::Parse(id->ToString());
    FUZZ_CHECK(again && *again == *id);
    auto from_bytes = p2p::PeerId::FromBytes(id->Bytes());
    FUZZ_CHECK(from_bytes && *from_bytes == *id);
  }
  return 0;
}
