#include "platform/p2p/noise/noise.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

#include "platform/p2p/pb/pb.h"

namespace talvenor::platform::p2p::noise {
namespace {

constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
constexpr std::string_view kSignaturePrefix = "noise-libp2p-static-key:";
constexpr size_t kDhLen = 32;
constexpr size_t kHashLen = 32;
// The handshake payload of a peer is small (key, signature, a few extension strings); anything
// near the message limit is refused before protobuf decoding.
constexpr size_t kMaxPayload = 8192;

using Hash = std::array<uint8_t, kHashLen>;

void HmacSha256(const uint8_t* key, size_t key_len, const uint8_t* data, size_t len, uint8_t* out) {
  unsigned int out_len = kHashLen;
  HMAC(EVP_sha256(), key, static_cast<int>(key_len), data, len, out, &out_len);
}

// HKDF as Noise defines it (HMAC-SHA256), with two outputs.
void Hkdf2(const Hash& ck, std::string_view ikm, Hash& out1, Hash& out2) {
  uint8_t temp[kHashLen];
  HmacSha256(ck.data(), ck.size(), reinterpret_cast<const uint8_t*>(ikm.data()), ikm.size(), temp);
  uint8_t one = 1;
  HmacSha256(temp, sizeof temp, &one, 1, out1.data());
  uint8_t buf[kHashLen + 1];
  std::memcpy(buf, out1.data(), kHashLen);
  buf[kHashLen] = 2;
  HmacSha256(temp, sizeof temp, buf, sizeof buf, out2.data());
  OPENSSL_cleanse(temp, sizeof temp);
}

struct KeyPair {
  EVP_PKEY* key = nullptr;
  std::string pub;
  ~KeyPair() { EVP_PKEY_free(key); }
  Status FromPrivate(std::string_view priv) {
    EVP_PKEY_free(key);
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                       reinterpret_cast<const uint8_t*>(priv.data()), priv.size());
    if (!key) return Error("noise: bad x25519 private key");
    size_t len = kDhLen;
    pub.assign(kDhLen, '\0');
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<uint8_t*>(pub.data()), &len) != 1) {
      return Error("noise: x25519 public key");
    }
    return Ok();
  }
  Status Generate() {
    uint8_t priv[kDhLen];
    if (RAND_bytes(priv, sizeof priv) != 1) return Error("noise: random source failed");
    auto st = FromPrivate(std::string_view(reinterpret_cast<const char*>(priv), sizeof priv));
    OPENSSL_cleanse(priv, sizeof priv);
    return st;
  }
};

Result<std::string> Dh(const KeyPair& local, std::string_view remote_pub) {
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                               reinterpret_cast<const uint8_t*>(remote_pub.data()),
                                               remote_pub.size());
  if (!peer) return Error("noise: bad remote x25519 key");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(local.key, nullptr);
  std::string out(kDhLen, '\0');
  size_t len = kDhLen;
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, reinterpret_cast<uint8_t*>(out.data()), &len) == 1 &&
            len == kDhLen;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  // OpenSSL refuses low-order points (all-zero output) in derive, which ends the handshake.
  if (!ok) return Error("noise: x25519 key agreement failed");
  return {boost::system::in_place_value, std::move(out)};
}

}  // namespace

Status AppendFrame(std::string_view body, std::string& out) {
  if (body.size() > kMaxMessage) return Error("noise: message too long for its length prefix");
  size_t at = out.size();
  out.resize(at + kLengthPrefix);
  PutLength(body.size(), out.data() + at);
  out.append(body);
  return Ok();
}

// ---------------------------------------------------------------- CipherState

struct CipherState::Ctx {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  uint8_t key[32] = {};
  ~Ctx() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    OPENSSL_cleanse(key, sizeof key);
  }
};

CipherState::CipherState() : ctx_(std::make_unique<Ctx>()) {}
CipherState::~CipherState() = default;
CipherState::CipherState(CipherState&&) noexcept = default;
CipherState& CipherState::operator=(CipherState&&) noexcept = default;

void CipherState::SetKey(const uint8_t key[32]) {
  std::memcpy(ctx_->key, key, sizeof ctx_->key);
  EVP_CipherInit_ex(ctx_->enc, EVP_chacha20_poly1305(), nullptr, key, nullptr, 1);
  EVP_CipherInit_ex(ctx_->dec, EVP_chacha20_poly1305(), nullptr, key, nullptr, 0);
  nonce_ = 0;
  has_key_ = true;
}

namespace {
void NonceBytes(uint64_t n, uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(n >> (8 * i));
}
}  // namespace

