// Ed25519 on libsodium, and the one libsodium initialisation.
#include <sodium.h>

#include <cstring>

#include "platform/crypto/crypto.h"
#include "platform/crypto/detail/sodium.h"

namespace talvenor::platform::crypto {
namespace {

static_assert(kEd25519PublicKeySize == crypto_sign_PUBLICKEYBYTES);
static_assert(kEd25519SeedSize == crypto_sign_SEEDBYTES);
static_assert(kEd25519PrivateKeySize == crypto_sign_SECRETKEYBYTES);
static_assert(kEd25519SignatureSize == crypto_sign_BYTES);

const unsigned char* Uchars(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

using detail::SodiumReady;

// Copies raw into out when it has exactly out's size; what names the value in the error.
template <size_t N>
Status CopyExact(std::string_view raw, const char* what, std::array<uint8_t, N>& out) {
  if (raw.size() != N) return Errorf("%s: %zu bytes, want %zu", what, raw.size(), N);
  std::memcpy(out.data(), raw.data(), N);
  return Ok();
}

}  // namespace

namespace detail {

// sodium_init is itself idempotent and thread-safe; the static spares the hot paths its call and
// keeps the one outcome.
bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace detail

Result<Ed25519PublicKey> Ed25519PublicKey::FromBytes(std::string_view raw) {
  Ed25519PublicKey key;
  if (auto st = CopyExact(raw, "ed25519 public key", key.bytes_); !st) return st.error();
  return key;
}

Ed25519PrivateKey::~Ed25519PrivateKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

Result<Ed25519PrivateKey> Ed25519PrivateKey::Generate() {
  std::array<uint8_t, kEd25519SeedSize> seed;
  if (auto st = FillRandom(seed); !st) return st.error();
  auto key = FromSeed(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
  sodium_memzero(seed.data(), seed.size());
  return key;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::FromSeed(std::string_view seed) {
  if (!SodiumReady()) return Error("libsodium init failed");
  if (seed.size() != kEd25519SeedSize) {
    return Errorf("ed25519 seed: %zu bytes, want 32", seed.size());
  }
  Ed25519PrivateKey key;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_seed_keypair(pk, key.bytes_.data(), Uchars(seed));
  return key;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::FromBytes(std::string_view raw) {
  Ed25519PrivateKey key;
  if (auto st = CopyExact(raw, "ed25519 private key", key.bytes_); !st) return st.error();
  return key;
}

bool Ed25519PrivateKey::MatchesSeed() const {
  auto derived = FromSeed(Bytes().substr(0, kEd25519SeedSize));
  return derived && sodium_memcmp(derived->bytes_.data() + kEd25519SeedSize,
                                  bytes_.data() + kEd25519SeedSize, kEd25519PublicKeySize) == 0;
}

Ed25519PublicKey Ed25519PrivateKey::Public() const {
  return *Ed25519PublicKey::FromBytes(Bytes().substr(kEd25519SeedSize));
}

std::string Sign(const Ed25519PrivateKey& key, std::string_view message) {
  if (!SodiumReady()) return std::string();
  std::string sig(kEd25519SignatureSize, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, Uchars(message),
                       message.size(), Uchars(key.Bytes()));
  return sig;
}

bool Verify(const Ed25519PublicKey& key, std::string_view message, std::string_view signature) {
  if (signature.size() != kEd25519SignatureSize || !SodiumReady()) return false;
  return crypto_sign_verify_detached(Uchars(signature), Uchars(message), message.size(),
                                     key.data()) == 0;
}

}  // namespace talvenor::platform::crypto
