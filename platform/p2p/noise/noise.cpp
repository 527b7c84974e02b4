/*
 * Runs the three-message Noise XX handshake with signed libp2p identity payloads and yields the
 * two transport ciphers it ends with. WriteMessage and ReadMessage wrap WriteRaw and ReadRaw,
 * which work on the keys, chaining key ck and transcript hash h kept in State; Advance then moves
 * step_ on and, after the third message, splits ck into the send and receive keys. The sides must
 * alternate, starting with the initiator. A CipherState either counts its own nonces or reserves
 * runs of them for EncryptAt and DecryptAt.
 */
#include "platform/p2p/noise/noise.h"

#include <array>
#include <cstring>
#include <utility>

#include "platform/crypto/crypto.h"
#include "platform/p2p/pb/pb.h"

namespace talvenor::platform::p2p::noise {
namespace {

constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
// Signed in front of the static key, so that the signature cannot be mistaken for one over other
// data. EncodePayload and VerifyPayload must use the same text.
constexpr std::string_view kSignaturePrefix = "noise-libp2p-static-key:";
constexpr size_t kDhLen = crypto::kX25519KeySize;
constexpr size_t kHashLen = crypto::kSha256Size;
// The handshake payload of a peer is small (key, signature, a few extension strings); anything
// near the message limit is refused before protobuf decoding.
constexpr size_t kMaxPayload = 8192;

static_assert(kTagLen == crypto::kChaCha20Poly1305TagSize);

using Hash = crypto::Sha256Digest;

std::string_view View(const Hash& h) { return {reinterpret_cast<const char*>(h.data()), h.size()}; }

// HKDF as Noise defines it (HMAC-SHA256), with two outputs.
Status Hkdf2(const Hash& ck, std::string_view ikm, Hash& out1, Hash& out2) {
  std::array<uint8_t, 2 * kHashLen> okm;
  // The outputs are written only after ck has been read, so out1 may be the same object as ck, as
  // it is in MixKey.
  auto st = crypto::HkdfSha256(View(ck), ikm, {}, okm);
  if (!st) return Error::Wrap("noise", st.error());
  std::memcpy(out1.data(), okm.data(), kHashLen);
  std::memcpy(out2.data(), okm.data() + kHashLen, kHashLen);
  crypto::Wipe(okm);
  return Ok();
}

// Keeps the pair made, or says why there is none.
Status Keep(Result<crypto::X25519KeyPair> made, crypto::X25519KeyPair& into) {
  if (!made) return Error::Wrap("noise", made.error());
  into = std::move(*made);
  return Ok();
}

}  // namespace

Status AppendFrame(std::string_view body, std::string& out) {
  // Checked before out is touched, so a refused body leaves it unchanged.
  if (body.size() > kMaxMessage) return Error("noise: message too long for its length prefix");
  size_t at = out.size();
  out.resize(at + kLengthPrefix);
  PutLength(body.size(), out.data() + at);
  out.append(body);
  return Ok();
}

// ---------------------------------------------------------------- CipherState

struct CipherState::Ctx {
  crypto::ChaCha20Poly1305 aead;
};

CipherState::CipherState() : ctx_(std::make_unique<Ctx>()) {}
// Defined here because unique_ptr needs the complete Ctx to destroy it. A moved-from cipher has no
// Ctx and must not be used until it is assigned again.
CipherState::~CipherState() = default;
CipherState::CipherState(CipherState&&) noexcept = default;
CipherState& CipherState::operator=(CipherState&&) noexcept = default;

void CipherState::SetKey(const uint8_t key[32]) {
  ctx_->aead.SetKey(std::span<const uint8_t, crypto::kChaCha20Poly1305KeySize>(
      key, crypto::kChaCha20Poly1305KeySize));
  // A nonce may not repeat under one key, so counting restarts only together with a new key.
  nonce_ = 0;
  has_key_ = true;
}

Result<uint64_t> CipherState::TakeNonces(uint64_t n) {
  if (!has_key_) return Error("noise: no key");
  // Comparing with the remaining room avoids overflow in nonce_ + n and keeps UINT64_MAX, which
  // Noise reserves, out of use. With nonce_ at 5 and n at 3 the caller gets 5, 6 and 7, and the
  // next call starts at 8.
  if (n >= UINT64_MAX - nonce_) return Error("noise: nonce exhausted");
  uint64_t first = nonce_;
  nonce_ += n;
  return first;
}

// Leaves nonce_ alone and does not check for a key: n must come from TakeNonces, which does both,
// and be used for one message only. dst needs room for the plaintext and its tag.
Status CipherState::EncryptAt(uint64_t n, std::string_view plaintext, char* dst) const {
  return EncryptAt(n, &plaintext, 1, dst);
}

Status CipherState::EncryptAt(uint64_t n, const std::string_view* parts, size_t count,
                              char* dst) const {
  size_t total = 0;
  // The parts are sealed as one message, so the limit applies to their sum.
  for (size_t i = 0; i < count; ++i) total += parts[i].size();
  if (total > kMaxPlaintext) return Error("noise: plaintext too long");
  if (!ctx_->aead.SealOnThread(n, parts, count, dst)) return Error("noise: encryption failed");
  return Ok();
}

Status CipherState::DecryptAt(uint64_t n, std::string_view ciphertext, char* dst) const {
  if (ciphertext.size() < kTagLen) return Error("noise: message shorter than its tag");
  if (!ctx_->aead.OpenOnThread(n, ciphertext, dst)) {
    return Error("noise: message failed authentication");
  }
  return Ok();
}

Status CipherState::EncryptWithAd(std::string_view ad, std::string_view plaintext,
                                  std::string& out) {
  // Without a key Noise passes the text through unchanged, which lets the first handshake message
  // take the same path as the encrypted ones.
  if (!has_key_) {
    out.append(plaintext);
    return Ok();
  }
  if (plaintext.size() > kMaxPlaintext) return Error("noise: plaintext too long");
  if (nonce_ == UINT64_MAX) return Error("noise: nonce exhausted");
  size_t at = out.size();
  out.resize(at + plaintext.size() + kTagLen);
  if (!ctx_->aead.Seal(nonce_, ad, plaintext, out.data() + at)) {
    // Takes back the added room, so a failure leaves out as it was, with nonce_ not advanced
    // either.
    out.resize(at);
    return Error("noise: encryption failed");
  }
  ++nonce_;
  return Ok();
}

Status CipherState::DecryptWithAd(std::string_view ad, std::string_view ciphertext,
                                  std::string& out) {
  if (!has_key_) {
    out.append(ciphertext);
    return Ok();
  }
  // Without this check the subtraction that sizes the output would wrap around.
  if (ciphertext.size() < kTagLen) return Error("noise: message shorter than its tag");
  if (nonce_ == UINT64_MAX) return Error("noise: nonce exhausted");
  size_t at = out.size();
  out.resize(at + ciphertext.size() - kTagLen);
  if (!ctx_->aead.Open(nonce_, ad, ciphertext, out.data() + at)) {
    out.resize(at);
    return Error("noise: message failed authentication");
  }
  // The nonce moves only on success, so a message that fails authentication does not put the two
  // sides out of step.
  ++nonce_;
  return Ok();
}

// ---------------------------------------------------------------- Handshake

struct Handshake::State {
  PrivateKey identity;
  std::vector<std::string> muxers;
  // ck gathers the key agreements and yields each new key; h covers what has been sent and
  // received so far. Both must go through the same steps on the two sides, or the next decryption
  // fails.
  Hash ck{};
  Hash h{};
  CipherState cs;
  crypto::X25519KeyPair s, e;
  bool s_set = false, e_set = false;
  std::string rs, re;
  CipherState send, recv;