namespace {

// A cipher context per thread for messages sealed or opened with an explicit nonce.
struct ThreadCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~ThreadCtx() { EVP_CIPHER_CTX_free(ctx); }
};

EVP_CIPHER_CTX* ThreadCipher() {
  thread_local ThreadCtx t;
  return t.ctx;
}

}  // namespace

Result<uint64_t> CipherState::TakeNonces(uint64_t n) {
  if (!has_key_) return Error("noise: no key");
  if (n >= UINT64_MAX - nonce_) return Error("noise: nonce exhausted");
  uint64_t first = nonce_;
  nonce_ += n;
  return first;
}

Status CipherState::EncryptAt(uint64_t n, std::string_view plaintext, char* dst) const {
  return EncryptAt(n, &plaintext, 1, dst);
}

Status CipherState::EncryptAt(uint64_t n, const std::string_view* parts, size_t count,
                              char* dst) const {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += parts[i].size();
  if (total > kMaxPlaintext) return Error("noise: plaintext too long");
  uint8_t nonce[12];
  NonceBytes(n, nonce);
  EVP_CIPHER_CTX* c = ThreadCipher();
  auto* out = reinterpret_cast<uint8_t*>(dst);
  bool ok = c && EVP_CipherInit_ex(c, EVP_chacha20_poly1305(), nullptr, ctx_->key, nonce, 1) == 1;
  size_t at = 0;
  for (size_t i = 0; ok && i < count; ++i) {
    if (parts[i].empty()) continue;
    int len = 0;
    ok = EVP_CipherUpdate(c, out + at, &len, reinterpret_cast<const uint8_t*>(parts[i].data()),
                          static_cast<int>(parts[i].size())) == 1;
    at += static_cast<size_t>(len);
  }
  int len = 0;
  ok = ok && EVP_CipherFinal_ex(c, out + at, &len) == 1;
  at += static_cast<size_t>(len);
  ok =
      ok && at == total && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagLen, out + total) == 1;
  if (!ok) return Error("noise: encryption failed");
  return Ok();
}

Status CipherState::DecryptAt(uint64_t n, std::string_view ciphertext, char* dst) const {
  if (ciphertext.size() < kTagLen) return Error("noise: message shorter than its tag");
  uint8_t nonce[12];
  NonceBytes(n, nonce);
  size_t body = ciphertext.size() - kTagLen;
  uint8_t tag[kTagLen];
  std::memcpy(tag, ciphertext.data() + body, kTagLen);
  EVP_CIPHER_CTX* c = ThreadCipher();
  auto* out = reinterpret_cast<uint8_t*>(dst);
  int len = 0;
  bool ok = c && EVP_CipherInit_ex(c, EVP_chacha20_poly1305(), nullptr, ctx_->key, nonce, 0) == 1 &&
            EVP_CipherUpdate(c, out, &len, reinterpret_cast<const uint8_t*>(ciphertext.data()),
                             static_cast<int>(body)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) == 1 &&
            EVP_CipherFinal_ex(c, out + len, &len) == 1;
  if (!ok) return Error("noise: message failed authentication");
  return Ok();
}

Status CipherState::EncryptWithAd(std::string_view ad, std::string_view plaintext,
                                  std::string& out) {
  if (!has_key_) {
    out.append(plaintext);
    return Ok();
  }
  if (plaintext.size() > kMaxPlaintext) return Error("noise: plaintext too long");
  if (nonce_ == UINT64_MAX) return Error("noise: nonce exhausted");
  uint8_t nonce[12];
  NonceBytes(nonce_, nonce);
  EVP_CIPHER_CTX* c = ctx_->enc;
  int len = 0;
  size_t at = out.size();
  out.resize(at + plaintext.size() + kTagLen);
  auto* dst = reinterpret_cast<uint8_t*>(out.data() + at);
  bool ok =
      EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, 1) == 1 &&
      (ad.empty() || EVP_CipherUpdate(c, nullptr, &len, reinterpret_cast<const uint8_t*>(ad.data()),
                                      static_cast<int>(ad.size())) == 1) &&
      EVP_CipherUpdate(c, dst, &len, reinterpret_cast<const uint8_t*>(plaintext.data()),
                       static_cast<int>(plaintext.size())) == 1 &&
      EVP_CipherFinal_ex(c, dst + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagLen, dst + plaintext.size()) == 1;
  if (!ok) {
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
  if (ciphertext.size() < kTagLen) return Error("noise: message shorter than its tag");
  if (nonce_ == UINT64_MAX) return Error("noise: nonce exhausted");
  uint8_t nonce[12];
  NonceBytes(nonce_, nonce);
  size_t body = ciphertext.size() - kTagLen;
  EVP_CIPHER_CTX* c = ctx_->dec;
  int len = 0;
  size_t at = out.size();
  out.resize(at + body);
  auto* dst = reinterpret_cast<uint8_t*>(out.data() + at);
  uint8_t tag[kTagLen];
  std::memcpy(tag, ciphertext.data() + body, kTagLen);
  bool ok =
      EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, 0) == 1 &&
      (ad.empty() || EVP_CipherUpdate(c, nullptr, &len, reinterpret_cast<const uint8_t*>(ad.data()),
                                      static_cast<int>(ad.size())) == 1) &&
      EVP_CipherUpdate(c, dst, &len, reinterpret_cast<const uint8_t*>(ciphertext.data()),
                       static_cast<int>(body)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) == 1 &&
      EVP_CipherFinal_ex(c, dst + len, &len) == 1;
  if (!ok) {
    out.resize(at);
    return Error("noise: message failed authentication");
  }
  ++nonce_;
  return Ok();
}

