// yamux: headers re-encode to their bytes, and a session fed hostile frames in arbitrary pieces,
// while the application reads, writes and resets, never breaks its own bounds.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "platform/p2p/yamux/yamux.h"

namespace yamux = talvenor::platform::p2p::yamux;
using talvenor::fuzz::AsText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = AsText(data, size);

  if (in.size() >= yamux::kHeaderLen) {
    if (auto h = yamux::DecodeHeader(in.substr(0, yamux::kHeaderLen))) {
      FUZZ_CHECK(yamux::EncodeHeader(*h) == in.substr(0, yamux::kHeaderLen));
    }
  }
  if (in.size() < 2) return 0;

  // The first byte picks the side and how inbound bytes are split; the second shapes what the
  // application does after each piece.
  uint8_t mode = static_cast<uint8_t>(in[0]);
  uint8_t app = static_cast<uint8_t>(in[1]);
  in.remove_prefix(2);
  yamux::Config config;
  config.max_streams = 4;
  if (mode & 2) config.receive_window = yamux::kInitialWindow * 2;
  config.max_frame = (mode & 4) ? 16 : 64 * 1024;
  yamux::Session s(mode & 1, config);

  std::vector<uint32_t> opened;
  if (app & 1) {
    if (auto id = s.Open()) opened.push_back(*id);
  }
  size_t piece = 1 + (mode >> 3);
  std::string chunk(100, 'x');
  std::vector<yamux::Event> events;
  bool failed = false;
  while (!in.empty()) {
    std::string_view part = in.substr(0, piece);
    in.remove_prefix(part.size());
    events.clear();
    if (!s.Feed(part, events)) {
      failed = true;
      break;
    }
    for (const yamux::Event& e : events) {
      switch (e.kind) {
        case yamux::EventKind::kIncomingStream:
          opened.push_back(e.stream_id);
          FUZZ_CHECK(s.stream_count() <= config.max_streams);
          break;
        case yamux::EventKind::kReadable: {
          std::string out;
          size_t buffered = s.Buffered(e.stream_id);
          size_t got = s.Read(e.stream_id, out, (app & 2) ? 7 : 1 << 20);
          FUZZ_CHECK(got == out.size() && got <= buffered);
          FUZZ_CHECK(s.Buffered(e.stream_id) == buffered - got);
          if (s.ReadEof(e.stream_id) && (app & 4)) (void)s.CloseWrite(e.stream_id);
          break;
        }
        case yamux::EventKind::kWritable:
        case yamux::EventKind::kReset:
        case yamux::EventKind::kPong:
        case yamux::EventKind::kGoAway:
          break;
      }
    }
    for (uint32_t id : opened) {
      size_t sendable = s.Sendable(id);
      if (auto n = s.Write(id, chunk)) FUZZ_CHECK(*n <= sendable && *n <= chunk.size());
    }
    if ((app & 8) && !opened.empty()) {
      s.Reset(opened.front());
      FUZZ_CHECK(s.IsReset(opened.front()));
      s.Forget(opened.front());
      opened.erase(opened.begin());
    }
    if (app & 16) s.Ping(app);
    s.outbox().clear();
  }
  if (failed) {
    // A session that saw a violation refuses further input.
    events.clear();
    FUZZ_CHECK(!s.Feed(std::string(yamux::kHeaderLen, '\0'), events));
  }
  return 0;
}
