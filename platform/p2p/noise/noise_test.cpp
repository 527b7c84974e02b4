#include "platform/p2p/noise/noise.h"

#include <gtest/gtest.h>

namespace talvenor::platform::p2p::noise {
namespace {

struct Pair {
  PrivateKey ik = *PrivateKey::Generate();
  PrivateKey rk = *PrivateKey::Generate();
  Handshake init{true, ik, {"/yamux/1.0.0"}};
  Handshake resp{false, rk};
};

// Runs the three messages; `tamper` may change message i (0-based) in flight.
Status Exchange(Pair& p, int tamper_index = -1, size_t tamper_byte = 0) {
  Handshake* writer = &p.init;
  Handshake* reader = &p.resp;
  for (int i = 0; i < 3; ++i) {
    if (!writer->WantWrite() || reader->WantWrite()) return Error("turns out of order");
    auto msg = writer->WriteMessage();
    if (!msg) return msg.error();
    if (i == tamper_index) (*msg)[tamper_byte % msg->size()] ^= 0x01;
    auto st = reader->ReadMessage(*msg);
    if (!st) return st;
    std::swap(writer, reader);
  }
  return Ok();
}

TEST(Noise, HandshakeAuthenticatesBothSidesAndKeysMatch) {
  Pair p;
  ASSERT_TRUE(Exchange(p));
  ASSERT_TRUE(p.init.Complete() && p.resp.Complete());
  EXPECT_EQ(p.init.remote().peer, PeerId::FromPublicKey(p.rk.Public()));
  EXPECT_EQ(p.resp.remote().peer, PeerId::FromPublicKey(p.ik.Public()));
  EXPECT_EQ(p.resp.remote().stream_muxers, std::vector<std::string>{"/yamux/1.0.0"});
  EXPECT_TRUE(p.init.remote().stream_muxers.empty());
  EXPECT_EQ(p.init.HandshakeHash(), p.resp.HandshakeHash());

  CipherState is = p.init.TakeSendCipher(), ir = p.init.TakeRecvCipher();
  CipherState rs = p.resp.TakeSendCipher(), rr = p.resp.TakeRecvCipher();
  for (std::string msg : {std::string("hello"), std::string(), std::string(kMaxPlaintext, 'z')}) {
    std::string ct, pt;
    ASSERT_TRUE(is.Encrypt(msg, ct));
    EXPECT_EQ(ct.size(), msg.size() + kTagLen);
    ASSERT_TRUE(rr.Decrypt(ct, pt));
    EXPECT_EQ(pt, msg);
    ct.clear();
    pt.clear();
    ASSERT_TRUE(rs.Encrypt(msg, ct));
    ASSERT_TRUE(ir.Decrypt(ct, pt));
    EXPECT_EQ(pt, msg);
  }
  std::string ct, pt;
  EXPECT_FALSE(is.Encrypt(std::string(kMaxPlaintext + 1, 'z'), ct));
}

TEST(Noise, TransportRefusesReplayReorderAndTampering) {
  Pair p;
  ASSERT_TRUE(Exchange(p));
  CipherState send = p.init.TakeSendCipher();
  CipherState recv = p.resp.TakeRecvCipher();
  std::string a, b, out;
  ASSERT_TRUE(send.Encrypt("first", a));
  ASSERT_TRUE(send.Encrypt("second", b));
  EXPECT_FALSE(recv.Decrypt(b, out)) << "out of order message accepted";
  // A failed message does not advance the nonce: the first one still opens.
  ASSERT_TRUE(recv.Decrypt(a, out));
  EXPECT_FALSE(recv.Decrypt(a, out)) << "replay accepted";
  std::string bad = b;
  bad[2] ^= 0x80;
  EXPECT_FALSE(recv.Decrypt(bad, out));
  EXPECT_FALSE(recv.Decrypt(b.substr(0, kTagLen - 1), out));
  out.clear();
  ASSERT_TRUE(recv.Decrypt(b, out));
  EXPECT_EQ(out, "second");
}

TEST(Noise, TamperedHandshakeMessagesFail) {
  // Every flipped byte of messages 2 and 3 (which carry keys, payloads and tags) must fail; in
  // message 1 a flipped ephemeral key surfaces when message 2 is read.
  for (int msg = 0; msg < 3; ++msg) {
    for (size_t byte : {size_t{0}, size_t{31}, size_t{40}, size_t{100}}) {
      Pair p;
      EXPECT_FALSE(Exchange(p, msg, byte)) << "message " << msg << " byte " << byte;
    }
  }
}

TEST(Noise, RefusesTruncatedMessagesAndTurns) {
  Pair p;
  EXPECT_FALSE(p.resp.WriteMessage()) << "responder wrote first";
  EXPECT_FALSE(p.init.ReadMessage("x")) << "initiator read first";
  EXPECT_FALSE(p.resp.ReadMessage(std::string(31, 'a')));
  auto m1 = p.init.WriteMessage();
  ASSERT_TRUE(m1);
  ASSERT_TRUE(p.resp.ReadMessage(*m1));
  auto m2 = p.resp.WriteMessage();
  ASSERT_TRUE(m2);
  EXPECT_FALSE(p.init.ReadMessage(m2->substr(0, 95)));
}

TEST(NoisePayload, VerifiesSignatureOverTheStaticKey) {
  PrivateKey id = *PrivateKey::Generate();
  std::string stat(32, '\x11'), other(32, '\x22');
  std::string payload = EncodePayload(id, stat, {"/yamux/1.0.0", "/mplex/6.7.0"});
  auto ok = VerifyPayload(payload, stat);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->peer, PeerId::FromPublicKey(id.Public()));
  EXPECT_EQ(ok->stream_muxers, (std::vector<std::string>{"/yamux/1.0.0", "/mplex/6.7.0"}));
  // The same payload presented over another static key: a man in the middle.
  EXPECT_FALSE(VerifyPayload(payload, other));

  std::string sig = id.Sign("noise-libp2p-static-key:" + stat);
  std::string key = id.Public().Marshal();
  auto field = [](int n, std::string_view v) {
    return std::string(1, static_cast<char>(n << 3 | 2)) +
           std::string(1, static_cast<char>(v.size())) + std::string(v);
  };
  const std::pair<const char*, std::string> bad[] = {
      {"empty", ""},
      {"no signature", field(1, key)},
      {"no key", field(2, sig)},
      {"short signature", field(1, key) + field(2, sig.substr(1))},
      {"truncated", payload.substr(0, payload.size() - 3)},
      {"bad key", field(1, key.substr(1)) + field(2, sig)},
      {"oversized", field(1, key) + field(2, sig) + "\x2a\xff\xff\x01" + std::string(33000, 'x')},
  };
  for (const auto& [name, bytes] : bad) EXPECT_FALSE(VerifyPayload(bytes, stat)) << name;
  EXPECT_TRUE(VerifyPayload(field(1, key) + field(2, sig), stat)) << "extensions are optional";
}

}  // namespace
}  // namespace talvenor::platform::p2p::noise
