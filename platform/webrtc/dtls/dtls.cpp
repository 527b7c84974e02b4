/*
 * Runs a DTLS handshake over OpenSSL with datagrams passed in and out as strings, then exports
 * SRTP keys. A custom BIO joins the two sides: Feed lends it one datagram, Step drives OpenSSL,
 * and whatever OpenSSL writes waits in a queue for NextOutgoing. Step marks the session connected
 * after the handshake, the peer's fingerprint and the SRTP profile have all passed, and Keys
 * refuses until then. The caller starts the session, drains the queue after each call that may
 * write, and serves the retransmit timer while the handshake is pending.
 */
#include "platform/webrtc/dtls/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

namespace talvenor::platform::webrtc::dtls {

namespace {

// OpenSSL's reason for the last failure on this thread, and the queue emptied.
std::string OpenSslReason() {
  // ERR_get_error takes the oldest queued entry, which is why the Session methods that call
  // OpenSSL clear the queue first: a leftover from earlier work would otherwise be reported as the
  // reason.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no reason given";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Error HandshakeError(std::string_view what) {
  return Error::Detail(ErrHandshake(), std::string(what) + ": " + OpenSslReason());
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Null for an unknown name, which FingerprintOf turns into an error. The name is lowered first, so
// "SHA-256" selects the same digest as "sha-256".
const EVP_MD* DigestByName(std::string_view algorithm) {
  std::string lower(algorithm);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "sha-256") return EVP_sha256();
  if (lower == "sha-384") return EVP_sha384();
  if (lower == "sha-512") return EVP_sha512();
  return nullptr;
}

// The algorithm is written as the caller spelled it, then each byte as two upper-case digits: 0xAB
// gives 'A' from the high four bits and 'B' from the low four. A 32-byte digest becomes 64 digits
// and 31 colons.
std::string FormatFingerprint(std::string_view algorithm, const unsigned char* md, unsigned n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(algorithm);
  out.push_back(' ');
  for (unsigned i = 0; i < n; ++i) {
    if (i) out.push_back(':');
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
  return out;
}

// Fingerprints compare without regard to the case of the algorithm or the hex digits.
bool SameFingerprint(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered with OR and judged once at the end, so the loop runs the full length
  // wherever the first mismatch lies.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(a[i])) ^
                                       std::toupper(static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

}  // namespace

struct Certificate::Impl {
  std::unique_ptr<X509, X509Free> cert;
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  std::string fingerprint;
};

// The BIO under a session keeps datagram boundaries, which a memory BIO would lose: each write
// of OpenSSL is one datagram to send, and each read returns the one datagram being fed.
struct Session::Impl {
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
  std::unique_ptr<SSL, SslFree> ssl;
  // A view of the caller's bytes, valid just for the duration of Feed; has_incoming says whether
  // it may still be read.
  std::string_view incoming;
  bool has_incoming = false;
  std::deque<std::string> outgoing;
};

namespace {

int DgramWrite(BIO* bio, const char* data, int len) {
  auto* impl = static_cast<Session::Impl*>(BIO_get_data(bio));
  // The bytes are copied because OpenSSL reuses its buffer after the write. The queue takes any
  // length whole, so a write has no partial or retry result.
  impl->outgoing.emplace_back(data, static_cast<size_t>(len));
  return len;
}

int DgramRead(BIO* bio, char* out, int len) {
  auto* impl = static_cast<Session::Impl*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (!impl->has_incoming) {
    // The retry flag turns the -1 into SSL_ERROR_WANT_READ, which Step treats as waiting for the
    // peer. Without it the handshake would be reported as failed.
    BIO_set_retry_read(bio);
    return -1;
  }
  // A datagram larger than OpenSSL's buffer is cut, as a socket would cut it.
  size_t n = std::min(impl->incoming.size(), static_cast<size_t>(len));
  std::memcpy(out, impl->incoming.data(), n);
  // One datagram answers one read. The next read finds nothing and asks for a retry, which is what
  // ends the loops in OpenSSL and in Step.
  impl->has_incoming = false;
  return static_cast<int>(n);
}

long DgramCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      // OpenSSL flushes after writing a flight and takes a result of zero or less as unfinished,
      // so the default of 0 would hold up the handshake.
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return kMtu;
    default:
      return 0;
  }
}

int DgramCreate(BIO* bio) {
  // OpenSSL refuses reads and writes on a BIO that is not marked initialised.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* DgramMethod() {
  // Built once, on first use, and shared by the sessions of all threads; the language makes this
  // initialisation thread-safe. A null from a failed creation is kept too, and New reports it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "talvenor dgram");
    if (m) {
      BIO_meth_set_write(m, DgramWrite);
      BIO_meth_set_read(m, DgramRead);
      BIO_meth_set_ctrl(m, DgramCtrl);
      BIO_meth_set_create(m, DgramCreate);
    }
    return m;
  }();
  return method;
}

// Certificates are checked against the description's fingerprint after the handshake, so the
// chain check (which a self-signed certificate fails) passes here.
int AcceptSelfSigned(int, X509_STORE_CTX*) { return 1; }

}  // namespace

const Error& ErrHandshake() {
  static const Error e = Error::Sentinel("dtls: handshake failed");
  return e;
}

const Error& ErrFingerprint() {
  static const Error e = Error::Sentinel("dtls: peer certificate does not match its fingerprint");
  return e;
}

Result<std::string> FingerprintOf(std::string_view der, std::string_view algorithm) {
  const EVP_MD* md = DigestByName(algorithm);
  if (!md) return Errorf("dtls: unknown fingerprint algorithm");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (!EVP_Digest(der.data(), der.size(), out, &n, md, nullptr)) {
    return Error("dtls: digest: " + OpenSslReason());
  }
  return {boost::system::in_place_value, FormatFingerprint(algorithm, out, n)};
}

// Sets every field before signing, since the signature covers them. Subject and issuer are the
// same name, and the key signs its own certificate.
Result<Certificate> Certificate::Generate() {
  auto impl = std::make_shared<Impl>();
  impl->key.reset(EVP_EC_gen("P-256"));
  impl->cert.reset(X509_new());
  if (!impl->key || !impl->cert) return Error("dtls: new certificate: " + OpenSslReason());
  X509* x = impl->cert.get();
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return Error("dtls: serial: " + OpenSslReason());
  serial[0] &= 0x7F;  // a positive serial
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  // Freed before ok is examined, so both outcomes release it; BN_free accepts null.
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(x);
  // Version numbers count from zero, so 2 means X.509 v3. The validity starts a day back, which
  // keeps the certificate valid for a clock that runs some hours slow. The && chain stops at the
  // first failure.
  ok = ok && X509_set_version(x, 2) &&
       X509_gmtime_adj(X509_getm_notBefore(x), -24 * 3600) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(x), 30 * 24 * 3600) != nullptr &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("talvenor"), -1, -1, 0) &&
       X509_set_issuer_name(x, name) && X509_set_pubkey(x, impl->key.get()) &&
       X509_sign(x, impl->key.get(), EVP_sha256()) > 0;
  if (!ok) return Error("dtls: build certificate: " + OpenSslReason());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  // X509_digest hashes the DER form, the same bytes the peer's Step passes to FingerprintOf, so
  // the two strings can be compared.
  if (!X509_digest(x, EVP_sha256(), md, &n)) return Error("dtls: digest: " + OpenSslReason());
  impl->fingerprint = FormatFingerprint("sha-256", md, n);
  return Certificate(std::move(impl));
}

