/*
 * Tests run a client and a server Session against each other in memory, with Pump playing the
 * network, so no sockets are involved. They cover the fingerprint format, a full handshake whose
 * exported keys then protect SRTP and SRTCP packets, refusal of a wrong or unknown fingerprint,
 * junk input and the retransmit timer. The last test checks the SRTP context alone, with made-up
 * keys.
 */
#include "platform/webrtc/dtls/dtls.h"

#include <gtest/gtest.h>

#include "platform/webrtc/srtp/srtp.h"

namespace talvenor::platform::webrtc::dtls {
namespace {

struct Pair {
  std::unique_ptr<Session> client;
  std::unique_ptr<Session> server;
};

// Each expected fingerprint is what that side demands of the other's certificate, so a test can
// make one side refuse while the other is satisfied.
Pair NewPair(const Certificate& client_cert, const Certificate& server_cert,
             std::string client_expects, std::string server_expects) {
  auto client = Session::New(client_cert, Role::kClient, std::move(client_expects));
  auto server = Session::New(server_cert, Role::kServer, std::move(server_expects));
  EXPECT_TRUE(client && server);
  return {std::move(*client), std::move(*server)};
}

// Moves datagrams both ways until neither side has any left; the first failure is returned.
Status Pump(Pair& p, size_t* datagrams = nullptr) {
  std::string d;
  // A reply can call for another reply, so the rounds go on until one moves nothing in either
  // direction.
  for (bool moved = true; moved;) {
    moved = false;
    while (p.client->NextOutgoing(&d)) {
      moved = true;
      if (datagrams) ++*datagrams;
      EXPECT_LE(d.size(), static_cast<size_t>(kMtu));
      // Returns at once on a refusal, leaving whatever else is queued undelivered.
      if (Status st = p.server->Feed(d); !st) return st;
    }
    while (p.server->NextOutgoing(&d)) {
      moved = true;
      if (datagrams) ++*datagrams;
      EXPECT_LE(d.size(), static_cast<size_t>(kMtu));
      if (Status st = p.client->Feed(d); !st) return st;
    }
  }
  return Ok();
}

class DtlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = Certificate::Generate();
    auto b = Certificate::Generate();
    ASSERT_TRUE(a && b);
    client_cert_.emplace(*a);
    server_cert_.emplace(*b);
  }
  // Optional because Certificate has no default constructor; SetUp fills both before each test
  // body.
  std::optional<Certificate> client_cert_, server_cert_;
};

TEST_F(DtlsTest, CertificateFingerprintHasTheSdpForm) {
  const std::string& fp = client_cert_->fingerprint();
  // 8 characters of "sha-256 " plus 32 bytes at three characters each, less the colon the last
  // byte lacks: 103.
  ASSERT_EQ(fp.size(), 8u + 32 * 3 - 1);
  EXPECT_EQ(fp.substr(0, 8), "sha-256 ");
  for (size_t i = 8; i < fp.size(); ++i) {
    // Counting from the end of the prefix, positions 0 and 1 of each group of three are digits and
    // position 2 is the colon, so the first colon is at index 10.
    if ((i - 8) % 3 == 2) {
      EXPECT_EQ(fp[i], ':') << i;
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(fp[i])) && !std::islower(fp[i])) << i;
    }
  }
  EXPECT_NE(fp, server_cert_->fingerprint());
}