// ---------------------------------------------------------------- Handshake

struct Handshake::State {
  PrivateKey identity;
  std::vector<std::string> muxers;
  Hash ck{};
  Hash h{};
  CipherState cs;
  KeyPair s, e;
  bool s_set = false, e_set = false;
  std::string rs, re;
  CipherState send, recv;

  void MixHash(std::string_view data) {
    std::string buf(reinterpret_cast<const char*>(h.data()), h.size());
    buf.append(data);
    SHA256(reinterpret_cast<const uint8_t*>(buf.data()), buf.size(), h.data());
  }
  void MixKey(std::string_view ikm) {
    Hash k;
    Hkdf2(ck, ikm, ck, k);
    cs.SetKey(k.data());
    OPENSSL_cleanse(k.data(), k.size());
  }
  Status EncryptAndHash(std::string_view plaintext, std::string& out) {
    size_t at = out.size();
    auto st = cs.EncryptWithAd(std::string_view(reinterpret_cast<const char*>(h.data()), h.size()),
                               plaintext, out);
    if (!st) return st;
    MixHash(std::string_view(out).substr(at));
    return Ok();
  }
  Status DecryptAndHash(std::string_view ciphertext, std::string& out) {
    auto st = cs.DecryptWithAd(std::string_view(reinterpret_cast<const char*>(h.data()), h.size()),
                               ciphertext, out);
    if (!st) return st;
    MixHash(ciphertext);
    return Ok();
  }

  std::string Payload() const { return EncodePayload(identity, s.pub, muxers); }
};

Handshake::Handshake(bool initiator, PrivateKey identity, std::vector<std::string> muxers)
    : s_(std::make_unique<State>()), initiator_(initiator) {
  s_->identity = std::move(identity);
  s_->muxers = std::move(muxers);
  // The protocol name is exactly 32 bytes long, so it is the initial hash as it stands.
  std::memcpy(s_->h.data(), kProtocolName.data(), kHashLen);
  s_->ck = s_->h;
  s_->MixHash({});  // empty prologue
}

Handshake::~Handshake() = default;

void Handshake::SetStaticForTest(std::string_view priv32) {
  s_->s_set = s_->s.FromPrivate(priv32).has_value();
}
void Handshake::SetEphemeralForTest(std::string_view priv32) {
  s_->e_set = s_->e.FromPrivate(priv32).has_value();
}

bool Handshake::WantWrite() const {
  if (step_ >= 3) return false;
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
    if ((*f)->number == 1) key_bytes = (*f)->bytes;
    if ((*f)->number == 2) sig = (*f)->bytes;
    if ((*f)->number == 4) {
      pb::Reader er((*f)->bytes);
      for (;;) {
        auto ef = er.Next();
        if (!ef) return Error::Wrap("noise: handshake extensions", ef.error());
        if (!*ef) break;
        if ((*ef)->number == 2 && (*ef)->type == pb::WireType::kBytes && muxers.size() < 16) {
          muxers.emplace_back((*ef)->bytes);
        }
      }
    }
  }
  auto key = PublicKey::Unmarshal(key_bytes);
  if (!key) return Error::Wrap("noise: remote identity key", key.error());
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
  Advance();
  return out;
}

Status Handshake::ReadMessage(std::string_view msg) {
  if (step_ >= 3 || WantWrite()) return Error("noise: not the remote side's turn");
  std::string payload;
  auto st = ReadRaw(msg, payload);
  if (!st) return st;
  if (step_ > 0) {
    auto info = VerifyPayload(payload, s_->rs);
    if (!info) return info.error();
    remote_ = std::move(*info);
  }
  Advance();
  return Ok();
}

