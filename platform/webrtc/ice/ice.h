// ICE-lite (RFC 8445 section 2.5) for one peer connection, without sockets: the node never sends
// checks; it answers the peer's Binding requests, learns from the authenticated ones which
// addresses belong to the peer, takes the pair the peer nominates (USE-CANDIDATE), and keeps
// consent (RFC 7675) fresh for as long as authenticated checks keep coming.
//
// A lite agent is always the controlled side: a request that claims the controlled role too is
// answered 487 (Role Conflict), since a lite agent cannot take the other role.
//
// Thread-safety: an Agent belongs to one caller (the shared UDP socket's loop).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/stun/stun.h"

namespace talvenor::platform::webrtc::ice {

using Endpoint = stun::Endpoint;
using Clock = std::chrono::steady_clock;

// Consent lapses when no authenticated check has come for this long (RFC 7675 section 5.1).
inline constexpr std::chrono::seconds kConsentTimeout{30};
// At most this many peer addresses are remembered: a browser offers a handful of candidates.
inline constexpr size_t kMaxAddresses = 16;

struct Credentials {
  std::string ufrag;
  std::string pwd;
};

// Fresh local credentials from the system's random source: a ufrag of 8 and a password of 24
// ice-chars (RFC 8839 asks for at least 4 and 22, and 24 carries 144 random bits).
Result<Credentials> NewCredentials();

// The ufrag a Binding request is meant for: USERNAME's part before the colon, or empty.
std::string_view TargetUfrag(const stun::Message& request);

// "<foundation> 1 udp <priority> <ip> <port> typ host" for an a=candidate line.
std::string HostCandidate(const Endpoint& at, int index);

// The addresses the host candidates of the shared port name, from the host's IPv4 interface
// addresses: loopback ones only when `include_loopback`; the others replaced by `advertise_ip`
// when one is given (the host sits behind a 1:1 NAT, so its own addresses reach nobody), each
// address once.
std::vector<Endpoint> CandidateAddresses(std::span<const asio::ip::address_v4> interfaces,
                                         uint16_t port,
                                         std::optional<asio::ip::address_v4> advertise,
                                         bool include_loopback);
// The IPv4 addresses of the host's interfaces that are up.
std::vector<asio::ip::address_v4> InterfaceAddresses();

struct Outcome {
  bool respond = false;    // *reply holds a response for the request's source
  bool valid = false;      // the check was authenticated: its source is one of the peer's
  bool nominated = false;  // the source became the selected address
};

class Agent {
 public:
  // `remote_ufrag` is the peer's, from its description; empty accepts any.
  Agent(Credentials local, std::string remote_ufrag);

  const Credentials& local() const { return local_; }

  // One parsed STUN message from `source`; a response (if any) is written into *reply, which is
  // cleared first. Anything but a Binding request is ignored.
  Outcome Handle(const stun::Message& message, const Endpoint& source, Clock::time_point now,
                 std::string* reply);

  // The nominated address media go to, once there is one.
  const std::optional<Endpoint>& selected() const { return selected_; }
  // True while the selected address has passed a check within kConsentTimeout.
  bool ConsentFresh(Clock::time_point now) const;
  // True when `source` has passed a check (media from elsewhere is not the peer's).
  bool Known(const Endpoint& source) const;

 private:
  struct Seen {
    Endpoint address;
    Clock::time_point last_check;
  };
  void Remember(const Endpoint& source, Clock::time_point now);

  Credentials local_;
  std::string remote_ufrag_;
  std::string expected_username_prefix_;  // "<local ufrag>:"
  std::vector<Seen> seen_;
  std::optional<Endpoint> selected_;
};

}  // namespace talvenor::platform::webrtc::ice
