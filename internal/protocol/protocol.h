// The records that travel between clients and the node and between nodes: the client frame, the
// end-to-end-encrypted envelope and the signed directory record. JSON throughout: keys as below,
// byte fields as standard padded base64, unknown keys ignored on decoding, and the members marked
// "left out when empty" omitted when they are empty text, zero or absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace talvenor::protocol {

using platform::Result;

// Every WebSocket message, in both directions.
struct WireFrame {
  std::string type;     // "type"
  std::string payload;  // "payload": raw JSON text exactly as received; left out when empty
  std::string req_id;   // "req_id": left out when empty
};

// Decodes one frame. "req_id" counts only when it is a JSON string; any other value (number,
// object, boolean, null) leaves req_id empty without failing. Fails when the text is not a JSON
// object or "type" is present and not text.
Result<WireFrame> DecodeWireFrame(std::string_view text);
// {"type":..,"payload":<raw>,"req_id":..}; payload must be valid JSON text or empty.
std::string EncodeWireFrame(const WireFrame& frame);

// The node's own envelope kinds.
inline constexpr std::string_view kKindDeliveredNotify = "delivered_notify";
inline constexpr std::string_view kKindChannelPostNotify = "channel_post_notify";

// An end-to-end-encrypted message; the node never reads the payload.
// A fresh random (version 4) UUID in its text form, the ID of an envelope the node itself sends.
std::string NewEnvelopeId();

struct Envelope {
  std::string id;           // "id": chosen by the sender
  std::string from;         // "from": sender public key
  std::string from_device;  // "from_device": left out when empty
  std::string to;           // "to": recipient public key
  std::string to_device;    // "to_device": left out when empty (any device of the recipient)
  std::string payload;      // "payload": ciphertext bytes
  int64_t ts = 0;           // "ts": Unix seconds
  int64_t ttl = 0;          // "ttl": left out when zero; carried, not acted upon
  std::string kind;         // "kind": left out when empty

  // The base64 text "payload" arrived as, kept by DecodeEnvelope only when it is exactly the text
  // the encoder writes for these bytes, so that relaying the envelope copies it instead of
  // encoding the bytes again. Whoever changes payload clears it; the encoder ignores a text whose
  // length does not fit the bytes. Not part of the envelope's value.
  std::string payload_text;

  bool operator==(const Envelope& o) const {
    return id == o.id && from == o.from && from_device == o.from_device && to == o.to &&
           to_device == o.to_device && payload == o.payload && ts == o.ts && ttl == o.ttl &&
           kind == o.kind;
  }
};

std::string EncodeEnvelope(const Envelope& env);
// Appends the same text to out.
void AppendEnvelope(std::string& out, const Envelope& env);
// The frame {"type":type,"payload":<envelope>} (no req_id), built in one buffer: the form the
// node pushes envelopes to devices in ("deliver_message").
std::string EncodeEnvelopeFrame(std::string_view type, const Envelope& env);
inline constexpr std::string_view kDeliverMessage = "deliver_message";

// Reads an envelope. The shape the node's own encoder writes (known keys once each, plain ASCII
// strings, canonical base64, plain integers) is read in one pass; anything else takes the general
// reader, so both give the same envelope or the same error for any text.
Result<Envelope> DecodeEnvelope(std::string_view text);
// The general reader alone.
Result<Envelope> DecodeEnvelopeGeneral(std::string_view text);
// The one-pass reader alone, on the envelope object that starts at text[*pos] (for records that
// embed one): the envelope, with *pos moved past its closing brace, or nothing when the text is
// not in that shape and the general reader must decide.
std::optional<Envelope> ReadPlainEnvelope(std::string_view text, size_t* pos);

// The signed directory entry of a user.
struct UserRecord {
  std::string username;                 // "username"
  std::string pubkey;                   // "pubkey": Ed25519 public key
  std::string x25519_pub;               // "x25519_pub"
  std::vector<std::string> home_nodes;  // "home_nodes": multiaddresses
  int64_t ts = 0;                       // "ts"
  uint8_t pow_difficulty = 0;           // "pow_difficulty": 0-255; left out when zero
  std::string pow_nonce;                // "pow_nonce": left out when empty
  std::string sig;                      // "sig": Ed25519 signature bytes

  bool operator==(const UserRecord&) const = default;
};

std::string EncodeUserRecord(const UserRecord& rec);
Result<UserRecord> DecodeUserRecord(std::string_view text);

}  // namespace talvenor::protocol
