// WebSocket framing (RFC 6455), as little of it as the bare relay and the load clients need:
// frames are parsed in place (a client's unmasked there), a server's frame is a header before the
// payload, a client's is masked. No extension, no UTF-8 check, no message size rule beyond the
// caller's limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace talvenor::bench::bare {

inline constexpr uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9,
                         kPong = 0xA;

struct Frame {
  uint8_t opcode = 0;
  bool fin = false;
  std::span<char> payload;  // unmasked, inside the parsed bytes
};

// Who sent the bytes: a client masks every frame, a server none.
enum class From { kClient, kServer };

enum class Parsed {
  kFrame,     // *frame holds the first frame, *used its length on the wire
  kNeedMore,  // the bytes end inside the first frame
  kBad,       // masking the sender must not use, reserved bits, a payload over max_payload, or a
              // bad control frame
};

// Parses the frame at the start of `bytes`, unmasking a client's payload there.
Parsed ParseFrame(From from, std::span<char> bytes, size_t max_payload, Frame* frame, size_t* used);

// Appends the header of an unmasked, final frame of `size` payload bytes.
void AppendHeader(std::string& out, uint8_t opcode, size_t size);

// Appends a client frame, masked with `mask`.
void AppendClientFrame(std::string& out, uint8_t opcode, bool fin, std::string_view payload,
                       uint32_t mask);

}  // namespace talvenor::bench::bare
