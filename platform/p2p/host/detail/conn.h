// The host's internals: a connection and its streams, and the operations the host's files share.
// Everything of a connection and of its streams is used on the connection's context only, unless
// its comment says otherwise.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/p2p/host/host.h"
#include "platform/p2p/multistream/multistream.h"
#include "platform/p2p/noise/noise.h"
#include "platform/p2p/yamux/yamux.h"

namespace talvenor::platform::p2p::detail {

using tcp = asio::ip::tcp;
inline constexpr Clock::time_point kNever = Clock::time_point::max();

// Plaintext sealed and written per step of a connection's writer.
inline constexpr size_t kWriteBatch = 512 * 1024;
// Stream data queued ahead of the writer before writers wait: a large window then does not turn
// into a large queue built before anything is sent, and what is queued stays in cache for sealing.
inline constexpr size_t kMaxOutbox = 2 * kWriteBatch;
// Writes at least this large are sealed from the writer's own buffer instead of being copied.
inline constexpr size_t kDirectWrite = 16 * 1024;

template <class T>
Result<T> Value(T v) {
  return Result<T>(boost::system::in_place_value, std::move(v));
}

// Runs t on io's thread: directly when already there, else spawned there and awaited. Decided
// where it is called, so the caller awaits the result at once, on the same thread.
template <class T>
Task<T> OnContext(asio::io_context& io, Task<T> t) {
  // Already there (the common case for a stream's own operations): no wrapping frame.
  if (io.get_executor().running_in_this_thread()) return t;
  return runtime::AwaitOn(io, std::move(t));
}

template <class F>
void RunOnContext(asio::io_context& io, F f) {
  if (io.get_executor().running_in_this_thread()) {
    f();
  } else {
    asio::post(io, std::move(f));
  }
}

struct Conn;

// One unit of a connection's load (Conn::load) for as long as it lives; it keeps the connection
// alive, so it may outlive every other handle of it.
class LoadMark {
 public:
  LoadMark() = default;
  explicit LoadMark(std::shared_ptr<std::atomic<uint32_t>> load) : load_(std::move(load)) {
    load_->fetch_add(1, std::memory_order_relaxed);
  }
  LoadMark(LoadMark&&) noexcept = default;
  LoadMark& operator=(LoadMark&& o) noexcept {
    if (this != &o) {
      Release();
      load_ = std::move(o.load_);
    }
    return *this;
  }
  ~LoadMark() { Release(); }

 private:
  void Release() {
    if (load_) load_->fetch_sub(1, std::memory_order_relaxed);
    load_.reset();
  }
  std::shared_ptr<std::atomic<uint32_t>> load_;
};

struct StreamState {
  StreamState(std::shared_ptr<Conn> c, uint32_t i);
  asio::io_context& io;  // the connection's
  std::shared_ptr<Conn> conn;
  uint32_t id;
  std::string protocol;
  std::string pre;  // bytes read past the protocol negotiation
  // Set on a stream opened optimistically: the dialer's proposal went out without waiting, and
  // the listener's answer is taken off the front of what the stream reads first.
  std::optional<multistream::Dialer> answer;
  // Negotiation bytes held back to leave in the frame of the stream's first data (or of its
  // half-close); sent on their own only before the stream waits to read.
  std::string unsent;
  asio::steady_timer read_signal, write_signal;
  Clock::time_point deadline = kNever;
  bool local_reset = false;
  bool write_closed = false;
  bool send_waiting = false;  // in the connection's send_waiters
  // Set once, before the stream is handed out, on a stream this host opened.
  LoadMark load;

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
    for (;;) {
      noise::Frame f = noise::TakeFrame(std::string_view(data.get() + scan, tail - scan));
      if (!f.complete) break;
      scan += f.consumed;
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

// What a connection reports to the host that owns it, on the connection's context.
class ConnOwner {
 public:
  // The remote side opened a stream: the host negotiates it and runs its handler.
  virtual void IncomingStream(std::shared_ptr<StreamState> s) = 0;
  // The connection closed (called once).
  virtual void Closed(std::shared_ptr<Conn> c) = 0;
  // Identify of the connection's peer went into the peer store.
  virtual void Identified(const PeerId& peer) = 0;

 protected:
  ~ConnOwner() = default;
};

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(std::shared_ptr<ConnOwner> owner, asio::io_context& io, tcp::socket s, bool outbound,
       const HostConfig& cfg)
      : io(io),
        owner(std::move(owner)),
        sock(std::move(s)),
        outbound(outbound),
        write_timeout(cfg.write_timeout),
        workers(cfg.workers),
        write_signal(io) {}

  asio::io_context& io;
  // Shares the host's ownership; cleared on close, which breaks the host <-> conn cycle.
  std::shared_ptr<ConnOwner> owner;
  tcp::socket sock;
  bool outbound;
  const Clock::duration write_timeout;
  runtime::WorkerPool* const workers;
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
  asio::steady_timer keepalive{io};
  asio::steady_timer write_deadline{io};
  std::shared_ptr<RecvBlock> inq;  // the block the reader fills; the opener works through it
  std::shared_ptr<RecvBlock> spare_block;
  bool read_eof = false;
  asio::steady_timer inq_signal{io};
  asio::steady_timer space_signal{io};
  asio::steady_timer drain_signal{io};  // the writer took queued frames
  bool closed = false;
  bool close_after_flush = false;
  bool registered = false;
  // False once closed or told by the remote side that no more streams are welcome; read from
  // any thread, to pick a connection for a new stream.
  std::atomic<bool> usable{true};
  // Streams this host opened on the connection that are still held: read from any thread, to
  // give a new stream the least busy connection to the peer.
  std::atomic<uint32_t> load{0};
  uint32_t next_ping = 1;
  Clock::time_point last_activity = Clock::now();
  bool fail_open_for_test = false;

  void KickWriter() { write_signal.cancel(); }
};

// Closes the connection's socket when the deadline passes while the watchdog is alive: bounds a
// dial and an upgrade.
class Watchdog {
 public:
  Watchdog(const std::shared_ptr<Conn>& c, Clock::time_point deadline)
      : timer_(std::make_shared<asio::steady_timer>(c->io)) {
    timer_->expires_at(deadline);
    std::weak_ptr<Conn> weak = c;
    timer_->async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto conn = weak.lock()) {
        boost::system::error_code ignored;
        conn->sock.close(ignored);
      }
    });
  }
  ~Watchdog() { timer_->cancel(); }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
};