TEST_F(DtlsTest, HandshakeExportsMatchingKeysAndSrtpFlowsBothWays) {
  // The expected fingerprint's case does not matter: peers write the hex digits either way.
  std::string lower = server_cert_->fingerprint();
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  Pair p = NewPair(*client_cert_, *server_cert_, lower, client_cert_->fingerprint());
  ASSERT_TRUE(p.client->Start());
  // The ClientHello is queued and unanswered, so its timer must be running; once connected, the
  // same call gives nullopt.
  EXPECT_FALSE(p.client->RetransmitIn() == std::nullopt);
  ASSERT_TRUE(Pump(p));
  ASSERT_TRUE(p.client->connected());
  ASSERT_TRUE(p.server->connected());
  EXPECT_EQ(p.client->RetransmitIn(), std::nullopt);

  auto ck = p.client->Keys();
  auto sk = p.server->Keys();
  ASSERT_TRUE(ck && sk);
  EXPECT_EQ(ck->profile, kSrtpAes128CmSha1_80);
  EXPECT_EQ(ck->local.size(), srtp::kMasterKeySize + srtp::kMasterSaltSize);
  // What one side sends with, the other must receive with. Checking that local and remote differ
  // also rules out both directions sharing one key.
  EXPECT_EQ(ck->local, sk->remote);
  EXPECT_EQ(ck->remote, sk->local);
  EXPECT_NE(ck->local, ck->remote);

  auto send = srtp::Context::New(ck->profile, ck->local, srtp::Direction::kOutbound);
  auto recv = srtp::Context::New(sk->profile, sk->remote, srtp::Direction::kInbound);
  ASSERT_TRUE(send && recv);
  const std::string rtp =
      std::string("\x80\x60\x00\x01\x00\x00\x00\x10\x12\x34\x56\x78", 12) + "an opus frame, say";
  std::string wire = rtp;
  ASSERT_TRUE(send->ProtectRtp(&wire));
  // The 80-bit authentication tag adds 10 bytes. The 12-byte header stays readable and the payload
  // after it is encrypted.
  EXPECT_EQ(wire.size(), rtp.size() + 10);
  EXPECT_EQ(wire.substr(0, 12), rtp.substr(0, 12));
  EXPECT_NE(wire.substr(12, rtp.size() - 12), rtp.substr(12));
  std::string tampered = wire;
  // Flips one bit in the payload, past the header. This goes in before the genuine packet on
  // purpose: a failed packet must not count as seen, or the genuine one with the same sequence
  // number would be refused as a replay.
  tampered[14] ^= 1;
  auto bad = recv->UnprotectRtp(&tampered);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(srtp::ErrSrtp()));
  std::string got = wire;
  ASSERT_TRUE(recv->UnprotectRtp(&got));
  EXPECT_EQ(got, rtp);
  // Unprotecting worked in place and left plain RTP in got, so the protected bytes are restored to
  // make a true replay.
  got = wire;
  EXPECT_FALSE(recv->UnprotectRtp(&got)) << "a replayed packet is refused";

  // SRTCP the other way: the server's keys protect, the client's unprotect.
  auto rsend = srtp::Context::New(sk->profile, sk->local, srtp::Direction::kOutbound);
  auto rrecv = srtp::Context::New(ck->profile, ck->remote, srtp::Direction::kInbound);
  ASSERT_TRUE(rsend && rrecv);
  const std::string pli("\x81\xce\x00\x02\x00\x00\x00\x01\x12\x34\x56\x78", 12);
  std::string rtcp = pli;
  ASSERT_TRUE(rsend->ProtectRtcp(&rtcp));
  // SRTCP appends a 4-byte index as well as the 10-byte tag.
  EXPECT_EQ(rtcp.size(), pli.size() + 14);
  ASSERT_TRUE(rrecv->UnprotectRtcp(&rtcp));
  EXPECT_EQ(rtcp, pli);
  // Keys of the wrong direction do not open it.
  std::string again = pli;
  ASSERT_TRUE(rsend->ProtectRtcp(&again));
  // The packet was protected with the server's sending key, and this context holds the client's.
  // The context is new, so the refusal cannot come from replay protection.
  auto wrong = srtp::Context::New(ck->profile, ck->local, srtp::Direction::kInbound);
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->UnprotectRtcp(&again));
}