const std::string& Certificate::fingerprint() const { return impl_->fingerprint; }

Result<std::unique_ptr<Session>> Session::New(const Certificate& certificate, Role role,
                                              std::string remote_fingerprint) {
  ERR_clear_error();
  std::unique_ptr<Session> s(new Session());
  s->impl_ = std::make_unique<Impl>();
  s->role_ = role;
  s->remote_fingerprint_ = std::move(remote_fingerprint);
  Impl& impl = *s->impl_;
  impl.ctx.reset(SSL_CTX_new(DTLS_method()));
  if (!impl.ctx) return HandshakeError("new context");
  SSL_CTX* ctx = impl.ctx.get();
  const Certificate::Impl& cert = certificate.impl();
  // The context takes its own references to the certificate and key, so the Certificate may go
  // away before the session. The certificate is set first, which lets OpenSSL check that the key
  // belongs to it.
  if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx, cert.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, cert.key.get()) != 1 ||
      // OpenSSL's use_srtp setter returns 0 on success.
      SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AES128_CM_SHA1_80") != 0) {
    return HandshakeError("configure context");
  }
  // On a server, VERIFY_PEER is what makes it ask for a client certificate, and the second flag
  // ends the handshake if none comes. Step needs that certificate for the fingerprint check.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptSelfSigned);
  impl.ssl.reset(SSL_new(ctx));
  const BIO_METHOD* method = DgramMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!impl.ssl || !bio) {
    // No SSL owns the BIO yet, so it is released by hand; null is accepted.
    BIO_free(bio);
    return HandshakeError("new session");
  }
  // The BIO keeps a bare pointer to Impl. Impl sits on the heap behind impl_, so its address holds
  // while the Session's owner changes.
  BIO_set_data(bio, &impl);
  SSL_set_bio(impl.ssl.get(), bio, bio);  // the session owns the BIO from here
  // With MTU queries off, the value set next stays in force and handshake messages are split to
  // fit 1200 bytes.
  SSL_set_options(impl.ssl.get(), SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(impl.ssl.get(), kMtu);
  if (role == Role::kClient) {
    SSL_set_connect_state(impl.ssl.get());
  } else {
    SSL_set_accept_state(impl.ssl.get());
  }
  return s;
}

Session::~Session() = default;

Status Session::Start() {
  if (role_ == Role::kServer) return Ok();
  return Step();
}

