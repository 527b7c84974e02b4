#include "internal/federation/forward.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "internal/federation/gate.h"
#include "internal/router/router.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::federation {

namespace {

using Clock = std::chrono::steady_clock;

struct Counters {
  std::mutex mu;
  // Keyed by the identity itself, so a transfer formats no text.
  std::map<p2p::PeerId, ForwardStat> by_peer;
};

Counters& TheCounters() {
  static Counters* c = new Counters();  // outlives every task that may still count
  return *c;
}

void Count(const p2p::PeerId& peer, const Result<bool>& outcome) {
  Counters& c = TheCounters();
  std::lock_guard lock(c.mu);
  ForwardStat& s = c.by_peer[peer];
  if (outcome) {
    ++s.sent;
  } else if (outcome.error().Is(ErrRefused())) {
    ++s.refused;
  } else {
    ++s.failed;
  }
}

// One transfer on an open stream: the frame with the half-close on its last frame, then the
// acknowledgement byte.
Task<Result<uint8_t>> Exchange(p2p::StreamPtr stream, std::string frame,
                               Clock::time_point deadline) {
  stream->SetDeadline(deadline);
  frame.push_back('\n');
  Status written = co_await stream->WriteAndClose(std::move(frame));
  if (!written) co_return Error::Wrap("encode frame", written.error());
  auto ack = co_await stream->ReadFull(1);
  if (!ack) co_return Error::Wrap("read ack", ack.error());
  co_return static_cast<uint8_t>((*ack)[0]);
}

// Opens the stream and exchanges the frame; open_context names a failure to open. The frame, the
// half-close and the acknowledgement run on the connection's own thread, in place when this
// already runs there.
Task<Result<uint8_t>> OpenAndExchange(std::shared_ptr<p2p::Host> host, p2p::PeerId peer,
                                      std::string frame, const char* open_context,
                                      Clock::time_point deadline) {
  // Every node serves the deliver protocol, so the proposal rides with the frame instead of
  // costing a round trip of its own; a peer that refuses it fails the read of the ack.
  auto stream = co_await host->NewStreamOptimistic(peer, std::string(kDeliverProtocol), deadline);
  if (!stream) {
    co_return Error::Wrap(platform::Sprintf("%s %s", open_context, peer.ToString().c_str()),
                          stream.error());
  }
  platform::asio::io_context& io = (*stream)->context();
  auto ack = co_await platform::runtime::AwaitOn(
      io, Exchange(std::move(*stream), std::move(frame), deadline));
  co_return ack;
}

// One transfer, run where the peer's connection lives: one hop there and back for the whole of
// it. Before there is a connection, the dial decides where that is.
Task<Result<uint8_t>> Transfer(std::shared_ptr<p2p::Host> host, p2p::PeerId peer, std::string frame,
                               const char* open_context) {
  const Clock::time_point deadline = Clock::now() + kStreamLimit;
  platform::asio::io_context* io = host->ConnectionContext(peer);
  auto transfer = OpenAndExchange(host, peer, std::move(frame), open_context, deadline);
  if (!io) co_return co_await std::move(transfer);
  co_return co_await platform::runtime::AwaitOn(*io, std::move(transfer));
}

}  // namespace

const Error& ErrRefused() {
  static const Error e = Error::Sentinel("refused: not authorized");
  return e;
}

std::unordered_map<std::string, ForwardStat> ForwardStats() {
  std::unordered_map<std::string, ForwardStat> out;
  Counters& c = TheCounters();
  std::lock_guard lock(c.mu);
  for (const auto& [peer, stat] : c.by_peer) out.emplace(peer.ToString(), stat);
  return out;
}

void PruneForwardStats(const std::vector<std::string>& keep) {
  Counters& c = TheCounters();
  std::lock_guard lock(c.mu);
  std::erase_if(c.by_peer, [&keep](const auto& entry) {
    return std::find(keep.begin(), keep.end(), entry.first.ToString()) == keep.end();
  });
}

namespace {

// ForwardToPeer once the frame is encoded.
Task<Result<bool>> SendFrame(std::shared_ptr<p2p::Host> host, p2p::PeerId peer, std::string frame) {
  Result<bool> out = ErrTooLarge();
  if (frame.size() <= kMaxFrameBytes) {
    auto ack = co_await Transfer(host, peer, std::move(frame), "open stream to");
    if (!ack) {
      out = ack.error();
    } else if (*ack == kAckAccepted) {
      out = true;
    } else if (*ack == kAckNotHere) {
      out = false;
    } else if (*ack == kAckRefused) {
      out = ErrRefused();
    } else {
      out = platform::Errorf("delivery rejected");
    }
  }
  Count(peer, out);
  co_return out;
}

Task<Status> StoreFrame(std::shared_ptr<p2p::Host> host, p2p::PeerId peer, std::string frame) {
  const std::string id = peer.ToString();
  auto delivered = co_await SendFrame(std::move(host), std::move(peer), std::move(frame));
  if (!delivered) co_return delivered.error();
  if (!*delivered) co_return platform::Errorf("store rejected by %s", id.c_str());
  co_return platform::Ok();
}

}  // namespace

