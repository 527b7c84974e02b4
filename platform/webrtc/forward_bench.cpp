// What forwarding one video packet to one subscriber costs the media plane: the header rewrite
// alone, and the rewrite followed by SRTP protection, as the SFU does per subscriber.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/webrtc/rtp/rtp.h"
#include "platform/webrtc/srtp/srtp.h"

namespace talvenor::platform::webrtc {
namespace {

// A 1200-byte VP8 packet with mid, abs-send-time and transport-cc one-byte extensions.
std::string VideoPacket(uint16_t seq) {
  std::string p = {'\x90',
                   '\x60',
                   static_cast<char>(seq >> 8),
                   static_cast<char>(seq),
                   0,
                   0,
                   0,
                   1,
                   '\x11',
                   '\x22',
                   '\x33',
                   '\x44'};
  p += std::string("\xBE\xDE\x00\x03", 4);
  p += std::string(
      "\x10"
      "1"
      "\x32"
      "abc"
      "\x51"
      "xy"
      "\x00\x00\x00\x00",
      12);
  p.resize(1200, 'v');
  return p;
}

rtp::Rewrite Subscriber() {
  rtp::Rewrite rw{.ssrc = 0x55667788, .payload_type = 96};
  rw.extension_ids[1] = 4;
  rw.extension_ids[3] = 2;
  rw.extension_ids[5] = 3;
  return rw;
}

void BM_Rewrite(benchmark::State& state) {
  const std::string in = VideoPacket(1);
  const rtp::Rewrite rw = Subscriber();
  std::string out;
  out.reserve(1500);
  for (auto _ : state) {
    benchmark::DoNotOptimize(rtp::RewriteInto(in, rw, &out));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rewrite);

void BM_RewriteAndProtect(benchmark::State& state) {
  const rtp::Rewrite rw = Subscriber();
  auto ctx =
      srtp::Context::New(srtp::kAes128CmSha1_80, std::string(30, 'k'), srtp::Direction::kOutbound);
  if (!ctx) {
    state.SkipWithError("srtp context");
    return;
  }
  std::string out;
  out.reserve(1500 + srtp::kMaxTrailer);
  uint16_t seq = 0;
  std::string in = VideoPacket(0);
  for (auto _ : state) {
    // A fresh sequence number per packet, as a stream has; SRTP refuses to protect a replay.
    ++seq;
    in[2] = static_cast<char>(seq >> 8);
    in[3] = static_cast<char>(seq);
    (void)rtp::RewriteInto(in, rw, &out);
    benchmark::DoNotOptimize(ctx->ProtectRtp(&out));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RewriteAndProtect);

}  // namespace
}  // namespace talvenor::platform::webrtc

BENCHMARK_MAIN();
