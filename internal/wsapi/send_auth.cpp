#include "internal/wsapi/send_auth.h"

#include <optional>
#include <string>

#include "platform/json/json.h"

namespace talvenor::wsapi {

namespace json = platform::json;
using platform::Error;

const Error& ErrFromMismatch() {
  static const Error e = Error::Sentinel("from_mismatch");
  return e;
}

const Error& ErrSelfMessage() {
  static const Error e = Error::Sentinel("self_message");
  return e;
}

namespace {

size_t SkipWs(std::string_view s, size_t pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) {
    ++pos;
  }
  return pos;
}

// The payload as clients write it: the envelope first, in the envelope's plain shape, then the
// tokens. The envelope is read in one pass and only the members after it are scanned as a general
// object; any other payload, and every refusal, is left to the general decoder, so both decode
// alike.
std::optional<SendMessage> DecodePlainSendMessage(std::string_view payload) {
  constexpr std::string_view kHead = "{\"envelope\":";
  size_t pos = SkipWs(payload, 0);
  if (payload.substr(pos, kHead.size()) != kHead) return std::nullopt;
  pos += kHead.size();
  SendMessage msg;
  auto env = protocol::ReadPlainEnvelope(payload, &pos);
  if (!env) return std::nullopt;
  msg.envelope = std::move(*env);
  pos = SkipWs(payload, pos);
  if (pos < payload.size() && payload[pos] == '}') {
    if (SkipWs(payload, pos + 1) != payload.size()) return std::nullopt;
    return msg;
  }
  if (pos >= payload.size() || payload[pos] != ',') return std::nullopt;
  // The members after the envelope, as an object of their own.
  const size_t next = SkipWs(payload, pos + 1);
  if (next >= payload.size() || payload[next] != '"') return std::nullopt;
  std::string rest;
  rest.reserve(payload.size() - next + 1);
  rest += '{';
  rest.append(payload.substr(next));
  auto r = json::Reader::Parse(rest);
  // A second envelope member (in any letter case) would win over the first.
  if (!r || r->Find("envelope") != nullptr) return std::nullopt;
  sendauth::ReadAuthorization(*r, &msg);
  if (!r->ok()) return std::nullopt;
  return msg;
}

}  // namespace

Result<SendMessage> DecodeSendMessage(std::string_view payload) {
  if (auto msg = DecodePlainSendMessage(payload)) return std::move(*msg);
  return DecodeSendMessageGeneral(payload);
}

Result<SendMessage> DecodeSendMessageGeneral(std::string_view payload) {
  auto r = json::Reader::Parse(payload);
  if (!r) return r.error();
  SendMessage msg;
  std::string_view env_raw;
  r->RawView("envelope", &env_raw);
  if (!r->ok()) return r->status().error();
  if (!env_raw.empty() && !json::IsNull(env_raw)) {
    auto env = protocol::DecodeEnvelope(env_raw);
    if (!env) return Error::Wrap("envelope", env.error());
    msg.envelope = std::move(*env);
  }
  // A token member that is present (and not null) counts as given, whatever its fields hold.
  sendauth::ReadAuthorization(*r, &msg);
  if (!r->ok()) return r->status().error();
  return msg;
}

std::string EncodeSendMessage(const SendMessage& msg) {
  json::Writer w;
  w.Raw("envelope", protocol::EncodeEnvelope(msg.envelope));
  sendauth::WriteAuthorization(w, msg);
  return w.Text();
}

Result<bool> ValidateSendMessage(const ValidatorDeps& deps, std::string_view auth_pubkey,
                                 const SendMessage& req) {
  const protocol::Envelope& env = req.envelope;
  if (env.from != auth_pubkey) return ErrFromMismatch();
  if (env.from == env.to && env.to_device == env.from_device) return ErrSelfMessage();
  return sendauth::CheckAuthorization(deps, env, req);
}

}  // namespace talvenor::wsapi
