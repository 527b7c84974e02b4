/*
 * Reads and writes STUN messages and TURN ChannelData frames held in byte strings. Message::Parse
 * walks a datagram once, keeping views of the attribute values and the offsets of the integrity
 * and fingerprint attributes. The typed getters then decode those views, and CheckMac uses the
 * offsets to recompute a MAC over the same bytes, so the datagram has to stay alive and unchanged.
 * On the way out, Builder's methods go through Append, which grows the caller's string and
 * rewrites the header's length field, and a refused append leaves ok_ false for good. MACs and the
 * fingerprint hash the bytes already written, so the order of Add calls decides what they cover.
 */
#include "platform/stun/stun.h"

#include <cstring>

#include "platform/crypto/crypto.h"

namespace talvenor::platform::stun {
namespace {

// Applied on both sides: AddFingerprint XORs it into the CRC it writes, and Parse into the CRC it
// compares.
constexpr uint32_t kFingerprintXor = 0x5354554e;
constexpr size_t kSha1MacSize = 20;
// Parse accepts truncated SHA-256 MACs down to this size, while AddMac writes all 32 bytes.
constexpr size_t kMinSha256MacSize = 16;
constexpr size_t kSha256MacSize = 32;

// Reads big-endian with no bounds check, so callers test the size first. The casts to uint8_t
// matter where char is signed: a byte of 0x80 or more would sign-extend and corrupt the result.
// Bytes 80 22 give 0x8022.
uint16_t Get16(const char* p) {
  return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}
uint32_t Get32(const char* p) { return (static_cast<uint32_t>(Get16(p)) << 16) | Get16(p + 2); }
void Put16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}
void Put32(char* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

// Rounds up to the 4-byte boundary that attributes are aligned to: 9 becomes 12, while 12 and 0
// stay as they are.
constexpr size_t Padded(size_t n) { return (n + 3) & ~size_t{3}; }

// Wraps the sentinel with a detail, so callers can still match the result with Is(ErrMalformed()).
Error Malformed(std::string_view what) { return Error::Detail(ErrMalformed(), what); }

// Runs the bit-at-a-time CRC, in its reflected form (low bit first), for each possible byte.
// Crc32Parts shifts right to match; changing the direction in one place alone would break the
// checksum.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// The running CRC carries over from one part to the next, so the result equals that of the joined
// bytes. Parse relies on this to put a rebuilt four-byte header in front of the rest of the
// message without copying it.
uint32_t Crc32Parts(std::initializer_list<std::string_view> parts) {
  uint32_t crc = 0xFFFFFFFFu;
  for (std::string_view part : parts) {
    for (char ch : part) crc = kCrcTable[(crc ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}

// The header's first four bytes with the length field saying the message ends at `end`: what the
// integrity and fingerprint attributes are computed over, in place of the real first four bytes.
std::array<char, 4> HeaderEndingAt(std::string_view message, size_t end) {
  std::array<char, 4> head{message[0], message[1], 0, 0};
  // For the RFC 5769 sample request, 108 bytes long with its integrity attribute ending at byte
  // 100, CheckMac gets a length of 80 here where the datagram itself says 88.
  Put16(head.data() + 2, static_cast<uint16_t>(end - kHeaderSize));
  return head;
}

}  // namespace

const Error& ErrMalformed() {
  static const Error e = Error::Sentinel("stun: malformed message");
  return e;
}

const Error& ErrMissing() {
  static const Error e = Error::Sentinel("stun: attribute missing");
  return e;
}

Kind Classify(std::string_view d) {
  // The size test comes first because Get32 reads up to byte 8. Only the leading bytes are
  // examined, so kStun does not mean that Parse will succeed.
  if (d.size() >= kHeaderSize && (static_cast<uint8_t>(d[0]) & 0xC0) == 0 &&
      Get32(d.data() + 4) == kMagicCookie) {
    return Kind::kStun;
  }
  // Top bits 01 span 0x4000 to 0x7FFF, slightly more than ValidChannel allows: 0x7FFF is
  // classified as ChannelData here and refused later by ParseChannelData.
  if (d.size() >= kChannelDataHeaderSize && (static_cast<uint8_t>(d[0]) & 0xC0) == 0x40) {
    return Kind::kChannelData;
  }
  return Kind::kOther;
}

std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 300:
      return "Try Alternate";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 420:
      return "Unknown Attribute";
    case 437:
      return "Allocation Mismatch";
    case 438:
      return "Stale Nonce";
    case 440:
      return "Address Family not Supported";
    case 441:
      return "Wrong Credentials";
    case 442:
      return "Unsupported Transport Protocol";
    case 443:
      return "Peer Address Family Mismatch";
    case 486:
      return "Allocation Quota Reached";
    case 500:
      return "Server Error";
    case 508:
      return "Insufficient Capacity";
    default:
      return "Error";
  }
}

Result<Message> Message::Parse(std::string_view d) {
  if (d.size() < kHeaderSize) return Malformed("shorter than a header");
  const uint16_t type = Get16(d.data());
  if ((type & 0xC000) != 0) return Malformed("not a stun message");
  if (Get32(d.data() + 4) != kMagicCookie) return Malformed("no magic cookie");
  const size_t length = Get16(d.data() + 2);
  // The match is exact, so both a cut-off datagram and one with trailing bytes are refused. It
  // also lets the loop below use d.size() as the end of the attributes.
  if (length % 4 != 0 || kHeaderSize + length != d.size()) return Malformed("bad length");

  Message m;
  m.bytes_ = d;
  // The method's 12 bits are interleaved with the two class bits (RFC 8489 section 5).
  m.method_ =
      static_cast<uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  // The class's low bit sits at bit 4 of the type and its high bit at bit 8. Type 0x0113 yields 1
  // and 2, so class 3 (kError), and the remaining bits give method 0x003.
  m.cls_ = static_cast<Class>(((type >> 4) & 0x1) | ((type >> 7) & 0x2));
  std::memcpy(m.tid_.data(), d.data() + 8, kTransactionIdSize);

  size_t at = kHeaderSize;
  while (at < d.size()) {
    if (d.size() - at < 4) return Malformed("truncated attribute header");
    const uint16_t atype = Get16(d.data() + at);
    const size_t alen = Get16(d.data() + at + 2);
    // Compares the padded length, so the padding must be present too, even after the last
    // attribute. The header check above keeps the subtraction from wrapping.
    if (Padded(alen) > d.size() - at - 4) return Malformed("attribute overruns the message");
    // Tested before the type is looked at, so a second fingerprint is refused like any other
    // attribute that follows one. Zero can stand for absent because attributes start at offset 20.
    if (m.fingerprint_at_ != 0) return Malformed("attribute after fingerprint");
    const std::string_view value = d.substr(at + 4, alen);
    bool keep = true;
    if (atype == attr::kFingerprint) {
      if (alen != 4) return Malformed("bad fingerprint size");
      m.fingerprint_at_ = at;
    } else if (atype == attr::kMessageIntegritySha256) {
      if (alen < kMinSha256MacSize || alen > kSha256MacSize || alen % 4 != 0) {
        return Malformed("bad integrity size");
      }
      // A repeated SHA-256 integrity attribute is skipped, so the first one is what
      // CheckIntegritySha256 verifies.
      if (m.integrity256_at_ != 0)
        keep = false;
      else
        m.integrity256_at_ = at;
    } else if (m.integrity_at_ != 0 || m.integrity256_at_ != 0) {
      keep = false;  // covered by no integrity: ignored
    } else if (atype == attr::kMessageIntegrity) {
      if (alen != kSha1MacSize) return Malformed("bad integrity size");
      m.integrity_at_ = at;
    }
    if (keep) {
      // Skipped attributes do not count towards the limit; a 49th kept one makes the whole message
      // malformed instead of being dropped silently.
      if (m.count_ == kMaxAttributes) return Malformed("too many attributes");
      m.attrs_[m.count_++] = {atype, value};
    }
    at += 4 + Padded(alen);
  }
  // Runs after the loop, when the fingerprint is known to be the last attribute. The CRC covers
  // everything before the fingerprint's own header, with a length field that already includes it.
  if (m.fingerprint_at_ != 0) {
    const size_t fp = m.fingerprint_at_;
    auto head = HeaderEndingAt(d, d.size());
    uint32_t crc = Crc32Parts({{head.data(), 4}, d.substr(4, fp - 4)}) ^ kFingerprintXor;
    if (crc != Get32(d.data() + fp + 4)) return Malformed("bad fingerprint");
  }
  return m;
}

std::optional<std::string_view> Message::Find(uint16_t type) const {
  for (const Attribute& a : attributes()) {
    if (a.type == type) return a.value;
  }
  return std::nullopt;
}

Result<Endpoint> Message::XorAddress(uint16_t type) const {
  auto v = Find(type);
  if (!v) return ErrMissing();
  return DecodeXorAddress(*v);
}

// Needs this message's transaction ID to unmask IPv6, so a value must be decoded by the message it
// came from. Family and size have to agree: 8 bytes for IPv4, 20 for IPv6.
Result<Endpoint> Message::DecodeXorAddress(std::string_view value) const {
  const std::string_view* v = &value;
  const char* p = v->data();
  if (v->size() < 4) return Malformed("short address");
  const uint8_t family = static_cast<uint8_t>(p[1]);
  // The port is masked with the cookie's upper half: 0xA147 ^ 0x2112 is 0x8055, port 32853.
  const uint16_t port = Get16(p + 2) ^ static_cast<uint16_t>(kMagicCookie >> 16);
  if (family == kFamilyIPv4 && v->size() == 8) {
    return Endpoint(asio::ip::address_v4(Get32(p + 4) ^ kMagicCookie), port);
  }
  if (family == kFamilyIPv6 && v->size() == 20) {
    asio::ip::address_v6::bytes_type b;
    // The 16-byte mask is the cookie's 4 bytes in network order followed by the 12-byte
    // transaction ID.
    std::array<uint8_t, 16> mask;
    Put32(reinterpret_cast<char*>(mask.data()), kMagicCookie);
    std::memcpy(mask.data() + 4, tid_.data(), kTransactionIdSize);
    for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(p[4 + i]) ^ mask[i];
    return Endpoint(asio::ip::address_v6(b), port);
  }
  return Malformed("bad address");
}

Result<uint32_t> Message::U32(uint16_t type) const {
  auto v = Find(type);
  if (!v) return ErrMissing();
  if (v->size() != 4) return Malformed("bad 32-bit value");
  return Get32(v->data());
}

Result<uint16_t> Message::ChannelNumber() const {
  // The number is in the upper half of the value, so 0x40010000 gives channel 0x4001.
  auto v = U32(attr::kChannelNumber);
  if (!v) return v.error();
  return static_cast<uint16_t>(*v >> 16);
}

Result<uint8_t> Message::FirstByte(uint16_t type) const {
  auto v = U32(type);
  if (!v) return v.error();
  return static_cast<uint8_t>(*v >> 24);
}

Result<ErrorCode> Message::GetErrorCode() const {
  auto v = Find(attr::kErrorCode);
  if (!v) return ErrMissing();
  if (v->size() < 4) return Malformed("short error code");
  // The code is split into a hundreds digit and a remainder: 4 and 38 make 438. Only the low three
  // bits of the class byte count, and the reason stays a view into the datagram.
  const int cls = static_cast<uint8_t>((*v)[2]) & 0x07;
  const int number = static_cast<uint8_t>((*v)[3]);
  if (cls < 3 || cls > 6 || number > 99) return Malformed("bad error code");
  return ErrorCode{cls * 100 + number, v->substr(4)};
}

// Recomputes the MAC over the bytes before the attribute, with the header's length rewritten to
// end at that attribute. This undoes the growth caused by attributes added afterwards, such as the
// fingerprint. An absent attribute or a failed HMAC counts as a mismatch.
bool Message::CheckMac(size_t at, bool sha256, std::string_view key) const {
  if (at == 0) return false;
  const std::string_view d = bytes_;
  const size_t mac_len = Get16(d.data() + at + 2);
  auto head = HeaderEndingAt(d, at + 4 + mac_len);
  const std::string_view covered[] = {{head.data(), 4}, d.substr(4, at - 4)};
  const std::string_view mac = d.substr(at + 4, mac_len);
  if (sha256) {
    auto want = crypto::HmacSha256Parts(key, {covered[0], covered[1]});
    if (!want) return false;
    // Compares only as many bytes of the digest as the message carries. Parse has limited mac_len
    // to 16..32, so the view stays inside the 32-byte digest.
    return crypto::ConstantTimeEqual(mac, {reinterpret_cast<const char*>(want->data()), mac_len});
  }
  auto want = crypto::HmacSha1Parts(key, {covered[0], covered[1]});
  if (!want) return false;
  return crypto::ConstantTimeEqual(mac,
                                   {reinterpret_cast<const char*>(want->data()), want->size()});
}

bool Message::CheckIntegrity(std::string_view key) const {
  return CheckMac(integrity_at_, false, key);
}

bool Message::CheckIntegritySha256(std::string_view key) const {
  return CheckMac(integrity256_at_, true, key);
}

Builder::Builder(std::string* out, uint16_t method, Class cls, const TransactionId& tid)
    : out_(out), tid_(tid) {
  // Whatever the string held is discarded. The length field stays zero, which is right for a
  // message with no attributes.
  out_->assign(kHeaderSize, '\0');
  const auto c = static_cast<uint16_t>(cls);
  // The inverse of the unpacking in Parse: the method's bits move apart to leave bits 4 and 8 for
  // the class. Method bits above the twelfth are dropped.
  const uint16_t type =
      static_cast<uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) |
                            ((method & 0x0F80) << 2) | ((c & 1) << 4) | ((c & 2) << 7));
  char* p = out_->data();
  Put16(p, type);
  Put32(p + 4, kMagicCookie);
  std::memcpy(p + 8, tid.data(), kTransactionIdSize);
}

