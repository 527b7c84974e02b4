/*
 * Reads and writes single WebSocket frames in memory, keeping no state between calls. The parser
 * judges the header before it waits for the payload, so a frame it refuses is refused without its
 * payload, and the outputs are written only for a whole frame. Both writers append to the caller's
 * string; the client one takes the server header and patches its flag bits.
 */
#include "bench/bare/frames.h"

#include <cstring>

#include "internal/wsapi/detail/ws_frames.h"

namespace talvenor::bench::bare {

Parsed ParseFrame(From from, std::span<char> bytes, size_t max_payload, Frame* frame,
                  size_t* used) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  if (n < 2) return Parsed::kNeedMore;
  const bool fin = b[0] & 0x80;
  const uint8_t opcode = b[0] & 0x0F;
  if (b[0] & 0x70) return Parsed::kBad;  // no extension was agreed
  const bool masked = b[1] & 0x80;
  if (masked != (from == From::kClient)) return Parsed::kBad;
  if (opcode > kBinary && opcode < kClose) return Parsed::kBad;
  if (opcode > kPong) return Parsed::kBad;
  uint64_t len = b[1] & 0x7F;
  size_t at = 2;
  if (len == 126) {
    if (n < 4) return Parsed::kNeedMore;
    // Big-endian: a payload of 300 arrives as 126, 0x01, 0x2C, and 1 << 8 | 44 gives 300.
    len = uint64_t(b[2]) << 8 | b[3];
    at = 4;
  } else if (len == 127) {
    if (n < 10) return Parsed::kNeedMore;
    len = 0;
    for (int i = 0; i < 8; ++i) len = len << 8 | b[2 + i];
    at = 10;
  }
  if (opcode >= kClose && (!fin || len > 125)) return Parsed::kBad;
  if (len > max_payload) return Parsed::kBad;
  uint8_t key[4];
  if (masked) {
    if (n < at + 4) return Parsed::kNeedMore;
    std::memcpy(key, b + at, 4);
    at += 4;
  }
  // `at` is at most n here, so the subtraction cannot wrap. Unmasking waits until the frame is
  // whole, so bytes that gave kNeedMore are unchanged and can be parsed again.
  if (n - at < len) return Parsed::kNeedMore;
  char* payload = bytes.data() + at;
  if (masked) wsapi::ws::Unmask(payload, size_t(len), key, 0);
  frame->opcode = opcode;
  frame->fin = fin;
  frame->payload = std::span<char>(payload, size_t(len));
  *used = at + size_t(len);
  return Parsed::kFrame;
}

void AppendHeader(std::string& out, uint8_t opcode, size_t size) {
  char h[10];
  size_t hn = 2;
  h[0] = char(0x80 | opcode);
  if (size < 126) {
    h[1] = char(size);
  } else if (size <= 0xFFFF) {
    h[1] = char(126);
    h[2] = char(size >> 8);
    h[3] = char(size);
    hn = 4;
  } else {
    h[1] = char(127);
    for (int i = 0; i < 8; ++i) h[2 + i] = char(uint64_t(size) >> (56 - 8 * i));
    hn = 10;
  }
  out.append(h, hn);
}

void AppendClientFrame(std::string& out, uint8_t opcode, bool fin, std::string_view payload,
                       uint32_t mask) {
  size_t start = out.size();
  AppendHeader(out, opcode, payload.size());
  if (!fin) out[start] = char(uint8_t(out[start]) & 0x7F);
  out[start + 1] = char(uint8_t(out[start + 1]) | 0x80);
  uint8_t key[4] = {uint8_t(mask >> 24), uint8_t(mask >> 16), uint8_t(mask >> 8), uint8_t(mask)};
  out.append(reinterpret_cast<const char*>(key), 4);
  size_t from = out.size();
  out.append(payload);
  // Masking is an XOR, so the call that unmasks also masks.
  wsapi::ws::Unmask(out.data() + from, payload.size(), key, 0);
}

}  // namespace talvenor::bench::bare