  void MixHash(std::string_view data) {
    std::string buf(View(h));
    buf.append(data);
    h = crypto::Sha256(buf);
  }
  Status MixKey(std::string_view ikm) {
    Hash k;
    // The first output replaces ck and the second becomes the key of cs, whose nonce thereby
    // restarts at 0.
    auto st = Hkdf2(ck, ikm, ck, k);
    if (st) cs.SetKey(k.data());
    crypto::Wipe(k);
    return st;
  }
  // MixKey of what the local key and the remote public key agree on.
  Status MixDh(const crypto::X25519KeyPair& local, std::string_view remote) {
    auto dh = local.Agree(remote);
    if (!dh) return Error::Wrap("noise", dh.error());
    auto st = MixKey(View(*dh));
    crypto::Wipe(*dh);
    return st;
  }
  Status EncryptAndHash(std::string_view plaintext, std::string& out) {
    size_t at = out.size();
    // The hash as it stood before this field is the associated data, which ties the field to
    // everything exchanged earlier.
    auto st = cs.EncryptWithAd(View(h), plaintext, out);
    if (!st) return st;
    // Only the bytes just appended are hashed, as out may already hold earlier fields of the same
    // message.
    MixHash(std::string_view(out).substr(at));
    return Ok();
  }
  Status DecryptAndHash(std::string_view ciphertext, std::string& out) {
    auto st = cs.DecryptWithAd(View(h), ciphertext, out);
    if (!st) return st;
    // The ciphertext is hashed, not the plaintext, to match what EncryptAndHash hashes on the
    // sending side.
    MixHash(ciphertext);
    return Ok();
  }

