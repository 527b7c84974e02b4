// The connection upgrade: multistream-select for /noise in the clear, the Noise XX handshake, then
// multistream-select for yamux sealed. Everything is read into the connection's raw buffer, so
// what the remote side sent past the upgrade is left for the pipeline.
#include "platform/p2p/host/detail/negotiate.h"

namespace talvenor::platform::p2p::detail {
namespace {

Task<Status> ReadRawMore(std::shared_ptr<Conn> c) {
  char buf[16 * 1024];
  auto [ec, n] = co_await c->sock.async_read_some(asio::buffer(buf), kUseTuple);
  if (ec) co_return Error::Wrap("read", Error(ec.message()));
  c->rawbuf.append(buf, n);
  co_return Ok();
}

Task<Status> WriteRaw(std::shared_ptr<Conn> c, std::string data) {
  auto [ec, n] = co_await asio::async_write(c->sock, asio::buffer(data), kUseTuple);
  if (ec) co_return Error::Wrap("write", Error(ec.message()));
  co_return Ok();
}

// One length-prefixed Noise message from the raw buffer.
Task<Result<std::string>> ReadNoiseFrame(std::shared_ptr<Conn> c) {
  for (;;) {
    noise::Frame f = noise::TakeFrame(c->rawbuf);
    if (f.complete) {
      std::string frame(f.body);
      c->rawbuf.erase(0, f.consumed);
      co_return Value(std::move(frame));
    }
    auto st = co_await ReadRawMore(c);
    if (!st) co_return st.error();
  }
}

// Opens every complete message of the raw buffer into out.
Status OpenFrames(Conn& c, std::string& out) {
  std::string_view rest = c.rawbuf;
  for (;;) {
    noise::Frame f = noise::TakeFrame(rest);
    if (!f.complete) break;
    auto st = c.rx.Decrypt(f.body, out);
    if (!st) return st;
    rest.remove_prefix(f.consumed);
  }
  c.rawbuf.erase(0, c.rawbuf.size() - rest.size());
  return Ok();
}

// One multistream message of the upgrade: from the bytes in the clear, or, once sealed, from the
// plaintext of the Noise messages received so far.
Task<Result<std::string>> ReadUpgradeMessage(std::shared_ptr<Conn> c, bool sealed) {
  std::string& in = sealed ? c->plain : c->rawbuf;
  for (;;) {
    auto m = multistream::TakeMessage(in);
    if (!m) co_return m.error();
    if (*m) co_return Value(std::move(**m));
    if (sealed) {
      const size_t before = c->plain.size();
      auto open = OpenFrames(*c, c->plain);
      if (!open) co_return open.error();
      if (c->plain.size() != before) continue;
    }
    auto st = co_await ReadRawMore(c);
    if (!st) co_return st.error();
  }
}

// Seals plaintext into length-prefixed Noise messages appended to wire.
Status SealInto(Conn& c, std::string_view plaintext, std::string& wire) {
  for (size_t at = 0; at < plaintext.size(); at += noise::kMaxPlaintext) {
    size_t n = std::min(noise::kMaxPlaintext, plaintext.size() - at);
    size_t len_at = wire.size();
    wire.append(noise::kLengthPrefix, '\0');
    auto st = c.tx.Encrypt(plaintext.substr(at, n), wire);
    if (!st) return st;
    noise::PutLength(wire.size() - len_at - noise::kLengthPrefix, wire.data() + len_at);
  }
  return Ok();
}

Task<Status> WriteSecure(std::shared_ptr<Conn> c, std::string plaintext) {
  std::string wire;
  auto st = SealInto(*c, plaintext, wire);
  if (!st) co_return st;
  co_return co_await WriteRaw(c, std::move(wire));
}

// The connection's own messages during the upgrade: in the clear before Noise, sealed after.
struct UpgradeChannel {
  std::shared_ptr<Conn> c;
  bool sealed;

  Task<Status> Send(std::string bytes) {
    if (sealed) co_return co_await WriteSecure(c, std::move(bytes));
    co_return co_await WriteRaw(c, std::move(bytes));
  }
  Task<Result<std::string>> Receive() { return ReadUpgradeMessage(c, sealed); }
};

// Agrees on `protocol` as the connection's dialer, or accepts only it as its listener.
Task<Status> NegotiateOnConn(std::shared_ptr<Conn> c, std::string protocol, bool sealed) {
  Result<std::string> agreed = Value(std::string());
  UpgradeChannel channel{c, sealed};
  if (c->outbound) {
    multistream::Dialer d({protocol});
    agreed = co_await Negotiate(std::move(d), std::move(channel));
  } else {
    multistream::Listener l([&protocol](std::string_view p) { return p == protocol; });
    agreed = co_await Negotiate(std::move(l), std::move(channel));
  }
  if (!agreed) co_return agreed.error();
  co_return Ok();
}

Task<Status> Handshake(std::shared_ptr<Conn> c, const PrivateKey* identity) {
  noise::Handshake hs(c->outbound, *identity);
  while (!hs.Complete()) {
    if (hs.WantWrite()) {
      auto msg = hs.WriteMessage();
      if (!msg) co_return msg.error();
      std::string framed;
      auto st = noise::AppendFrame(*msg, framed);
      if (!st) co_return st;
      auto w = co_await WriteRaw(c, std::move(framed));
      if (!w) co_return w;
    } else {
      auto frame = co_await ReadNoiseFrame(c);
      if (!frame) co_return frame.error();
      auto r = hs.ReadMessage(*frame);
      if (!r) co_return r;
    }
  }
  c->remote = hs.remote().peer;
  c->remote_key = hs.remote().identity;
  c->tx = hs.TakeSendCipher();
  c->rx = hs.TakeRecvCipher();
  co_return Ok();
}

}  // namespace

Task<Status> Upgrade(std::shared_ptr<Conn> c, const HostConfig* cfg, PeerId self,
                     std::optional<PeerId> expected) {
  std::string security_id(noise::kProtocolId);
  Status security = co_await NegotiateOnConn(c, std::move(security_id), false);
  if (!security) co_return security;

  Status secured = co_await Handshake(c, &cfg->identity);
  if (!secured) co_return secured;
  if (expected && *expected != c->remote) {
    co_return Errorf("peer id mismatch: expected %s, remote is %s", expected->ToString().c_str(),
                     c->remote.ToString().c_str());
  }
  if (c->remote == self) co_return Error("dialled ourselves");

  std::string muxer_id(yamux::kProtocolId);
  Status muxer = co_await NegotiateOnConn(c, std::move(muxer_id), true);
  if (!muxer) co_return muxer;
  yamux::Config yc;
  yc.receive_window = cfg->stream_receive_window;
  yc.max_streams = cfg->max_streams_per_conn;
  // A data frame and its header fill one Noise message exactly.
  yc.max_frame = static_cast<uint32_t>(noise::kMaxPlaintext - yamux::kHeaderLen);
  c->session = std::make_unique<yamux::Session>(c->outbound, yc);
  co_return Ok();
}

}  // namespace talvenor::platform::p2p::detail