// Advances the session as far as the available input allows. Waiting for the peer counts as Ok; a
// handshake failure or a refused peer sets failed_, after which Feed turns everything away.
Status Session::Step() {
  SSL* ssl = impl_->ssl.get();
  ERR_clear_error();
  if (!connected_) {
    int r = SSL_do_handshake(ssl);
    if (r != 1) {
      int err = SSL_get_error(ssl, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return Ok();
      failed_ = true;
      return HandshakeError("handshake");
    }
    std::unique_ptr<X509, X509Free> peer(SSL_get1_peer_certificate(ssl));
    // With no space in the string, find gives npos and the whole string becomes the algorithm,
    // which then ends in ErrFingerprint as an unknown name.
    std::string_view algorithm =
        std::string_view(remote_fingerprint_).substr(0, remote_fingerprint_.find(' '));
    // The first i2d_X509 call, with null, measures; the second writes. The second advances the
    // pointer it is given, hence the separate p. A missing peer gives -1 and is caught before the
    // second call.
    int der_len = peer ? i2d_X509(peer.get(), nullptr) : -1;
    std::string der(der_len > 0 ? static_cast<size_t>(der_len) : 0, '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    if (der_len <= 0 || i2d_X509(peer.get(), &p) != der_len) {
      failed_ = true;
      return Error::Detail(ErrFingerprint(), "no peer certificate");
    }
    auto fp = FingerprintOf(der, algorithm);
    if (!fp || !SameFingerprint(*fp, remote_fingerprint_)) {
      failed_ = true;
      return ErrFingerprint();
    }
    // use_srtp is an optional extension, so a handshake can succeed without a profile, leaving
    // nothing to key SRTP with.
    if (!SSL_get_selected_srtp_profile(ssl)) {
      failed_ = true;
      return Error::Detail(ErrHandshake(), "peer chose no SRTP profile");
    }
    connected_ = true;
  }
  // After the handshake only alerts matter; SRTP travels beside DTLS, not inside it.
  char sink[256];
  // Data records are read and dropped until SSL_read has nothing more to give, normally because
  // the fed datagram is used up.
  for (;;) {
    int r = SSL_read(ssl, sink, sizeof sink);
    if (r > 0) continue;
    int err = SSL_get_error(ssl, r);
    // ZERO_RETURN is the peer's close_notify. connected_ stays true, so Keys still answers, while
    // Feed refuses further input.
    if (err == SSL_ERROR_ZERO_RETURN) closed_ = true;
    ERR_clear_error();
    return Ok();
  }
}

Status Session::Feed(std::string_view datagram) {
  if (failed_ || closed_) return Error::Detail(ErrHandshake(), "session has ended");
  // A read of nothing would look like the end of the stream to OpenSSL.
  if (datagram.empty()) return Ok();
  impl_->incoming = datagram;
  impl_->has_incoming = true;
  Status st = Step();
  // Step may return without reading the datagram; clearing the flag keeps a later read from
  // following a view whose bytes may be gone.
  impl_->has_incoming = false;
  return st;
}

bool Session::NextOutgoing(std::string* datagram) {
  // failed_ is not consulted, so an alert that OpenSSL queued while failing can still be sent.
  if (impl_->outgoing.empty()) return false;
  *datagram = std::move(impl_->outgoing.front());
  impl_->outgoing.pop_front();
  return true;
}

std::optional<std::chrono::microseconds> Session::RetransmitIn() const {
  if (connected_ || failed_) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(impl_->ssl.get(), &tv) != 1) return std::nullopt;
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

Status Session::OnRetransmitTimer() {
  if (connected_ || failed_) return Ok();
  ERR_clear_error();
  // Returns 0 if the timer has not run out, so an early call does no harm. A resent flight goes
  // through DgramWrite into the queue.
  if (DTLSv1_handle_timeout(impl_->ssl.get()) < 0) {
    failed_ = true;
    return HandshakeError("retransmit");
  }
  return Ok();
}

Result<SrtpKeys> Session::Keys() const {
  if (!connected_) return Error::Detail(ErrHandshake(), "not connected");
  SSL* ssl = impl_->ssl.get();
  const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl);
  constexpr size_t kKey = 16, kSalt = 14;
  // 60 bytes: client key at 0, server key at 16, client salt at 32, server salt at 46.
  unsigned char m[2 * (kKey + kSalt)];
  static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
  ERR_clear_error();
  // The label's length leaves out its terminating zero, since both sides must derive from
  // identical label bytes.
  if (!profile || profile->id != kSrtpAes128CmSha1_80 ||
      SSL_export_keying_material(ssl, m, sizeof m, kLabel, sizeof kLabel - 1, nullptr, 0, 0) != 1) {
    return HandshakeError("export keying material");
  }
  // RFC 5764 section 4.2: client key, server key, client salt, server salt.
  auto part = [&](size_t at, size_t n) { return std::string(reinterpret_cast<char*>(m) + at, n); };
  std::string client = part(0, kKey) + part(2 * kKey, kSalt);
  std::string server = part(kKey, kKey) + part(2 * kKey + kSalt, kSalt);
  OPENSSL_cleanse(m, sizeof m);
  SrtpKeys keys{.profile = static_cast<uint16_t>(profile->id)};
  // Each side sends with the keys of its own role, so one side's local equals the other's remote.
  keys.local = role_ == Role::kClient ? client : server;
  keys.remote = role_ == Role::kClient ? server : client;
  return keys;
}

}  // namespace talvenor::platform::webrtc::dtls