TEST_F(DtlsTest, PeerWhoseCertificateIsNotTheAnnouncedOneIsRefused) {
  auto other = Certificate::Generate();
  ASSERT_TRUE(other);
  // The server expects a certificate the client does not hold.
  Pair p = NewPair(*client_cert_, *server_cert_, server_cert_->fingerprint(), other->fingerprint());
  ASSERT_TRUE(p.client->Start());
  Status st = Pump(p);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrFingerprint())) << st.error().message();
  EXPECT_FALSE(p.server->connected());
  EXPECT_FALSE(p.server->Keys());
  // A failed session refuses any datagram before OpenSSL sees it.
  EXPECT_FALSE(p.server->Feed("anything"));
}

TEST_F(DtlsTest, UnknownFingerprintAlgorithmIsRefused) {
  std::string fp = server_cert_->fingerprint();
  // substr(7) keeps the space after the algorithm, giving "md5 " and the genuine digits. The name
  // is thus the one thing wrong, and it is reported as a fingerprint mismatch.
  Pair p = NewPair(*client_cert_, *server_cert_, "md5" + fp.substr(7), client_cert_->fingerprint());
  ASSERT_TRUE(p.client->Start());
  Status st = Pump(p);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrFingerprint()));
  EXPECT_FALSE(p.client->connected());
}

TEST_F(DtlsTest, GarbageBeforeTheHandshakeDoesNotBreakIt) {
  Pair p = NewPair(*client_cert_, *server_cert_, server_cert_->fingerprint(),
                   client_cert_->fingerprint());
  // Records that are no DTLS at all are dropped by OpenSSL as a socket's noise would be.
  for (std::string junk :
       {std::string(), std::string(1, '\x16'), std::string(2000, '\x16'),
        std::string("\x16\xfe\xfd\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff", 13)}) {
    Status st = p.server->Feed(junk);
    EXPECT_TRUE(st) << junk.size() << ": " << st.error().message();
  }
  ASSERT_TRUE(p.client->Start());
  ASSERT_TRUE(Pump(p));
  EXPECT_TRUE(p.server->connected());
}

TEST_F(DtlsTest, LostFlightWaitsForItsRetransmitTimer) {
  Pair p = NewPair(*client_cert_, *server_cert_, server_cert_->fingerprint(),
                   client_cert_->fingerprint());
  ASSERT_TRUE(p.client->Start());
  std::string d;
  // Emptying the queue without feeding the server stands for the loss.
  while (p.client->NextOutgoing(&d)) {
  }  // the ClientHello is lost
  ASSERT_TRUE(p.client->RetransmitIn().has_value());
  // The timer has not run out: nothing is due yet.
  ASSERT_TRUE(p.client->OnRetransmitTimer());
  // Nothing may be queued again yet, since an early timer call must not resend the flight.
  EXPECT_FALSE(p.client->NextOutgoing(&d));
}

TEST(SrtpTest, RefusesKeysOfTheWrongSizeOrProfile) {
  // The right size is 30, a 16-byte key and a 14-byte salt; 29 is one short. The next case has the
  // right size, so its profile alone is at fault.
  EXPECT_FALSE(
      srtp::Context::New(srtp::kAes128CmSha1_80, std::string(29, 'k'), srtp::Direction::kInbound));
  EXPECT_FALSE(srtp::Context::New(7, std::string(30, 'k'), srtp::Direction::kInbound));
  auto ctx =
      srtp::Context::New(srtp::kAes128CmSha1_80, std::string(30, 'k'), srtp::Direction::kInbound);
  ASSERT_TRUE(ctx);
  // Empty, shorter than an RTP header, and long enough for header and tag but not validly
  // protected. A refused packet must keep its size.
  for (std::string packet : {std::string(), std::string("\x80\x60", 2), std::string(40, '\x80')}) {
    size_t before = packet.size();
    EXPECT_FALSE(ctx->UnprotectRtp(&packet));
    EXPECT_EQ(packet.size(), before);
  }
}

}  // namespace
}  // namespace talvenor::platform::webrtc::dtls
