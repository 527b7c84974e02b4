#include "platform/webrtc/srtp/srtp.h"

#include <srtp2/srtp.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace talvenor::platform::webrtc::srtp {

static_assert(kMaxTrailer == SRTP_MAX_TRAILER_LEN);

namespace {

Error Refused(std::string_view op, srtp_err_status_t status) {
  return Error::Detail(ErrSrtp(), Sprintf("%.*s: status %d", static_cast<int>(op.size()), op.data(),
                                          static_cast<int>(status)));
}

srtp_err_status_t InitOnce() {
  static srtp_err_status_t status = srtp_init();
  return status;
}

using Op = srtp_err_status_t (*)(srtp_t, void*, int*);

Status Run(srtp_t ctx, Op op, std::string_view name, bool grows, std::string* packet) {
  size_t len = packet->size();
  if (len > static_cast<size_t>(INT32_MAX) - kMaxTrailer)
    return Refused(name, srtp_err_status_bad_param);
  if (grows) packet->resize(len + kMaxTrailer);
  int n = static_cast<int>(len);
  srtp_err_status_t status = op(ctx, packet->data(), &n);
  if (status != srtp_err_status_ok) {
    packet->resize(len);
    return Refused(name, status);
  }
  packet->resize(static_cast<size_t>(n));
  return Ok();
}

}  // namespace

struct Context::Impl {
  srtp_t ctx = nullptr;
  ~Impl() {
    if (ctx) srtp_dealloc(ctx);
  }
};

const Error& ErrSrtp() {
  static const Error e = Error::Sentinel("srtp: refused");
  return e;
}

Context::Context(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Context::~Context() = default;

Result<Context> Context::New(uint16_t profile, std::string_view master, Direction direction) {
  if (profile != kAes128CmSha1_80) return Errorf("srtp: unsupported profile %u", profile);
  if (master.size() != kMasterKeySize + kMasterSaltSize) {
    return Errorf("srtp: master key and salt are %zu bytes, want %zu", master.size(),
                  kMasterKeySize + kMasterSaltSize);
  }
  if (srtp_err_status_t st = InitOnce(); st != srtp_err_status_ok) return Refused("init", st);
  unsigned char key[kMasterKeySize + kMasterSaltSize];
  std::memcpy(key, master.data(), sizeof key);
  srtp_policy_t policy{};
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  policy.ssrc.type = direction == Direction::kOutbound ? ssrc_any_outbound : ssrc_any_inbound;
  policy.key = key;
  // Reordered packets of a video burst arrive well inside this many sequence numbers.
  policy.window_size = 1024;
  auto impl = std::make_unique<Impl>();
  srtp_err_status_t st = srtp_create(&impl->ctx, &policy);
  std::fill(std::begin(key), std::end(key), 0);
  if (st != srtp_err_status_ok) return Refused("create", st);
  return Context(std::move(impl));
}

Status Context::ProtectRtp(std::string* p) {
  return Run(impl_->ctx, srtp_protect, "protect", true, p);
}
Status Context::UnprotectRtp(std::string* p) {
  return Run(impl_->ctx, srtp_unprotect, "unprotect", false, p);
}
Status Context::ProtectRtcp(std::string* p) {
  return Run(impl_->ctx, srtp_protect_rtcp, "protect rtcp", true, p);
}
Status Context::UnprotectRtcp(std::string* p) {
  return Run(impl_->ctx, srtp_unprotect_rtcp, "unprotect rtcp", false, p);
}

}  // namespace talvenor::platform::webrtc::srtp
