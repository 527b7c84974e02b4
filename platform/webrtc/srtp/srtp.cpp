#include "platform/webrtc/srtp/srtp.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/webrtc/srtp/detail/kdf.h"

namespace talvenor::platform::webrtc::srtp {

using detail::kSaltSize;
using detail::Label;

namespace {

constexpr size_t kAuthKeySize = crypto::kSha1Size;
constexpr size_t kRtcpTag = 10;
constexpr size_t kRtcpHeader = 8;  // the first header and the sender's SSRC stay in the clear
constexpr size_t kRtcpIndexWord = 4;
constexpr size_t kMaxStreams = 1024;
constexpr uint64_t kMaxRtpIndex = (uint64_t{1} << 48) - 1;
constexpr uint32_t kMaxRtcpIndex = 0x7fffffff;
constexpr uint32_t kEncryptedBit = 0x80000000;

uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void Store32(uint32_t v, uint8_t* p) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

Error Refused(const char* op, const char* why) {
  return Error::Detail(ErrSrtp(), Sprintf("%s: %s", op, why));
}

// The keys of one of SRTP and SRTCP in one direction.
struct SessionKeys {
  crypto::Aes128Ctr cipher;
  crypto::HmacSha1Keyed mac;
  std::array<uint8_t, kSaltSize> salt{};
};

// The packet indexes seen at and below the highest one, as a ring of bits indexed by the packet
// index modulo its size.
template <size_t kBits>
class ReplayWindow {
 public:
  enum class Verdict { kFresh, kReplayed, kTooOld };

  bool started() const { return started_; }
  uint64_t highest() const { return highest_; }

  Verdict Check(uint64_t index) const {
    if (!started_ || index > highest_) return Verdict::kFresh;
    if (highest_ - index >= kBits) return Verdict::kTooOld;
    return Bit(index) ? Verdict::kReplayed : Verdict::kFresh;
  }

  // Marks index seen; Check has passed it.
  void Add(uint64_t index) {
    if (!started_) {
      started_ = true;
      highest_ = index;
    } else if (index > highest_) {
      // The bits of the indexes skipped on the way up still hold what a lap ago saw.
      if (index - highest_ >= kBits) {
        bits_.fill(0);
      } else {
        for (uint64_t i = highest_ + 1; i < index; ++i) Clear(i);
      }
      highest_ = index;
    }
    bits_[(index % kBits) / 64] |= uint64_t{1} << (index % 64);
  }

 private:
  bool Bit(uint64_t i) const { return (bits_[(i % kBits) / 64] >> (i % 64)) & 1; }
  void Clear(uint64_t i) { bits_[(i % kBits) / 64] &= ~(uint64_t{1} << (i % 64)); }

