// RTP (RFC 3550) headers with their RFC 8285 extensions, as the SFU reads a publisher's packets
// and rewrites them for each subscriber, and the RTCP it cares about: keyframe requests (PLI,
// RFC 4585; FIR, RFC 5104) read from subscribers and PLIs written to publishers.
//
// Every datagram is hostile: parsing checks each length against the bytes before reading, never
// throws and never allocates; a bad packet is ErrMalformed() (wrapped with what was wrong).
//
// Thread-safety: plain functions and values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace talvenor::platform::webrtc::rtp {

const Error& ErrMalformed();  // "rtp: malformed packet"

inline constexpr size_t kFixedHeaderSize = 12;
inline constexpr uint16_t kOneByteProfile = 0xBEDE;
// Two-byte elements use 0x100 in the profile's top 12 bits; the low 4 are application bits.
inline constexpr uint16_t kTwoByteProfile = 0x1000;

// What arrives on a bundled ICE transport, by the first byte (RFC 7983), and RTP told from RTCP
// by the packet type (RFC 5761: RTCP types 192..223 collide with no dynamic payload type).
enum class Kind { kStun, kDtls, kRtp, kRtcp, kOther };
Kind Classify(std::string_view datagram);

struct Header {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t csrc_count = 0;
  uint16_t extension_profile = 0;  // 0 when the packet has no extension
  size_t extension_offset = 0;     // where the extension's elements start
  size_t extension_size = 0;       // bytes of elements (a multiple of 4)
  size_t payload_offset = 0;
  size_t payload_size = 0;  // without padding
  uint8_t padding = 0;      // bytes of padding at the end
};

Result<Header> Parse(std::string_view packet);

// How one subscriber receives one publisher's stream.
struct Rewrite {
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
  // The publisher's extension ID -> the subscriber's ID for the same URI; 0 drops the element.
  // Publishers choose their own IDs, and a subscriber reads the whole bundle with one map, so
  // every forwarded element is renamed to the ID of the offer that subscriber received.
  std::array<uint8_t, 256> extension_ids{};
};

// Writes `packet` as the subscriber receives it into *out (cleared first; its capacity is kept,
// so a buffer reused per subscriber allocates only while it grows). The payload and padding are
// copied unchanged; an extension left without elements, or of a profile other than RFC 8285's,
// is removed with the X bit. One-byte elements cannot carry IDs above 14: those are dropped.
Status RewriteInto(std::string_view packet, const Rewrite& rewrite, std::string* out);

// ---- RTCP ----

inline constexpr uint8_t kPayloadSpecificFeedback = 206;
inline constexpr uint8_t kFmtPli = 1;
inline constexpr uint8_t kFmtFir = 4;
inline constexpr size_t kPliSize = 12;

struct KeyframeRequest {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;  // the stream a keyframe is wanted of
  bool full_intra = false;  // FIR rather than PLI
};

// Appends every PLI, and every FIR entry, of a compound RTCP packet to *out. A malformed compound
// is an error; requests read before the fault stay in *out.
Status CollectKeyframeRequests(std::string_view compound, std::vector<KeyframeRequest>* out);

// A Picture Loss Indication from `sender_ssrc` about `media_ssrc`.
std::array<uint8_t, kPliSize> BuildPli(uint32_t sender_ssrc, uint32_t media_ssrc);

}  // namespace talvenor::platform::webrtc::rtp
