// DTLS-SRTP (RFC 5764) through OpenSSL, without sockets: a Session takes the peer's datagrams
// and hands back the datagrams to send, so the ICE transport below it stays the caller's. The
// handshake offers the use_srtp extension and, once done, exports the SRTP master keys. The
// peer's certificate is self-signed, as in every WebRTC session: it is trusted only when its
// digest matches the a=fingerprint of the peer's description.
//
// This is the one place that includes OpenSSL's TLS headers; platform/crypto keeps its
// primitives.
//
// Errors: ErrHandshake() "dtls: handshake failed" (wrapped with OpenSSL's reason),
// ErrFingerprint() "dtls: peer certificate does not match its fingerprint".
//
// Thread-safety: a Session belongs to one caller; a Certificate may be shared by any number of
// sessions on any threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace talvenor::platform::webrtc::dtls {

const Error& ErrHandshake();
const Error& ErrFingerprint();

// DTLS records of one flight are sent in datagrams no larger than this, which passes every path
// the ICE transport may take (TURN adds 36 bytes at most).
inline constexpr int kMtu = 1200;

class Certificate {
 public:
  // A fresh self-signed ECDSA P-256 certificate, valid for 30 days from a day ago.
  static Result<Certificate> Generate();

  // The a=fingerprint value: "sha-256 " and the SHA-256 of the DER form, colon-separated hex.
  const std::string& fingerprint() const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit Certificate(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// "sha-256 AB:..." of a DER certificate; the algorithm is one of sha-256, sha-384, sha-512.
Result<std::string> FingerprintOf(std::string_view der, std::string_view algorithm);

// a=setup:active makes its side the DTLS client; the SFU offers actpass and is answered active,
// which leaves it the server.
enum class Role { kClient, kServer };

// SRTP protection profiles of RFC 5764 section 4.1.2 that the handshake offers.
inline constexpr uint16_t kSrtpAes128CmSha1_80 = 0x0001;

struct SrtpKeys {
  uint16_t profile = 0;
  std::string local;   // master key followed by master salt, for what this side sends
  std::string remote;  // the same for what the peer sends
};

class Session {
 public:
  // `remote_fingerprint` is the a=fingerprint of the peer's description.
  static Result<std::unique_ptr<Session>> New(const Certificate& certificate, Role role,
                                              std::string remote_fingerprint);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the handshake: the client's first flight is then queued. A server waits for it.
  Status Start();

  // One datagram from the peer. After the handshake, alerts are read (a close_notify closes the
  // session) and records that are not are dropped. An error ends the session.
  Status Feed(std::string_view datagram);

  // The next datagram to send, in order; false when none is queued.
  bool NextOutgoing(std::string* datagram);

  // While the handshake waits on the peer: how long until a flight is due again.
  std::optional<std::chrono::microseconds> RetransmitIn() const;
  // Re-sends the last flight when its timer has run out.
  Status OnRetransmitTimer();

  bool connected() const { return connected_; }
  bool closed() const { return closed_; }

  // The exported SRTP keys; an error before the handshake is done.
  Result<SrtpKeys> Keys() const;

  struct Impl;

 private:
  Session() = default;
  Status Step();

  std::unique_ptr<Impl> impl_;
  Role role_ = Role::kServer;
  std::string remote_fingerprint_;
  bool connected_ = false;
  bool closed_ = false;
  bool failed_ = false;
};

}  // namespace talvenor::platform::webrtc::dtls