// ---- addrs.cpp

// The TCP multiaddr of an endpoint (IPv4-mapped addresses as IPv4).
Multiaddr EndpointAddr(const tcp::endpoint& ep);
// Listen endpoints as others can dial them: a wildcard one as every address of this machine.
std::vector<Multiaddr> ListenAddrs(const std::vector<tcp::endpoint>& endpoints);

// ---- secure_conn.cpp: the pipeline of an upgraded connection

// Hands what the upgrade read past its end to the session and the receive block; once, before
// the loops start. False when the session refused those bytes: only the writer is to run then,
// to flush the session's go-away before the connection closes.
bool StartPipeline(const std::shared_ptr<Conn>& c);
// Reads ciphertext from the socket into the receive block.
Task<void> ReadLoop(std::shared_ptr<Conn> c);
// Opens what the reader received and feeds it to the session.
Task<void> OpenLoop(std::shared_ptr<Conn> c);
// Seals and writes the send queue.
Task<void> WriteLoop(std::shared_ptr<Conn> c);
// Pings an idle connection every interval and closes one that stopped answering.
Task<void> KeepAlive(std::shared_ptr<Conn> c, Clock::duration interval);
// Moves what the session queued last behind the pieces already waiting for the writer.
void TakeOutbox(Conn& c);
// Closes the socket, wakes every waiter and reports to the owner; idempotent.
void CloseConn(const std::shared_ptr<Conn>& c);

// ---- upgrade.cpp: multistream /noise, the Noise XX handshake, multistream /yamux/1.0.0

// On success the connection has its remote identity, its ciphers and its session.
Task<Status> Upgrade(std::shared_ptr<Conn> c, const HostConfig* cfg, PeerId self,
                     std::optional<PeerId> expected);

// ---- stream.cpp

// Applies the session's events to the connection's streams.
void Dispatch(const std::shared_ptr<Conn>& c, std::vector<yamux::Event>& events);
// Opens a stream and negotiates the first protocol of the list the peer accepts.
Task<Result<StreamPtr>> OpenStream(std::shared_ptr<Conn> c, std::vector<std::string> protocols,
                                   Clock::time_point deadline, Clock::duration negotiate_timeout);
// Opens a stream for the first protocol of the list without waiting for the peer's answer: the
// header and the proposal are queued now, ahead of whatever the caller writes, and the first read
// takes the answer (a refusal fails that read with ErrProtocolsNotSupported()).
Result<StreamPtr> OpenStreamOptimistic(const std::shared_ptr<Conn>& c,
                                       std::vector<std::string> protocols);
// Answers the negotiation of a stream the remote side opened.
Task<Status> AcceptStream(std::shared_ptr<StreamState> s, multistream::Listener listener,
                          Clock::time_point deadline);

// ---- identify_ping.cpp

// Asks the peer of a new connection who it is.
Task<void> IdentifyPeer(std::shared_ptr<Host> host, std::shared_ptr<Conn> c);
// Sets the handlers of identify, identify push and ping.
void ServeIdentifyAndPing(Host& host);
// One ping exchange on a ping stream.
Task<Result<Clock::duration>> PingOnce(StreamPtr s, Clock::time_point deadline);

// What the host's files reach inside Host and Stream.
struct Access {
  static StreamPtr NewStream(std::shared_ptr<StreamState> s) {
    return std::make_shared<Stream>(StreamKey(), std::move(s));
  }
  static const std::shared_ptr<StreamState>& State(const Stream& s) { return s.state(); }
  // For tests: the opener of every connection to the peer fails as a programming fault would.
  static void FailOpenLoopsForTest(Host& host, const PeerId& peer);
  // For tests: the connection the stream rides on closes (on its context), as a lost one would.
  static void CloseConnectionOfForTest(const Stream& s) {
    auto c = s.state()->conn;
    RunOnContext(c->io, [c] { CloseConn(c); });
  }
};

}  // namespace talvenor::platform::p2p::detail
