/*
 * Frames messages as a varint length, the text and a newline, and runs both ends of a protocol
 * negotiation over them. Received bytes go through TakeMessage or PeekMessage, and each text is
 * then fed to the OnMessage of a Dialer or Listener, whose Step carries the bytes to send back.
 * Both sides demand the header as the first message and turn to proposals only after it.
 */
#include "platform/p2p/multistream/multistream.h"

#include "platform/encoding/encoding.h"

namespace talvenor::platform::p2p::multistream {

const Error& ErrProtocolsNotSupported() {
  static const Error e = Error::Sentinel("protocols not supported");
  return e;
}

void AppendEncoded(std::string& out, std::string_view msg) {
  // The length counts the newline, so "na" goes out as the byte 3, then "na", then '\n'.
  out += encoding::Uvarint(msg.size() + 1);
  out.append(msg);
  out.push_back('\n');
}

std::string Encode(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + 3);  // a varint of a message within kMaxMessage takes at most 2 bytes
  AppendEncoded(out, msg);
  return out;
}

Result<std::optional<Message>> PeekMessage(std::string_view buf) {
  auto len = encoding::ReadUvarint(buf);
  if (!len) {
    if (len.error().Is(encoding::ErrUvarintTruncated())) return std::optional<Message>();
    return Error::Wrap("multistream: message length", len.error());
  }
  // This comes before the completeness test, so an oversized length fails at once instead of
  // making the caller wait for its bytes. A text of 1024 bytes declares 1025.
  if (len->value == 0 || len->value > kMaxMessage + 1)
    return Error("multistream: message too long");
  if (buf.size() < len->length + len->value) return std::optional<Message>();
  std::string_view msg = buf.substr(len->length, len->value);
  // The length is at least 1 here, so back() has a byte to read.
  if (msg.back() != '\n') return Error("multistream: message without newline");
  msg.remove_suffix(1);
  return std::optional<Message>(Message{msg, len->length + len->value});
}

Result<std::optional<std::string>> TakeMessage(std::string& buf) {
  auto m = PeekMessage(buf);
  if (!m) return m.error();
  if (!*m) return std::optional<std::string>();
  std::string msg((*m)->text);
  // The text is copied out first because it points into buf, which this erase shifts.
  buf.erase(0, (*m)->length);
  return std::optional<std::string>(std::move(msg));
}

Dialer::Dialer(std::vector<std::string> protocols) : protocols_(std::move(protocols)) {}

std::string Dialer::Start() {
  std::string out;
  out.reserve(kHeader.size() + 3 + (protocols_.empty() ? 0 : protocols_[0].size() + 3));
  AppendEncoded(out, kHeader);
  if (!protocols_.empty()) AppendEncoded(out, protocols_[0]);
  return out;
}

Result<Step> Dialer::OnMessage(std::string_view msg) {
  if (!header_seen_) {
    if (msg != kHeader) return Error("multistream: unexpected header from the remote side");
    header_seen_ = true;
    return Step{};
  }
  // Covers a dialer built with an empty list, which has sent only its header.
  if (next_ >= protocols_.size()) return Error("multistream: no protocol proposed");
  // The dialer is done with its list once a proposal is taken.
  if (msg == protocols_[next_]) return Step{"", true, std::move(protocols_[next_])};
  if (msg != kNa) return Error("multistream: unexpected answer to a proposal");
  if (++next_ >= protocols_.size()) return ErrProtocolsNotSupported();
  return Step{Encode(protocols_[next_]), false, ""};
}

Listener::Listener(std::function<bool(std::string_view)> supported)
    : supported_(std::move(supported)) {}

std::string Listener::Start() {
  // Room for the answer to a proposal, which usually leaves in the same write.
  std::string out;
  out.reserve(64);
  AppendEncoded(out, kHeader);
  return out;
}

Result<Step> Listener::OnMessage(std::string_view msg) {
  if (!header_seen_) {
    if (msg != kHeader) return Error("multistream: unexpected header from the remote side");
    header_seen_ = true;
    return Step{};
  }
  // "ls" and the empty message never reach supported_; they get "na" and count as a round like a
  // refused proposal.
  if (msg != "ls" && !msg.empty() && supported_(msg)) {
    return Step{Encode(msg), true, std::string(msg)};
  }
  if (++rounds_ > kMaxRounds) return Error("multistream: too many proposals");
  return Step{Encode(kNa), false, ""};
}

}  // namespace talvenor::platform::p2p::multistream
