#include "platform/p2p/host/host.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "platform/encoding/encoding.h"
#include "platform/log/log.h"
#include "platform/p2p/identify/identify.h"
#include "platform/p2p/multistream/multistream.h"
#include "platform/p2p/noise/noise.h"
#include "platform/p2p/pb/pb.h"
#include "platform/p2p/yamux/yamux.h"

namespace talvenor::platform::p2p {

const Error kDeadlineExceeded = Error::Sentinel("i/o deadline reached");
const Error kStreamReset = Error::Sentinel("stream reset");
const Error kProtocolsNotSupported = Error::Sentinel("protocols not supported");
const Error kHostClosed = Error::Sentinel("host closed");
const Error kEndOfStream = Error::Sentinel("end of stream");

namespace {

using tcp = asio::ip::tcp;
constexpr size_t kPingSize = 32;
constexpr Clock::time_point kNever = Clock::time_point::max();

template <class T>
Result<T> Value(T v) {
  return Result<T>(boost::system::in_place_value, std::move(v));
}

// Runs t on io's thread: directly when already there, else spawned there and awaited.
template <class T>
Task<T> OnContext(asio::io_context& io, Task<T> t) {
  if (io.get_executor().running_in_this_thread()) co_return co_await std::move(t);
  co_return co_await asio::co_spawn(io, std::move(t), asio::use_awaitable);
}

Multiaddr EndpointAddr(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return Multiaddr::FromTcp(a.to_string(), ep.port());
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

}  // namespace

// ---------------------------------------------------------------- AddrInfo

Result<AddrInfo> AddrInfoFromMultiaddr(const Multiaddr& addr) {
  auto [peer, rest] = addr.SplitPeer();
  if (peer.empty()) return Error("address has no /p2p/ peer id");
  auto id = PeerId::FromBytes(peer);
  if (!id) return id.error();
  AddrInfo info{*id, {}};
  if (!rest.Empty()) info.addrs.push_back(rest);
  return info;
}

Result<AddrInfo> AddrInfoFromString(std::string_view text) {
  auto ma = Multiaddr::Parse(text);
  if (!ma) return ma.error();
  return AddrInfoFromMultiaddr(*ma);
}

// ---------------------------------------------------------------- PeerStore

void PeerStore::AddAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs,
                         Clock::duration ttl) {
  auto now = Clock::now();
  auto expiry = ttl == addr_ttl::kPermanent ? kNever : now + ttl;
  std::lock_guard lock(mu_);
  auto& e = peers_[peer];
  for (const auto& a : addrs) {
    if (a.Empty()) continue;
    auto& slot = e.addrs[a];
    slot = std::max(slot, expiry);
  }
}

std::vector<Multiaddr> PeerStore::Addrs(const PeerId& peer) const {
  auto now = Clock::now();
  std::vector<Multiaddr> out;
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return out;
  for (const auto& [a, exp] : it->second.addrs) {
    if (exp > now) out.push_back(a);
  }
  return out;
}

void PeerStore::ClearAddrs(const PeerId& peer) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it != peers_.end()) it->second.addrs.clear();
}

void PeerStore::SetProtocols(const PeerId& peer, std::vector<std::string> protocols) {
  std::lock_guard lock(mu_);
  peers_[peer].protocols = std::move(protocols);
}

std::vector<std::string> PeerStore::Protocols(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::vector<std::string>() : it->second.protocols;
}

bool PeerStore::SupportsProtocol(const PeerId& peer, std::string_view protocol) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return false;
  const auto& p = it->second.protocols;
  return std::find(p.begin(), p.end(), protocol) != p.end();
}

void PeerStore::SetAgent(const PeerId& peer, std::string agent) {
  std::lock_guard lock(mu_);
  peers_[peer].agent = std::move(agent);
}

std::string PeerStore::Agent(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::string() : it->second.agent;
}

void PeerStore::SetPublicKey(const PeerId& peer, PublicKey key) {
  std::lock_guard lock(mu_);
  peers_[peer].key = std::move(key);
}

std::optional<PublicKey> PeerStore::GetPublicKey(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::nullopt : it->second.key;
}

std::vector<PeerId> PeerStore::Peers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  for (const auto& [p, e] : peers_) out.push_back(p);
  return out;
}

// ---------------------------------------------------------------- connection and stream state

struct Conn;

struct StreamState {
  StreamState(asio::io_context& io, std::shared_ptr<Conn> c, uint32_t i)
      : io(io), conn(std::move(c)), id(i), read_signal(io), write_signal(io) {}
  asio::io_context& io;
  std::shared_ptr<Conn> conn;
  uint32_t id;
  std::string protocol;
  std::string pre;  // bytes read past the protocol negotiation
  asio::steady_timer read_signal, write_signal;
  Clock::time_point deadline = kNever;
  bool local_reset = false;
  bool write_closed = false;
  bool send_waiting = false;  // in the connection's send_waiters

  void WakeAll() {
    read_signal.cancel();
    write_signal.cancel();
  }
};

// Received ciphertext, read straight from the socket and opened in place. Bytes [0, taken) are
// the opener's, [taken, scan) are complete messages waiting for it and [scan, tail) the start of
// a message still arriving.
struct RecvBlock {
  explicit RecvBlock(size_t n) : data(new char[n]), cap(n) {}
  std::unique_ptr<char[]> data;  // left uninitialised: every byte used is first received
  size_t cap;
  size_t taken = 0, scan = 0, tail = 0;
  bool opening = false;  // the opener is working on [?, taken) away from the connection's thread

  // Moves `scan` over the messages that are now complete.
  void Scan() {
    while (tail - scan >= 2) {
      size_t flen = (static_cast<uint8_t>(data[scan]) << 8) | static_cast<uint8_t>(data[scan + 1]);
      if (tail - scan - 2 < flen) break;
      scan += 2 + flen;
    }
  }
};

// Outbound plaintext: bytes of its own (headers, control frames, small writes) or a part of a
// large stream write, which is sealed straight from the writer's buffer.
struct OutPiece {
  std::string own;
  std::shared_ptr<const std::string> ref;
  size_t off = 0, len = 0;
  std::string_view view() const {
    return ref ? std::string_view(*ref).substr(off, len) : std::string_view(own);
  }
};

// One step of a connection's writer: the pieces it seals, how they split into Noise messages
// (every one full but the last), and the sealed wire bytes.
struct OutBatch {
  struct Msg {
    size_t first, count, len;  // views[first, first + count), len plaintext bytes
  };
  std::vector<OutPiece> pieces;
  std::vector<std::string_view> views;
  std::vector<Msg> msgs;
  size_t plain = 0;
  std::unique_ptr<char[]> wire;  // left uninitialised: sealing writes every byte sent
  size_t wire_cap = 0, wire_len = 0;
};

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(std::shared_ptr<Host> h, tcp::socket s, bool out)
      : host(std::move(h)), sock(std::move(s)), outbound(out), write_signal(sock.get_executor()) {}

  std::shared_ptr<Host> host;  // cleared on close, which breaks the host <-> conn cycle
  tcp::socket sock;
  bool outbound;
  PeerId remote;
  PublicKey remote_key;
  Multiaddr remote_addr, local_addr;
  noise::CipherState tx, rx;
  std::string rawbuf;  // received ciphertext (or, before Noise, raw bytes) not yet consumed
  std::string plain;   // decrypted bytes not yet consumed (muxer negotiation)
  std::unique_ptr<yamux::Session> session;
  std::map<uint32_t, std::weak_ptr<StreamState>> streams;
  std::set<uint32_t> draining;  // released by the application, waiting for the remote FIN
  // Streams waiting for the writer to take queued frames out of a full queue.
  std::vector<std::weak_ptr<StreamState>> send_waiters;
  // Frames for the writer, oldest first, from outq_head on; the session's outbox holds only
  // newer ones.
  std::vector<OutPiece> outq;
  size_t outq_head = 0;
  size_t outq_bytes = 0;
  asio::steady_timer write_signal;
  asio::steady_timer keepalive{sock.get_executor()};
  asio::steady_timer write_deadline{sock.get_executor()};
  std::shared_ptr<RecvBlock> inq;  // the block the reader fills; the opener works through it
  std::shared_ptr<RecvBlock> spare_block;
  bool read_eof = false;
  asio::steady_timer inq_signal{sock.get_executor()};
  asio::steady_timer space_signal{sock.get_executor()};
  asio::steady_timer drain_signal{sock.get_executor()};  // the writer took queued frames
  bool closed = false;
  bool close_after_flush = false;
  bool registered = false;
  Clock::time_point last_activity = Clock::now();

  void KickWriter() { write_signal.cancel(); }
};

