// srtp: a refused packet is left as it came, an opened one is the sender's plaintext (protecting
// it again under the same keys gives back the very bytes), nothing opens twice, and any packet
// protected opens again to itself.
#include <string>

#include "fuzz/fuzz.h"
#include "platform/webrtc/srtp/srtp.h"

namespace srtp = talvenor::platform::webrtc::srtp;
using talvenor::fuzz::AsText;

namespace {

// The master key and salt the seeds were protected with.
const std::string& Master() {
  static const std::string m =
      "fuzz master key!"
      "fuzz salt 14b.";
  return m;
}

srtp::Context New(uint16_t profile, srtp::Direction d) {
  auto c = srtp::Context::New(profile, Master(), d);
  FUZZ_CHECK(c.has_value());
  return std::move(*c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = AsText(data, size);
  if (in.empty()) return 0;
  // The first byte picks RTP or SRTCP, the profile, and whether the rest is plaintext to
  // protect or a packet off the wire.
  const uint8_t mode = static_cast<uint8_t>(in[0]);
  const bool rtcp = mode & 1;
  const uint16_t profile = mode & 2 ? srtp::kAes128CmSha1_32 : srtp::kAes128CmSha1_80;
  const bool plaintext = mode & 4;
  const std::string packet(in.substr(1));
  const size_t trailer = rtcp ? 14 : (profile == srtp::kAes128CmSha1_80 ? 10 : 4);
  auto protect = rtcp ? &srtp::Context::ProtectRtcp : &srtp::Context::ProtectRtp;
  auto unprotect = rtcp ? &srtp::Context::UnprotectRtcp : &srtp::Context::UnprotectRtp;

  srtp::Context send = New(profile, srtp::Direction::kOutbound);
  srtp::Context recv = New(profile, srtp::Direction::kInbound);
  if (plaintext) {
    std::string wire = packet;
    if (!(send.*protect)(&wire)) {
      FUZZ_CHECK(wire == packet);
      return 0;
    }
    FUZZ_CHECK(wire.size() == packet.size() + trailer);
    std::string opened = wire;
    FUZZ_CHECK((recv.*unprotect)(&opened));
    FUZZ_CHECK(opened == packet);
    opened = wire;
    FUZZ_CHECK(!(recv.*unprotect)(&opened));
    return 0;
  }

  std::string opened = packet;
  if (!(recv.*unprotect)(&opened)) {
    FUZZ_CHECK(opened == packet);
    return 0;
  }
  FUZZ_CHECK(opened.size() + trailer == packet.size());
  // The sender's first SRTCP index is 0, so only a first packet, encrypted, comes back exactly.
  const bool reproducible =
      !rtcp || packet.substr(packet.size() - 14, 4) == std::string("\x80\x00\x00\x00", 4);
  if (reproducible) {
    std::string again = opened;
    FUZZ_CHECK((send.*protect)(&again));
    FUZZ_CHECK(again == packet);
  }
  std::string twice = packet;
  FUZZ_CHECK(!(recv.*unprotect)(&twice));
  FUZZ_CHECK(twice == packet);
  return 0;
}
