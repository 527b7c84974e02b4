/*
 * Turns an Info into a length-prefixed protobuf message and back. Encode builds the body first,
 * because its size goes in front as a varint. Decode checks that length against the input before
 * it parses a field, then switches on field numbers, so the order on the wire does not matter.
 * Overlong lists and version texts are cut, not refused.
 */
#include "platform/p2p/identify/identify.h"

#include "platform/encoding/encoding.h"
#include "platform/p2p/pb/pb.h"

namespace talvenor::platform::p2p::identify {

std::string Encode(const Info& info) {
  pb::Writer w;
  w.Bytes(5, info.protocol_version);
  w.Bytes(6, info.agent_version);
  if (info.public_key) w.Bytes(1, info.public_key->Marshal());
  for (const auto& a : info.listen_addrs) w.Bytes(2, a.Bytes());
  if (info.observed_addr) w.Bytes(4, info.observed_addr->Bytes());
  // has_protocols is not written: an empty list leaves no field 3, so it decodes with the flag
  // false.
  for (const auto& p : info.protocols) w.Bytes(3, p);
  std::string msg = w.Take();
  return encoding::Uvarint(msg.size()) + msg;
}

Result<Info> Decode(std::string_view data) {
  auto len = encoding::ReadUvarint(data);
  if (!len) return Error::Wrap("identify: message length", len.error());
  if (len->value > kMaxMessage) return Error("identify: message too long");
  if (data.size() - len->length != len->value)
    return Error("identify: length does not match the message");
  Info info;
  pb::Reader r(data.substr(len->length));
  for (;;) {
    auto f = r.Next();
    if (!f) return Error::Wrap("identify", f.error());
    if (!*f) break;
    if ((*f)->type != pb::WireType::kBytes) continue;
    std::string_view v = (*f)->bytes;
    switch ((*f)->number) {
      case 1: {
        auto key = PublicKey::Unmarshal(v);
        if (!key) return Error::Wrap("identify: public key", key.error());
        info.public_key = *key;
        break;
      }
      case 2:
        if (info.listen_addrs.size() < kMaxAddrs) {
          // An address that does not decode takes no place under the cap.
          auto a = Multiaddr::FromBytes(v);
          if (a) info.listen_addrs.push_back(*a);
        }
        break;
      case 3:
        // Set before the entry is checked, so a list whose entries are all dropped still counts as
        // present.
        info.has_protocols = true;
        if (info.protocols.size() < kMaxProtocols && !v.empty() && v.size() <= kMaxText) {
          info.protocols.emplace_back(v);
        }
        break;
      case 4: {
        auto a = Multiaddr::FromBytes(v);
        if (a) info.observed_addr = *a;
        break;
      }
      case 5:
        info.protocol_version.assign(v.substr(0, kMaxText));
        break;
      case 6:
        info.agent_version.assign(v.substr(0, kMaxText));
        break;
      default:
        break;  // signedPeerRecord and fields to come
    }
  }
  return info;
}

}  // namespace talvenor::platform::p2p::identify
