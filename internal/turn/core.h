// The relay's rules without sockets: allocations (RFC 8656 over UDP), their permissions and
// channels, the long-term credential check with the time-limited username rule, nonces, lifetimes
// and the bounds on what one user or one source address may hold. The socket layer (server.cpp)
// feeds it datagrams and carries out what it asks through Io; tests feed it directly, with their
// own clock.
//
// Rules worth knowing:
//   - Every request but Binding is authenticated: no MESSAGE-INTEGRITY gets 401 with REALM and a
//     NONCE; a stale or foreign nonce 438; a username outside the rule (credentials.h), another
//     realm or a wrong integrity 401. A request on an allocation made under another username 441.
//   - Nonces are stateless: an expiry and a MAC over it and the client's address, under a key of
//     this core.
//   - Peers in 127.0.0.0/8 (unless allow_loopback_peers), 0.0.0.0/8, 224.0.0.0/4 and 169.254.0.0/16
//     are refused (403): a relay that reaches the node's own loopback services, or link-local and
//     multicast neighbours, would be a way into the node's network. Only IPv4 is relayed (440,
//     443).
//   - An allocation lasts 600 s unless refreshed (at most 3600 s per refresh), a permission 300 s,
//     a channel binding 600 s. EVEN-PORT gets an even port; reserving the next one (its R bit) is
//     not offered (508), nor are RESERVATION-TOKEN and DONT-FRAGMENT (420 Unknown Attribute).
//   - Bounds: allocations per user (the public-key half of the username, so fresh credentials do
//     not buy more) and per client IP address give 486; permissions and channels per allocation,
//     and relay ports running out, give 508.
//
// Threads: one caller at a time (the server runs it on one event loop). Io is called back from
// inside OnClientDatagram, OnPeerDatagram and Expire.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/clock/clock.h"
#include "platform/errors/errors.h"
#include "platform/stun/stun.h"

namespace talvenor::turn {

namespace asio = platform::asio;
using Endpoint = platform::stun::Endpoint;
using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kDefaultLifetime{600};
inline constexpr std::chrono::seconds kMaxLifetime{3600};
inline constexpr std::chrono::seconds kPermissionLifetime{300};
inline constexpr std::chrono::seconds kChannelLifetime{600};
inline constexpr std::chrono::seconds kNonceLifetime{600};

struct Limits {
  size_t allocations_per_user = 10;
  size_t allocations_per_address = 20;
  size_t permissions_per_allocation = 64;
  size_t channels_per_allocation = 64;
};

struct CoreConfig {
  // The relayed address clients are told (the node's public host); only its IP is used.
  asio::ip::address_v4 relay_ip;
  // The TURN secret (credentials.h). Never logged.
  std::string secret;
  bool allow_loopback_peers = false;
  Limits limits;
  // Unix time for credential expiry and nonces; empty means the system clock.
  platform::WallClock wall_clock;
};

// What the core asks of its sockets. Sends are best effort (UDP): a failure is not reported.
class Io {
 public:
  virtual ~Io() = default;
  // Sends head followed by body (either may be empty) from the listening socket.
  virtual void SendToClient(const Endpoint& to, std::string_view head, std::string_view body) = 0;
  // Sends data to a peer from relay `relay`'s socket.
  virtual void SendToPeer(uint64_t relay, const Endpoint& to, std::string_view data) = 0;
  // Opens a relay socket on a free port of the range (an even one when asked) for relay `relay`;
  // its datagrams come back through OnPeerDatagram. Returns the port, or an error when none is
  // free.
  virtual platform::Result<uint16_t> OpenRelay(uint64_t relay, bool even) = 0;
  virtual void CloseRelay(uint64_t relay) = 0;
};

// True when the relay refuses to send to this address (see above).
bool PeerRefused(const asio::ip::address& peer, bool allow_loopback);

class Core {
 public:
  Core(CoreConfig config, Io* io);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // A datagram that arrived on the listening port.
  void OnClientDatagram(Clock::time_point now, const Endpoint& from, std::string_view datagram);
  // A datagram that arrived on relay `relay`'s port.
  void OnPeerDatagram(Clock::time_point now, uint64_t relay, const Endpoint& from,
                      std::string_view datagram);
  // Ends allocations whose lifetime is over (closing their relays) and drops expired permissions
  // and channels. The server calls it every second.
  void Expire(Clock::time_point now);

  size_t allocation_count() const;

  struct Allocation;

 private:
  struct EndpointHash {
    size_t operator()(const Endpoint& e) const;
  };
  struct Auth;

  void HandleRequest(Clock::time_point now, const Endpoint& from,
                     const platform::stun::Message& msg);
  void HandleSend(Clock::time_point now, const Endpoint& from, const platform::stun::Message& msg);
  void HandleChannelData(Clock::time_point now, const Endpoint& from, std::string_view datagram);
  bool Authenticate(const Endpoint& from, const platform::stun::Message& msg,
                    const Allocation* existing, Auth* auth);
  void Allocate(Clock::time_point now, const Endpoint& from, const platform::stun::Message& msg,
                const Auth& auth);
  void Refresh(Clock::time_point now, Allocation& a, const platform::stun::Message& msg,
               const Auth& auth);
  void CreatePermission(Clock::time_point now, Allocation& a, const platform::stun::Message& msg,
                        const Auth& auth);
  void ChannelBind(Clock::time_point now, Allocation& a, const platform::stun::Message& msg,
                   const Auth& auth);
  void Binding(const Endpoint& from, const platform::stun::Message& msg);
  // An error response; with auth, it carries the integrity of the request's key.
  void ReplyError(const Endpoint& to, const platform::stun::Message& req, int code,
                  const Auth* auth);
  void ReplyChallenge(const Endpoint& to, const platform::stun::Message& req, int code);
  // Closes the integrity and fingerprint of builder_'s message and sends it.
  void Finish(platform::stun::Builder& b, const Endpoint& to, const platform::stun::Message& req,
              const Auth* auth);
  std::string NewNonce(const Endpoint& client) const;
  bool NonceValid(std::string_view nonce, const Endpoint& client) const;
  void Remove(std::unordered_map<Endpoint, std::unique_ptr<Allocation>, EndpointHash>::iterator it);
  int64_t UnixNow() const;

  CoreConfig config_;
  Io* io_;
  std::string nonce_key_;
  uint64_t next_relay_ = 1;
  std::unordered_map<Endpoint, std::unique_ptr<Allocation>, EndpointHash> allocations_;
  std::unordered_map<uint64_t, Allocation*> by_relay_;
  std::unordered_map<std::string, size_t> per_user_;
  std::unordered_map<uint32_t, size_t> per_address_;
  // Every reply is built here, so replying allocates only while the buffer grows.
  std::string out_;
};

}  // namespace talvenor::turn