Task<Result<bool>> ForwardToPeer(std::shared_ptr<p2p::Host> host, p2p::PeerId peer,
                                 const protocol::Envelope& env, bool is_request, bool live_only,
                                 const sendauth::Authorization& auth) {
  return SendFrame(std::move(host), std::move(peer),
                   EncodeDeliverFrame(env, is_request, live_only, auth));
}

Task<Result<bool>> ForwardLive(std::shared_ptr<p2p::Host> host, p2p::PeerId peer,
                               const protocol::Envelope& env, const sendauth::Authorization& auth) {
  return ForwardToPeer(std::move(host), std::move(peer), env, false, true, auth);
}

Task<Status> ForwardStore(std::shared_ptr<p2p::Host> host, p2p::PeerId peer,
                          const protocol::Envelope& env, bool is_request,
                          const sendauth::Authorization& auth) {
  return StoreFrame(std::move(host), std::move(peer),
                    EncodeDeliverFrame(env, is_request, false, auth));
}

Task<Status> Forward(std::shared_ptr<p2p::Host> host, std::string address, protocol::Envelope env,
                     bool is_request, sendauth::Authorization auth) {
  auto addr = p2p::Multiaddr::Parse(address);
  if (!addr) {
    co_return Error::Wrap(platform::Sprintf("parse addr \"%s\"", address.c_str()), addr.error());
  }
  auto info = p2p::AddrInfoFromMultiaddr(*addr);
  if (!info) co_return Error::Wrap("addr info", info.error());
  std::string frame = EncodeDeliverFrame(env, is_request, false, auth);
  if (frame.size() > kMaxFrameBytes) co_return ErrTooLarge();
  host->peerstore().AddAddrs(info->id, info->addrs, p2p::addr_ttl::kTemporary);
  auto ack = co_await Transfer(host, info->id, std::move(frame), "open deliver stream to");
  if (!ack) co_return ack.error();
  if (*ack == kAckRefused) co_return ErrRefused();
  if (*ack != kAckAccepted) co_return platform::Errorf("remote rejected delivery");
  co_return platform::Ok();
}

namespace {

// The frame's text is dropped as soon as it is decoded.
Task<Result<DeliverFrame>> ReadDeliverFrame(p2p::StreamPtr stream) {
  auto text = co_await ReadJsonLine(std::move(stream), kMaxFrameBytes);
  if (!text) co_return text.error();
  co_return DecodeDeliverFrame(*text);
}

}  // namespace

Task<void> ServeDeliver(p2p::StreamPtr stream, std::shared_ptr<router::Router> router,
                        std::shared_ptr<Gate> gate) {
  stream->SetDeadline(Clock::now() + kStreamLimit);
  auto frame = co_await ReadDeliverFrame(stream);
  if (!frame) {
    platform::log::Printf("federation deliver: decode from %s: %s",
                          stream->remote_peer().ToString().c_str(), frame.error().c_str());
    stream->Reset();
    co_return;
  }
  uint8_t ack = kAckAccepted;
  Verdict verdict{.is_request = frame->is_request};
  // A node where the recipient is not online has nothing to check of a live-only frame.
  if (frame->live_only && !router->HasDevice(frame->envelope.to)) {
    verdict.ack = kAckNotHere;
  } else if (gate) {
    verdict = co_await gate->Admit(stream->remote_peer(), *frame);
  }
  if (verdict.ack) {
    ack = *verdict.ack;
    if (ack == kAckRefused) {
      platform::log::Printf("federation deliver: refused env %s from %s: %s",
                            frame->envelope.id.c_str(), stream->remote_peer().ToString().c_str(),
                            verdict.reason.c_str());
    }
  } else if (frame->live_only) {
    const bool taken = co_await router->DeliverIfOnline(std::move(frame->envelope));
    ack = taken ? kAckAccepted : kAckNotHere;
  } else {
    const std::string to = frame->envelope.to;
    Status st = co_await router->RouteLocal(std::move(frame->envelope), verdict.is_request);
    if (!st) {
      platform::log::Printf("federation deliver: routeLocal %s: %s", to.c_str(),
                            st.error().c_str());
      ack = kAckRejected;
    }
  }
  Status written = co_await stream->WriteAndClose(std::string(1, static_cast<char>(ack)));
  (void)written;  // a sender that went away retries from its queue
}

namespace {

Task<void> Nothing() { co_return; }

}  // namespace

void RegisterDeliverHandler(p2p::Host& host, std::shared_ptr<router::Router> router,
                            std::shared_ptr<Gate> gate) {
  // Weakly: the Router holds the federation, which holds the host.
  host.SetStreamHandler(
      std::string(kDeliverProtocol), [weak = std::weak_ptr<router::Router>(router),
                                      gate = std::move(gate)](p2p::StreamPtr stream) {
        auto router = weak.lock();
        if (!router) return Nothing();  // shutting down: the sender keeps the envelope queued
        return ServeDeliver(std::move(stream), std::move(router), gate);
      });
}

}  // namespace talvenor::federation
