// Client-side framing for the tests of the WebSocket endpoint: frames as a browser sends them,
// and the server's frames read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvenor::wsapi::ws::testing {

// A masked client frame, the length in its shortest form unless `length_bytes` asks for a longer
// one (2 or 8); `masked` false leaves the mask out, which no client may do.
inline std::string ClientFrame(uint8_t opcode, bool fin, std::string_view payload,
                               uint32_t mask = 0x37FA213D, int length_bytes = 0,
                               bool masked = true) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const uint8_t mask_bit = masked ? 0x80 : 0;
  const uint64_t n = payload.size();
  if (length_bytes == 0) length_bytes = n < 126 ? 0 : n <= 0xFFFF ? 2 : 8;
  if (length_bytes == 0) {
    out.push_back(static_cast<char>(mask_bit | n));
  } else if (length_bytes == 2) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
  }
  const uint8_t key[4] = {uint8_t(mask >> 24), uint8_t(mask >> 16), uint8_t(mask >> 8),
                          uint8_t(mask)};
  if (masked) out.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i) {
    out.push_back(static_cast<char>(payload[i] ^ (masked ? key[i & 3] : 0)));
  }
  return out;
}

struct ServerFrame {
  uint8_t opcode = 0;
  std::string payload;
};

// The server frame at the start of `bytes` (unmasked, final, as this server sends them); the
// bytes it took are removed. Nothing when `bytes` holds no whole frame yet.
inline std::optional<ServerFrame> TakeServerFrame(std::string& bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto b = [&bytes](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  uint64_t n = b(1) & 0x7F;
  size_t at = 2;
  if (n == 126) {
    if (bytes.size() < 4) return std::nullopt;
    n = (uint64_t{b(2)} << 8) | b(3);
    at = 4;
  } else if (n == 127) {
    if (bytes.size() < 10) return std::nullopt;
    n = 0;
    for (size_t i = 2; i < 10; ++i) n = (n << 8) | b(i);
    at = 10;
  }
  if (bytes.size() < at + n) return std::nullopt;
  ServerFrame f{static_cast<uint8_t>(b(0) & 0x0F), bytes.substr(at, n)};
  bytes.erase(0, at + n);
  return f;
}

}  // namespace talvenor::wsapi::ws::testing
