// rtp: headers lie inside the packet, a rewritten packet parses back with the subscriber's SSRC
// and payload type and the publisher's payload, and RTCP scanning stays within its compound.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "platform/webrtc/rtp/rtp.h"

namespace rtp = talvenor::platform::webrtc::rtp;
using talvenor::fuzz::AsText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = AsText(data, size);
  if (in.empty()) return 0;
  // The first byte shapes the subscriber's extension map; the rest is the packet.
  uint8_t shape = static_cast<uint8_t>(in[0]);
  std::string packet(in.substr(1));
  rtp::Classify(packet);

  if (auto h = rtp::Parse(packet)) {
    FUZZ_CHECK(h->payload_offset + h->payload_size + h->padding == packet.size());
    FUZZ_CHECK(h->extension_offset + h->extension_size <= h->payload_offset);
    rtp::Rewrite rw{.ssrc = 0x5EED0000u | shape,
                    .payload_type = static_cast<uint8_t>(shape & 0x7F)};
    for (int id = 1; id < 256; ++id) {
      rw.extension_ids[id] = static_cast<uint8_t>((id * (shape | 1)) % 256);
    }
    std::string out;
    if (rtp::RewriteInto(packet, rw, &out)) {
      auto o = rtp::Parse(out);
      FUZZ_CHECK(o.has_value());
      FUZZ_CHECK(o->ssrc == rw.ssrc && o->payload_type == rw.payload_type);
      FUZZ_CHECK(o->marker == h->marker && o->sequence == h->sequence);
      FUZZ_CHECK(out.substr(o->payload_offset) == packet.substr(h->payload_offset));
    }
  }

  std::vector<rtp::KeyframeRequest> requests;
  (void)rtp::CollectKeyframeRequests(packet, &requests);
  FUZZ_CHECK(requests.size() <= packet.size() / 8);
  return 0;
}