  static_assert(kBits % 64 == 0);
  std::array<uint64_t, kBits / 64> bits_{};
  uint64_t highest_ = 0;
  bool started_ = false;
};

// Why a packet index may not pass, or nullptr when it may.
template <size_t kBits>
const char* ReplayRefusal(const ReplayWindow<kBits>& w, uint64_t index) {
  switch (w.Check(index)) {
    case ReplayWindow<kBits>::Verdict::kFresh:
      return nullptr;
    case ReplayWindow<kBits>::Verdict::kReplayed:
      return "replayed packet";
    case ReplayWindow<kBits>::Verdict::kTooOld:
      return "packet too old";
  }
  return nullptr;
}

// What one SSRC has seen: RTP indexes (rollover counter << 16 | sequence number) and SRTCP indexes
// received, and the next SRTCP index to send.
struct Stream {
  uint32_t ssrc = 0;
  ReplayWindow<1024> rtp;
  ReplayWindow<128> rtcp;
  uint32_t rtcp_next = 0;
};

// The packet index a sequence number stands for, next to the highest index of its SSRC: the
// rollover counter that puts it closest (RFC 3711 section 3.3.1). A new stream starts at
// rollover counter 0, and no guess goes below it.
uint64_t EstimateIndex(const ReplayWindow<1024>& w, uint16_t seq) {
  if (!w.started()) return seq;
  const uint64_t roc = w.highest() >> 16;
  const uint32_t s_l = static_cast<uint32_t>(w.highest() & 0xffff);
  uint64_t v = roc;
  if (s_l < 32768) {
    if (seq > s_l + 32768 && roc > 0) v = roc - 1;
  } else if (s_l - 32768 > seq) {
    v = roc + 1;
  }
  return v << 16 | seq;
}

// The length of the fixed header, CSRCs and header extension (RFC 3550 section 5.1), which stay in
// the clear; nullopt when they do not fit in n bytes.
std::optional<size_t> RtpHeaderLength(const uint8_t* p, size_t n) {
  if (n < 12) return std::nullopt;
  size_t h = 12 + 4 * size_t{p[0] & 0x0fu};
  if (p[0] & 0x10) {
    if (h + 4 > n) return std::nullopt;
    h += 4 + 4 * size_t{Load16(p + h + 2)};
  }
  if (h > n) return std::nullopt;
  return h;
}

// The counter block of a packet: the session salt, shifted up 16 bits, XOR the SSRC at bits
// 64..95 and the index at bits 16..63 (RFC 3711 section 4.1.1).
std::array<uint8_t, crypto::kAesBlockSize> Iv(const SessionKeys& k, uint32_t ssrc, uint64_t index) {
  std::array<uint8_t, crypto::kAesBlockSize> iv{};
  std::memcpy(iv.data(), k.salt.data(), kSaltSize);
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<uint8_t>(index >> (40 - 8 * i));
  return iv;
}

uint8_t* Bytes(std::string* s) { return reinterpret_cast<uint8_t*>(s->data()); }

// Why the tag that follows `covered` in a received packet does not verify, or nullptr when it
// does; `tail` is authenticated after `covered` without being sent (the rollover counter).
const char* TagRefusal(crypto::HmacSha1Keyed& mac, std::string_view covered, std::string_view tail,
                       std::string_view tag) {
  auto want = mac.Mac(covered, tail);
  if (!want) return "mac failed";
  if (!crypto::ConstantTimeEqual(
          std::string_view(reinterpret_cast<const char*>(want->data()), tag.size()), tag)) {
    return "authentication failed";
  }
  return nullptr;
}

}  // namespace

namespace detail {

Status DeriveSessionKey(crypto::Aes128Ctr& prf, std::span<const uint8_t, kSaltSize> master_salt,
                        Label label, std::span<uint8_t> out) {
  std::array<uint8_t, crypto::kAesBlockSize> x{};
  std::memcpy(x.data(), master_salt.data(), kSaltSize);
  // key_id = label || (index DIV kdr) is 7 bytes aligned to the salt's end; with kdr 0 only the
  // label is left, at byte 7.
  x[7] ^= static_cast<uint8_t>(label);
  std::fill(out.begin(), out.end(), 0);
  return prf.Apply(x, out.data(), out.size());
}

}  // namespace detail

struct Context::Impl {
  size_t rtp_tag = 0;
  SessionKeys rtp;
  SessionKeys rtcp;
  std::vector<Stream> streams;
  size_t last = 0;  // where the previous packet's stream sits: a burst is mostly one SSRC

