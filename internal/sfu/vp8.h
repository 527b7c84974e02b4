// What the forwarding path reads of a VP8 packet (RFC 7741): whether it opens a keyframe, so a
// subscriber still waiting for its first picture can tell when one went by. Reads only bytes
// inside the payload; anything malformed is not a keyframe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace talvenor::sfu {

// `payload` is an RTP packet's payload (after the header, without padding).
inline bool StartsVp8Keyframe(std::string_view payload) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(payload[i]); };
  if (payload.empty()) return false;
  const uint8_t descriptor = byte(0);
  // Only the start of partition 0 carries the frame header.
  if ((descriptor & 0x10) == 0 || (descriptor & 0x07) != 0) return false;
  size_t at = 1;
  if ((descriptor & 0x80) != 0) {
    if (at >= payload.size()) return false;
    const uint8_t extensions = byte(at++);
    if ((extensions & 0x80) != 0) {  // picture ID, two bytes when its M bit is set
      if (at >= payload.size()) return false;
      at += (byte(at) & 0x80) != 0 ? 2 : 1;
    }
    if ((extensions & 0x40) != 0) ++at;  // TL0PICIDX
    if ((extensions & 0x30) != 0) ++at;  // TID/Y/KEYIDX
  }
  // The frame header's P bit is 0 for a keyframe.
  return at < payload.size() && (byte(at) & 0x01) == 0;
}

}  // namespace talvenor::sfu
