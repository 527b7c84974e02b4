#include "internal/protocol/protocol.h"

#include <charconv>
#include <cstring>
#include <iterator>
#include <optional>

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

namespace {

// The envelope's text without the escapes its strings may need: exact for the usual envelope.
size_t EnvelopeLen(const Envelope& env) {
  // Keys, quotes and separators of every member, and room for two 20-digit integers.
  constexpr size_t kFixed = 136;
  return kFixed + env.id.size() + env.from.size() + env.from_device.size() + env.to.size() +
         env.to_device.size() + env.kind.size() +
         platform::encoding::EncodedLen(env.payload.size());
}

void AppendMember(std::string& out, std::string_view key_colon, std::string_view v) {
  out += key_colon;
  json::AppendQuoted(out, v);
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

}  // namespace

void AppendEnvelope(std::string& out, const Envelope& env) {
  out.reserve(out.size() + EnvelopeLen(env));
  AppendMember(out, "{\"id\":", env.id);
  AppendMember(out, ",\"from\":", env.from);
  if (!env.from_device.empty()) AppendMember(out, ",\"from_device\":", env.from_device);
  AppendMember(out, ",\"to\":", env.to);
  if (!env.to_device.empty()) AppendMember(out, ",\"to_device\":", env.to_device);
  out += ",\"payload\":\"";
  if (!env.payload_text.empty() &&
      env.payload_text.size() == platform::encoding::EncodedLen(env.payload.size())) {
    out += env.payload_text;
  } else {
    platform::encoding::AppendStdEncode(out, env.payload);
  }
  out += "\",\"ts\":";
  AppendInt(out, env.ts);
  if (env.ttl != 0) {
    out += ",\"ttl\":";
    AppendInt(out, env.ttl);
  }
  if (!env.kind.empty()) AppendMember(out, ",\"kind\":", env.kind);
  out += '}';
}

std::string EncodeEnvelope(const Envelope& env) {
  std::string out;
  AppendEnvelope(out, env);
  return out;
}

std::string EncodeEnvelopeFrame(std::string_view type, const Envelope& env) {
  std::string out;
  out.reserve(EnvelopeLen(env) + type.size() + 24);
  AppendMember(out, "{\"type\":", type);
  out += ",\"payload\":";
  AppendEnvelope(out, env);
  out += '}';
  return out;
}

namespace {

// One pass over an envelope in the shape encoders write. Returns nothing whenever the text holds
// anything the general reader might read differently or refuse (escapes, non-ASCII text, null,
// unknown, repeated or differently cased keys, other number forms, non-canonical base64, a wrong
// type, bad syntax); the caller then reads it the general way.
class FastEnvelopeReader {
 public:
  FastEnvelopeReader(std::string_view s, size_t pos) : s_(s), i_(pos) {}

  // The whole text is one envelope object.
  std::optional<Envelope> Read() {
    SkipWs();
    auto env = ReadObject();
    SkipWs();
    if (!env || i_ != s_.size()) return std::nullopt;
    return env;
  }

  // The object that starts here; pos() is then just past its closing brace.
  std::optional<Envelope> ReadObject() {
    if (s_.size() > json::kDefaultMaxBytes) return std::nullopt;
    Envelope env;
    if (!Take('{')) return std::nullopt;
    unsigned seen = 0;
    for (;;) {
      SkipWs();
      std::string_view key;
      if (!PlainString(&key)) return std::nullopt;
      SkipWs();
      if (!Take(':')) return std::nullopt;
      SkipWs();
      const int field = FieldIndex(key);
      if (field < 0 || (seen & (1u << field)) != 0) return std::nullopt;
      seen |= 1u << field;
      if (!ReadField(field, &env)) return std::nullopt;
      SkipWs();
      if (Take(',')) continue;
      if (Take('}')) return env;
      return std::nullopt;
    }
  }

  size_t pos() const { return i_; }

 private:
  static constexpr std::string_view kFields[] = {
      "id", "from", "from_device", "to", "to_device", "payload", "ts", "ttl", "kind"};

  static int FieldIndex(std::string_view key) {
    for (size_t f = 0; f < std::size(kFields); ++f) {
      if (kFields[f] == key) return static_cast<int>(f);
    }
    return -1;
  }

  bool ReadField(int field, Envelope* env) {
    std::string_view v;
    switch (field) {
      case 0:
        return ReadText(&env->id);
      case 1:
        return ReadText(&env->from);
      case 2:
        return ReadText(&env->from_device);
      case 3:
        return ReadText(&env->to);
      case 4:
        return ReadText(&env->to_device);
      case 5: {
        if (!QuotedSpan(&v)) return false;
        // The strict decoder accepts exactly the texts the encoder writes, so the text can stand
        // in for the bytes when the envelope is written again.
        auto bytes = platform::encoding::StdDecode(v);
        if (!bytes) return false;
        env->payload = std::move(*bytes);
        env->payload_text = std::string(v);
        return true;
      }
      case 6:
        return PlainInt(&env->ts);
      case 7:
        return PlainInt(&env->ttl);
      default:
        return ReadText(&env->kind);
    }
  }

  void SkipWs() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  bool Take(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  // The bytes between a quote here and the next quote (escapes are refused by the callers).
  bool QuotedSpan(std::string_view* out) {
    if (!Take('"')) return false;
    const void* q = std::memchr(s_.data() + i_, '"', s_.size() - i_);
    if (q == nullptr) return false;
    const size_t end = static_cast<size_t>(static_cast<const char*>(q) - s_.data());
    *out = s_.substr(i_, end - i_);
    i_ = end + 1;
    return true;
  }

  // A string of printable ASCII without escapes, which reads as its own bytes.
  bool PlainString(std::string_view* out) {
    if (!QuotedSpan(out)) return false;
    for (char ch : *out) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
    }
    return true;
  }

  bool ReadText(std::string* out) {
    std::string_view v;
    if (!PlainString(&v)) return false;
    out->assign(v);
    return true;
  }

  // An integer without fraction or exponent that surely fits int64.
  bool PlainInt(int64_t* out) {
    const size_t begin = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    const size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    const size_t n = i_ - digits;
    if (n == 0 || n > 18 || (s_[digits] == '0' && (n > 1 || digits != begin))) return false;
    auto res = std::from_chars(s_.data() + begin, s_.data() + i_, *out);
    return res.ec == std::errc() && res.ptr == s_.data() + i_;
  }

  std::string_view s_;
  size_t i_;
};

}  // namespace

std::optional<Envelope> ReadPlainEnvelope(std::string_view text, size_t* pos) {
  FastEnvelopeReader reader(text, *pos);
  auto env = reader.ReadObject();
  if (env) *pos = reader.pos();
  return env;
}

Result<Envelope> DecodeEnvelope(std::string_view text) {
  if (auto env = FastEnvelopeReader(text, 0).Read()) return std::move(*env);
  return DecodeEnvelopeGeneral(text);
}

Result<Envelope> DecodeEnvelopeGeneral(std::string_view text) {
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
