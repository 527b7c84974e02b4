// Identify (asked on every new connection, answered on request, and pushed to us) and ping.

#include "platform/crypto/crypto.h"
#include "platform/log/log.h"
#include "platform/p2p/host/detail/conn.h"
#include "platform/p2p/identify/identify.h"

namespace talvenor::platform::p2p::detail {
namespace {

constexpr size_t kPingSize = 32;

std::string IdentifyMessage(Host& host, const Conn& c) {
  identify::Info info;
  info.protocol_version = host.config().protocol_version;
  info.agent_version = host.config().agent_version;
  info.public_key = host.identity().Public();
  info.listen_addrs = host.Addrs();
  if (!c.remote_addr.Empty()) info.observed_addr = c.remote_addr;
  info.protocols = host.Protocols();
  return identify::Encode(info);
}

// The product of an agent version ("talvenor" of "talvenor/1.0.0").
std::string_view Product(std::string_view agent) { return agent.substr(0, agent.find('/')); }

void ApplyIdentify(Host& host, Conn& c, std::string_view data) {
  auto info = identify::Decode(data);
  if (!info) {
    log::Printf("p2p: identify from %s: %s", c.remote.ToString().c_str(), info.error().c_str());
    return;
  }
  // The key must be the one Noise authenticated; anything else is a lie about identity.
  if (info->public_key && !(*info->public_key == c.remote_key)) {
    log::Printf("p2p: identify from %s carries another public key", c.remote.ToString().c_str());
    return;
  }
  auto& peers = host.peerstore();
  if (!info->listen_addrs.empty()) {
    peers.AddAddrs(c.remote, info->listen_addrs, addr_ttl::kOneHour);
  }
  if (info->has_protocols) peers.SetProtocols(c.remote, std::move(info->protocols));
  // Hosts of our own read FIN on a data frame after its data; others may not (js-libp2p's
  // yamux acts on the flag first and drops the data), so they get FIN in a frame of its own.
  if (c.session && !c.closed) {
    c.session->AllowFinOnData(!info->agent_version.empty() &&
                              Product(info->agent_version) == Product(host.config().agent_version));
  }
  if (!info->agent_version.empty()) peers.SetAgent(c.remote, std::move(info->agent_version));
  if (c.owner) c.owner->Identified(c.remote);
}

// The handlers run inside the host's stream tasks, which keep the host alive.
Task<void> ServeIdentify(Host* host, StreamPtr s) {
  s->SetDeadline(Clock::now() + std::chrono::seconds(10));
  auto w = co_await s->Write(IdentifyMessage(*host, *Access::State(*s)->conn));
  if (!w) co_return;
  co_await s->CloseWrite();
}

Task<void> ServeIdentifyPush(Host* host, StreamPtr s) {
  s->SetDeadline(Clock::now() + std::chrono::seconds(10));
  auto data = co_await s->ReadAll(identify::kMaxMessage + 16);
  if (!data) co_return;
  ApplyIdentify(*host, *Access::State(*s)->conn, *data);
  co_await s->CloseWrite();
}

Task<void> ServePing(StreamPtr s) {
  for (;;) {
    s->SetDeadline(Clock::now() + std::chrono::seconds(60));
    auto data = co_await s->ReadFull(kPingSize);
    if (!data) break;
    auto w = co_await s->Write(std::move(*data));
    if (!w) break;
  }
  co_await s->CloseWrite();
}

}  // namespace

Task<void> IdentifyPeer(std::shared_ptr<Host> host, std::shared_ptr<Conn> c) {
  try {
    auto deadline = Clock::now() + std::chrono::seconds(30);
    std::vector<std::string> protocols{std::string(kIdentifyProtocol)};
    auto s =
        co_await OpenStream(c, std::move(protocols), deadline, host->config().negotiate_timeout);
    if (!s) co_return;
    (*s)->SetDeadline(deadline);
    auto data = co_await (*s)->ReadAll(identify::kMaxMessage + 16);
    if (!data) co_return;
    ApplyIdentify(*host, *c, *data);
    co_await (*s)->CloseWrite();
  } catch (...) {
    CloseConn(c);
    throw;
  }
}

void ServeIdentifyAndPing(Host& host) {
  Host* h = &host;
  host.SetStreamHandler(std::string(kIdentifyProtocol),
                        [h](StreamPtr s) { return ServeIdentify(h, std::move(s)); });
  host.SetStreamHandler(std::string(kIdentifyPushProtocol),
                        [h](StreamPtr s) { return ServeIdentifyPush(h, std::move(s)); });
  host.SetStreamHandler(std::string(kPingProtocol),
                        [](StreamPtr s) { return ServePing(std::move(s)); });
}

Task<Result<Clock::duration>> PingOnce(StreamPtr s, Clock::time_point deadline) {
  s->SetDeadline(deadline);
  auto random = crypto::RandomBytes(kPingSize);
  if (!random) co_return random.error();
  std::string payload = std::move(*random);
  auto start = Clock::now();
  auto w = co_await s->Write(payload);
  if (!w) co_return w.error();
  auto echo = co_await s->ReadFull(kPingSize);
  if (!echo) co_return echo.error();
  auto rtt = Clock::now() - start;
  if (*echo != payload) co_return Error("ping: wrong echo");
  co_await s->CloseWrite();
  co_return Value(rtt);
}

}  // namespace talvenor::platform::p2p::detail