Status Handshake::SetPrologueForTest(std::string_view prologue) {
  if (step_ != 0) return Error("noise: the prologue precedes the first message");
  std::memcpy(s_->h.data(), kProtocolName.data(), kHashLen);
  s_->ck = s_->h;
  s_->MixHash(prologue);
  return Ok();
}

Result<std::string> Handshake::WriteRawForTest(std::string_view payload) {
  if (!WantWrite()) return Error("noise: not this side's turn to write");
  auto out = WriteRaw(payload);
  if (!out) return out;
  Advance();
  return out;
}

Result<std::string> Handshake::ReadRawForTest(std::string_view msg) {
  if (step_ >= 3 || WantWrite()) return Error("noise: not the remote side's turn");
  std::string payload;
  auto st = ReadRaw(msg, payload);
  if (!st) return st.error();
  Advance();
  return {boost::system::in_place_value, std::move(payload)};
}

Status Handshake::EnsureStatic() {
  if (s_->s_set) return Ok();
  auto st = s_->s.Generate();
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
    st = s.e.Generate();
    if (!st) return st.error();
    s.e_set = true;
  }
  if (step_ == 0) {  // -> e
    out += s.e.pub;
    s.MixHash(s.e.pub);
  } else if (step_ == 1) {  // <- e, ee, s, es
    out += s.e.pub;
    s.MixHash(s.e.pub);
    auto ee = Dh(s.e, s.re);
    if (!ee) return ee.error();
    s.MixKey(*ee);
    st = s.EncryptAndHash(s.s.pub, out);
    if (!st) return st.error();
    auto es = Dh(s.s, s.re);
    if (!es) return es.error();
    s.MixKey(*es);
  } else {  // -> s, se
    st = s.EncryptAndHash(s.s.pub, out);
    if (!st) return st.error();
    auto se = Dh(s.s, s.re);
    if (!se) return se.error();
    s.MixKey(*se);
  }
  st = s.EncryptAndHash(payload, out);
  if (!st) return st.error();
  return {boost::system::in_place_value, std::move(out)};
}

Status Handshake::ReadRaw(std::string_view msg, std::string& payload) {
  State& s = *s_;
  auto st = EnsureStatic();
  if (!st) return st;
  if (step_ == 0) {  // responder reads -> e
    if (msg.size() < kDhLen) return Error("noise: first message too short");
    s.re.assign(msg.substr(0, kDhLen));
    s.MixHash(s.re);
    return s.DecryptAndHash(msg.substr(kDhLen), payload);
  }
  if (step_ == 1) {  // initiator reads <- e, ee, s, es
    if (msg.size() < kDhLen + kDhLen + kTagLen + kTagLen)
      return Error("noise: second message too short");
    s.re.assign(msg.substr(0, kDhLen));
    s.MixHash(s.re);
    auto ee = Dh(s.e, s.re);
    if (!ee) return ee.error();
    s.MixKey(*ee);
    std::string rs;
    st = s.DecryptAndHash(msg.substr(kDhLen, kDhLen + kTagLen), rs);
    if (!st) return st;
    s.rs = rs;
    auto es = Dh(s.e, s.rs);
    if (!es) return es.error();
    s.MixKey(*es);
    return s.DecryptAndHash(msg.substr(kDhLen + kDhLen + kTagLen), payload);
  }
  // responder reads -> s, se
  if (msg.size() < kDhLen + kTagLen + kTagLen) return Error("noise: third message too short");
  std::string rs;
  st = s.DecryptAndHash(msg.substr(0, kDhLen + kTagLen), rs);
  if (!st) return st;
  s.rs = rs;
  auto se = Dh(s.e, s.rs);
  if (!se) return se.error();
  s.MixKey(*se);
  return s.DecryptAndHash(msg.substr(kDhLen + kTagLen), payload);
}

void Handshake::Advance() {
  ++step_;
  if (step_ != 3) return;
  Hash k1, k2;
  Hkdf2(s_->ck, {}, k1, k2);
  s_->send.SetKey(initiator_ ? k1.data() : k2.data());
  s_->recv.SetKey(initiator_ ? k2.data() : k1.data());
  OPENSSL_cleanse(k1.data(), k1.size());
  OPENSSL_cleanse(k2.data(), k2.size());
}

CipherState Handshake::TakeSendCipher() { return std::move(s_->send); }
CipherState Handshake::TakeRecvCipher() { return std::move(s_->recv); }

std::string Handshake::HandshakeHash() const {
  return std::string(reinterpret_cast<const char*>(s_->h.data()), s_->h.size());
}

}  // namespace talvenor::platform::p2p::noise
