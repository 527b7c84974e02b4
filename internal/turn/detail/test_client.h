// The client side of the relay's tests: requests with or without long-term credentials, built
// with the codec the way a TURN client builds them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/turn/credentials.h"
#include "platform/stun/stun.h"

namespace talvenor::turn::testing {

namespace stun = platform::stun;

struct Login {
  std::string username;
  std::string password;
  std::string realm = std::string(kRealm);
};

enum class Integrity { kSha1, kSha256 };

using Attrs = std::function<void(stun::Builder&)>;

// A request of `method`; with login and a nonce it carries USERNAME, REALM, NONCE and the
// integrity under the login's long-term key. Always with FINGERPRINT, as clients send it.
inline std::string Request(uint16_t method, const stun::TransactionId& tid, const Attrs& attrs,
                           const Login* login = nullptr, std::string_view nonce = {},
                           Integrity integrity = Integrity::kSha1) {
  std::string out;
  stun::Builder b(&out, method, stun::Class::kRequest, tid);
  if (attrs) attrs(b);
  if (login != nullptr) {
    b.Add(stun::attr::kUsername, login->username)
        .Add(stun::attr::kRealm, login->realm)
        .Add(stun::attr::kNonce, nonce);
    const auto key = stun::LongTermKey(login->username, login->realm, login->password);
    if (integrity == Integrity::kSha1) {
      b.AddIntegrity(stun::KeyView(key));
    } else {
      b.AddIntegritySha256(stun::KeyView(key));
    }
  }
  b.AddFingerprint();
  return out;
}

inline Attrs AllocateUdp() {
  return [](stun::Builder& b) { b.AddRequestedTransport(stun::kTransportUdp); };
}

inline Attrs PeerAttr(const stun::Endpoint& peer) {
  return [peer](stun::Builder& b) { b.AddXorAddress(stun::attr::kXorPeerAddress, peer); };
}

inline Attrs ChannelAttrs(uint16_t channel, const stun::Endpoint& peer) {
  return [channel, peer](stun::Builder& b) {
    b.AddChannelNumber(channel).AddXorAddress(stun::attr::kXorPeerAddress, peer);
  };
}

inline std::string SendIndication(const stun::Endpoint& peer, std::string_view data) {
  std::string out;
  stun::Builder(&out, stun::kSend, stun::Class::kIndication, stun::NewTransactionId())
      .AddXorAddress(stun::attr::kXorPeerAddress, peer)
      .Add(stun::attr::kData, data);
  return out;
}

inline std::string ChannelDataMessage(uint16_t channel, std::string_view data) {
  const auto head = stun::ChannelDataHeader(channel, static_cast<uint16_t>(data.size()));
  return std::string(reinterpret_cast<const char*>(head.data()), head.size()) + std::string(data);
}

// The error code of a response, 0 for a success.
inline int CodeOf(const stun::Message& m) {
  if (m.cls() == stun::Class::kSuccess) return 0;
  auto e = m.GetErrorCode();
  return e ? e->code : -1;
}

}  // namespace talvenor::turn::testing
