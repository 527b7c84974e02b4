// The one multistream-select exchange of the host, over whatever carries it: the connection during
// its upgrade (in the clear, then sealed) or a stream.
#pragma once

#include <string>

#include "platform/p2p/host/detail/conn.h"

namespace talvenor::platform::p2p::detail {

// Runs a multistream::Dialer or Listener over a channel with
//   Task<Status> Send(std::string bytes) and Task<Result<std::string>> Receive() (one message),
// and returns the agreed protocol. A dialer's final step sends nothing, so both sides send what a
// step returns before checking whether it was the last.
template <class Side, class Channel>
Task<Result<std::string>> Negotiate(Side side, Channel channel) {
  std::string out = side.Start();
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

}  // namespace talvenor::platform::p2p::detail
