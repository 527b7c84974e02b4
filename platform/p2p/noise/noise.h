// The libp2p Noise handshake (/noise): Noise_XX_25519_ChaChaPoly_SHA256 with the libp2p handshake
// payload (identity key, signature over "noise-libp2p-static-key:" + static key, extensions), and
// the transport ciphers that follow it. No I/O: messages go in and out as byte strings without
// their 2-byte length prefix, which the framing functions below add and take off.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/p2p/keys/keys.h"

namespace talvenor::platform::p2p::noise {

inline constexpr std::string_view kProtocolId = "/noise";
// Largest Noise message on the wire (the length prefix is 16 bits), and the plaintext it can
// carry after the 16-byte tag.
inline constexpr size_t kMaxMessage = 65535;
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kMaxPlaintext = kMaxMessage - kTagLen;

// ---- framing: every message on the wire, handshake and transport alike, follows its length as
// kLengthPrefix bytes, big-endian.
inline constexpr size_t kLengthPrefix = 2;

struct Frame {
  bool complete = false;  // false: the buffer holds less than a prefix and its whole message
  std::string_view body;  // the message without its prefix (a view into the buffer)
  size_t consumed = 0;    // prefix + message bytes; 0 when incomplete
};

// The message at the front of buf. Any length is well formed; whether a message is long enough
// to hold what it must (a tag, a key) is for its reader to check.
inline Frame TakeFrame(std::string_view buf) {
  if (buf.size() < kLengthPrefix) return {};
  size_t len =
      (static_cast<size_t>(static_cast<uint8_t>(buf[0])) << 8) | static_cast<uint8_t>(buf[1]);
  if (buf.size() - kLengthPrefix < len) return {};
  return {true, buf.substr(kLengthPrefix, len), kLengthPrefix + len};
}

// Writes the prefix of a message of len bytes (at most kMaxMessage) at dst[0, kLengthPrefix).
inline void PutLength(size_t len, char* dst) {
  dst[0] = static_cast<char>((len >> 8) & 0xff);
  dst[1] = static_cast<char>(len & 0xff);
}

// Appends the prefix and the message to out; a message over kMaxMessage bytes is refused.
Status AppendFrame(std::string_view body, std::string& out);

// One direction of the transport: ChaCha20-Poly1305 with a 64-bit counter nonce.
class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;

  void SetKey(const uint8_t key[32]);
  bool HasKey() const { return has_key_; }
  // Appends ciphertext+tag of plaintext (at most kMaxPlaintext bytes) to out.
  Status EncryptWithAd(std::string_view ad, std::string_view plaintext, std::string& out);
  // Appends the plaintext of ciphertext to out; an error when the tag does not verify.
  Status DecryptWithAd(std::string_view ad, std::string_view ciphertext, std::string& out);
  // Takes the next n nonces for messages sealed or opened with EncryptAt / DecryptAt (which may
  // run on several threads at once); returns the first. The messages keep the nonces' order.
  Result<uint64_t> TakeNonces(uint64_t n);
  // One message with an explicit nonce and no associated data: dst receives plaintext + tag
  // (EncryptAt) or ciphertext - tag bytes (DecryptAt). Safe to call from several threads at once.
  Status EncryptAt(uint64_t nonce, std::string_view plaintext, char* dst) const;
  // EncryptAt of the plaintext made of parts[0, n) one after another, without joining them first.
  Status EncryptAt(uint64_t nonce, const std::string_view* parts, size_t n, char* dst) const;
  Status DecryptAt(uint64_t nonce, std::string_view ciphertext, char* dst) const;
  Status Encrypt(std::string_view plaintext, std::string& out) {
    return EncryptWithAd({}, plaintext, out);
  }
  Status Decrypt(std::string_view ciphertext, std::string& out) {
    return DecryptWithAd({}, ciphertext, out);
  }

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  uint64_t nonce_ = 0;
  bool has_key_ = false;
};

// What the remote side proved in the handshake.
struct RemoteInfo {
  PublicKey identity;
  PeerId peer;
  std::vector<std::string> stream_muxers;  // from the handshake extensions, possibly empty
};

// The libp2p handshake payload: identity key, its signature over the prefix and the sender's
// static X25519 key, and the stream_muxers extension when muxers is non-empty.
std::string EncodePayload(const PrivateKey& identity, std::string_view static_pub,
                          const std::vector<std::string>& muxers);
// Decodes a remote payload and checks its signature against the remote static key.
Result<RemoteInfo> VerifyPayload(std::string_view payload, std::string_view remote_static);

class Handshake {
 public:
  // `muxers` are sent as the stream_muxers extension (leave empty to send no extensions).
  Handshake(bool initiator, PrivateKey identity, std::vector<std::string> muxers = {});
  ~Handshake();

  // For tests with fixed keys: the X25519 private keys to use instead of fresh random ones.
  void SetStaticForTest(std::string_view priv32);
  void SetEphemeralForTest(std::string_view priv32);
  // For tests against published Noise vectors: a prologue (before the first message) and raw
  // payloads in place of the libp2p identity payload, which is then neither sent nor checked.
  Status SetPrologueForTest(std::string_view prologue);
  Result<std::string> WriteRawForTest(std::string_view payload);
  Result<std::string> ReadRawForTest(std::string_view message);

  bool initiator() const { return initiator_; }
  // True when it is this side's turn to write the next message.
  bool WantWrite() const;
  bool Complete() const { return step_ == 3; }

  // The next handshake message of this side.
  Result<std::string> WriteMessage();
  // The next handshake message of the remote side; verifies the remote identity payload.
  Status ReadMessage(std::string_view message);

  // After completion: the remote identity and the send / receive ciphers.
  const RemoteInfo& remote() const { return remote_; }
  CipherState TakeSendCipher();
  CipherState TakeRecvCipher();
  // The handshake hash (channel binding); for tests.
  std::string HandshakeHash() const;

 private:
  Status EnsureStatic();
  Result<std::string> WriteRaw(std::string_view payload);
  Status ReadRaw(std::string_view message, std::string& payload);
  // Counts a finished message; the third first splits the transport ciphers.
  Status Advance();

  struct State;
  std::unique_ptr<State> s_;
  bool initiator_;
  int step_ = 0;  // messages exchanged so far
  RemoteInfo remote_;
};

}  // namespace talvenor::platform::p2p::noise
