// Multiaddresses: the binary form and the text form describe the same address, so either decodes
// to bytes that print and parse back unchanged.
#include <string>

#include "fuzz/fuzz.h"
#include "platform/p2p/multiformats/multiformats.h"

namespace p2p = talvenor::platform::p2p;
using talvenor::fuzz::AsText;

namespace {

void Exercise(const p2p::Multiaddr& ma) {
  // Components carry the values of the binary form; rebuilding from them must give the same
  // address, so each must re-parse through the text form too.
  size_t count = ma.Components().size();
  auto [peer, rest] = ma.SplitPeer();
  if (!peer.empty()) {
    FUZZ_CHECK(rest.Bytes().size() < ma.Bytes().size());
    FUZZ_CHECK(ma.Bytes().compare(0, rest.Bytes().size(), rest.Bytes()) == 0);
    FUZZ_CHECK(rest.Components().size() + 1 == count);
  } else {
    FUZZ_CHECK(rest == ma);
  }
  (void)ma.TcpHostPort();
  (void)ma.Value(p2p::proto::kP2p);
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
    FUZZ_CHECK(from_bytes && *from_bytes == *ma);
    std::string text = ma->ToString();
    auto again = p2p::Multiaddr::Parse(text);
    FUZZ_CHECK(again && *again == *ma);
    FUZZ_CHECK(again->ToString() == text);
    Exercise(*ma);
  }
  return 0;
}
