// Base64 of a 1 KiB message payload, the size every routed message carries: encoding, strict and
// lenient decoding.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/encoding/encoding.h"

namespace talvenor::platform::encoding {
namespace {

std::string Payload(size_t n) {
  std::string data(n, '\0');
  // 131 is odd, so the low byte runs through all 256 values before it repeats: 7, 138, 13 (269 -
  // 256) and so on. The payload is the same in each run.
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 131 + 7);
  return data;
}

void BM_StdEncode(benchmark::State& state) {
  std::string data = Payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(StdEncode(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdEncode)->Arg(1024)->Arg(64);

void BM_StdDecode(benchmark::State& state) {
  // The text is made before the loop, so encoding it is not part of the measured time.
  std::string text = StdEncode(Payload(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto out = StdDecode(text);
    if (!out) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out);
  }
  // Counts decoded bytes, not characters read: for 1024 the text has 1368 characters, yet 1024 are
  // counted, which keeps the rate comparable with BM_StdEncode.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdDecode)->Arg(1024)->Arg(64);

void BM_StdDecodeLenient(benchmark::State& state) {
  std::string text = StdEncode(Payload(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto out = StdDecodeLenient(text);
    if (!out) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdDecodeLenient)->Arg(1024)->Arg(64);

}  // namespace
}  // namespace talvenor::platform::encoding

BENCHMARK_MAIN();
