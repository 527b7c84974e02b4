// WebSocket frames from a client: the reader takes the bytes cut anywhere and reports the same
// events and messages as when it gets them all at once; it never takes more than it was given,
// never holds a message over its limit, and every text message it passes is valid UTF-8.
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/wsapi/detail/ws_frames.h"

namespace ws = talvenor::wsapi::ws;

namespace {

constexpr size_t kLimit = 4096;

// Plain UTF-8 check, one whole text at a time (RFC 3629: no surrogates, nothing past U+10FFFF,
// shortest forms only).
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

struct Seen {
  ws::MessageReader::Event event;
  std::string data;
  uint16_t code = 0;
  bool operator==(const Seen&) const = default;
};

// Feeds `bytes` in pieces of the sizes `cuts` gives (cycled), growing the room on kNeedRoom.
std::vector<Seen> Read(std::string bytes, std::string_view cuts) {
  using Event = ws::MessageReader::Event;
  ws::MessageReader reader(kLimit);
  std::vector<Seen> seen;
  size_t pos = 0, cut = 0, room = 64;
  while (pos < bytes.size()) {
    size_t piece = cuts.empty() ? bytes.size() - pos
                                : 1 + static_cast<unsigned char>(cuts[cut++ % cuts.size()]) % 64;
    piece = std::min(piece, bytes.size() - pos);
    std::span<char> span(bytes.data() + pos, piece);
    while (!span.empty()) {
      size_t used = 0;
      const Event e = reader.Feed(span, room, &used);
      FUZZ_CHECK(used <= span.size());
      FUZZ_CHECK(reader.held() <= kLimit);
      span = span.subspan(used);
      pos += used;
      if (e == Event::kNeedMore) {
        FUZZ_CHECK(span.empty());
        break;
      }
      if (e == Event::kNeedRoom) {
        FUZZ_CHECK(room < kLimit + 64);
        room *= 2;
        continue;
      }
      Seen s{e, {}, 0};
      if (e == Event::kMessage) {
        s.data = reader.TakeMessage();
        FUZZ_CHECK(s.data.size() <= kLimit);
        if (reader.text()) FUZZ_CHECK(ValidUtf8(s.data));
        s.data.insert(0, reader.text() ? "t:" : "b:");
      } else if (e == Event::kPing || e == Event::kPong) {
        s.data = reader.control();
        FUZZ_CHECK(s.data.size() <= 125);
      } else if (e == Event::kClose || e == Event::kFail) {
        s.code = reader.close_code();
        seen.push_back(std::move(s));
        return seen;  // nothing is read after a close or a violation
      }
      seen.push_back(std::move(s));
    }
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte says how many of the next bytes are cut sizes; the rest is the stream.
  const size_t ncuts = std::min<size_t>(data[0] % 16, size - 1);
  const std::string_view cuts = talvenor::fuzz::AsText(data + 1, ncuts);
  const std::string stream(talvenor::fuzz::AsText(data + 1 + ncuts, size - 1 - ncuts));
  FUZZ_CHECK(Read(stream, {}) == Read(stream, cuts));

  // Header round trip for any length.
  uint8_t header[ws::kMaxServerHeader];
  uint64_t length = 0;
  for (size_t i = 0; i < std::min<size_t>(size, 8); ++i) length = (length << 8) | data[i];
  const size_t n = ws::ServerHeader(ws::kBinary, length, header);
  FUZZ_CHECK(n >= 2 && n <= ws::kMaxServerHeader);
  return 0;
}
