// The per-message JSON work of the node on a 1 KiB ordinary message: the client frame read, the
// envelope read out of it, and the envelope written again for delivery.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/protocol/protocol.h"
#include "platform/json/json.h"

namespace talvenor::protocol {
namespace {

Envelope Sample() {
  Envelope env;
  env.id = "0123456789abcdef0123456789abcdef";
  env.from = "7spJ70gzcYbrqrP7El1rnMpnHVq-Ay3etkKUyLLgJtg";
  env.to = "NTinNheZqQSzQoDLHgmLxVhkiYvG53eZCsroYvfP3ek";
  env.payload.resize(1024);
  for (size_t i = 0; i < env.payload.size(); ++i) env.payload[i] = static_cast<char>(i * 131 + 7);
  env.ts = 1767000000;
  return env;
}

// A send_message frame as a client writes it: the envelope and an accept receipt.
std::string SendFrame() {
  platform::json::Writer receipt;
  receipt.String("recipient", Sample().to)
      .String("sender", Sample().from)
      .Int("ts", 1767000000)
      .String("sig", std::string(86, 'Q') + "==");
  platform::json::Writer payload;
  payload.Raw("envelope", EncodeEnvelope(Sample())).Object("accept_receipt", receipt);
  return EncodeWireFrame({"send_message", payload.Text(), "42"});
}

void BM_DecodeEnvelope(benchmark::State& state) {
  std::string text = EncodeEnvelope(Sample());
  for (auto _ : state) {
    auto env = DecodeEnvelope(text);
    if (!env) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(env);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeEnvelope);

// The frame, then the envelope inside its payload, as the node reads a send_message.
void BM_DecodeSendFrame(benchmark::State& state) {
  std::string text = SendFrame();
  for (auto _ : state) {
    auto frame = DecodeWireFrame(text);
    if (!frame) state.SkipWithError("frame decode failed");
    auto payload = platform::json::Reader::Parse(frame->payload);
    std::string_view env_raw;
    payload->RawView("envelope", &env_raw);
    auto env = DecodeEnvelope(env_raw);
    if (!env) state.SkipWithError("envelope decode failed");
    benchmark::DoNotOptimize(env);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeSendFrame);

// An envelope as it comes in (read from its text) written out again as the live push to a device.
void BM_RelayDeliverFrame(benchmark::State& state) {
  std::string text = EncodeEnvelope(Sample());
  for (auto _ : state) {
    auto env = DecodeEnvelope(text);
    if (!env) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(EncodeEnvelopeFrame(kDeliverMessage, *env));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RelayDeliverFrame);

void BM_EncodeEnvelope(benchmark::State& state) {
  Envelope env = Sample();
  for (auto _ : state) benchmark::DoNotOptimize(EncodeEnvelope(env));
}
BENCHMARK(BM_EncodeEnvelope);

}  // namespace
}  // namespace talvenor::protocol

BENCHMARK_MAIN();
