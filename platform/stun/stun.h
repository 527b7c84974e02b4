// STUN messages (RFC 8489) with the attributes TURN (RFC 8656) and ICE add, and TURN's
// ChannelData framing: parsing views the bytes of one datagram, building appends to a caller's
// buffer so a server reuses one buffer for every reply.
//
// Parsing never reads past a length and never throws: a datagram that is not a whole, well-formed
// message is an error value. Parse checks the framing, the magic cookie, every attribute's length
// against the message and, when present, FINGERPRINT (it must be last and correct). What an
// attribute's value means is read by the typed getters, each of which checks the value's size.
// Following RFC 8489 section 14.5, attributes after MESSAGE-INTEGRITY are left out, except
// MESSAGE-INTEGRITY-SHA256 and FINGERPRINT.
//
// Errors: ErrMalformed() "stun: malformed message" (wrapped with what was wrong), ErrMissing()
// "stun: attribute missing".
//
// Thread-safety: none needed; a Message and a Builder belong to one caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/asio/asio.h"
#include "platform/errors/errors.h"

namespace talvenor::platform::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kTransactionIdSize = 12;
inline constexpr size_t kChannelDataHeaderSize = 4;
// The largest message the 16-bit length field can frame.
inline constexpr size_t kMaxMessageSize = kHeaderSize + 0xFFFC;

using TransactionId = std::array<uint8_t, kTransactionIdSize>;
using Endpoint = asio::ip::udp::endpoint;

enum class Class : uint8_t { kRequest = 0, kIndication = 1, kSuccess = 2, kError = 3 };

// Methods.
inline constexpr uint16_t kBinding = 0x001;
inline constexpr uint16_t kAllocate = 0x003;
inline constexpr uint16_t kRefresh = 0x004;
inline constexpr uint16_t kSend = 0x006;
inline constexpr uint16_t kData = 0x007;
inline constexpr uint16_t kCreatePermission = 0x008;
inline constexpr uint16_t kChannelBind = 0x009;

// Attribute types. Those below 0x8000 are comprehension-required: an agent that does not know one
// must refuse the request (420).
namespace attr {
inline constexpr uint16_t kMappedAddress = 0x0001;
inline constexpr uint16_t kUsername = 0x0006;
inline constexpr uint16_t kMessageIntegrity = 0x0008;
inline constexpr uint16_t kErrorCode = 0x0009;
inline constexpr uint16_t kUnknownAttributes = 0x000A;
inline constexpr uint16_t kChannelNumber = 0x000C;
inline constexpr uint16_t kLifetime = 0x000D;
inline constexpr uint16_t kXorPeerAddress = 0x0012;
inline constexpr uint16_t kData = 0x0013;
inline constexpr uint16_t kRealm = 0x0014;
inline constexpr uint16_t kNonce = 0x0015;
inline constexpr uint16_t kXorRelayedAddress = 0x0016;
inline constexpr uint16_t kRequestedAddressFamily = 0x0017;
inline constexpr uint16_t kEvenPort = 0x0018;
inline constexpr uint16_t kRequestedTransport = 0x0019;
inline constexpr uint16_t kDontFragment = 0x001A;
inline constexpr uint16_t kMessageIntegritySha256 = 0x001C;
inline constexpr uint16_t kPasswordAlgorithm = 0x001D;
inline constexpr uint16_t kUserhash = 0x001E;
inline constexpr uint16_t kXorMappedAddress = 0x0020;
inline constexpr uint16_t kReservationToken = 0x0022;
inline constexpr uint16_t kPriority = 0x0024;
inline constexpr uint16_t kUseCandidate = 0x0025;
inline constexpr uint16_t kAdditionalAddressFamily = 0x8000;
inline constexpr uint16_t kPasswordAlgorithms = 0x8002;
inline constexpr uint16_t kAlternateDomain = 0x8003;
inline constexpr uint16_t kSoftware = 0x8022;
inline constexpr uint16_t kAlternateServer = 0x8023;
inline constexpr uint16_t kFingerprint = 0x8028;
inline constexpr uint16_t kIceControlled = 0x8029;
inline constexpr uint16_t kIceControlling = 0x802A;

constexpr bool ComprehensionRequired(uint16_t type) { return type < 0x8000; }
}  // namespace attr