void Builder::SetLength(size_t body) { Put16(out_->data() + 2, static_cast<uint16_t>(body)); }

char* Builder::Append(uint16_t type, size_t length) {
  // A refusal is sticky and leaves the buffer untouched, so it still holds the whole message built
  // so far. Testing length against 0xFFFF first keeps Padded from wrapping on a huge size.
  if (!ok_ || length > 0xFFFF || out_->size() + 4 + Padded(length) > kMaxMessageSize) {
    ok_ = false;
    return nullptr;
  }
  const size_t at = out_->size();
  // Zero filling supplies the padding and the reserved bytes that callers such as AddXorAddress
  // leave unwritten. The resize may move the buffer, so pointers from an earlier Append must not
  // be reused.
  out_->resize(at + 4 + Padded(length), '\0');
  char* p = out_->data() + at;
  Put16(p, type);
  // The attribute's length excludes padding, while the message length set next includes it.
  Put16(p + 2, static_cast<uint16_t>(length));
  SetLength(out_->size() - kHeaderSize);
  return p + 4;
}

Builder& Builder::Add(uint16_t type, std::string_view value) {
  // Append can reallocate the output string before this copy, so value must not point into that
  // string.
  if (char* p = Append(type, value.size())) std::memcpy(p, value.data(), value.size());
  return *this;
}