  std::string Payload() const { return EncodePayload(identity, s.Public(), muxers); }
};

Handshake::Handshake(bool initiator, PrivateKey identity, std::vector<std::string> muxers)
    : s_(std::make_unique<State>()), initiator_(initiator) {
  s_->identity = std::move(identity);
  s_->muxers = std::move(muxers);
  // The protocol name is exactly 32 bytes long, so it is the initial hash as it stands.
  std::memcpy(s_->h.data(), kProtocolName.data(), kHashLen);
  // ck is copied before the prologue is mixed in, since the prologue belongs to h alone.
  s_->ck = s_->h;
  s_->MixHash({});  // empty prologue
}

Handshake::~Handshake() = default;

void Handshake::SetStaticForTest(std::string_view priv32) {
  // If the key is refused, s_set stays false and EnsureStatic generates one instead.
  s_->s_set = Keep(crypto::X25519KeyPair::FromPrivate(priv32), s_->s).has_value();
}
void Handshake::SetEphemeralForTest(std::string_view priv32) {
  s_->e_set = Keep(crypto::X25519KeyPair::FromPrivate(priv32), s_->e).has_value();
}

bool Handshake::WantWrite() const {
  if (step_ >= 3) return false;
  // Messages 0 and 2 are the initiator's and message 1 is the responder's.
  return (step_ % 2 == 0) == initiator_;
}

Result<RemoteInfo> VerifyPayload(std::string_view payload, std::string_view remote_static) {
  if (payload.size() > kMaxPayload) return Error("noise: handshake payload too large");
  std::string_view key_bytes, sig;
  std::vector<std::string> muxers;
  pb::Reader r(payload);
  for (;;) {
    auto f = r.Next();
    if (!f) return Error::Wrap("noise: handshake payload", f.error());
    if (!*f) break;
    if ((*f)->type != pb::WireType::kBytes) continue;
    // These are views into payload, and a repeated field replaces the earlier one.
    if ((*f)->number == 1) key_bytes = (*f)->bytes;
    if ((*f)->number == 2) sig = (*f)->bytes;
    if ((*f)->number == 4) {
      pb::Reader er((*f)->bytes);
      for (;;) {
        auto ef = er.Next();
        if (!ef) return Error::Wrap("noise: handshake extensions", ef.error());
        if (!*ef) break;
        // Names after the sixteenth are dropped without an error.
        if ((*ef)->number == 2 && (*ef)->type == pb::WireType::kBytes && muxers.size() < 16) {
          muxers.emplace_back((*ef)->bytes);
        }
      }
    }
  }
  auto key = PublicKey::Unmarshal(key_bytes);
  if (!key) return Error::Wrap("noise: remote identity key", key.error());
  // The signature must cover the static key this handshake decrypted; that ties the encrypted
  // channel to the identity key, which is returned only once this holds.
  if (!key->Verify(std::string(kSignaturePrefix) + std::string(remote_static), sig)) {
    return Error("noise: remote static key signature does not verify");
  }
  RemoteInfo info;
  info.identity = *key;
  info.peer = PeerId::FromPublicKey(*key);
  info.stream_muxers = std::move(muxers);
  return info;
}

std::string EncodePayload(const PrivateKey& identity, std::string_view static_pub,
                          const std::vector<std::string>& muxers) {
  pb::Writer w;
  w.Bytes(1, identity.Public().Marshal());
  w.Bytes(2, identity.Sign(std::string(kSignaturePrefix) + std::string(static_pub)));
  if (!muxers.empty()) {
    pb::Writer ext;
    for (const auto& m : muxers) ext.Bytes(2, m);
    w.Bytes(4, ext.data());
  }
  return w.Take();
}

Result<std::string> Handshake::WriteMessage() {
  if (!WantWrite()) return Error("noise: not this side's turn to write");
  // The first message carries no payload: nothing in it is encrypted or authenticated yet.
  auto out = WriteRaw(step_ == 0 ? std::string() : s_->Payload());
  if (!out) return out;
  if (auto st = Advance(); !st) return st.error();
  return out;
}

Status Handshake::ReadMessage(std::string_view msg) {
  // WantWrite is also false once the handshake is over, so the step needs its own test.
  if (step_ >= 3 || WantWrite()) return Error("noise: not the remote side's turn");
  std::string payload;
  auto st = ReadRaw(msg, payload);
  if (!st) return st;
  // step_ still numbers the message just read, because Advance comes last. A payload in the first
  // message is read but ignored.
  if (step_ > 0) {
    auto info = VerifyPayload(payload, s_->rs);
    if (!info) return info.error();
    remote_ = std::move(*info);
  }
  return Advance();
}

Status Handshake::SetPrologueForTest(std::string_view prologue) {
  if (step_ != 0) return Error("noise: the prologue precedes the first message");
  // The constructor has already mixed in an empty prologue, so h and ck start over from the
  // protocol name.
  std::memcpy(s_->h.data(), kProtocolName.data(), kHashLen);
  s_->ck = s_->h;
  s_->MixHash(prologue);
  return Ok();
}

Result<std::string> Handshake::WriteRawForTest(std::string_view payload) {
  if (!WantWrite()) return Error("noise: not this side's turn to write");
  auto out = WriteRaw(payload);
  if (!out) return out;
  if (auto st = Advance(); !st) return st.error();
  return out;
}

Result<std::string> Handshake::ReadRawForTest(std::string_view msg) {
  if (step_ >= 3 || WantWrite()) return Error("noise: not the remote side's turn");
  // The payload is returned without going through VerifyPayload, so remote_ is not set on this
  // path.
  std::string payload;
  auto st = ReadRaw(msg, payload);
  if (!st) return st.error();
  if (auto adv = Advance(); !adv) return adv.error();
  return {boost::system::in_place_value, std::move(payload)};
}

Status Handshake::EnsureStatic() {
  if (s_->s_set) return Ok();
  auto st = Keep(crypto::X25519KeyPair::Generate(), s_->s);
  if (!st) return st;
  s_->s_set = true;
  return Ok();
}

Result<std::string> Handshake::WriteRaw(std::string_view payload) {
  State& s = *s_;
  std::string out;
  auto st = EnsureStatic();
  if (!st) return st.error();
  if (step_ < 2 && !s.e_set) {
    st = Keep(crypto::X25519KeyPair::Generate(), s.e);
    if (!st) return st.error();
    s.e_set = true;
  }
  if (step_ == 0) {  // -> e
    out += s.e.Public();
    s.MixHash(s.e.Public());
  } else if (step_ == 1) {  // <- e, ee, s, es
    out += s.e.Public();
    s.MixHash(s.e.Public());
    // This agreement (ee) gives cs its first key, so the static key sent next is already
    // encrypted.
    st = s.MixDh(s.e, s.re);
    if (!st) return st.error();
    st = s.EncryptAndHash(s.s.Public(), out);
    if (!st) return st.error();
    // The es agreement seen from the responder: its static key with the initiator's ephemeral one.
    // The initiator reaches the same secret in ReadRaw from s.e and s.rs.
    st = s.MixDh(s.s, s.re);
    if (!st) return st.error();
  } else {  // -> s, se
    st = s.EncryptAndHash(s.s.Public(), out);
    if (!st) return st.error();
    st = s.MixDh(s.s, s.re);
    if (!st) return st.error();
  }
  // In the first message cs has no key yet, so the payload would go out in the clear; when it is
  // empty the message is just the 32-byte public key.
  st = s.EncryptAndHash(payload, out);
  if (!st) return st.error();
  return {boost::system::in_place_value, std::move(out)};
}

Status Handshake::ReadRaw(std::string_view msg, std::string& payload) {
  State& s = *s_;
  // Reading the first message needs no static key, but the responder's WriteMessage builds its
  // payload from s before WriteRaw runs, so the key must exist by then.
  auto st = EnsureStatic();
  if (!st) return st;
  if (step_ == 0) {  // responder reads -> e
    if (msg.size() < kDhLen) return Error("noise: first message too short");
    s.re.assign(msg.substr(0, kDhLen));
    s.MixHash(s.re);
    return s.DecryptAndHash(msg.substr(kDhLen), payload);
  }
  if (step_ == 1) {  // initiator reads <- e, ee, s, es
    // At least 96 bytes: the ephemeral key (32), the encrypted static key (32 + 16) and the tag of
    // an empty payload (16). The substr calls below rely on it.
    if (msg.size() < kDhLen + kDhLen + kTagLen + kTagLen)
      return Error("noise: second message too short");
    s.re.assign(msg.substr(0, kDhLen));
    s.MixHash(s.re);
    st = s.MixDh(s.e, s.re);
    if (!st) return st;
    std::string rs;
    st = s.DecryptAndHash(msg.substr(kDhLen, kDhLen + kTagLen), rs);
    if (!st) return st;
    s.rs = rs;
    // Needs the static key just decrypted, and re-keys cs before the payload is opened.
    st = s.MixDh(s.e, s.rs);
    if (!st) return st;
    return s.DecryptAndHash(msg.substr(kDhLen + kDhLen + kTagLen), payload);
  }
  // responder reads -> s, se
  if (msg.size() < kDhLen + kTagLen + kTagLen) return Error("noise: third message too short");
  std::string rs;
  st = s.DecryptAndHash(msg.substr(0, kDhLen + kTagLen), rs);
  if (!st) return st;
  s.rs = rs;
  st = s.MixDh(s.e, s.rs);
  if (!st) return st;
  return s.DecryptAndHash(msg.substr(kDhLen + kTagLen), payload);
}

Status Handshake::Advance() {
  // The ciphers are split before the third message counts, so that a handshake whose split
  // failed never looks complete with ciphers that have no key.
  if (step_ == 2) {
    Hash k1, k2;
    // Both sides hold the same ck by now, so splitting it with empty input gives them the same k1
    // and k2.
    auto st = Hkdf2(s_->ck, {}, k1, k2);
    if (st) {
      // k1 protects what the initiator sends and k2 what the responder sends, so one side's send
      // key is the other's receive key.
      s_->send.SetKey(initiator_ ? k1.data() : k2.data());
      s_->recv.SetKey(initiator_ ? k2.data() : k1.data());
    }
    crypto::Wipe(k1);
    crypto::Wipe(k2);
    if (!st) return st;
  }
  ++step_;
  return Ok();
}

// Moves the cipher out, so take it once, and only after the third message, when Advance has given
// it a key.
CipherState Handshake::TakeSendCipher() { return std::move(s_->send); }
CipherState Handshake::TakeRecvCipher() { return std::move(s_->recv); }

// Final only after the third message, when both sides hold the same value; before that it is the
// running transcript hash.
std::string Handshake::HandshakeHash() const { return std::string(View(s_->h)); }

}  // namespace talvenor::platform::p2p::noise