// ---------------------------------------------------------------- Impl

// Write batches at least this large are sealed on the crypto threads.
constexpr size_t kOffloadBytes = 128 * 1024;
// Received batches at least this large are opened away from the connection's thread.
constexpr size_t kOpenOffloadBytes = 32 * 1024;
// Received ciphertext queued ahead of the opener before the reader pauses.
constexpr size_t kMaxQueued = 1024 * 1024;
// A receive block holds what may queue plus the room of one read.
constexpr size_t kMinRead = 64 * 1024;
constexpr size_t kBlockSize = kMaxQueued + 2 * kMinRead;
// A quiet connection reads into a small block (room for the largest message and a read); it
// moves to a full one when it fills up, and back after a pause in its traffic.
constexpr size_t kSmallBlock = 2 * kMinRead + 2;
constexpr Clock::duration kQuiet = std::chrono::seconds(1);
// Sealed-batch buffers above this size are released when the writer falls quiet.
constexpr size_t kSmallWire = 64 * 1024;
// Plaintext sealed and written per step of a connection's writer.
constexpr size_t kWriteBatch = 512 * 1024;
// Stream data queued ahead of the writer before writers wait: a large window then does not turn
// into a large queue built before anything is sent, and what is queued stays in cache for sealing.
constexpr size_t kMaxOutbox = 2 * kWriteBatch;
// Writes at least this large are sealed from the writer's own buffer instead of being copied.
constexpr size_t kDirectWrite = 16 * 1024;
// Writers never queue more than kMaxOutbox; anything beyond is answers to the remote side (pongs,
// resets). Past this the opener waits for the writer, so that a peer that keeps asking and does
// not read the answers is held back by TCP instead of growing our queue.
constexpr size_t kMaxBacklog = 2 * kMaxOutbox;

asio::thread_pool& CryptoPool() {
  static asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency() / 4));
  return pool;
}

// Seals plaintext into length-prefixed Noise messages appended to wire.
Status SealInto(Conn& c, std::string_view plaintext, std::string& wire) {
  for (size_t at = 0; at < plaintext.size(); at += noise::kMaxPlaintext) {
    size_t n = std::min(noise::kMaxPlaintext, plaintext.size() - at);
    size_t len_at = wire.size();
    wire.append(2, '\0');
    auto st = c.tx.Encrypt(plaintext.substr(at, n), wire);
    if (!st) return st;
    size_t len = wire.size() - len_at - 2;
    wire[len_at] = static_cast<char>(len >> 8);
    wire[len_at + 1] = static_cast<char>(len & 0xff);
  }
  return Ok();
}

// Full messages on the wire: length prefix, the largest plaintext, tag.
constexpr size_t kFullFrame = 2 + noise::kMaxPlaintext + noise::kTagLen;

// Seals messages [first, end) of the batch with the nonces from `nonce` on, each at its fixed place
// in the wire buffer.
bool SealMessages(const noise::CipherState& tx, OutBatch& b, size_t first, size_t end,
                  uint64_t nonce) {
  for (size_t m = first; m < end; ++m) {
    const auto& msg = b.msgs[m];
    char* dst = b.wire.get() + m * kFullFrame;
    dst[0] = static_cast<char>((msg.len + noise::kTagLen) >> 8);
    dst[1] = static_cast<char>((msg.len + noise::kTagLen) & 0xff);
    if (!tx.EncryptAt(nonce + m, b.views.data() + msg.first, msg.count, dst + 2)) return false;
  }
  return true;
}

Task<bool> SealMessagesTask(std::shared_ptr<Conn> c, std::shared_ptr<OutBatch> b, size_t first,
                            size_t end, uint64_t nonce) {
  co_return SealMessages(c->tx, *b, first, end, nonce);
}

// Opens the messages of buf[off, end) in place, with the nonces from `nonce` on: each message's
// plaintext ends up right after its length prefix.
bool OpenInPlace(const noise::CipherState& rx, char* buf, size_t off, size_t end, uint64_t nonce) {
  while (off < end) {
    size_t flen = (static_cast<uint8_t>(buf[off]) << 8) | static_cast<uint8_t>(buf[off + 1]);
    if (!rx.DecryptAt(nonce++, std::string_view(buf + off + 2, flen), buf + off + 2)) return false;
    off += 2 + flen;
  }
  return true;
}

Task<bool> OpenInPlaceTask(std::shared_ptr<Conn> c, char* buf, size_t off, size_t end,
                           uint64_t nonce) {
  co_return OpenInPlace(c->rx, buf, off, end, nonce);
}

// Counts a running host task for Shutdown().
struct TaskCount {
  explicit TaskCount(std::atomic<int>& n) : n_(n) { ++n_; }
  ~TaskCount() { --n_; }
  std::atomic<int>& n_;
};

struct Host::Impl {
  Host* self;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<tcp::endpoint> listen_endpoints;  // fixed at creation, read from any thread
  std::map<PeerId, std::vector<std::shared_ptr<Conn>>> conns;  // host context only
  std::set<PeerId> dialing;                                    // host context only
  size_t handshaking = 0;
  size_t conn_count = 0;
  bool closed = false;
  uint32_t next_ping = 1;
  std::atomic<int> active_tasks{0};

  mutable std::mutex mu;  // guards the fields below
  std::map<std::string, StreamHandler> handlers;
  std::map<int, PeerEventHandler> subscribers;
  int next_sub = 1;
  std::vector<PeerId> connected;  // snapshot of conns' keys for other threads

  explicit Impl(Host* h) : self(h) {}

  asio::io_context& io() { return self->io_; }
  const HostConfig& cfg() { return self->config_; }

  // ---- raw and secure I/O used during the upgrade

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

  Task<Result<std::string>> ReadRawMessage(std::shared_ptr<Conn> c) {
    for (;;) {
      auto m = multistream::TakeMessage(c->rawbuf);
      if (!m) co_return m.error();
      if (*m) co_return Value(std::move(**m));
      auto st = co_await ReadRawMore(c);
      if (!st) co_return st.error();
    }
  }

  // One length-prefixed Noise message from the raw buffer.
  Task<Result<std::string>> ReadNoiseFrame(std::shared_ptr<Conn> c) {
    for (;;) {
      if (c->rawbuf.size() >= 2) {
        size_t len = (static_cast<uint8_t>(c->rawbuf[0]) << 8) | static_cast<uint8_t>(c->rawbuf[1]);
        if (c->rawbuf.size() >= 2 + len) {
          std::string frame = c->rawbuf.substr(2, len);
          c->rawbuf.erase(0, 2 + len);
          co_return Value(std::move(frame));
        }
      }
      auto st = co_await ReadRawMore(c);
      if (!st) co_return st.error();
    }
  }

  static std::string NoiseFrame(std::string_view body) {
    std::string out;
    out.push_back(static_cast<char>(body.size() >> 8));
    out.push_back(static_cast<char>(body.size() & 0xff));
    out.append(body);
    return out;
  }

  static Status Seal(Conn& c, std::string_view plaintext, std::string& wire) {
    return SealInto(c, plaintext, wire);
  }

  // Decrypts every complete frame of rawbuf into out.
  static Status OpenFrames(Conn& c, std::string& out) {
    size_t off = 0;
    while (c.rawbuf.size() - off >= 2) {
      size_t len =
          (static_cast<uint8_t>(c.rawbuf[off]) << 8) | static_cast<uint8_t>(c.rawbuf[off + 1]);
      if (c.rawbuf.size() - off - 2 < len) break;
      auto st = c.rx.Decrypt(std::string_view(c.rawbuf).substr(off + 2, len), out);
      if (!st) return st;
      off += 2 + len;
    }
    c.rawbuf.erase(0, off);
    return Ok();
  }

