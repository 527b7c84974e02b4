// The per-message primitives: Ed25519 verification and signing, SHA-256 of a proof-of-work input
// (88 bytes), and HMAC-SHA1 of a STUN-sized message.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/crypto/crypto.h"

namespace talvenor::platform::crypto {
namespace {

void BM_Ed25519Verify(benchmark::State& state) {
  const Ed25519PrivateKey key = *Ed25519PrivateKey::Generate();
  const Ed25519PublicKey pub = key.Public();
  const std::string message(88, 'm');
  const std::string sig = Sign(key, message);
  for (auto _ : state) benchmark::DoNotOptimize(Verify(pub, message, sig));
}
BENCHMARK(BM_Ed25519Verify);

void BM_Ed25519Sign(benchmark::State& state) {
  const Ed25519PrivateKey key = *Ed25519PrivateKey::Generate();
  const std::string message(88, 'm');
  for (auto _ : state) benchmark::DoNotOptimize(Sign(key, message));
}
BENCHMARK(BM_Ed25519Sign);

void BM_Sha256(benchmark::State& state) {
  const std::string data(static_cast<size_t>(state.range(0)), 'd');
  for (auto _ : state) benchmark::DoNotOptimize(Sha256(data));
}
BENCHMARK(BM_Sha256)->Arg(88)->Arg(4096);

void BM_HmacSha1(benchmark::State& state) {
  const std::string key(32, 'k');
  const std::string data(100, 'd');
  for (auto _ : state) benchmark::DoNotOptimize(HmacSha1(key, data));
}
BENCHMARK(BM_HmacSha1);

}  // namespace
}  // namespace talvenor::platform::crypto

BENCHMARK_MAIN();
