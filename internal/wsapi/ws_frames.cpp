/*
 * Turns the bytes of a client's WebSocket stream into events and builds the headers of the
 * server's own frames. MessageReader::Feed accepts chunks cut anywhere: it gathers a header, has
 * StartFrame check it, unmasks the payload in place and lets EndFrame decide what the finished
 * frame means. Data frames collect in one buffer across fragments and control frames in another,
 * so a ping between fragments leaves the message intact. The first failure is kept, and later
 * calls return it again.
 */
#include "internal/wsapi/detail/ws_frames.h"

#include <algorithm>
#include <cstring>

namespace talvenor::wsapi::ws {
namespace {

constexpr uint8_t kFinBit = 0x80, kReservedBits = 0x70, kOpcodeBits = 0x0F, kMaskBit = 0x80,
                  kLengthBits = 0x7F;
constexpr size_t kMaxControl = 125;

// Needs the first two header bytes. A masked frame with length code 126 takes 2 + 2 + 4 = 8 bytes,
// and code 127 gives the longest header, 14.
size_t HeaderSize(const uint8_t* h) {
  const uint8_t len7 = h[1] & kLengthBits;
  return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((h[1] & kMaskBit) ? 4 : 0);
}

bool IsControl(uint8_t opcode) { return (opcode & 0x8) != 0; }

bool KnownOpcode(uint8_t opcode) {
  return opcode == kContinuation || opcode == kText || opcode == kBinary || opcode == kClose ||
         opcode == kPing || opcode == kPong;
}

// Codes a peer may send (RFC 6455 7.4 and the IANA registry); 1005, 1006 and 1015 are never sent.
bool SendableCloseCode(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

}  // namespace

// offset is how many payload bytes of the frame were unmasked before, so the mask goes on where
// the last chunk stopped: at offset 5 the first byte uses mask[1]. Eight is a multiple of the
// mask's four bytes, so one rotated word fits each step and the tail. memcpy avoids unaligned
// access.
void Unmask(char* data, size_t n, const uint8_t mask[4], uint64_t offset) {
  uint8_t rotated[8];
  for (size_t i = 0; i < 8; ++i) rotated[i] = mask[(offset + i) & 3];
  uint64_t wide;
  std::memcpy(&wide, rotated, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t chunk;
    std::memcpy(&chunk, data + i, 8);
    chunk ^= wide;
    std::memcpy(data + i, &chunk, 8);
  }
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ rotated[i & 7]);
}

// Writes a final, unmasked header in the shortest length form and returns its size. A length of
// 300 (0x012C) gives 126, 0x01, 0x2C after the first byte, 4 bytes in all.
size_t ServerHeader(uint8_t opcode, uint64_t length, uint8_t out[kMaxServerHeader]) {
  out[0] = static_cast<uint8_t>(kFinBit | (opcode & kOpcodeBits));
  if (length < 126) {
    out[1] = static_cast<uint8_t>(length);
    return 2;
  }
  if (length <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
  return 10;
}

std::string ClosePayload(uint16_t code) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// State carries over between calls, so a character may be split across chunks. True means no error
// so far; whether the text ends on a whole character is for Complete to say. lo_ and hi_ bound the
// next byte: after 0xE0 they are 0xA0 and 0xBF, so 0xE0 0x80 is refused.
bool Utf8Validator::Feed(std::string_view bytes) {
  if (bad_) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* end = p + bytes.size();
  while (p < end) {
    if (need_ == 0) {
      // Frames of this service are nearly all ASCII: skip it eight bytes at a time.
      while (end - p >= 8) {
        uint64_t chunk;
        std::memcpy(&chunk, p, 8);
        if ((chunk & 0x8080808080808080ull) != 0) break;
        p += 8;
      }
      if (p == end) break;
      const uint8_t b = *p++;
      if (b < 0x80) continue;
      lo_ = 0x80;
      hi_ = 0xBF;
      if (b >= 0xC2 && b <= 0xDF) {
        need_ = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        need_ = 2;
        if (b == 0xE0) lo_ = 0xA0;  // no overlong forms
        if (b == 0xED) hi_ = 0x9F;  // no surrogates
      } else if (b >= 0xF0 && b <= 0xF4) {
        need_ = 3;
        if (b == 0xF0) lo_ = 0x90;
        if (b == 0xF4) hi_ = 0x8F;  // nothing past U+10FFFF
      } else {
        bad_ = true;
        return false;
      }
      continue;
    }
    const uint8_t b = *p++;
    if (b < lo_ || b > hi_) {
      bad_ = true;
      return false;
    }
    --need_;
    // The narrowed range applies just to the first continuation byte.
    lo_ = 0x80;
    hi_ = 0xBF;
  }
  return true;
}

MessageReader::Event MessageReader::Fail(uint16_t code, const char* why) {
  close_code_ = code;
  failure_ = why;
  return Event::kFail;
}

// Needs a complete header and checks it before any payload is taken. kNeedMore means the frame was
// accepted.
MessageReader::Event MessageReader::StartFrame() {
  const uint8_t* h = header_;
  fin_ = (h[0] & kFinBit) != 0;
  opcode_ = h[0] & kOpcodeBits;
  if ((h[0] & kReservedBits) != 0) return Fail(kCloseProtocolError, "reserved bits set");
  if (!KnownOpcode(opcode_)) return Fail(kCloseProtocolError, "unknown opcode");
  if ((h[1] & kMaskBit) == 0) return Fail(kCloseProtocolError, "unmasked frame");
  const uint8_t len7 = h[1] & kLengthBits;
  uint64_t length = len7;
  size_t at = 2;
  if (len7 == 126) {
    length = (uint64_t{h[2]} << 8) | h[3];
    at = 4;
    if (length < 126) return Fail(kCloseProtocolError, "length not in its shortest form");
  } else if (len7 == 127) {
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | h[2 + i];
    at = 10;
    if ((length >> 63) != 0) return Fail(kCloseProtocolError, "length out of range");
    if (length <= 0xFFFF) return Fail(kCloseProtocolError, "length not in its shortest form");
  }
  std::memcpy(mask_, h + at, 4);
  if (IsControl(opcode_)) {
    if (!fin_) return Fail(kCloseProtocolError, "fragmented control frame");
    if (length > kMaxControl) return Fail(kCloseProtocolError, "control frame too long");
    control_.clear();
  } else {
    if (opcode_ == kContinuation && !in_message_) {
      return Fail(kCloseProtocolError, "continuation outside a message");
    }
    if (opcode_ != kContinuation && in_message_) {
      return Fail(kCloseProtocolError, "new message inside a message");
    }
    // Testing length first keeps limit_ - length from wrapping. With a limit of 100 and 60 bytes
    // held, a frame of 50 fails because 60 is more than 100 - 50.
    if (length > limit_ || message_.size() > limit_ - length) {
      return Fail(kCloseTooBig, "message over the read limit");
    }
    // A continuation keeps the type and UTF-8 state of the first frame, since a character may
    // straddle two fragments.
    if (opcode_ != kContinuation) {
      in_message_ = true;
      text_ = opcode_ == kText;
      utf8_.Reset();
    }
  }
  in_frame_ = true;
  remaining_ = length;
  offset_ = 0;
  return Event::kNeedMore;
}

MessageReader::Event MessageReader::EndFrame() {
  in_frame_ = false;
  switch (opcode_) {
    case kPing:
      return Event::kPing;
    case kPong:
      return Event::kPong;
    case kClose: {
      if (control_.empty()) {
        close_code_ = kCloseNormal;
        return Event::kClose;
      }
      if (control_.size() == 1) return Fail(kCloseProtocolError, "close frame of one byte");
      const auto code = static_cast<uint16_t>((static_cast<uint8_t>(control_[0]) << 8) |
                                              static_cast<uint8_t>(control_[1]));
      if (!SendableCloseCode(code)) return Fail(kCloseProtocolError, "bad close code");
      // A separate validator, because utf8_ may be in the middle of a fragmented text.
      Utf8Validator reason;
      if (!reason.Feed(std::string_view(control_).substr(2)) || !reason.Complete()) {
        return Fail(kCloseBadPayload, "close reason not UTF-8");
      }
      close_code_ = code;
      return Event::kClose;
    }
    default:
      break;
  }
  // An unfinished message makes no event; Feed goes on with the next frame.
  if (!fin_) return Event::kNeedMore;
  if (text_ && !utf8_.Complete()) return Fail(kCloseBadPayload, "text not UTF-8");
  in_message_ = false;
  return Event::kMessage;
}

// Stops at the first event and reports in used how many bytes were taken; the rest must be passed
// in again. room caps the size message_ may reach, and kNeedRoom means that this cap, not the
// input, stopped the reading.
MessageReader::Event MessageReader::Feed(std::span<char> bytes, size_t room, size_t* used) {
  size_t pos = 0;
  *used = 0;
  if (failure_ != nullptr) return Event::kFail;
  for (;;) {
    if (!in_frame_) {
      for (;;) {
        // Two bytes are enough to tell the header's full size, so the target grows once they are
        // in. A partial header stays in header_ until the next call.
        const size_t want = header_bytes_ >= 2 ? HeaderSize(header_) : 2;
        if (header_bytes_ >= want) break;
        if (pos == bytes.size()) {
          *used = pos;
          return Event::kNeedMore;
        }
        header_[header_bytes_++] = static_cast<uint8_t>(bytes[pos++]);
      }
      header_bytes_ = 0;
      Event started = StartFrame();
      if (started == Event::kFail) {
        *used = pos;
        return started;
      }
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, bytes.size() - pos));
    const bool control = IsControl(opcode_);
    bool capped = false;
    if (!control) {
      // With room 100, 80 bytes held and 30 available, 20 are taken. Control frames are exempt, so
      // a ping between fragments gets through even when the message has no room left.
      const size_t free = room > message_.size() ? room - message_.size() : 0;
      if (take > free) {
        take = free;
        capped = true;
      }
    }
    if (take > 0) {
      char* data = bytes.data() + pos;
      Unmask(data, take, mask_, offset_);
      if (control) {
        control_.append(data, take);
      } else {
        if (text_ && !utf8_.Feed(std::string_view(data, take))) {
          *used = pos + take;
          return Fail(kCloseBadPayload, "text not UTF-8");
        }
        if (message_.capacity() - message_.size() < remaining_) {
          // The frame says how large it is: one allocation for it, as far as the room goes.
          message_.reserve(std::min<uint64_t>(message_.size() + remaining_,
                                              std::max(room, message_.size() + take)));
        }
        message_.append(data, take);
      }
      pos += take;
      remaining_ -= take;
      offset_ += take;
    }
    if (remaining_ > 0) {
      *used = pos;
      return capped ? Event::kNeedRoom : Event::kNeedMore;
    }
    Event ended = EndFrame();
    if (ended != Event::kNeedMore) {
      *used = pos;
      return ended;
    }
  }
}

}  // namespace talvenor::wsapi::ws