Builder& Builder::AddU32(uint16_t type, uint32_t value) {
  if (char* p = Append(type, 4)) Put32(p, value);
  return *this;
}

Builder& Builder::AddXorAddress(uint16_t type, const Endpoint& endpoint) {
  const auto address = endpoint.address();
  const uint16_t port = endpoint.port() ^ static_cast<uint16_t>(kMagicCookie >> 16);
  if (address.is_v4()) {
    if (char* p = Append(type, 8)) {
      p[1] = static_cast<char>(kFamilyIPv4);
      Put16(p + 2, port);
      Put32(p + 4, address.to_v4().to_uint() ^ kMagicCookie);
    }
    return *this;
  }
  if (char* p = Append(type, 20)) {
    p[1] = static_cast<char>(kFamilyIPv6);
    Put16(p + 2, port);
    std::array<uint8_t, 16> mask;
    Put32(reinterpret_cast<char*>(mask.data()), kMagicCookie);
    std::memcpy(mask.data() + 4, tid_.data(), kTransactionIdSize);
    const auto b = address.to_v6().to_bytes();
    for (size_t i = 0; i < 16; ++i) p[4 + i] = static_cast<char>(b[i] ^ mask[i]);
  }
  return *this;
}

Builder& Builder::AddErrorCode(int code, std::string_view reason) {
  // RFC 8489 bounds the phrase to 763 bytes.
  reason = reason.substr(0, 763);
  if (char* p = Append(attr::kErrorCode, 4 + reason.size())) {
    // 438 is stored as 4 and 38, the form GetErrorCode puts back together.
    p[2] = static_cast<char>((code / 100) & 0x07);
    p[3] = static_cast<char>(code % 100);
    std::memcpy(p + 4, reason.data(), reason.size());
  }
  return *this;
}

