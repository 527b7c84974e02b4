// The one multistream-select exchange of the host, over whatever carries it: the connection during
// its upgrade (in the clear, then sealed) or a stream.
#pragma once

#include <optional>
#include <string>

#include "platform/p2p/host/detail/conn.h"

namespace talvenor::platform::p2p::detail {

// Runs the side over the complete messages at the front of buf, appending what it answers to
// *out: the agreed protocol once the negotiation is over, std::nullopt while it needs more
// messages, an error when the side refused.
template <class Side>
Result<std::optional<std::string>> NegotiateBuffered(Side& side, std::string& buf,
                                                     std::string& out) {
  size_t taken = 0;
  for (;;) {
    auto m = multistream::PeekMessage(std::string_view(buf).substr(taken));
    if (!m || !*m) buf.erase(0, taken);
    if (!m) return m.error();
    if (!*m) return std::optional<std::string>();
    auto step = side.OnMessage((*m)->text);
    taken += (*m)->length;
    if (!step) {
      buf.erase(0, taken);
      return step.error();
    }
    out += step->send;
    if (step->done) {
      buf.erase(0, taken);
      return std::optional<std::string>(std::move(step->protocol));
    }
  }
}

// Runs a multistream::Dialer or Listener over a channel with
//   Task<Status> Send(std::string bytes) and Task<Result<std::string>> Receive() (one message),
// and returns the agreed protocol. out is what the side sends first (its Start(), or what it
// answered to messages it was already given). A dialer's final step sends nothing, so both sides
// send what a step returns before checking whether it was the last.
template <class Side, class Channel>
Task<Result<std::string>> Negotiate(Side side, Channel channel, std::string out) {
  std::string protocol;
  for (;;) {
    if (!out.empty()) {
      Status w = co_await channel.Send(std::move(out));
      if (!w) co_return w.error();
    }
    auto m = co_await channel.Receive();
    if (!m) co_return m.error();
    auto step = side.OnMessage(*m);
    if (!step) co_return step.error();
    out = std::move(step->send);
    if (step->done) {
      protocol = std::move(step->protocol);
      break;
    }
  }
  if (!out.empty()) {
    Status w = co_await channel.Send(std::move(out));
    if (!w) co_return w.error();
  }
  co_return Value(std::move(protocol));
}

template <class Side, class Channel>
Task<Result<std::string>> Negotiate(Side side, Channel channel) {
  std::string out = side.Start();
  return Negotiate(std::move(side), std::move(channel), std::move(out));
}

}  // namespace talvenor::platform::p2p::detail
