/*
 * Reads RTP and RTCP straight out of a byte view and writes RTP packets anew for one subscriber.
 * Parse turns a packet into offsets and sizes that lie within it. RewriteInto relies on them to
 * copy the fixed part, patch payload type and SSRC, filter the extension through RewriteElements
 * and append the rest untouched. CollectKeyframeRequests walks a compound one RTCP packet at a
 * time. The byte helpers check no bounds, so their callers compare lengths first.
 */
#include "platform/webrtc/rtp/rtp.h"

namespace talvenor::platform::webrtc::rtp {
namespace {

uint8_t U8(std::string_view b, size_t at) { return static_cast<uint8_t>(b[at]); }
uint16_t U16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(U8(b, at) << 8 | U8(b, at + 1));
}
// The braces widen before the shift; a bare uint16_t would be promoted to int, and 0x8000 << 16
// does not fit a 32-bit int.
uint32_t U32(std::string_view b, size_t at) { return uint32_t{U16(b, at)} << 16 | U16(b, at + 2); }
void Put32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

Error Bad(std::string_view what) { return Error::Detail(ErrMalformed(), what); }

// Copies the renamed elements of an RFC 8285 extension to the end of *out; returns false when
// the elements overrun the extension.
bool RewriteElements(std::string_view ext, bool one_byte, const Rewrite& rw, std::string* out) {
  size_t i = 0;
  while (i < ext.size()) {
    uint8_t b = U8(ext, i);
    if (b == 0) {  // padding between elements
      ++i;
      continue;
    }
    size_t id, len, head;
    if (one_byte) {
      id = b >> 4;
      len = (b & 0x0F) + 1u;
      head = 1;
      if (id == 15) return true;  // reserved: the rest of the extension is not to be read
    } else {
      if (i + 2 > ext.size()) return false;
      id = b;
      len = U8(ext, i + 1);
      head = 2;
    }
    if (i + head + len > ext.size()) return false;
    // Both profiles index the same map: a one-byte ID is at most 14 here and a two-byte one at
    // most 255, the last of the 256 entries.
    uint8_t to = rw.extension_ids[id];
    if (to != 0 && (!one_byte || to <= 14)) {
      if (one_byte) {
        // The low nibble holds the length minus one: ID 3 with 3 bytes, renamed to 2, becomes
        // 0x22.
        out->push_back(static_cast<char>(to << 4 | (len - 1)));
      } else {
        out->push_back(static_cast<char>(to));
        out->push_back(static_cast<char>(len));
      }
      out->append(ext.substr(i + head, len));
    }
    i += head + len;
  }
  return true;
}

}  // namespace

const Error& ErrMalformed() {
  static const Error e = Error::Sentinel("rtp: malformed packet");
  return e;
}

Kind Classify(std::string_view d) {
  if (d.empty()) return Kind::kOther;
  uint8_t b = U8(d, 0);
  if (b <= 3) return Kind::kStun;
  if (b >= 20 && b <= 63) return Kind::kDtls;
  if (b >= 128 && b <= 191) {
    if (d.size() >= 2) {
      uint8_t pt = U8(d, 1);
      // This byte still holds the marker bit, so type 96 with the marker is 224 and stays RTP,
      // while 201 is RTCP.
      if (pt >= 192 && pt <= 223) return Kind::kRtcp;
    }
    return Kind::kRtp;
  }
  return Kind::kOther;
}

Result<Header> Parse(std::string_view p) {
  if (p.size() < kFixedHeaderSize) return Bad("shorter than the fixed header");
  uint8_t b0 = U8(p, 0);
  if (b0 >> 6 != 2) return Bad("version is not 2");
  Header h;
  h.csrc_count = b0 & 0x0F;
  h.marker = U8(p, 1) & 0x80;
  h.payload_type = U8(p, 1) & 0x7F;
  h.sequence = U16(p, 2);
  h.timestamp = U32(p, 4);
  h.ssrc = U32(p, 8);
  size_t at = kFixedHeaderSize + 4u * h.csrc_count;
  if (at > p.size()) return Bad("CSRC list overruns the packet");
  if (b0 & 0x10) {
    if (at + 4 > p.size()) return Bad("extension header overruns the packet");
    h.extension_profile = U16(p, at);
    h.extension_size = 4u * U16(p, at + 2);
    h.extension_offset = at + 4;
    at = h.extension_offset + h.extension_size;
    if (at > p.size()) return Bad("extension overruns the packet");
  }
  h.payload_offset = at;
  size_t rest = p.size() - at;
  if (b0 & 0x20) {
    h.padding = U8(p, p.size() - 1);
    // When nothing follows the headers, the byte read above belongs to a header, and the
    // comparison with a rest of 0 refuses whatever it holds.
    if (h.padding == 0 || h.padding > rest) return Bad("padding overruns the payload");
  }
  h.payload_size = rest - h.padding;
  return h;
}

