// dtls: a server session fed hostile datagrams never breaks its bounds, never connects without
// a real handshake, and every datagram it sends fits the MTU.
#include <string>

#include "fuzz/fuzz.h"
#include "platform/webrtc/dtls/dtls.h"

namespace dtls = talvenor::platform::webrtc::dtls;
using talvenor::fuzz::AsText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto cert = dtls::Certificate::Generate();
  if (!cert) return 0;
  auto s = dtls::Session::New(*cert, dtls::Role::kServer, cert->fingerprint());
  if (!s) return 0;
  // Two-byte big-endian lengths split the input into datagrams.
  std::string_view in = AsText(data, size);
  std::string out;
  while (in.size() >= 2) {
    size_t n = (static_cast<uint8_t>(in[0]) << 8 | static_cast<uint8_t>(in[1])) % 1500;
    in.remove_prefix(2);
    std::string_view d = in.substr(0, n);
    in.remove_prefix(d.size());
    if (!(*s)->Feed(d)) break;
    while ((*s)->NextOutgoing(&out)) FUZZ_CHECK(out.size() <= static_cast<size_t>(dtls::kMtu));
  }
  FUZZ_CHECK(!(*s)->connected());
  return 0;
}