  Task<Result<std::string>> ReadSecureMessage(std::shared_ptr<Conn> c) {
    for (;;) {
      auto m = multistream::TakeMessage(c->plain);
      if (!m) co_return m.error();
      if (*m) co_return Value(std::move(**m));
      auto open = OpenFrames(*c, c->plain);
      if (!open) co_return open.error();
      auto again = multistream::TakeMessage(c->plain);
      if (!again) co_return again.error();
      if (*again) co_return Value(std::move(**again));
      auto st = co_await ReadRawMore(c);
      if (!st) co_return st.error();
    }
  }

  Task<Status> WriteSecure(std::shared_ptr<Conn> c, std::string plaintext) {
    std::string wire;
    auto st = Seal(*c, plaintext, wire);
    if (!st) co_return st;
    co_return co_await WriteRaw(c, std::move(wire));
  }

  // ---- the upgrade: multistream /noise, Noise XX, multistream /yamux/1.0.0

  // The connection's own messages during the upgrade: in the clear before Noise, sealed after.
  Task<Status> WriteUpgrade(std::shared_ptr<Conn> c, std::string bytes, bool sealed) {
    if (sealed) co_return co_await WriteSecure(c, std::move(bytes));
    co_return co_await WriteRaw(c, std::move(bytes));
  }
  Task<Result<std::string>> ReadUpgrade(std::shared_ptr<Conn> c, bool sealed) {
    if (sealed) co_return co_await ReadSecureMessage(c);
    co_return co_await ReadRawMessage(c);
  }

  // One multistream-select negotiation on the connection itself. A dialer's final step sends
  // nothing, so both sides send what a step returns before checking whether it was the last.
  template <class Side>
  Task<Status> Negotiate(std::shared_ptr<Conn> c, Side side, bool sealed) {
    std::string out = side.Start();
    for (;;) {
      if (!out.empty()) {
        Status w = co_await WriteUpgrade(c, std::move(out), sealed);
        if (!w) co_return w;
      }
      auto m = co_await ReadUpgrade(c, sealed);
      if (!m) co_return m.error();
      auto step = side.OnMessage(*m);
      if (!step) co_return step.error();
      out = std::move(step->send);
      if (step->done) break;
    }
    if (out.empty()) co_return Ok();
    co_return co_await WriteUpgrade(c, std::move(out), sealed);
  }

