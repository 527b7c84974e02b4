// The node's own media plane under the SFU (stack.h on platform/webrtc): one UDP socket shared by
// every peer connection, ICE-lite, DTLS-SRTP, and a forwarding path that runs on the socket's one
// event loop. A publisher's packet is decrypted once, then for each subscriber that has answered
// an offer carrying the track it is rewritten (SSRC, payload type; header extensions stripped, so
// no subscriber ever reads an ID its offer did not give) into one reused buffer, encrypted with
// that subscriber's context and written straight to the socket: no lock, allocation or task per
// packet. A subscriber's video decodes nothing before a keyframe, so once forwarding to it is live
// (the track answered, DTLS done, consent fresh) its connection asks the publisher for one, and
// keeps asking every kKeyframeInterval until a keyframe has gone out to it.
//
// Codecs: the node answers Opus for audio and VP8 for video; other m-lines are rejected.
//
// Threads: the stack's operations may be called from any thread; what touches the socket, the
// DTLS and SRTP state and the forwarding tables runs on the media loop (a thread of its own).
#pragma once

#include <memory>
#include <string>

#include "internal/sfu/stack.h"
#include "platform/errors/errors.h"

namespace talvenor::sfu {

struct MediaConfig {
  std::string advertise_ip;  // empty: the interface addresses themselves
  int udp_port = 0;          // 0: a free port
  bool include_loopback = false;
};

class MediaStack : public Stack {
 public:
  // Binds the shared port (127.0.0.1 when every candidate is a loopback address, else every
  // interface) and starts the media loop. Error: "listen udp4 :<port>: <cause>".
  static Result<std::shared_ptr<MediaStack>> New(MediaConfig config);
  ~MediaStack() override;

  // The shared port's address, once bound.
  uint16_t port() const;
  // Stops the loop and closes the socket; idempotent. From a thread other than the media loop.
  virtual void Close() = 0;

 protected:
  MediaStack() = default;
};

}  // namespace talvenor::sfu