Builder& Builder::AddUnknownAttributes(std::span<const uint16_t> types) {
  if (char* p = Append(attr::kUnknownAttributes, 2 * types.size())) {
    for (uint16_t t : types) {
      Put16(p, t);
      p += 2;
    }
  }
  return *this;
}

Builder& Builder::AddChannelNumber(uint16_t channel) {
  return AddU32(attr::kChannelNumber, static_cast<uint32_t>(channel) << 16);
}

Builder& Builder::AddRequestedTransport(uint8_t protocol) {
  return AddU32(attr::kRequestedTransport, static_cast<uint32_t>(protocol) << 24);
}

Builder& Builder::AddMac(uint16_t type, bool sha256, std::string_view key) {
  const size_t at = out_->size();
  // Room is reserved before hashing so that the length field counts this attribute, and the view
  // of the covered bytes is taken only after the string has stopped moving.
  if (Append(type, sha256 ? kSha256MacSize : kSha1MacSize) == nullptr) return *this;
  // The MAC covers the message before it, whose length field already counts it.
  const std::string_view covered = std::string_view(*out_).substr(0, at);
  char* value = out_->data() + at + 4;
  if (sha256) {
    auto mac = crypto::HmacSha256Parts(key, {covered});
    if (mac) std::memcpy(value, mac->data(), mac->size());
    // A failed HMAC leaves zeros in the value, so ok() has to turn false to keep the message from
    // being sent.
    ok_ = ok_ && mac.has_value();
  } else {
    auto mac = crypto::HmacSha1Parts(key, {covered});
    if (mac) std::memcpy(value, mac->data(), mac->size());
    ok_ = ok_ && mac.has_value();
  }
  return *this;
}

