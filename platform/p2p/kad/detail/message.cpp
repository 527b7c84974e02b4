/*
 * Translates between Message and its protobuf bytes by hand. Encode writes the outer fields and
 * nests each record or peer as its own length-delimited field; Decode walks the fields in a loop
 * and hands nested bytes to DecodeRecord or DecodePeer. In all three decoders a malformed field
 * stops decoding with an error, while an unknown field number or an unexpected wire type is
 * skipped. When a single-valued field repeats, the last one wins. Rfc3339Now supplies the text
 * timestamp that is kept with records.
 */
#include "platform/p2p/kad/detail/message.h"

#include <chrono>
#include <ctime>

#include "platform/p2p/pb/pb.h"

namespace talvenor::platform::p2p::kad::detail {
namespace {

// Message fields.
constexpr uint32_t kFieldType = 1;
constexpr uint32_t kFieldKey = 2;
constexpr uint32_t kFieldRecord = 3;
constexpr uint32_t kFieldCloser = 8;
constexpr uint32_t kFieldProviders = 9;
// Record fields.
constexpr uint32_t kRecordKey = 1;
constexpr uint32_t kRecordValue = 2;
constexpr uint32_t kRecordTimeReceived = 5;
// Peer fields.
constexpr uint32_t kPeerId = 1;
constexpr uint32_t kPeerAddrs = 2;
constexpr uint32_t kPeerConnection = 3;

std::string EncodePeer(const WirePeer& p) {
  pb::Writer w;
  w.Bytes(kPeerId, p.id);
  for (const auto& a : p.addrs) w.Bytes(kPeerAddrs, a);
  // The default is left off the wire; DecodePeer starts from kNotConnected, so the absent field
  // reads back the same.
  if (p.connection != ConnectionType::kNotConnected) {
    w.Varint(kPeerConnection, static_cast<uint64_t>(p.connection));
  }
  return w.Take();
}

Result<WirePeer> DecodePeer(std::string_view data) {
  WirePeer p;
  pb::Reader r(data);
  for (;;) {
    auto f = r.Next();
    if (!f) return Error::Wrap("peer", f.error());
    // Two layers are checked: a failed Result is malformed input, while a good Result holding an
    // empty optional is the normal end of the data.
    if (!*f) break;
    const pb::Field& field = **f;
    if (field.number == kPeerId && field.type == pb::WireType::kBytes) {
      p.id = std::string(field.bytes);
    } else if (field.number == kPeerAddrs && field.type == pb::WireType::kBytes) {
      // Addresses past the limit are dropped and the peer is still accepted, so a peer listing 40
      // keeps its first 32.
      if (p.addrs.size() < kMaxWireAddrs) p.addrs.emplace_back(field.bytes);
    } else if (field.number == kPeerConnection && field.type == pb::WireType::kVarint) {
      // An unknown connection type says nothing we could use.
      p.connection = field.varint <= 3 ? static_cast<ConnectionType>(field.varint)
                                       : ConnectionType::kNotConnected;
    }
  }
  return p;
}

Result<WireRecord> DecodeRecord(std::string_view data) {
  WireRecord rec;
  pb::Reader r(data);
  for (;;) {
    auto f = r.Next();
    if (!f) return Error::Wrap("record", f.error());
    if (!*f) break;
    const pb::Field& field = **f;
    if (field.type != pb::WireType::kBytes) continue;
    if (field.number == kRecordKey) {
      rec.key = std::string(field.bytes);
    } else if (field.number == kRecordValue) {
      rec.value = std::string(field.bytes);
    } else if (field.number == kRecordTimeReceived) {
      rec.time_received = std::string(field.bytes);
    }
  }
  return rec;
}

}  // namespace

std::string Encode(const Message& m) {
  pb::Writer w;
  // The type is written even when it is 0, unlike the key and the receive time, which are left out
  // when empty.
  w.Varint(kFieldType, static_cast<uint64_t>(m.type));
  if (!m.key.empty()) w.Bytes(kFieldKey, m.key);
  if (m.record) {
    pb::Writer rec;
    rec.Bytes(kRecordKey, m.record->key);
    rec.Bytes(kRecordValue, m.record->value);
    if (!m.record->time_received.empty()) {
      rec.Bytes(kRecordTimeReceived, m.record->time_received);
    }
    w.Bytes(kFieldRecord, rec.data());
  }
  for (const auto& p : m.closer_peers) w.Bytes(kFieldCloser, EncodePeer(p));
  for (const auto& p : m.provider_peers) w.Bytes(kFieldProviders, EncodePeer(p));
  return w.Take();
}

Result<Message> Decode(std::string_view data) {
  Message m;
  bool has_type = false;
  pb::Reader r(data);
  for (;;) {
    auto f = r.Next();
    if (!f) return Error::Wrap("kad message", f.error());
    if (!*f) break;
    const pb::Field& field = **f;
    switch (field.number) {
      case kFieldType:
        if (field.type != pb::WireType::kVarint) break;
        // kPing is the highest enumerator, so this bound keeps the cast below within the enum: 5
        // passes and 6 is an error. A new message type with a higher value must move the bound.
        if (field.varint > static_cast<uint64_t>(MessageType::kPing)) {
          return Errorf("kad message: unknown type %llu",
                        static_cast<unsigned long long>(field.varint));
        }
        m.type = static_cast<MessageType>(field.varint);
        has_type = true;
        break;
      case kFieldKey:
        if (field.type == pb::WireType::kBytes) m.key = std::string(field.bytes);
        break;
      case kFieldRecord: {
        if (field.type != pb::WireType::kBytes) break;
        auto rec = DecodeRecord(field.bytes);
        if (!rec) return Error::Wrap("kad message", rec.error());
        // A repeated record field replaces the earlier record whole; the two are not merged field
        // by field.
        m.record = std::move(*rec);
        break;
      }
      case kFieldCloser:
      case kFieldProviders: {
        if (field.type != pb::WireType::kBytes) break;
        auto& list = field.number == kFieldCloser ? m.closer_peers : m.provider_peers;
        // Each list has its own limit of 64. Entries beyond it are skipped before DecodePeer runs,
        // so a malformed peer there does not fail the message.
        if (list.size() >= kMaxWirePeers) break;
        auto p = DecodePeer(field.bytes);
        if (!p) return Error::Wrap("kad message", p.error());
        list.push_back(std::move(*p));
        break;
      }
      default:
        break;
    }
  }
  // proto2 leaves an absent enum at its first value, PUT_VALUE.
  if (!has_type) m.type = MessageType::kPutValue;
  return m;
}

// Seconds and milliseconds come from one clock reading, so they describe the same instant. At 1234
// ms after the epoch, the remainder by 1000 gives 234 and the result is
// "1970-01-01T00:00:01.234Z". gmtime_r yields UTC, matching the Z, and fills a local tm instead of
// a shared one. tm_year counts from 1900 and tm_mon from 0, hence the additions.
std::string Rfc3339Now() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

}  // namespace talvenor::platform::p2p::kad::detail