// REQUESTED-TRANSPORT's protocol number for UDP.
inline constexpr uint8_t kTransportUdp = 17;
// Address families of REQUESTED-ADDRESS-FAMILY and the address attributes.
inline constexpr uint8_t kFamilyIPv4 = 0x01;
inline constexpr uint8_t kFamilyIPv6 = 0x02;

const Error& ErrMalformed();
const Error& ErrMissing();

// What a datagram on a STUN port holds, by its first bytes: a STUN message (top bits 00 and the
// magic cookie), TURN ChannelData (top bits 01), or anything else (DTLS, RTP).
enum class Kind { kStun, kChannelData, kOther };
Kind Classify(std::string_view datagram);

struct Attribute {
  uint16_t type = 0;
  std::string_view value;
};

struct ErrorCode {
  int code = 0;  // 300..699
  std::string_view reason;
};

// The reason phrase RFC 8489 and RFC 8656 give a code ("Unauthorized" for 401), or "Error".
std::string_view ReasonPhrase(int code);

// One parsed message: views the datagram, which must outlive it.
class Message {
 public:
  static constexpr size_t kMaxAttributes = 48;

  static Result<Message> Parse(std::string_view datagram);

  uint16_t method() const { return method_; }
  Class cls() const { return cls_; }
  const TransactionId& transaction_id() const { return tid_; }
  std::string_view bytes() const { return bytes_; }

  // The attributes in order (see the header comment for those left out).
  std::span<const Attribute> attributes() const { return {attrs_.data(), count_}; }
  // The value of the first attribute of this type.
  std::optional<std::string_view> Find(uint16_t type) const;
  bool Has(uint16_t type) const { return Find(type).has_value(); }

  // The typed getters: ErrMissing() when the attribute is absent, ErrMalformed() when its value
  // does not have the attribute's form.
  // XOR-MAPPED-ADDRESS, XOR-PEER-ADDRESS, XOR-RELAYED-ADDRESS (IPv4 or IPv6).
  Result<Endpoint> XorAddress(uint16_t type) const;
  // The same for one attribute's value (a message may carry several XOR-PEER-ADDRESS).
  Result<Endpoint> DecodeXorAddress(std::string_view value) const;
  // A 32-bit value (LIFETIME, PRIORITY, ...).
  Result<uint32_t> U32(uint16_t type) const;
  // CHANNEL-NUMBER's number (the RFFU half is not checked).
  Result<uint16_t> ChannelNumber() const;
  // REQUESTED-TRANSPORT's protocol number; REQUESTED-ADDRESS-FAMILY's family.
  Result<uint8_t> FirstByte(uint16_t type) const;
  Result<ErrorCode> GetErrorCode() const;

  // The first comprehension-required attribute type for which known(type) is false.
  template <class Known>
  std::optional<uint16_t> FirstUnknown(Known known) const {
    for (const Attribute& a : attributes()) {
      if (attr::ComprehensionRequired(a.type) && !known(a.type)) return a.type;
    }
    return std::nullopt;
  }

  bool HasIntegrity() const { return integrity_at_ != 0; }
  bool HasIntegritySha256() const { return integrity256_at_ != 0; }
  bool HasFingerprint() const { return fingerprint_at_ != 0; }
  // True when MESSAGE-INTEGRITY is present and is HMAC-SHA1 of the message under key (the
  // long-term key, or the short-term password).
  bool CheckIntegrity(std::string_view key) const;
  // The same for MESSAGE-INTEGRITY-SHA256 (HMAC-SHA256, possibly truncated to 16..32 bytes).
  bool CheckIntegritySha256(std::string_view key) const;

 private:
  Message() = default;
  bool CheckMac(size_t at, bool sha256, std::string_view key) const;