Status RewriteInto(std::string_view packet, const Rewrite& rw, std::string* out) {
  auto h = Parse(packet);
  if (!h) return h.error();
  // Cleared before the copy, so packet must not be a view into *out.
  out->clear();
  size_t fixed_and_csrc = kFixedHeaderSize + 4u * h->csrc_count;
  out->append(packet.substr(0, fixed_and_csrc));
  // Used up before the next append, which may move the buffer.
  char* head = out->data();
  head[1] = static_cast<char>((U8(packet, 1) & 0x80) | (rw.payload_type & 0x7F));
  Put32(head + 8, rw.ssrc);
  bool one_byte = h->extension_profile == kOneByteProfile;
  bool two_byte = (h->extension_profile & 0xFFF0) == kTwoByteProfile;
  size_t kept = 0;
  if (h->extension_offset != 0 && (one_byte || two_byte)) {
    size_t ext_head = out->size();
    out->append(packet.substr(ext_head, 4));
    if (!RewriteElements(packet.substr(h->extension_offset, h->extension_size), one_byte, rw,
                         out)) {
      out->clear();
      return Bad("extension element overruns the extension");
    }
    kept = out->size() - ext_head - 4;
    if (kept == 0) {
      out->resize(ext_head);
    } else {
      // Example: 6 bytes of kept elements get 2 zero bytes, and the length field becomes 2 words.
      // The profile was copied, so its application bits survive.
      out->append((4 - kept % 4) % 4, '\0');
      size_t words = (out->size() - ext_head - 4) / 4;
      (*out)[ext_head + 2] = static_cast<char>(words >> 8);
      (*out)[ext_head + 3] = static_cast<char>(words);
    }
  }
  // An unknown profile, an extension left empty and a packet without one all arrive here with kept
  // at 0. With the X bit still set, a reader would take payload for an extension header.
  if (kept == 0) (*out)[0] = static_cast<char>(U8(packet, 0) & ~0x10);
  out->append(packet.substr(h->payload_offset));
  return Ok();
}

Status CollectKeyframeRequests(std::string_view c, std::vector<KeyframeRequest>* out) {
  while (!c.empty()) {
    if (c.size() < 4) return Bad("RTCP header cut short");
    uint8_t b0 = U8(c, 0);
    if (b0 >> 6 != 2) return Bad("RTCP version is not 2");
    // The field counts words minus one: 2 means 12 bytes. The size is therefore at least 4, so
    // each round of the loop advances.
    size_t size = 4u * (U16(c, 2) + 1u);
    if (size > c.size()) return Bad("RTCP packet overruns the compound");
    uint8_t fmt = b0 & 0x1F;
    // Feedback below 12 bytes has no media SSRC to read and is passed over without an error.
    if (U8(c, 1) == kPayloadSpecificFeedback && size >= kPliSize) {
      uint32_t sender = U32(c, 4);
      if (fmt == kFmtPli) {
        out->push_back({sender, U32(c, 8), false});
      } else if (fmt == kFmtFir) {
        // Each FCI entry names a stream: SSRC, sequence number, 3 reserved bytes.
        for (size_t at = kPliSize; at + 8 <= size; at += 8)
          out->push_back({sender, U32(c, at), true});
      }
    }
    c.remove_prefix(size);
  }
  return Ok();
}

std::array<uint8_t, kPliSize> BuildPli(uint32_t sender_ssrc, uint32_t media_ssrc) {
  std::array<uint8_t, kPliSize> p{};
  p[0] = 0x80 | kFmtPli;
  p[1] = kPayloadSpecificFeedback;
  p[3] = 2;  // length in 32-bit words, minus one
  Put32(reinterpret_cast<char*>(p.data()) + 4, sender_ssrc);
  Put32(reinterpret_cast<char*>(p.data()) + 8, media_ssrc);
  return p;
}

}  // namespace talvenor::platform::webrtc::rtp