  Task<Status> Upgrade(std::shared_ptr<Conn> c, std::optional<PeerId> expected) {
    // Security protocol.
    Status security = Ok();
    if (c->outbound) {
      multistream::Dialer d({std::string(noise::kProtocolId)});
      security = co_await Negotiate(c, std::move(d), false);
    } else {
      multistream::Listener l([](std::string_view p) { return p == noise::kProtocolId; });
      security = co_await Negotiate(c, std::move(l), false);
    }
    if (!security) co_return security;

    // Noise.
    noise::Handshake hs(c->outbound, cfg().identity);
    while (!hs.Complete()) {
      if (hs.WantWrite()) {
        auto msg = hs.WriteMessage();
        if (!msg) co_return msg.error();
        auto w = co_await WriteRaw(c, NoiseFrame(*msg));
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
    if (expected && *expected != c->remote) {
      co_return Errorf("peer id mismatch: expected %s, remote is %s", expected->ToString().c_str(),
                       c->remote.ToString().c_str());
    }
    if (c->remote == self->id_) co_return Error("dialled ourselves");
    c->tx = hs.TakeSendCipher();
    c->rx = hs.TakeRecvCipher();

    // Muxer.
    const std::string yamux_id(yamux::kProtocolId);
    Status muxer = Ok();
    if (c->outbound) {
      multistream::Dialer d({yamux_id});
      muxer = co_await Negotiate(c, std::move(d), true);
    } else {
      multistream::Listener l([&](std::string_view p) { return p == yamux_id; });
      muxer = co_await Negotiate(c, std::move(l), true);
    }
    if (!muxer) co_return muxer;
    yamux::Config yc;
    yc.receive_window = cfg().stream_receive_window;
    yc.max_streams = cfg().max_streams_per_conn;
    // A data frame and its header fill one Noise message exactly.
    yc.max_frame = static_cast<uint32_t>(noise::kMaxPlaintext - yamux::kHeaderLen);
    c->session = std::make_unique<yamux::Session>(c->outbound, yc);
    co_return Ok();
  }

  // Closes the socket when the deadline passes before Disarm().
  struct Watchdog {
    std::shared_ptr<asio::steady_timer> timer;
    Watchdog(asio::io_context& io, std::shared_ptr<Conn> c, Clock::time_point deadline)
        : timer(std::make_shared<asio::steady_timer>(io)) {
      timer->expires_at(deadline);
      std::weak_ptr<Conn> weak = c;
      timer->async_wait([weak](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto conn = weak.lock()) {
          boost::system::error_code ignored;
          conn->sock.close(ignored);
        }
      });
    }
    ~Watchdog() { timer->cancel(); }
  };

  // ---- connection life

  void Register(std::shared_ptr<Conn> c) {
    c->registered = true;
    auto& list = conns[c->remote];
    bool first = list.empty();
    list.push_back(c);
    ++conn_count;
    self->peerstore_.SetPublicKey(c->remote, c->remote_key);
    if (c->outbound) self->peerstore_.AddAddrs(c->remote, {c->remote_addr}, addr_ttl::kOneHour);
    if (first) {
      {
        std::lock_guard lock(mu);
        connected.push_back(c->remote);
      }
      Notify(c->remote, true);
    }
    auto host = self->shared_from_this();
    asio::co_spawn(io(), ReadLoop(host, c), asio::detached);
    asio::co_spawn(io(), WriteLoop(host, c), asio::detached);
    asio::co_spawn(io(), IdentifyPeer(host, c), asio::detached);
    if (cfg().keepalive_interval.count() > 0)
      asio::co_spawn(io(), KeepAlive(host, c), asio::detached);
  }

  void Notify(const PeerId& peer, bool up) {
    std::vector<PeerEventHandler> subs;
    {
      std::lock_guard lock(mu);
      for (auto& [k, h] : subscribers) subs.push_back(h);
    }
    for (auto& h : subs) h(peer, up);
  }

  void CloseConn(std::shared_ptr<Conn> c) {
    if (c->closed) return;
    c->closed = true;
    boost::system::error_code ignored;
    c->sock.close(ignored);
    c->write_signal.cancel();
    c->keepalive.cancel();
    c->write_deadline.cancel();
    c->inq_signal.cancel();
    c->space_signal.cancel();
    c->drain_signal.cancel();
    for (auto& [id, weak] : c->streams) {
      if (auto s = weak.lock()) s->WakeAll();
    }
    if (c->registered) {
      auto it = conns.find(c->remote);
      if (it != conns.end()) {
        auto& list = it->second;
        list.erase(std::remove(list.begin(), list.end(), c), list.end());
        --conn_count;
        if (list.empty()) {
          conns.erase(it);
          {
            std::lock_guard lock(mu);
            connected.erase(std::remove(connected.begin(), connected.end(), c->remote),
                            connected.end());
          }
          Notify(c->remote, false);
        }
      }
    }
    c->host.reset();
  }

  // Reads everything buffered on the stream into nothing (which also reopens its window).
  static void Discard(yamux::Session& session, uint32_t id) {
    std::string sink;
    while (session.Read(id, sink, SIZE_MAX) > 0) sink.clear();
  }

  void Dispatch(std::shared_ptr<Conn> c, std::vector<yamux::Event>& events) {
    for (const auto& e : events) {
      switch (e.kind) {
        case yamux::EventKind::kIncomingStream: {
          auto s = std::make_shared<StreamState>(io(), c, e.stream_id);
          c->streams[e.stream_id] = s;
          asio::co_spawn(io(), HandleInboundStream(self->shared_from_this(), s), asio::detached);
          break;
        }
        case yamux::EventKind::kReadable:
        case yamux::EventKind::kWritable:
        case yamux::EventKind::kReset: {
          if (c->draining.count(e.stream_id)) {
            Discard(*c->session, e.stream_id);
            if (c->session->ReadEof(e.stream_id) || c->session->IsReset(e.stream_id)) {
              c->session->Forget(e.stream_id);
              c->draining.erase(e.stream_id);
            }
            break;
          }
          auto it = c->streams.find(e.stream_id);
          if (it == c->streams.end()) break;
          if (auto s = it->second.lock()) {
            if (e.kind != yamux::EventKind::kWritable) s->read_signal.cancel();
            if (e.kind != yamux::EventKind::kReadable) s->write_signal.cancel();
          }
          break;
        }
        case yamux::EventKind::kPong:
        case yamux::EventKind::kGoAway:
          break;
      }
    }
    events.clear();
  }

  Task<void> ReadLoop([[maybe_unused]] std::shared_ptr<Host> host, std::shared_ptr<Conn> c) {
    TaskCount counted(active_tasks);
    std::vector<yamux::Event> events;
    if (!c->plain.empty()) {
      auto st = c->session->Feed(c->plain, events);
      c->plain.clear();
      if (!st) {
        c->close_after_flush = true;
        c->KickWriter();
        co_return;
      }
      Dispatch(c, events);
      c->KickWriter();
    }
    // The reader fills the block while the opener works on what came before, so that reading
    // from the socket and opening (on the crypto threads for large batches) overlap.
    c->inq = std::make_shared<RecvBlock>(std::max(kSmallBlock, c->rawbuf.size() + 2 * kMinRead));
    std::memcpy(c->inq->data.get(), c->rawbuf.data(), c->rawbuf.size());
    c->inq->tail = c->rawbuf.size();
    c->inq->Scan();
    c->rawbuf.clear();
    c->rawbuf.shrink_to_fit();
    asio::co_spawn(io(), OpenLoop(host, c), asio::detached);
    while (!c->closed) {
      RecvBlock* b = c->inq.get();
      if (b->tail - b->taken >= kMaxQueued) {
        c->space_signal.expires_at(kNever);
        co_await c->space_signal.async_wait(kUseTuple);
        continue;
      }
      if (b->taken == b->tail && !b->opening) {
        b->taken = b->scan = b->tail = 0;
        if (b->cap > kSmallBlock) {
          // Nothing buffered: wait for data before reading, and after a pause in the traffic
          // go back to a small block.
          auto start = Clock::now();
          auto [wec] = co_await c->sock.async_wait(tcp::socket::wait_read, kUseTuple);
          if (wec || c->closed) break;
          b = c->inq.get();
          if (Clock::now() - start >= kQuiet && b->taken == b->tail && !b->opening) {
            c->inq = std::make_shared<RecvBlock>(kSmallBlock);
            c->spare_block.reset();
            b = c->inq.get();
          }
        }
      }
      if (b->cap - b->tail < kMinRead) b = MakeRoom(*c);
      auto [ec, n] = co_await c->sock.async_read_some(
          asio::buffer(b->data.get() + b->tail, b->cap - b->tail), kUseTuple);
      if (ec) break;
      c->last_activity = Clock::now();
      b = c->inq.get();  // the same block: only this loop replaces it
      b->tail += n;
      size_t before = b->scan;
      b->Scan();
      if (b->scan != before) {
        c->inq_signal.cancel();
        // A little traffic into a large block: let the opener take it first, so that the block
        // is seen empty before the next read and can be given back after a pause.
        if (n < kMinRead && b->cap > kSmallBlock) {
          co_await asio::post(c->sock.get_executor(), asio::use_awaitable);
        }
      }
    }
    c->read_eof = true;
    c->inq_signal.cancel();
  }

  // Room at the end of the receive block for the next read. What the opener has not taken yet
  // (at most one partial message when it keeps up) moves to the front of this block, or of
  // another one while the opener is still working in this one.
  static RecvBlock* MakeRoom(Conn& c) {
    std::shared_ptr<RecvBlock> from = c.inq;
    RecvBlock* b = from.get();
    size_t keep = b->tail - b->taken;
    if (b->opening || b->cap < kBlockSize) {
      if (!c.spare_block || c.spare_block.use_count() != 1 || c.spare_block->cap < kBlockSize) {
        c.spare_block = std::make_shared<RecvBlock>(kBlockSize);
      }
      c.inq = std::move(c.spare_block);
      // A small block is not kept for later; a full one is, once the opener is done with it.
      if (b->cap >= kBlockSize) c.spare_block = from;
    }
    RecvBlock* to = c.inq.get();
    std::memmove(to->data.get(), b->data.get() + b->taken, keep);
    to->scan = b->scan - b->taken;
    to->tail = keep;
    to->taken = 0;
    if (to != b) b->scan = b->tail = b->taken;
    return to;
  }

  Task<void> OpenLoop([[maybe_unused]] std::shared_ptr<Host> host, std::shared_ptr<Conn> c) {
    TaskCount counted(active_tasks);
    std::vector<yamux::Event> events;
    while (!c->closed) {
      if (c->outq_bytes + c->session->outbox().size() >= kMaxBacklog) {
        c->KickWriter();
        c->drain_signal.expires_at(kNever);
        co_await c->drain_signal.async_wait(kUseTuple);
        continue;
      }
      std::shared_ptr<RecvBlock> blk = c->inq;
      if (blk->scan == blk->taken) {
        if (c->read_eof) break;
        c->inq_signal.expires_at(kNever);
        co_await c->inq_signal.async_wait(kUseTuple);
        continue;
      }
      size_t begin = blk->taken, end = blk->scan;
      blk->taken = end;
      c->space_signal.cancel();
      // Count and check the messages before opening any.
      char* buf = blk->data.get();
      size_t frames = 0, bytes = end - begin, mid = begin, first_half = 0;
      for (size_t off = begin; off < end;) {
        size_t flen = (static_cast<uint8_t>(buf[off]) << 8) | static_cast<uint8_t>(buf[off + 1]);
        if (flen < noise::kTagLen) {
          CloseConn(c);
          co_return;
        }
        ++frames;
        off += 2 + flen;
        if (off - begin <= bytes / 2) {
          mid = off;
          first_half = frames;
        }
      }
      auto nonce = c->rx.TakeNonces(frames);
      if (!nonce) break;
      bool opened = false;
      if (bytes < kOpenOffloadBytes) {
        opened = OpenInPlace(c->rx, buf, begin, end, *nonce);
      } else if (bytes < kOffloadBytes || mid == begin) {
        // On a crypto thread, so that this thread goes on reading meanwhile.
        blk->opening = true;
        opened = co_await asio::co_spawn(CryptoPool(), OpenInPlaceTask(c, buf, begin, end, *nonce),
                                         asio::use_awaitable);
        blk->opening = false;
      } else {
        // Large batches are opened on the crypto threads, in two halves at once: every message
        // has its own nonce, so the halves do not depend on each other.
        blk->opening = true;
        using namespace asio::experimental::awaitable_operators;
        auto [a, b] = co_await (
            asio::co_spawn(CryptoPool(), OpenInPlaceTask(c, buf, begin, mid, *nonce),
                           asio::use_awaitable) &&
            asio::co_spawn(CryptoPool(), OpenInPlaceTask(c, buf, mid, end, *nonce + first_half),
                           asio::use_awaitable));
        blk->opening = false;
        opened = a && b;
      }
      if (!opened || c->closed) break;
      for (size_t off = begin; off < end;) {
        size_t flen = (static_cast<uint8_t>(buf[off]) << 8) | static_cast<uint8_t>(buf[off + 1]);
        if (!c->session->Feed(std::string_view(buf + off + 2, flen - noise::kTagLen), events)) {
          c->close_after_flush = true;
          c->KickWriter();
          co_return;
        }
        off += 2 + flen;
      }
      Dispatch(c, events);
      if (!c->session->outbox().empty()) c->KickWriter();
    }
    CloseConn(c);
  }

  Task<bool> WriteWire(std::shared_ptr<Conn> c, std::shared_ptr<OutBatch> b) {
    // A peer that stops reading is dropped rather than allowed to hold our buffers.
    c->write_deadline.expires_after(cfg().write_timeout);
    std::weak_ptr<Conn> weak = c;
    c->write_deadline.async_wait([weak](const boost::system::error_code& wec) {
      if (wec) return;
      if (auto conn = weak.lock()) {
        boost::system::error_code ignored;
        conn->sock.close(ignored);
      }
    });
    auto [ec, n] =
        co_await asio::async_write(c->sock, asio::buffer(b->wire.get(), b->wire_len), kUseTuple);
    c->write_deadline.cancel();
    co_return !ec;
  }

  // Moves what the session queued last behind the pieces already waiting.
  static void TakeOutbox(Conn& c) {
    auto& ob = c.session->outbox();
    if (ob.empty()) return;
    c.outq_bytes += ob.size();
    if (c.outq.size() > c.outq_head && !c.outq.back().ref) {
      c.outq.back().own.append(ob);
      ob.clear();
    } else {
      c.outq.push_back(OutPiece{std::move(ob), nullptr, 0, 0});
      ob = std::string();
    }
  }

  // Fills the batch with about kWriteBatch bytes of queued pieces, split into Noise messages;
  // false when nothing is queued.
  static bool TakeBatch(Conn& c, OutBatch& b) {
    TakeOutbox(c);
    b.pieces.clear();
    b.views.clear();
    b.msgs.clear();
    b.plain = 0;
    b.wire_len = 0;
    while (c.outq_head < c.outq.size() && b.plain < kWriteBatch) {
      b.pieces.push_back(std::move(c.outq[c.outq_head++]));
      b.plain += b.pieces.back().view().size();
    }
    if (c.outq_head == c.outq.size()) {
      c.outq.clear();
      c.outq_head = 0;
    } else if (c.outq_head >= 64 && 2 * c.outq_head >= c.outq.size()) {
      // A writer that never catches up would otherwise keep every taken entry.
      c.outq.erase(c.outq.begin(), c.outq.begin() + static_cast<std::ptrdiff_t>(c.outq_head));
      c.outq_head = 0;
    }
    c.outq_bytes -= b.plain;
    if (b.plain == 0) return false;
    WakeSenders(c);
    c.drain_signal.cancel();
    size_t in_msg = noise::kMaxPlaintext;
    for (const auto& p : b.pieces) {
      std::string_view v = p.view();
      while (!v.empty()) {
        if (in_msg == noise::kMaxPlaintext) {
          b.msgs.push_back({b.views.size(), 0, 0});
          in_msg = 0;
        }
        size_t k = std::min(v.size(), noise::kMaxPlaintext - in_msg);
        b.views.push_back(v.substr(0, k));
        b.msgs.back().count++;
        b.msgs.back().len += k;
        in_msg += k;
        v.remove_prefix(k);
      }
    }
    size_t need = b.plain + b.msgs.size() * (2 + noise::kTagLen);
    if (b.wire_cap < need) {
      b.wire.reset(new char[need]);
      b.wire_cap = need;
    }
    b.wire_len = need;
    return true;
  }

  static Task<bool> SealBatch(std::shared_ptr<Conn> c, std::shared_ptr<OutBatch> b) {
    size_t n = b->msgs.size();
    auto nonce = c->tx.TakeNonces(n);
    if (!nonce) co_return false;
    if (b->plain < kOffloadBytes) co_return SealMessages(c->tx, *b, 0, n, *nonce);
    // Large batches are sealed on the crypto threads, in two halves at once.
    using namespace asio::experimental::awaitable_operators;
    auto [x, y] = co_await (asio::co_spawn(CryptoPool(), SealMessagesTask(c, b, 0, n / 2, *nonce),
                                           asio::use_awaitable) &&
                            asio::co_spawn(CryptoPool(), SealMessagesTask(c, b, n / 2, n, *nonce),
                                           asio::use_awaitable));
    co_return x&& y;
  }

  // Seals batch k+1 while batch k is being written. Batches are bounded so that sealing, writing
  // and the remote side's opening overlap; the two batches swap roles and keep their buffers.
  Task<void> WriteLoop([[maybe_unused]] std::shared_ptr<Host> host, std::shared_ptr<Conn> c) {
    TaskCount counted(active_tasks);
    using namespace asio::experimental::awaitable_operators;
    auto ready = std::make_shared<OutBatch>();  // sealed, to be written
    auto next = std::make_shared<OutBatch>();   // being sealed
    while (!c->closed) {
      if (ready->wire_len == 0) {
        if (!TakeBatch(*c, *ready)) {
          if (c->close_after_flush) break;
          // After a pause in the traffic the large buffers go back; a busy writer keeps them.
          bool large = ready->wire_cap > kSmallWire || next->wire_cap > kSmallWire;
          c->write_signal.expires_at(large ? Clock::now() + kQuiet : kNever);
          auto [ec] = co_await c->write_signal.async_wait(kUseTuple);
          if (!ec && large) {
            for (auto* b : {ready.get(), next.get()}) {
              b->wire.reset();
              b->wire_cap = 0;
            }
          }
          continue;
        }
        bool sealed = co_await SealBatch(c, ready);
        if (!sealed) break;
        continue;
      }
      if (TakeBatch(*c, *next)) {
        auto [written, sealed] = co_await (WriteWire(c, ready) && SealBatch(c, next));
        if (!written || !sealed) break;
        ready->wire_len = 0;
        std::swap(ready, next);
      } else {
        bool written = co_await WriteWire(c, ready);
        if (!written) break;
        ready->wire_len = 0;
      }
    }
    CloseConn(c);
  }

  static void WakeSenders(Conn& c) {
    auto waiters = std::move(c.send_waiters);
    c.send_waiters.clear();
    for (auto& w : waiters) {
      if (auto s = w.lock()) {
        s->send_waiting = false;
        s->write_signal.cancel();
      }
    }
  }

  Task<void> KeepAlive([[maybe_unused]] std::shared_ptr<Host> host, std::shared_ptr<Conn> c) {
    TaskCount counted(active_tasks);
    bool waiting = false;
    while (!c->closed) {
      c->keepalive.expires_after(cfg().keepalive_interval);
      auto [ec] = co_await c->keepalive.async_wait(kUseTuple);
      if (ec || c->closed) break;
      // A peer that answered nothing, not even our last ping, for a whole interval is gone.
      if (waiting && c->last_activity < Clock::now() - cfg().keepalive_interval) {
        CloseConn(c);
        break;
      }
      c->session->Ping(next_ping++);
      waiting = true;
      c->KickWriter();
    }
  }

  // ---- streams

  static Task<Status> WaitSignal(std::shared_ptr<StreamState> s, bool read) {
    auto& timer = read ? s->read_signal : s->write_signal;
    timer.expires_at(s->deadline);
    auto [ec] = co_await timer.async_wait(kUseTuple);
    if (!ec && Clock::now() >= s->deadline) co_return kDeadlineExceeded;
    co_return Ok();
  }

  static Status Usable(const StreamState& s) {
    if (s.local_reset) return kStreamReset;
    if (s.conn->closed && !s.conn->session) return Error("connection closed");
    if (s.conn->session->IsReset(s.id)) return kStreamReset;
    return Ok();
  }

  static Task<Result<std::string>> ReadImpl(std::shared_ptr<StreamState> s, size_t max) {
    if (max == 0) max = 1;
    for (;;) {
      if (!s->pre.empty()) {
        size_t n = std::min(max, s->pre.size());
        std::string out = s->pre.substr(0, n);
        s->pre.erase(0, n);
        co_return Value(std::move(out));
      }
      auto ok = Usable(*s);
      if (!ok) co_return ok.error();
      auto& session = *s->conn->session;
      if (session.Buffered(s->id) > 0) {
        std::string out;
        session.Read(s->id, out, max);
        if (!session.outbox().empty()) s->conn->KickWriter();
        co_return Value(std::move(out));
      }
      if (session.ReadEof(s->id)) co_return Value(std::string());
      if (s->conn->closed) co_return Error("connection closed");
      if (Clock::now() >= s->deadline) co_return kDeadlineExceeded;
      auto w = co_await WaitSignal(s, true);
      if (!w) co_return w.error();
    }
  }

  static Task<Status> WriteImpl(std::shared_ptr<StreamState> s, std::string data) {
    // Large writes are sealed straight from this buffer; small ones are copied into the outbox.
    std::shared_ptr<const std::string> direct;
    if (data.size() >= kDirectWrite) direct = std::make_shared<const std::string>(std::move(data));
    std::string_view all = direct ? std::string_view(*direct) : std::string_view(data);
    size_t done = 0;
    for (;;) {
      auto ok = Usable(*s);
      if (!ok) co_return ok;
      Conn& c = *s->conn;
      if (c.closed) co_return Error("connection closed");
      size_t queued = c.outq_bytes + c.session->outbox().size();
      size_t room = queued < kMaxOutbox ? kMaxOutbox - queued : 0;
      size_t want = std::min(all.size() - done, room);
      size_t took = 0;
      if (!direct) {
        auto n = c.session->Write(s->id, all.substr(done, want));
        if (!n) co_return n.error();
        took = *n;
      } else {
        while (took < want) {
          auto n = c.session->WriteFrame(s->id, want - took);
          if (!n) co_return n.error();
          if (*n == 0) break;
          TakeOutbox(c);
          c.outq.push_back(OutPiece{{}, direct, done + took, *n});
          c.outq_bytes += *n;
          took += *n;
        }
      }
      if (took > 0) c.KickWriter();
      done += took;
      if (done == all.size()) co_return Ok();
      // Held back by the queue rather than by the remote window: the writer wakes us.
      if (took == want && !s->send_waiting) {
        s->send_waiting = true;
        c.send_waiters.push_back(s);
      }
      if (Clock::now() >= s->deadline) co_return kDeadlineExceeded;
      auto w = co_await WaitSignal(s, false);
      if (!w) co_return w;
    }
  }

  static Task<Status> CloseWriteImpl(std::shared_ptr<StreamState> s) {
    auto ok = Usable(*s);
    if (!ok) co_return ok;
    if (s->conn->closed) co_return Error("connection closed");
    auto st = s->conn->session->CloseWrite(s->id);
    s->write_closed = true;
    s->conn->KickWriter();
    co_return st;
  }

  static void ResetState(StreamState& s) {
    if (s.local_reset) return;
    s.local_reset = true;
    if (s.conn->session && !s.conn->closed) {
      s.conn->session->Reset(s.id);
      s.conn->KickWriter();
    }
    s.WakeAll();
  }

  // The application dropped its last handle.
  static void Release(std::shared_ptr<StreamState> s) {
    auto& c = *s->conn;
    c.streams.erase(s->id);
    if (s->local_reset || !c.session || c.closed) return;
    if (!s->write_closed) {
      if (c.session->ReadEof(s->id) && !c.session->IsReset(s->id)) {
        // The remote side is done and so are we: close rather than reset, so that what we
        // wrote last is read, not thrown away.
        (void)c.session->CloseWrite(s->id);
        c.session->Forget(s->id);
        c.KickWriter();
        return;
      }
      ResetState(*s);
      return;
    }
    if (c.session->ReadEof(s->id) || c.session->IsReset(s->id)) {
      c.session->Forget(s->id);
      return;
    }
    // Closed our side, theirs still open: keep reading into nothing until their FIN.
    Discard(*c.session, s->id);
    c.draining.insert(s->id);
    if (!c.session->outbox().empty()) c.KickWriter();
  }

  static Task<Result<std::string>> ReadMessageOn(std::shared_ptr<StreamState> s, std::string* buf) {
    for (;;) {
      auto m = multistream::TakeMessage(*buf);
      if (!m) co_return m.error();
      if (*m) co_return Value(std::move(**m));
      auto chunk = co_await ReadImpl(s, 4096);
      if (!chunk) co_return chunk.error();
      if (chunk->empty()) co_return Error("stream closed during protocol negotiation");
      buf->append(*chunk);
    }
  }

  Task<void> HandleInboundStream([[maybe_unused]] std::shared_ptr<Host> host,
                                 std::shared_ptr<StreamState> s) {
    TaskCount counted(active_tasks);
    s->deadline = Clock::now() + cfg().negotiate_timeout;
    std::string buf;
    StreamHandler handler;
    multistream::Listener l([&](std::string_view p) {
      std::lock_guard lock(mu);
      auto it = handlers.find(std::string(p));
      if (it == handlers.end()) return false;
      handler = it->second;
      return true;
    });
    auto stream = std::make_shared<Stream>(s);
    auto st = co_await WriteImpl(s, l.Start());
    if (!st) co_return;
    for (;;) {
      auto m = co_await ReadMessageOn(s, &buf);
      if (!m) co_return;
      auto step = l.OnMessage(*m);
      if (!step) {
        stream->Reset();
        co_return;
      }
      if (!step->send.empty()) {
        auto w = co_await WriteImpl(s, step->send);
        if (!w) co_return;
      }
      if (step->done) {
        s->protocol = step->protocol;
        break;
      }
    }
    s->pre = std::move(buf);
    s->deadline = kNever;
    try {
      co_await handler(stream);
    } catch (const std::exception& e) {
      log::Printf("p2p: handler for %s failed: %s", s->protocol.c_str(), e.what());
      stream->Reset();
    }
  }

  Task<Result<StreamPtr>> OpenOn(std::shared_ptr<Conn> c, std::vector<std::string> protocols,
                                 Clock::time_point deadline) {
    if (c->closed) co_return Error("connection closed");
    auto id = c->session->Open();
    if (!id) co_return id.error();
    auto s = std::make_shared<StreamState>(io(), c, *id);
    c->streams[*id] = s;
    auto stream = std::make_shared<Stream>(s);
    s->deadline = std::min(deadline, Clock::now() + cfg().negotiate_timeout);
    multistream::Dialer d(protocols);
    auto st = co_await WriteImpl(s, d.Start());
    if (!st) co_return st.error();
    std::string buf;
    for (;;) {
      auto m = co_await ReadMessageOn(s, &buf);
      if (!m) co_return m.error();
      auto step = d.OnMessage(*m);
      if (!step) {
        stream->Reset();
        if (step.error().message() == "protocols not supported") co_return kProtocolsNotSupported;
        co_return step.error();
      }
      if (!step->send.empty()) {
        auto w = co_await WriteImpl(s, step->send);
        if (!w) co_return w.error();
      }
      if (step->done) {
        s->protocol = step->protocol;
        break;
      }
    }
    s->pre = std::move(buf);
    s->deadline = kNever;
    co_return Value(stream);
  }

  std::shared_ptr<Conn> BestConn(const PeerId& peer) {
    auto it = conns.find(peer);
    if (it == conns.end()) return nullptr;
    for (auto& c : it->second) {
      if (!c->closed && !c->session->remote_gone_away()) return c;
    }
    return nullptr;
  }

  // ---- identify

  std::string IdentifyMessage(const Conn& c) {
    identify::Info info;
    info.protocol_version = cfg().protocol_version;
    info.agent_version = cfg().agent_version;
    info.public_key = cfg().identity.Public();
    info.listen_addrs = self->Addrs();
    if (!c.remote_addr.Empty()) info.observed_addr = c.remote_addr;
    info.protocols = self->Protocols();
    return identify::Encode(info);
  }

  void ApplyIdentify(const Conn& c, std::string_view data) {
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
    if (!info->listen_addrs.empty()) {
      self->peerstore_.AddAddrs(c.remote, info->listen_addrs, addr_ttl::kOneHour);
    }
    if (info->has_protocols) self->peerstore_.SetProtocols(c.remote, std::move(info->protocols));
    if (!info->agent_version.empty())
      self->peerstore_.SetAgent(c.remote, std::move(info->agent_version));
  }

  Task<void> IdentifyPeer([[maybe_unused]] std::shared_ptr<Host> host, std::shared_ptr<Conn> c) {
    TaskCount counted(active_tasks);
    auto deadline = Clock::now() + std::chrono::seconds(30);
    std::vector<std::string> protocols{std::string(kIdentifyProtocol)};
    auto s = co_await OpenOn(c, std::move(protocols), deadline);
    if (!s) co_return;
    (*s)->SetDeadline(deadline);
    auto data = co_await (*s)->ReadAll(identify::kMaxMessage + 16);
    if (!data) co_return;
    ApplyIdentify(*c, *data);
    co_await (*s)->CloseWrite();
  }

  Task<void> ServeIdentify(StreamPtr s) {
    s->SetDeadline(Clock::now() + std::chrono::seconds(10));
    auto w = co_await s->Write(IdentifyMessage(*s->state()->conn));
    if (!w) co_return;
    co_await s->CloseWrite();
  }

  Task<void> ServeIdentifyPush(StreamPtr s) {
    s->SetDeadline(Clock::now() + std::chrono::seconds(10));
    auto data = co_await s->ReadAll(identify::kMaxMessage + 16);
    if (!data) co_return;
    ApplyIdentify(*s->state()->conn, *data);
    co_await s->CloseWrite();
  }

  // ---- dialling and accepting

  Task<Result<std::shared_ptr<Conn>>> DialAddr(std::shared_ptr<Host> host, PeerId peer,
                                               Multiaddr addr, Clock::time_point deadline) {
    auto hp = addr.TcpHostPort();
    if (!hp) co_return Errorf("%s: not a TCP address", addr.ToString().c_str());
    tcp::resolver resolver(io());
    auto [rec, results] =
        co_await resolver.async_resolve(hp->first, std::to_string(hp->second), kUseTuple);
    if (rec || results.empty())
      co_return Errorf("resolve %s: %s", hp->first.c_str(), rec.message().c_str());
    auto c = std::make_shared<Conn>(host, tcp::socket(io()), true);
    Watchdog dog(io(), c, deadline);
    auto [cec, ep] = co_await asio::async_connect(c->sock, results, kUseTuple);
    if (cec) {
      co_return Errorf("dial %s: %s", addr.ToString().c_str(),
                       Clock::now() >= deadline ? "deadline reached" : cec.message().c_str());
    }
    boost::system::error_code ignored;
    c->sock.set_option(tcp::no_delay(true), ignored);
    c->remote_addr = EndpointAddr(ep);
    c->local_addr = EndpointAddr(c->sock.local_endpoint(ignored));
    auto st = co_await Upgrade(c, peer);
    if (!st) {
      c->sock.close(ignored);
      co_return Error::Wrap("upgrade " + addr.ToString(), st.error());
    }
    co_return Value(c);
  }

  Task<Status> ConnectImpl(std::shared_ptr<Host> host, AddrInfo info, Clock::time_point deadline) {
    if (closed) co_return kHostClosed;
    if (info.id == self->id_) co_return Error("cannot dial self");
    if (!info.addrs.empty()) self->peerstore_.AddAddrs(info.id, info.addrs, addr_ttl::kTemporary);
    // One dial per peer at a time; later callers wait for its outcome.
    while (dialing.count(info.id)) {
      if (BestConn(info.id)) co_return Ok();
      if (Clock::now() >= deadline) co_return kDeadlineExceeded;
      asio::steady_timer t(io());
      t.expires_after(std::chrono::milliseconds(20));
      co_await t.async_wait(kUseTuple);
    }
    if (BestConn(info.id)) co_return Ok();
    std::vector<Multiaddr> addrs = info.addrs;
    for (const auto& a : self->peerstore_.Addrs(info.id)) {
      if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
    }
    if (addrs.empty()) co_return Errorf("no addresses for peer %s", info.id.ToString().c_str());
    dialing.insert(info.id);
    Error last("no dialable address");
    deadline = std::min(deadline, Clock::now() + cfg().dial_timeout);
    for (const auto& a : addrs) {
      auto c = co_await DialAddr(host, info.id, a, deadline);
      if (c) {
        dialing.erase(info.id);
        if (closed) {
          CloseConn(*c);
          co_return kHostClosed;
        }
        Register(*c);
        co_return Ok();
      }
      last = c.error();
      if (Clock::now() >= deadline) break;
    }
    dialing.erase(info.id);
    co_return Error::Wrap("connect " + info.id.ToString(), last);
  }

  Task<void> HandleInboundConn(std::shared_ptr<Host> host, tcp::socket sock) {
    TaskCount counted(active_tasks);
    ++handshaking;
    auto c = std::make_shared<Conn>(host, std::move(sock), false);
    boost::system::error_code ignored;
    c->sock.set_option(tcp::no_delay(true), ignored);
    c->remote_addr = EndpointAddr(c->sock.remote_endpoint(ignored));
    c->local_addr = EndpointAddr(c->sock.local_endpoint(ignored));
    Status st = Ok();
    {
      Watchdog dog(io(), c, Clock::now() + cfg().handshake_timeout);
      st = co_await Upgrade(c, std::nullopt);
    }
    --handshaking;
    if (!st || closed) {
      c->sock.close(ignored);
      co_return;
    }
    Register(c);
  }

  Task<Result<StreamPtr>> NewStreamImpl(std::shared_ptr<Host> host, PeerId peer,
                                        std::vector<std::string> protocols,
                                        Clock::time_point deadline) {
    if (closed) co_return kHostClosed;
    if (protocols.empty()) co_return Error("no protocol given");
    auto c = BestConn(peer);
    if (!c) {
      AddrInfo info;
      info.id = peer;
      auto st = co_await ConnectImpl(host, std::move(info), deadline);
      if (!st) co_return st.error();
      c = BestConn(peer);
      if (!c) co_return Error("connection lost");
    }
    auto s = co_await OpenOn(c, std::move(protocols), deadline);
    if (!s) co_return Error::Wrap("new stream to " + peer.ToString(), s.error());
    co_return s;
  }

  Task<Result<Clock::duration>> PingImpl(std::shared_ptr<Host> host, PeerId peer,
                                         Clock::time_point deadline) {
    std::vector<std::string> protocols{std::string(kPingProtocol)};
    auto s = co_await NewStreamImpl(host, peer, std::move(protocols), deadline);
    if (!s) co_return s.error();
    (*s)->SetDeadline(deadline);
    std::string payload = RandomBytes(kPingSize);
    auto start = Clock::now();
    auto w = co_await (*s)->Write(payload);
    if (!w) co_return w.error();
    auto echo = co_await (*s)->ReadFull(kPingSize);
    if (!echo) co_return echo.error();
    auto rtt = Clock::now() - start;
    if (*echo != payload) co_return Error("ping: wrong echo");
    co_await (*s)->CloseWrite();
    co_return Value(rtt);
  }

  void CloseAll() {
    if (closed) return;
    closed = true;
    boost::system::error_code ignored;
    for (auto& a : acceptors) a->close(ignored);
    std::vector<std::shared_ptr<Conn>> all;
    for (auto& [p, list] : conns) all.insert(all.end(), list.begin(), list.end());
    for (auto& c : all) CloseConn(c);
  }
};

// ---------------------------------------------------------------- Stream

Stream::Stream(std::shared_ptr<StreamState> state) : s_(std::move(state)) {}

Stream::~Stream() {
  auto s = std::move(s_);
  if (!s) return;
  auto& io = s->io;
  if (io.get_executor().running_in_this_thread()) {
    Host::Impl::Release(std::move(s));
  } else {
    asio::post(io, [s]() mutable { Host::Impl::Release(std::move(s)); });
  }
}

Task<Result<std::string>> Stream::Read(size_t max) {
  co_return co_await OnContext(s_->io, Host::Impl::ReadImpl(s_, max));
}

namespace {
Task<Result<std::string>> ReadFullImpl(std::shared_ptr<StreamState> s, size_t n) {
  std::string out;
  while (out.size() < n) {
    auto chunk = co_await Host::Impl::ReadImpl(s, n - out.size());
    if (!chunk) co_return chunk.error();
    if (chunk->empty()) co_return Error("unexpected end of stream");
    out += *chunk;
  }
  co_return Value(std::move(out));
}

Task<Result<std::string>> ReadMessageImpl(std::shared_ptr<StreamState> s, size_t max) {
  std::string buf;
  for (;;) {
    auto len = encoding::ReadUvarint(buf);
    if (len) {
      if (len->value > max)
        co_return Errorf("message of %llu bytes exceeds %zu",
                         static_cast<unsigned long long>(len->value), max);
      size_t want = len->length + len->value;
      while (buf.size() < want) {
        auto chunk = co_await Host::Impl::ReadImpl(s, want - buf.size());
        if (!chunk) co_return chunk.error();
        if (chunk->empty()) co_return Error("unexpected end of stream inside a message");
        buf += *chunk;
      }
      // Bytes past the message belong to the next read.
      s->pre.insert(0, buf, want, std::string::npos);
      co_return Value(buf.substr(len->length, len->value));
    }
    if (!len.error().Is(encoding::ErrUvarintTruncated())) co_return len.error();
    auto chunk = co_await Host::Impl::ReadImpl(s, 1);
    if (!chunk) co_return chunk.error();
    if (chunk->empty()) {
      if (buf.empty()) co_return kEndOfStream;
      co_return Error("unexpected end of stream inside a message length");
    }
    buf += *chunk;
  }
}

Task<Result<std::string>> ReadAllImpl(std::shared_ptr<StreamState> s, size_t max) {
  std::string out;
  for (;;) {
    auto chunk = co_await Host::Impl::ReadImpl(s, 64 * 1024);
    if (!chunk) co_return chunk.error();
    if (chunk->empty()) break;
    out += *chunk;
    if (out.size() > max) co_return Errorf("stream data exceeds %zu bytes", max);
  }
  co_return Value(std::move(out));
}
}  // namespace

Task<Result<std::string>> Stream::ReadFull(size_t n) {
  co_return co_await OnContext(s_->io, ReadFullImpl(s_, n));
}

Task<Result<std::string>> Stream::ReadAll(size_t max) {
  co_return co_await OnContext(s_->io, ReadAllImpl(s_, max));
}

Task<Result<std::string>> Stream::ReadMessage(size_t max) {
  co_return co_await OnContext(s_->io, ReadMessageImpl(s_, max));
}

Task<Status> Stream::WriteMessage(std::string msg) {
  std::string framed = encoding::Uvarint(msg.size());
  framed += msg;
  co_return co_await OnContext(s_->io, Host::Impl::WriteImpl(s_, std::move(framed)));
}

Task<Status> Stream::Write(std::string data) {
  co_return co_await OnContext(s_->io, Host::Impl::WriteImpl(s_, std::move(data)));
}

Task<Status> Stream::CloseWrite() {
  co_return co_await OnContext(s_->io, Host::Impl::CloseWriteImpl(s_));
}

void Stream::Reset() {
  auto s = s_;
  if (s->io.get_executor().running_in_this_thread()) {
    Host::Impl::ResetState(*s);
  } else {
    asio::post(s->io, [s] { Host::Impl::ResetState(*s); });
  }
}

void Stream::SetDeadline(Clock::time_point deadline) {
  auto s = s_;
  if (s->io.get_executor().running_in_this_thread()) {
    s->deadline = deadline;
    s->WakeAll();  // waits re-arm with the new deadline
  } else {
    asio::post(s->io, [s, deadline] {
      s->deadline = deadline;
      s->WakeAll();
    });
  }
}

const std::string& Stream::protocol() const { return s_->protocol; }
const PeerId& Stream::remote_peer() const { return s_->conn->remote; }
const Multiaddr& Stream::remote_addr() const { return s_->conn->remote_addr; }

// ---------------------------------------------------------------- Host

Host::Host(asio::io_context& io, HostConfig config)
    : io_(io), config_(std::move(config)), impl_(std::make_unique<Impl>(this)) {
  id_ = PeerId::FromPublicKey(config_.identity.Public());
}

Host::~Host() = default;

namespace {

Task<void> AcceptLoop(std::shared_ptr<Host> host, Host::Impl* impl, tcp::acceptor* acceptor) {
  TaskCount counted(impl->active_tasks);
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(kUseTuple);
    if (impl->closed) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      // Out of descriptors or a transient failure: back off instead of spinning.
      asio::steady_timer t(host->context());
      t.expires_after(std::chrono::milliseconds(100));
      co_await t.async_wait(kUseTuple);
      continue;
    }
    if (impl->handshaking >= host->config().max_inbound_handshakes ||
        impl->conn_count >= host->config().max_connections) {
      boost::system::error_code ignored;
      sock.close(ignored);
      continue;
    }
    asio::co_spawn(host->context(), impl->HandleInboundConn(host, std::move(sock)), asio::detached);
  }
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

Result<std::shared_ptr<Host>> Host::New(asio::io_context& io, HostConfig config) {
  if (config.identity.Empty()) return Error("create host: no identity key");
  std::shared_ptr<Host> host(new Host(io, std::move(config)));
  for (const auto& text : host->config_.listen_addrs) {
    auto ma = Multiaddr::Parse(text);
    if (!ma) return Error::Wrap("listen address " + text, ma.error());
    auto hp = ma->TcpHostPort();
    if (!hp) return Errorf("listen address %s: not a TCP address", text.c_str());
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(hp->first, ec);
    if (ec) return Errorf("listen address %s: %s", text.c_str(), ec.message().c_str());
    auto acc = std::make_unique<tcp::acceptor>(io);
    tcp::endpoint ep(addr, hp->second);
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Errorf("listen %s: %s", text.c_str(), ec.message().c_str());
    host->impl_->listen_endpoints.push_back(acc->local_endpoint(ec));
    host->impl_->acceptors.push_back(std::move(acc));
  }
  host->SetStreamHandler(std::string(kIdentifyProtocol), [impl = host->impl_.get()](StreamPtr s) {
    return impl->ServeIdentify(std::move(s));
  });
  host->SetStreamHandler(
      std::string(kIdentifyPushProtocol),
      [impl = host->impl_.get()](StreamPtr s) { return impl->ServeIdentifyPush(std::move(s)); });
  host->SetStreamHandler(std::string(kPingProtocol),
                         [](StreamPtr s) { return ServePing(std::move(s)); });
  for (auto& acc : host->impl_->acceptors) {
    asio::co_spawn(io, AcceptLoop(host, host->impl_.get(), acc.get()), asio::detached);
  }
  return host;
}

Task<Status> Host::Connect(AddrInfo info, Clock::time_point deadline) {
  co_return co_await OnContext(io_,
                               impl_->ConnectImpl(shared_from_this(), std::move(info), deadline));
}

Task<Result<StreamPtr>> Host::NewStream(PeerId peer, std::vector<std::string> protocols,
                                        Clock::time_point deadline) {
  co_return co_await OnContext(io_, impl_->NewStreamImpl(shared_from_this(), std::move(peer),
                                                         std::move(protocols), deadline));
}

Task<Result<Clock::duration>> Host::Ping(PeerId peer, Clock::time_point deadline) {
  co_return co_await OnContext(io_, impl_->PingImpl(shared_from_this(), std::move(peer), deadline));
}

void Host::SetStreamHandler(std::string protocol, StreamHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[std::move(protocol)] = std::move(handler);
}

void Host::RemoveStreamHandler(const std::string& protocol) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers.erase(protocol);
}

