#include "platform/p2p/multistream/multistream.h"

#include "platform/encoding/encoding.h"

namespace talvenor::platform::p2p::multistream {

const Error& ErrProtocolsNotSupported() {
  static const Error e = Error::Sentinel("protocols not supported");
  return e;
}

std::string Encode(std::string_view msg) {
  std::string out = encoding::Uvarint(msg.size() + 1);
  out.append(msg);
  out.push_back('\n');
  return out;
}

Result<std::optional<std::string>> TakeMessage(std::string& buf) {
  auto len = encoding::ReadUvarint(buf);
  if (!len) {
    if (len.error().Is(encoding::ErrUvarintTruncated())) return std::optional<std::string>();
    return Error::Wrap("multistream: message length", len.error());
  }
  if (len->value == 0 || len->value > kMaxMessage + 1)
    return Error("multistream: message too long");
  if (buf.size() < len->length + len->value) return std::optional<std::string>();
  std::string msg = buf.substr(len->length, len->value);
  buf.erase(0, len->length + len->value);
  if (msg.back() != '\n') return Error("multistream: message without newline");
  msg.pop_back();
  return std::optional<std::string>(std::move(msg));
}

Dialer::Dialer(std::vector<std::string> protocols) : protocols_(std::move(protocols)) {}

std::string Dialer::Start() {
  std::string out = Encode(kHeader);
  if (!protocols_.empty()) out += Encode(protocols_[0]);
  return out;
}

Result<Step> Dialer::OnMessage(std::string_view msg) {
  if (!header_seen_) {
    if (msg != kHeader) return Error("multistream: unexpected header from the remote side");
    header_seen_ = true;
    return Step{};
  }
  if (next_ >= protocols_.size()) return Error("multistream: no protocol proposed");
  if (msg == protocols_[next_]) return Step{"", true, protocols_[next_]};
  if (msg != kNa) return Error("multistream: unexpected answer to a proposal");
  if (++next_ >= protocols_.size()) return ErrProtocolsNotSupported();
  return Step{Encode(protocols_[next_]), false, ""};
}

Listener::Listener(std::function<bool(std::string_view)> supported)
    : supported_(std::move(supported)) {}

std::string Listener::Start() { return Encode(kHeader); }

Result<Step> Listener::OnMessage(std::string_view msg) {
  if (!header_seen_) {
    if (msg != kHeader) return Error("multistream: unexpected header from the remote side");
    header_seen_ = true;
    return Step{};
  }
  if (msg != "ls" && !msg.empty() && supported_(msg)) {
    return Step{Encode(msg), true, std::string(msg)};
  }
  if (++rounds_ > kMaxRounds) return Error("multistream: too many proposals");
  return Step{Encode(kNa), false, ""};
}

}  // namespace talvenor::platform::p2p::multistream
