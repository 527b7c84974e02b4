#include "internal/protocol/protocol.h"

#include "platform/crypto/crypto.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"

namespace talvenor::protocol {

namespace json = platform::json;

std::string NewEnvelopeId() {
  auto bytes = platform::crypto::RandomBytes(16);
  std::string b = bytes ? *bytes : std::string(16, '\0');
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string hex = platform::encoding::HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}
using platform::Error;

Result<WireFrame> DecodeWireFrame(std::string_view text) {
  auto reader = json::Reader::Parse(text);
  if (!reader) return reader.error();
  if (reader->is_null()) return Error("frame is not a JSON object");
  WireFrame frame;
  reader->String("type", &frame.type);
  reader->Raw("payload", &frame.payload);
  if (!reader->ok()) return reader->status().error();
  // Clients send all kinds of request IDs; only a string is echoed back, anything else is dropped
  // rather than failing the frame.
  if (const std::string_view* raw = reader->Find("req_id");
      raw != nullptr && json::IsString(*raw)) {
    auto id = json::ParseString(*raw);
    if (id) frame.req_id = std::move(*id);
  }
  return frame;
}

std::string EncodeWireFrame(const WireFrame& frame) {
  json::Writer w;
  w.String("type", frame.type);
  w.RawOmitEmpty("payload", frame.payload);
  w.StringOmitEmpty("req_id", frame.req_id);
  return std::move(w).Text();
}

std::string EncodeEnvelope(const Envelope& env) {
  json::Writer w;
  // The keys, the three identity texts and the payload's base64 make up nearly all of it.
  w.Reserve(128 + env.id.size() + env.from.size() + env.from_device.size() + env.to.size() +
            env.to_device.size() + env.kind.size() +
            platform::encoding::EncodedLen(env.payload.size()));
  w.String("id", env.id);
  w.String("from", env.from);
  w.StringOmitEmpty("from_device", env.from_device);
  w.String("to", env.to);
  w.StringOmitEmpty("to_device", env.to_device);
  w.Bytes("payload", env.payload);
  w.Int("ts", env.ts);
  w.IntOmitEmpty("ttl", env.ttl);
  w.StringOmitEmpty("kind", env.kind);
  return std::move(w).Text();
}

Result<Envelope> DecodeEnvelope(std::string_view text) {
  auto reader = json::Reader::Parse(text);
  if (!reader) return reader.error();
  Envelope env;
  reader->String("id", &env.id);
  reader->String("from", &env.from);
  reader->String("from_device", &env.from_device);
  reader->String("to", &env.to);
  reader->String("to_device", &env.to_device);
  reader->Bytes("payload", &env.payload);
  reader->Int64("ts", &env.ts);
  reader->Int64("ttl", &env.ttl);
  reader->String("kind", &env.kind);
  if (!reader->ok()) return reader->status().error();
  return env;
}

std::string EncodeUserRecord(const UserRecord& rec) {
  json::Writer w;
  w.String("username", rec.username);
  w.String("pubkey", rec.pubkey);
  w.String("x25519_pub", rec.x25519_pub);
  w.StringList("home_nodes", rec.home_nodes);
  w.Int("ts", rec.ts);
  w.UintOmitEmpty("pow_difficulty", rec.pow_difficulty);
  w.StringOmitEmpty("pow_nonce", rec.pow_nonce);
  w.Bytes("sig", rec.sig);
  return std::move(w).Text();
}

Result<UserRecord> DecodeUserRecord(std::string_view text) {
  auto reader = json::Reader::Parse(text);
  if (!reader) return reader.error();
  UserRecord rec;
  reader->String("username", &rec.username);
  reader->String("pubkey", &rec.pubkey);
  reader->String("x25519_pub", &rec.x25519_pub);
  reader->StringList("home_nodes", &rec.home_nodes);
  reader->Int64("ts", &rec.ts);
  reader->Uint8("pow_difficulty", &rec.pow_difficulty);
  reader->String("pow_nonce", &rec.pow_nonce);
  reader->Bytes("sig", &rec.sig);
  if (!reader->ok()) return reader->status().error();
  return rec;
}

}  // namespace talvenor::protocol