Builder& Builder::AddIntegrity(std::string_view key) {
  return AddMac(attr::kMessageIntegrity, false, key);
}

Builder& Builder::AddIntegritySha256(std::string_view key) {
  return AddMac(attr::kMessageIntegritySha256, true, key);
}

Builder& Builder::AddFingerprint() {
  const size_t at = out_->size();
  if (Append(attr::kFingerprint, 4) == nullptr) return *this;
  // Append has already added the fingerprint's 8 bytes to the length field, matching what Parse
  // checks. Anything appended after this makes Parse refuse the message.
  const uint32_t crc = Crc32(std::string_view(*out_).substr(0, at)) ^ kFingerprintXor;
  Put32(out_->data() + at + 4, crc);
  return *this;
}

TransactionId NewTransactionId() {
  TransactionId tid{};
  // Overwrites whatever a failed call may have left, so failure has one recognisable value.
  if (!crypto::FillRandom(tid)) tid.fill(0);
  return tid;
}

std::array<uint8_t, 16> LongTermKey(std::string_view username, std::string_view realm,
                                    std::string_view password) {
  return crypto::Md5({username, ":", realm, ":", password});
}

uint32_t Crc32(std::string_view data) { return Crc32Parts({data}); }

Result<ChannelData> ParseChannelData(std::string_view d) {
  if (d.size() < kChannelDataHeaderSize) return Malformed("short channel data");
  const uint16_t channel = Get16(d.data());
  if (!ValidChannel(channel)) return Malformed("bad channel number");
  const size_t length = Get16(d.data() + 2);
  // The size check above keeps the subtraction from wrapping. A length shorter than the datagram
  // is fine: the data stops at length and the rest is left out.
  if (length > d.size() - kChannelDataHeaderSize) return Malformed("channel data overruns");
  return ChannelData{channel, d.substr(kChannelDataHeaderSize, length)};
}

std::array<uint8_t, kChannelDataHeaderSize> ChannelDataHeader(uint16_t channel, uint16_t length) {
  std::array<uint8_t, kChannelDataHeaderSize> h{};
  Put16(reinterpret_cast<char*>(h.data()), channel);
  Put16(reinterpret_cast<char*>(h.data()) + 2, length);
  return h;
}

}  // namespace talvenor::platform::stun
