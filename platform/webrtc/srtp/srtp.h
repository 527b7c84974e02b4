// SRTP and SRTCP (RFC 3711) with AES-128 counter mode and HMAC-SHA1 on platform/crypto's
// OpenSSL contexts. A Context protects what one side sends or unprotects what it receives, for
// every SSRC of the transport, with the master key and salt the DTLS handshake exported. The
// session keys are derived once, at New; a packet costs no allocation beyond the first one of its
// SSRC.
//
// Packets are processed in place in the caller's buffer, which grows by the authentication tag
// (and, for SRTCP, the E bit and index word) on protect: a buffer whose capacity already holds
// kMaxTrailer more bytes does not allocate. A refused packet is left as it came.
//
// The rollover counter of each SSRC follows its sequence numbers (RFC 3711 section 3.3.1); a
// stream starts at the rollover counter 0. Replays are refused within the last 1024 RTP and 128
// SRTCP indexes of each SSRC, older packets outright; protect refuses an index it already used,
// since its key stream would then cover two payloads. A context keeps at most 1024 SSRCs.
//
// Errors: ErrSrtp() "srtp: refused", with the operation and the cause in its detail
// ("unprotect: authentication failed", "protect: replayed index", "unprotect rtcp: malformed
// packet", ...).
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

// AES-128 counter mode with an 80-bit HMAC-SHA1 tag, RFC 5764's SRTP_AES128_CM_SHA1_80, and
// its 32-bit-tag form SRTP_AES128_CM_SHA1_32, whose SRTCP keeps the 80-bit tag.
inline constexpr uint16_t kAes128CmSha1_80 = 0x0001;
inline constexpr uint16_t kAes128CmSha1_32 = 0x0002;
inline constexpr size_t kMasterKeySize = 16;
inline constexpr size_t kMasterSaltSize = 14;
// The room protect may write past a packet. It adds 10 (or 4) bytes to RTP and 14 to RTCP; the
// room left is that of the largest tag and key identifier other SRTP profiles carry, so callers
// sized for those keep working.
inline constexpr size_t kMaxTrailer = 16 + 128;

enum class Direction { kOutbound, kInbound };

class Context {
 public:
  // `master` is the master key followed by the master salt.
  static Result<Context> New(uint16_t profile, std::string_view master, Direction direction);

  Context(Context&&) noexcept;
  Context& operator=(Context&&) noexcept;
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
