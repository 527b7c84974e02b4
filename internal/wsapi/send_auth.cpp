#include "internal/wsapi/send_auth.h"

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

Result<SendMessage> DecodeSendMessage(std::string_view payload) {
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
