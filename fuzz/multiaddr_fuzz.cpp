// Multiaddresses: the binary form and the text form describe the same address, so either decodes
// to bytes that print and parse back unchanged.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "platform/p2p/multiformats/multiformats.h"

namespace p2p = talvenor::platform::p2p;
using talvenor::fuzz::AsText;

namespace {

// The accessors agree with the components the binary form holds.
void Exercise(const p2p::Multiaddr& ma) {
  // The decoded component list is the reference that the other accessors are compared with.
  std::vector<p2p::MaComponent> comps = ma.Components();
  FUZZ_CHECK(comps.empty() == ma.Empty());
  auto [peer, rest] = ma.SplitPeer();
  // Only a peer component in last place is split off. With three components ending in a peer, rest
  // keeps the first two; with the peer in the middle, peer is empty and rest is the whole address.
  if (!comps.empty() && comps.back().code == p2p::proto::kP2p) {
    FUZZ_CHECK(peer == comps.back().value);
    FUZZ_CHECK(rest.Bytes().size() < ma.Bytes().size());
    FUZZ_CHECK(ma.Bytes().compare(0, rest.Bytes().size(), rest.Bytes()) == 0);
    FUZZ_CHECK(rest.Components().size() + 1 == comps.size());
  } else {
    FUZZ_CHECK(peer.empty() && rest == ma);
  }
  // Value returns the first match while SplitPeer looks at the last component, so the two can
  // differ when an address holds several peers.
  auto first_p2p = std::find_if(comps.begin(), comps.end(), [](const p2p::MaComponent& c) {
    return c.code == p2p::proto::kP2p;
  });
  auto value = ma.Value(p2p::proto::kP2p);
  FUZZ_CHECK(value.has_value() == (first_p2p != comps.end()));
  if (value) FUZZ_CHECK(*value == first_p2p->value);
  // The host must come first and TCP second, but more components may follow.
  if (auto hp = ma.TcpHostPort()) {
    FUZZ_CHECK(comps.size() >= 2 && comps[1].code == p2p::proto::kTcp);
    uint64_t c = comps[0].code;
    FUZZ_CHECK(c == p2p::proto::kIp4 || c == p2p::proto::kIp6 || c == p2p::proto::kDns ||
               c == p2p::proto::kDns4 || c == p2p::proto::kDns6);
    const std::string& port = comps[1].value;
    FUZZ_CHECK(port.size() == 2);
    // The port is stored high byte first: bytes 15 and 161 give 15 * 256 + 161 = 4001.
    FUZZ_CHECK(hp->second == (static_cast<uint8_t>(port[0]) << 8 | static_cast<uint8_t>(port[1])));
  }
  // Encapsulate is a plain append, so it holds even where rest and ma share components.
  FUZZ_CHECK(rest.Encapsulate(ma).Bytes() == rest.Bytes() + ma.Bytes());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = AsText(data, size);

  if (auto ma = p2p::Multiaddr::FromBytes(in)) {
    FUZZ_CHECK(ma->Bytes() == in);
    std::string text = ma->ToString();
    auto parsed = p2p::Multiaddr::Parse(text);
    FUZZ_CHECK(parsed && parsed->Bytes() == in);
    FUZZ_CHECK(parsed->ToString() == text);
    Exercise(*ma);
  }
  if (auto ma = p2p::Multiaddr::Parse(in)) {
    auto from_bytes = p2p::Multiaddr::FromBytes(ma->Bytes());
    // The input text is not compared, since it may be spelled differently from the printed form.
    // The printed form has to be stable from then on.
    FUZZ_CHECK(from_bytes && *from_bytes == *ma);
    std::string text = ma->ToString();
    auto again = p2p::Multiaddr::Parse(text);
    FUZZ_CHECK(again && *again == *ma);
    FUZZ_CHECK(again->ToString() == text);
    Exercise(*ma);
  }
  return 0;
}
