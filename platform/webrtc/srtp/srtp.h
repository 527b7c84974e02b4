// SRTP and SRTCP (RFC 3711) through libsrtp2, the one file that includes its headers. A Context
// protects what one side sends or unprotects what it receives, for every SSRC of the transport,
// with the master key and salt the DTLS handshake exported.
//
// Packets are processed in place in the caller's buffer, which grows by the authentication tag
// on protect: a buffer whose capacity already holds kMaxTrailer more bytes does not allocate.
//
// Errors: ErrSrtp() "srtp: refused" (wrapped with libsrtp's status: authentication failure,
// replay, malformed packet).
//
// Thread-safety: a Context belongs to one caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace talvenor::platform::webrtc::srtp {

const Error& ErrSrtp();

// AES-128 counter mode with an 80-bit HMAC-SHA1 tag, RFC 5764's SRTP_AES128_CM_SHA1_80.
inline constexpr uint16_t kAes128CmSha1_80 = 0x0001;
inline constexpr size_t kMasterKeySize = 16;
inline constexpr size_t kMasterSaltSize = 14;
// The room protect may write past a packet: libsrtp's largest tag and MKI. It adds 10 bytes to
// RTP and 14 to RTCP with this profile, but its contract asks for the whole room.
inline constexpr size_t kMaxTrailer = 16 + 128;

enum class Direction { kOutbound, kInbound };

class Context {
 public:
  // `master` is the master key followed by the master salt.
  static Result<Context> New(uint16_t profile, std::string_view master, Direction direction);

  Context(Context&&) noexcept = default;
  Context& operator=(Context&&) noexcept = default;
  ~Context();

  Status ProtectRtp(std::string* packet);
  Status UnprotectRtp(std::string* packet);
  Status ProtectRtcp(std::string* packet);
  Status UnprotectRtcp(std::string* packet);

  struct Impl;

 private:
  explicit Context(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvenor::platform::webrtc::srtp
