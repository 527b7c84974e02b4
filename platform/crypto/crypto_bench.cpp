// The per-message primitives: Ed25519 verification and signing, SHA-256 of a proof-of-work input
// (88 bytes), HMAC-SHA1 of a STUN-sized message, and ChaCha20-Poly1305 sealing and opening in
// place of a small and of the largest Noise message, in both of its forms.
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "platform/crypto/crypto.h"

namespace talvenor::platform::crypto {
namespace {

// The key pair, message and signature are built before the loop, so the timed part holds only
// Verify. DoNotOptimize keeps the compiler from dropping a call whose result is unused.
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
// 88 bytes plus padding fill two 64-byte SHA-256 blocks (88 + 1 + 8 = 97); 4096 bytes take 65, so
// the second size shows bulk speed.
BENCHMARK(BM_Sha256)->Arg(88)->Arg(4096);

void BM_HmacSha1(benchmark::State& state) {
  const std::string key(32, 'k');
  const std::string data(100, 'd');
  // The key is passed on each call, so keying the thread's reused context is part of the measured
  // cost.
  for (auto _ : state) benchmark::DoNotOptimize(HmacSha1(key, data));
}
BENCHMARK(BM_HmacSha1);

ChaCha20Poly1305 KeyedAead() {
  ChaCha20Poly1305 aead;
  const std::array<uint8_t, kChaCha20Poly1305KeySize> key{1, 2, 3};
  aead.SetKey(key);
  return aead;
}

void BM_ChaCha20Poly1305Seal(benchmark::State& state) {
  ChaCha20Poly1305 aead = KeyedAead();
  const size_t n = static_cast<size_t>(state.range(0));
  // The buffer has room for the tag behind the n plaintext bytes: 64 + 16 = 80 for the small size.
  std::string buf(n + kChaCha20Poly1305TagSize, 'p');
  uint64_t nonce = 0;
  for (auto _ : state) {
    // Input and output start at the same address, so each pass seals the previous ciphertext
    // again; the length stays n and the nonce moves on.
    benchmark::DoNotOptimize(aead.Seal(nonce++, {}, std::string_view(buf.data(), n), buf.data()));
  }
  // Throughput counts the n message bytes, not the tag.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
// 65519 + 16 tag bytes = 65535, the Noise limit for one message.
BENCHMARK(BM_ChaCha20Poly1305Seal)->Arg(64)->Arg(65519);

void BM_ChaCha20Poly1305SealOnThread(benchmark::State& state) {
  const ChaCha20Poly1305 aead = KeyedAead();
  const size_t n = static_cast<size_t>(state.range(0));
  std::string buf(n + kChaCha20Poly1305TagSize, 'p');
  uint64_t nonce = 0;
  for (auto _ : state) {
    const std::string_view part(buf.data(), n);
    benchmark::DoNotOptimize(aead.SealOnThread(nonce++, &part, 1, buf.data()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ChaCha20Poly1305SealOnThread)->Arg(64)->Arg(65519);

void BM_ChaCha20Poly1305OpenOnThread(benchmark::State& state) {
  const ChaCha20Poly1305 aead = KeyedAead();
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string plain(n, 'p');
  const std::string_view part = plain;
  // Sealed once, outside the timing, under nonce 7; the loop must open with the same nonce.
  std::string sealed(n + kChaCha20Poly1305TagSize, '\0');
  (void)aead.SealOnThread(7, &part, 1, sealed.data());
  std::string out(n, '\0');
  // The output goes to a separate buffer so that sealed stays intact and each iteration opens the
  // same message.
  for (auto _ : state) benchmark::DoNotOptimize(aead.OpenOnThread(7, sealed, out.data()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ChaCha20Poly1305OpenOnThread)->Arg(64)->Arg(65519);

}  // namespace
}  // namespace talvenor::platform::crypto

BENCHMARK_MAIN();