std::vector<std::string> Host::Protocols() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [p, h] : impl_->handlers) out.push_back(p);
  return out;
}

Connectedness Host::ConnectednessTo(const PeerId& peer) const {
  std::lock_guard lock(impl_->mu);
  const auto& c = impl_->connected;
  return std::find(c.begin(), c.end(), peer) != c.end() ? Connectedness::kConnected
                                                        : Connectedness::kNotConnected;
}

std::vector<PeerId> Host::Peers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connected;
}

namespace {
template <class F>
void RunOnContext(asio::io_context& io, F f) {
  if (io.get_executor().running_in_this_thread()) {
    f();
  } else {
    asio::post(io, std::move(f));
  }
}
}  // namespace

void Host::ClosePeer(const PeerId& peer) {
  auto host = shared_from_this();
  RunOnContext(io_, [host, peer] {
    auto it = host->impl_->conns.find(peer);
    if (it == host->impl_->conns.end()) return;
    auto list = it->second;
    for (auto& c : list) host->impl_->CloseConn(c);
  });
}

int Host::Subscribe(PeerEventHandler handler) {
  std::lock_guard lock(impl_->mu);
  int h = impl_->next_sub++;
  impl_->subscribers[h] = std::move(handler);
  return h;
}

void Host::Unsubscribe(int handle) {
  std::lock_guard lock(impl_->mu);
  impl_->subscribers.erase(handle);
}

