// The libp2p host the node's peer-to-peer parts share: TCP transport, multistream-select, Noise,
// yamux, identify and ping, a peer store, protocol stream handlers and connection events.
//
// Threading: the host listens on its first context, and every connection lives on one of its
// contexts (those of the runtime::IoPool it was built on, handed out in turn, or its one
// io_context) for life: the connection's reading, sealing, writing and streams all run there.
// Every awaitable operation may be awaited from any executor (it hops to the connection's context
// and back); the plain accessors are thread-safe. Stream handlers run on their connection's
// context, one task per stream. Every task the host starts belongs to its task group: Shutdown()
// cancels and awaits them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/errors/errors.h"
#include "platform/p2p/keys/keys.h"
#include "platform/p2p/multiformats/multiformats.h"
#include "platform/p2p/peerstore/peerstore.h"
#include "platform/runtime/runtime.h"

namespace talvenor::platform::p2p {

using Clock = std::chrono::steady_clock;
using peerstore::PeerStore;
namespace addr_ttl = peerstore::addr_ttl;

inline constexpr std::string_view kIdentifyProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kIdentifyPushProtocol = "/ipfs/id/push/1.0.0";
inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";

// A peer and the transport addresses it can be reached at.
struct AddrInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;
};
// From "/ip4/.../tcp/.../p2p/<id>": the peer and the address without its /p2p part.
Result<AddrInfo> AddrInfoFromMultiaddr(const Multiaddr& addr);
Result<AddrInfo> AddrInfoFromString(std::string_view text);

class Host;
namespace detail {
struct StreamState;
struct Access;
// Only the host's internals can make one, so streams come from the host alone.
class StreamKey {
  StreamKey() = default;
  friend struct Access;
};
}  // namespace detail

// One protocol stream. Reads and writes are awaitable; a deadline (SetDeadline) bounds every
// later wait, and an expired deadline fails the operation with ErrDeadlineExceeded(). Dropping the
// last handle of a stream that is not closed both ways resets it.
class Stream {
 public:
  Stream(detail::StreamKey, std::shared_ptr<detail::StreamState> state);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Up to max bytes; an empty result means the remote side closed its write half (EOF).
  Task<Result<std::string>> Read(size_t max = 64 * 1024);
  // Exactly n bytes; EOF before that is an error.
  Task<Result<std::string>> ReadFull(size_t n);
  // Everything until EOF; more than max bytes is an error.
  Task<Result<std::string>> ReadAll(size_t max);
  // One message behind an unsigned-varint length (the framing of identify, the DHT and gossip);
  // a length above max is refused before anything is buffered. EOF before a message starts
  // gives an empty result with ErrEndOfStream(); EOF inside one is an error.
  Task<Result<std::string>> ReadMessage(size_t max);
  // Queues data under the flow-control window; waits while the remote window is closed or the
  // connection's send queue is full.
  Task<Status> Write(std::string data);
  // Writes varint(len(msg)) msg.
  Task<Status> WriteMessage(std::string msg);
  // Half-close: the remote side reads EOF; reading goes on.
  Task<Status> CloseWrite();
  // Write, then CloseWrite, in one go: the half-close rides on the frame of the last data. A
  // failure leaves the stream open for writing, so the remote side never reads the part that went
  // out as the whole.
  Task<Status> WriteAndClose(std::string data);
  // Abandons the stream both ways.
  void Reset();

  void SetDeadline(Clock::time_point deadline);
  const std::string& protocol() const;
  const PeerId& remote_peer() const;
  const Multiaddr& remote_addr() const;
  // The context of the stream's connection: a caller with several operations on the stream runs
  // them there (runtime::AwaitOn) to hop once instead of once per operation.
  asio::io_context& context() const;

 private:
  friend struct detail::Access;
  // The host's internal state of this stream.
  const std::shared_ptr<detail::StreamState>& state() const { return s_; }
  std::shared_ptr<detail::StreamState> s_;
};
using StreamPtr = std::shared_ptr<Stream>;
// Runs once per inbound stream of its protocol; the stream is already negotiated.
using StreamHandler = std::function<Task<void>(StreamPtr)>;
// Connected (true) and disconnected (false) peers. Called on the context of the connection that
// changed the peer's state, one call at a time and in the order of the changes; it must not block.
using PeerEventHandler = std::function<void(const PeerId&, bool connected)>;
// A peer whose identify (asked on each new connection, or pushed by the peer) has just been
// applied to the peer store. Called on that connection's context; it must not block.
using IdentifyHandler = std::function<void(const PeerId&)>;

enum class Connectedness { kNotConnected, kConnected };

// "i/o deadline reached": a stream's deadline, or the deadline of a dial another caller runs.
const Error& ErrDeadlineExceeded();
// "stream reset": either side abandoned the stream.
const Error& ErrStreamReset();
// "protocols not supported": the peer answered "na" to every protocol offered (multistream's
// own sentinel).
const Error& ErrProtocolsNotSupported();
// "host closed".
const Error& ErrHostClosed();
// "end of stream": EOF where a whole message could have started (Stream::ReadMessage).
const Error& ErrEndOfStream();