  std::string_view bytes_;
  uint16_t method_ = 0;
  Class cls_ = Class::kRequest;
  TransactionId tid_{};
  std::array<Attribute, kMaxAttributes> attrs_{};
  size_t count_ = 0;
  // Offsets of the attributes' headers from the start of the message; 0 when absent.
  size_t integrity_at_ = 0;
  size_t integrity256_at_ = 0;
  size_t fingerprint_at_ = 0;
};

// Builds one message into a caller's buffer: the constructor clears it (keeping its capacity) and
// writes the header; each Add appends an attribute with its padding. Integrity and fingerprint
// attributes cover what came before them, so they are added last, in that order. A message that
// would exceed kMaxMessageSize stops growing and ok() turns false: send nothing then.
class Builder {
 public:
  Builder(std::string* out, uint16_t method, Class cls, const TransactionId& tid);

  Builder& Add(uint16_t type, std::string_view value);
  Builder& AddU32(uint16_t type, uint32_t value);
  Builder& AddXorAddress(uint16_t type, const Endpoint& endpoint);
  Builder& AddErrorCode(int code, std::string_view reason);
  // ERROR-CODE with the code's standard phrase.
  Builder& AddErrorCode(int code) { return AddErrorCode(code, ReasonPhrase(code)); }
  Builder& AddUnknownAttributes(std::span<const uint16_t> types);
  Builder& AddChannelNumber(uint16_t channel);
  Builder& AddRequestedTransport(uint8_t protocol);
  // MESSAGE-INTEGRITY (HMAC-SHA1) and MESSAGE-INTEGRITY-SHA256 (32 bytes) under key.
  Builder& AddIntegrity(std::string_view key);
  Builder& AddIntegritySha256(std::string_view key);
  Builder& AddFingerprint();

  bool ok() const { return ok_; }
  std::string_view bytes() const { return *out_; }

 private:
  // Appends an attribute header and room for its value (with padding); nullptr when it would not
  // fit.
  char* Append(uint16_t type, size_t length);
  Builder& AddMac(uint16_t type, bool sha256, std::string_view key);
  void SetLength(size_t body);

  std::string* out_;
  TransactionId tid_;
  bool ok_ = true;
};

// A fresh transaction ID from the system's random source (all zero only when it fails).
TransactionId NewTransactionId();

// The long-term credential key of RFC 8489 section 9.2.2: MD5(username ":" realm ":" password).
// The password is taken as it is (SASLprep is the caller's: passwords here are base64 text, which
// it leaves unchanged).
std::array<uint8_t, 16> LongTermKey(std::string_view username, std::string_view realm,
                                    std::string_view password);
inline std::string_view KeyView(const std::array<uint8_t, 16>& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// CRC-32 (ISO HDLC, as FINGERPRINT uses it before its XOR).
uint32_t Crc32(std::string_view data);

// ---- ChannelData (RFC 8656 section 12.4) ----

// Channel numbers a client may bind: RFC 8656 narrowed the range to 0x4FFF, but clients written
// to RFC 5766 (coturn's among them) pick numbers up to 0x7FFE, and the range is still free.
inline constexpr uint16_t kMinChannel = 0x4000;
inline constexpr uint16_t kMaxChannel = 0x7FFE;
constexpr bool ValidChannel(uint16_t channel) {
  return channel >= kMinChannel && channel <= kMaxChannel;
}

struct ChannelData {
  uint16_t channel = 0;
  std::string_view data;  // views the datagram
};

// One ChannelData message: a channel number in the bindable range and a length that fits the
// datagram (padding after it, which UDP senders may leave out, is ignored).
Result<ChannelData> ParseChannelData(std::string_view datagram);
// The 4-byte header of a ChannelData message carrying `length` bytes, so the data can be sent
// from where it lies, beside the header.
std::array<uint8_t, kChannelDataHeaderSize> ChannelDataHeader(uint16_t channel, uint16_t length);

}  // namespace talvenor::platform::stun