void Host::Close() {
  auto host = shared_from_this();
  RunOnContext(io_, [host] { host->impl_->CloseAll(); });
}

bool Host::Shutdown(std::chrono::milliseconds timeout) {
  Close();
  auto until = Clock::now() + timeout;
  while (impl_->active_tasks.load() > 0) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<Multiaddr> Host::Addrs() const {
  std::vector<Multiaddr> out;
  for (const auto& ep : impl_->listen_endpoints) {
    if (!ep.address().is_unspecified()) {
      out.push_back(EndpointAddr(ep));
      continue;
    }
    // A wildcard listener is reachable at every address of this machine.
    ifaddrs* ifs = nullptr;
    if (getifaddrs(&ifs) != 0) continue;
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
      if (!i->ifa_addr) continue;
      if (ep.address().is_v4() && i->ifa_addr->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
        out.push_back(Multiaddr::FromTcp(a.to_string(), ep.port()));
      } else if (ep.address().is_v6() && i->ifa_addr->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sin6->sin6_addr, 16);
        asio::ip::address_v6 a(b);
        if (a.is_link_local()) continue;
        out.push_back(Multiaddr::FromTcp(a.to_string(), ep.port()));
      }
    }
    freeifaddrs(ifs);
  }
  return out;
}

}  // namespace talvenor::platform::p2p