  Stream* Find(uint32_t ssrc) {
    if (last < streams.size() && streams[last].ssrc == ssrc) return &streams[last];
    for (size_t i = 0; i < streams.size(); ++i) {
      if (streams[i].ssrc == ssrc) {
        last = i;
        return &streams[i];
      }
    }
    return nullptr;
  }
  Stream* Add(uint32_t ssrc) {
    if (streams.size() >= kMaxStreams) return nullptr;
    streams.push_back(Stream{.ssrc = ssrc});
    last = streams.size() - 1;
    return &streams.back();
  }
};

const Error& ErrSrtp() {
  static const Error e = Error::Sentinel("srtp: refused");
  return e;
}

Context::Context(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Context::Context(Context&&) noexcept = default;
Context& Context::operator=(Context&&) noexcept = default;
Context::~Context() = default;

Result<Context> Context::New(uint16_t profile, std::string_view master, Direction) {
  if (profile != kAes128CmSha1_80 && profile != kAes128CmSha1_32) {
    return Errorf("srtp: unsupported profile %u", profile);
  }
  if (master.size() != kMasterKeySize + kMasterSaltSize) {
    return Errorf("srtp: master key and salt are %zu bytes, want %zu", master.size(),
                  kMasterKeySize + kMasterSaltSize);
  }
  std::array<uint8_t, kMasterKeySize> master_key;
  std::array<uint8_t, kMasterSaltSize> master_salt;
  std::memcpy(master_key.data(), master.data(), kMasterKeySize);
  std::memcpy(master_salt.data(), master.data() + kMasterKeySize, kMasterSaltSize);

  auto impl = std::make_unique<Impl>();
  impl->rtp_tag = profile == kAes128CmSha1_80 ? 10 : 4;
  crypto::Aes128Ctr prf;
  std::array<uint8_t, kMasterKeySize> cipher_key;
  std::array<uint8_t, kAuthKeySize> auth_key;
  Status st = prf.SetKey(master_key);
  auto derive = [&](SessionKeys& k, Label cipher, Label auth, Label salt) {
    if (st) st = detail::DeriveSessionKey(prf, master_salt, cipher, cipher_key);
    if (st) st = detail::DeriveSessionKey(prf, master_salt, auth, auth_key);
    if (st) st = detail::DeriveSessionKey(prf, master_salt, salt, k.salt);
    if (st) st = k.cipher.SetKey(cipher_key);
    if (st) {
      st = k.mac.SetKey(
          std::string_view(reinterpret_cast<const char*>(auth_key.data()), auth_key.size()));
    }
  };
  derive(impl->rtp, Label::kRtpCipher, Label::kRtpAuth, Label::kRtpSalt);
  derive(impl->rtcp, Label::kRtcpCipher, Label::kRtcpAuth, Label::kRtcpSalt);
  crypto::Wipe(master_key);
  crypto::Wipe(cipher_key);
  crypto::Wipe(auth_key);
  if (!st) return Error::Wrap("srtp: derive keys", st.error());
  return Context(std::move(impl));
}

Status Context::ProtectRtp(std::string* packet) {
  static constexpr char kOp[] = "protect";
  Impl& c = *impl_;
  const size_t len = packet->size();
  uint8_t* p = Bytes(packet);
  auto header = RtpHeaderLength(p, len);
  if (!header || len > static_cast<size_t>(INT32_MAX) - kMaxTrailer) {
    return Refused(kOp, "malformed packet");
  }
  const uint32_t ssrc = Load32(p + 8);
  Stream* s = c.Find(ssrc);
  if (s == nullptr && (s = c.Add(ssrc)) == nullptr) return Refused(kOp, "too many streams");
  const uint64_t index = EstimateIndex(s->rtp, Load16(p + 2));
  if (index > kMaxRtpIndex) return Refused(kOp, "key expired");
  if (ReplayRefusal(s->rtp, index) != nullptr) return Refused(kOp, "replayed index");
  uint8_t roc[4];
  Store32(static_cast<uint32_t>(index >> 16), roc);
  if (!c.rtp.cipher.Apply(Iv(c.rtp, ssrc, index), p + *header, len - *header)) {
    return Refused(kOp, "cipher failed");
  }
  auto tag = c.rtp.mac.Mac(std::string_view(packet->data(), len),
                           std::string_view(reinterpret_cast<const char*>(roc), sizeof roc));
  if (!tag) {
    // The key stream applied once more gives the caller its packet back.
    (void)c.rtp.cipher.Apply(Iv(c.rtp, ssrc, index), p + *header, len - *header);
    return Refused(kOp, "mac failed");
  }
  packet->append(reinterpret_cast<const char*>(tag->data()), c.rtp_tag);
  s->rtp.Add(index);
  return Ok();
}

Status Context::UnprotectRtp(std::string* packet) {
  static constexpr char kOp[] = "unprotect";
  Impl& c = *impl_;
  const size_t len = packet->size();
  uint8_t* p = Bytes(packet);
  auto header = RtpHeaderLength(p, len);
  if (!header || len - *header < c.rtp_tag) return Refused(kOp, "malformed packet");
  const uint32_t ssrc = Load32(p + 8);
  const uint16_t seq = Load16(p + 2);
  Stream* s = c.Find(ssrc);
  uint64_t index = seq;
  if (s != nullptr) {
    index = EstimateIndex(s->rtp, seq);
    if (index > kMaxRtpIndex) return Refused(kOp, "key expired");
    if (const char* why = ReplayRefusal(s->rtp, index)) return Refused(kOp, why);
  } else if (c.streams.size() >= kMaxStreams) {
    return Refused(kOp, "too many streams");
  }
  const size_t body = len - c.rtp_tag;
  uint8_t roc[4];
  Store32(static_cast<uint32_t>(index >> 16), roc);
  if (const char* why = TagRefusal(c.rtp.mac, std::string_view(packet->data(), body),
                                   std::string_view(reinterpret_cast<const char*>(roc), sizeof roc),
                                   std::string_view(packet->data() + body, c.rtp_tag))) {
    return Refused(kOp, why);
  }
  if (!c.rtp.cipher.Apply(Iv(c.rtp, ssrc, index), p + *header, body - *header)) {
    return Refused(kOp, "cipher failed");
  }
  packet->resize(body);
  if (s == nullptr) s = c.Add(ssrc);
  s->rtp.Add(index);
  return Ok();
}

Status Context::ProtectRtcp(std::string* packet) {
  static constexpr char kOp[] = "protect rtcp";
  Impl& c = *impl_;
  const size_t len = packet->size();
  if (len < kRtcpHeader || len > static_cast<size_t>(INT32_MAX) - kMaxTrailer) {
    return Refused(kOp, "malformed packet");
  }
  const uint32_t ssrc = Load32(Bytes(packet) + 4);
  Stream* s = c.Find(ssrc);
  if (s == nullptr && (s = c.Add(ssrc)) == nullptr) return Refused(kOp, "too many streams");
  if (s->rtcp_next > kMaxRtcpIndex) return Refused(kOp, "key expired");
  const uint32_t index = s->rtcp_next;
  if (!c.rtcp.cipher.Apply(Iv(c.rtcp, ssrc, index), Bytes(packet) + kRtcpHeader,
                           len - kRtcpHeader)) {
    return Refused(kOp, "cipher failed");
  }
  packet->resize(len + kRtcpIndexWord);
  Store32(kEncryptedBit | index, Bytes(packet) + len);
  auto tag = c.rtcp.mac.Mac(*packet, {});
  if (!tag) {
    packet->resize(len);
    (void)c.rtcp.cipher.Apply(Iv(c.rtcp, ssrc, index), Bytes(packet) + kRtcpHeader,
                              len - kRtcpHeader);
    return Refused(kOp, "mac failed");
  }
  packet->append(reinterpret_cast<const char*>(tag->data()), kRtcpTag);
  ++s->rtcp_next;
  return Ok();
}

Status Context::UnprotectRtcp(std::string* packet) {
  static constexpr char kOp[] = "unprotect rtcp";
  Impl& c = *impl_;
  const size_t len = packet->size();
  if (len < kRtcpHeader + kRtcpIndexWord + kRtcpTag) return Refused(kOp, "malformed packet");
  uint8_t* p = Bytes(packet);
  const size_t body = len - kRtcpTag;
  const size_t plain = body - kRtcpIndexWord;
  const uint32_t word = Load32(p + plain);
  const uint32_t index = word & kMaxRtcpIndex;
  const uint32_t ssrc = Load32(p + 4);
  Stream* s = c.Find(ssrc);
  if (s != nullptr) {
    if (const char* why = ReplayRefusal(s->rtcp, index)) return Refused(kOp, why);
  } else if (c.streams.size() >= kMaxStreams) {
    return Refused(kOp, "too many streams");
  }
  if (const char* why = TagRefusal(c.rtcp.mac, std::string_view(packet->data(), body), {},
                                   std::string_view(packet->data() + body, kRtcpTag))) {
    return Refused(kOp, why);
  }
  // Without the E bit the sender left the compound in the clear, which RFC 3711 allows.
  if ((word & kEncryptedBit) != 0 &&
      !c.rtcp.cipher.Apply(Iv(c.rtcp, ssrc, index), p + kRtcpHeader, plain - kRtcpHeader)) {
    return Refused(kOp, "cipher failed");
  }
  packet->resize(plain);
  if (s == nullptr) s = c.Add(ssrc);
  s->rtcp.Add(index);
  return Ok();
}

}  // namespace talvenor::platform::webrtc::srtp
