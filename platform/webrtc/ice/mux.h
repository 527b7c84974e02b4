// One UDP port shared by every peer connection of the node. A Binding request is routed by the
// ufrag its USERNAME names; everything else (DTLS, SRTP, SRTCP, STUN indications) by its source
// address, which a session owns only after a check from it passed that session's authentication.
// So a datagram from an address nobody has proven is dropped, and a peer cannot take over another
// peer's address without that peer's ICE password.
//
// Demux is the routing table without sockets; UdpMux puts it on a socket.
//
// Threads: a Demux and everything of a UdpMux but Listen and Close belong to the socket's event
// loop; sessions are called there. Work from elsewhere is posted to executor().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/errors/errors.h"
#include "platform/runtime/runtime.h"
#include "platform/stun/stun.h"

namespace talvenor::platform::webrtc::ice {

using Endpoint = stun::Endpoint;

// A peer connection as the shared socket sees it.
class MuxSession {
 public:
  virtual ~MuxSession() = default;
  // A Binding request naming this session's ufrag. True when the check was authenticated: the
  // source's other datagrams come to this session from then on.
  virtual bool OnCheck(const stun::Message& request, const Endpoint& from) = 0;
  // Any other datagram from an address this session has proven.
  virtual void OnDatagram(std::string_view datagram, const Endpoint& from) = 0;
};

class Demux {
 public:
  // At most this many addresses per session; a session proving one more forgets its oldest.
  static constexpr size_t kMaxAddressesPerSession = 16;

  // False when the ufrag is already taken.
  bool Add(std::string ufrag, MuxSession* session);
  // Forgets the session's ufrag and addresses; nothing reaches it afterwards.
  void Remove(MuxSession* session);

  void Dispatch(std::string_view datagram, const Endpoint& from);

  size_t sessions() const { return by_ufrag_.size(); }
  size_t addresses() const { return by_address_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct EndpointHash {
    size_t operator()(const Endpoint& e) const;
  };
  struct Owned {
    std::string ufrag;
    std::vector<Endpoint> addresses;  // oldest first
  };
  void Bind(const Endpoint& from, MuxSession* session);

  std::unordered_map<std::string, MuxSession*, Hash, std::equal_to<>> by_ufrag_;
  std::unordered_map<Endpoint, MuxSession*, EndpointHash> by_address_;
  std::unordered_map<MuxSession*, Owned> owned_;
};

class UdpMux {
 public:
  ~UdpMux();
  UdpMux(const UdpMux&) = delete;
  UdpMux& operator=(const UdpMux&) = delete;

  // Binds `at` and starts reading on `context`. Error: "listen udp4 <at>: <cause>".
  static Result<std::unique_ptr<UdpMux>> Listen(asio::io_context& context, const Endpoint& at);

  Endpoint local_endpoint() const;
  asio::any_io_executor executor() const;
  Demux& demux();

  // Sends at once, without blocking: a datagram the kernel cannot take now is dropped, as UDP
  // may drop it anyway, so nothing queues behind a slow path.
  void Send(std::string_view datagram, const Endpoint& to);

  // Stops reading and closes the socket; waits (up to 2 seconds) for the loop to let go. From a
  // thread that does not run the loop. Idempotent.
  void Close();

  struct Impl;

 private:
  explicit UdpMux(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvenor::platform::webrtc::ice