struct HostConfig {
  PrivateKey identity;
  // e.g. "/ip4/0.0.0.0/tcp/8766"; port 0 picks a free port.
  std::vector<std::string> listen_addrs;
  std::string agent_version = "talvenor/1.0.0";
  std::string protocol_version = "ipfs/0.1.0";
  // Upgrading an inbound connection: short, so that a peer that goes silent gives its handshake
  // slot back soon (an honest upgrade takes a few round trips).
  Clock::duration handshake_timeout = std::chrono::seconds(5);
  Clock::duration dial_timeout = std::chrono::seconds(10);
  Clock::duration negotiate_timeout = std::chrono::seconds(10);
  // Inbound connections still in their handshake; more are closed at once.
  size_t max_inbound_handshakes = 256;
  // The same for one source address (IPv6: one /64), so that one address holding half-open
  // connections cannot lock everyone else out. 0: no limit of its own.
  size_t max_inbound_handshakes_per_address = 8;
  // Connections at once (both directions); inbound ones past it are refused.
  size_t max_connections = 1024;
  size_t max_streams_per_conn = 512;
  // A connection lives on one thread, so one busy peer would keep one thread of each side busy:
  // once every connection to a peer carries this many streams this host opened, another one is
  // dialled beside them, up to max_conns_per_peer (and no more than the host has contexts). New
  // optimistic streams take the least busy connection; negotiated ones stay on the first. The
  // peer stays one peer to everything else.
  size_t busy_conn_streams = 8;
  size_t max_conns_per_peer = 4;
  uint32_t stream_receive_window = 256 * 1024;
  // A connection whose writes stall this long (the peer stopped reading) is closed.
  Clock::duration write_timeout = std::chrono::seconds(10);
  // Yamux keep-alive pings on idle connections; zero disables them.
  Clock::duration keepalive_interval = std::chrono::seconds(30);
  // Threads that seal and open large batches while the connection's own thread goes on reading
  // and writing. It must outlive the host's tasks (stop it after Shutdown()); null seals and opens
  // everything on the connection's thread.
  runtime::WorkerPool* workers = nullptr;
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  // Builds the host and starts listening on every listen address; connections are spread over
  // the pool's contexts.
  static Result<std::shared_ptr<Host>> New(runtime::IoPool& pool, HostConfig config);
  // The same with every connection on one context.
  static Result<std::shared_ptr<Host>> New(asio::io_context& io, HostConfig config);
  ~Host();

  const PeerId& ID() const { return id_; }
  const PrivateKey& identity() const { return config_.identity; }
  // Listen addresses as others can dial them (0.0.0.0 expanded to this machine's addresses).
  std::vector<Multiaddr> Addrs() const;
  PeerStore& peerstore() { return peerstore_; }
  // The context the host listens on (its first one).
  asio::io_context& context() { return io_; }
  const HostConfig& config() const { return config_; }

  // Makes sure a connection to the peer exists, dialling its addresses (given and known). One
  // dial per peer runs at a time; other callers wait for it (or for a connection from the peer).
  Task<Status> Connect(AddrInfo info, Clock::time_point deadline);
  // Opens a stream for the first protocol of the list the peer accepts, connecting if needed, on
  // the peer's first connection.
  Task<Result<StreamPtr>> NewStream(PeerId peer, std::vector<std::string> protocols,
                                    Clock::time_point deadline);
  // Opens a stream for one protocol without waiting a round trip for the peer's answer
  // (multistream-select's optimistic form): the proposal goes out ahead of the first write, and a
  // peer that does not speak the protocol fails the first read with ErrProtocolsNotSupported().
  // For a caller that writes first and knows the peer speaks the protocol. Of several connections
  // to the peer it takes the least busy one, or the calling thread's own while that one is not
  // busier by more than busy_conn_streams; these streams are what makes a peer busy.
  Task<Result<StreamPtr>> NewStreamOptimistic(PeerId peer, std::string protocol,
                                              Clock::time_point deadline);
  // The context of the least busy connection to the peer, which a new stream opened from there
  // takes, or null when there is none: a caller with several operations on a stream it is about to
  // open runs them all there (runtime::AwaitOn), hopping once instead of once for the open and once
  // for the rest.
  asio::io_context* ConnectionContext(const PeerId& peer) const;
  // Round trip of one ping.
  Task<Result<Clock::duration>> Ping(PeerId peer, Clock::time_point deadline);

  void SetStreamHandler(std::string protocol, StreamHandler handler);
  void RemoveStreamHandler(const std::string& protocol);
  std::vector<std::string> Protocols() const;

  Connectedness ConnectednessTo(const PeerId& peer) const;
  std::vector<PeerId> Peers() const;
  // Open connections to the peer (more than one while it is busy).
  size_t ConnectionCount(const PeerId& peer) const;
  // Closes every connection to the peer (each on its context: called from elsewhere, it happens
  // soon after the call returns).
  void ClosePeer(const PeerId& peer);
  // Returns a handle for Unsubscribe.
  int Subscribe(PeerEventHandler handler);
  int SubscribeIdentify(IdentifyHandler handler);
  // Ends a subscription of either kind.
  void Unsubscribe(int handle);

  // Stops listening and closes every connection (on their contexts, like ClosePeer). The host's
  // tasks then end by themselves; nothing is waited for.
  void Close();
  // Close(), then cancels the host's tasks and waits up to timeout for them to end; true when
  // they did. Call it from outside the host's contexts while they still run.
  bool Shutdown(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  friend struct detail::Access;
  Host(std::vector<asio::io_context*> contexts, HostConfig config);
  static Result<std::shared_ptr<Host>> Start(std::vector<asio::io_context*> contexts,
                                             HostConfig config);

  asio::io_context& io_;
  HostConfig config_;
  PeerId id_;
  PeerStore peerstore_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvenor::platform::p2p
