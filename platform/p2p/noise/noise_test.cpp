/*
 * Runs both ends of the Noise handshake in one process and checks what comes out: remote
 * identities, handshake hash, transport ciphers, length framing and the signed identity payload.
 * Transport tests drive a Pair through Exchange, which passes messages between the sides in turn,
 * then take one side's send cipher and the other's receive cipher, whose nonce counters must move
 * in step. The published vector instead fixes keys and prologue, so its output can be compared
 * byte for byte. Several failure cases go on using the same objects, to show that a refused input
 * leaves their state usable.
 */
#include "platform/p2p/noise/noise.h"

#include <gtest/gtest.h>

#include <boost/algorithm/hex.hpp>

namespace talvenor::platform::p2p::noise {
namespace {

// The identity keys come before the handshakes because members are initialized in declaration
// order and init and resp take them as arguments. Only init offers a muxer, so one pair covers a
// payload with the extension and one without.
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
    // Before each message exactly one side may hold the turn, so both conditions are checked, not
    // just the writer's.
    if (!writer->WantWrite() || reader->WantWrite()) return Error("turns out of order");
    auto msg = writer->WriteMessage();
    if (!msg) return msg.error();
    // The default index -1 matches no message, so nothing is changed. The modulo keeps the flip
    // inside a short message: in one of 32 bytes, byte 40 becomes byte 8.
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

  // Ciphers pair up across the sides: what is seals, rr opens, and what rs seals, ir opens. The
  // two directions count their nonces separately.
  CipherState is = p.init.TakeSendCipher(), ir = p.init.TakeRecvCipher();
  CipherState rs = p.resp.TakeSendCipher(), rr = p.resp.TakeRecvCipher();
  // The sizes cover both ends of the range: an empty message seals to the 16-byte tag alone, and
  // 65519 bytes seal to 65535, the largest length a 16-bit prefix can state.
  for (std::string msg : {std::string("hello"), std::string(), std::string(kMaxPlaintext, 'z')}) {
    std::string ct, pt;
    ASSERT_TRUE(is.Encrypt(msg, ct));
    EXPECT_EQ(ct.size(), msg.size() + kTagLen);
    ASSERT_TRUE(rr.Decrypt(ct, pt));
    EXPECT_EQ(pt, msg);
    // Encrypt and Decrypt append to their output, so both strings are emptied before the other
    // direction uses them.
    ct.clear();
    pt.clear();
    ASSERT_TRUE(rs.Encrypt(msg, ct));
    ASSERT_TRUE(ir.Decrypt(ct, pt));
    EXPECT_EQ(pt, msg);
  }
  std::string ct, pt;
  // One byte more would seal to 65536 bytes, which the length prefix cannot express.
  EXPECT_FALSE(is.Encrypt(std::string(kMaxPlaintext + 1, 'z'), ct));
}

std::string Unhex(std::string_view h) { return boost::algorithm::unhex(std::string(h)); }

// The Noise_XX_25519_ChaChaPoly_SHA256 vector of the cacophony suite (the test vectors the Noise
// framework points to): fixed keys, a prologue, three handshake messages and three transport
// messages, alternating between the sides; every ciphertext and the handshake hash must match.
TEST(Noise, PublishedXxVector) {
  // One identity can serve both sides because the raw calls below neither send nor check it.
  PrivateKey unused = *PrivateKey::Generate();
  Handshake init(true, unused), resp(false, unused);
  init.SetStaticForTest(Unhex("e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1"));
  init.SetEphemeralForTest(
      Unhex("893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a"));
  resp.SetStaticForTest(Unhex("4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893"));
  resp.SetEphemeralForTest(
      Unhex("bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b"));
  // The prologue is hashed into the handshake state without being sent, so both sides must set the
  // same bytes before the first message or the encrypted parts will not open.
  ASSERT_TRUE(init.SetPrologueForTest("John Galt"));
  ASSERT_TRUE(resp.SetPrologueForTest("John Galt"));

  // Each entry is a payload and its message on the wire, both in hex. Entries 0 to 2 belong to the
  // handshake and 3 to 5 to the transport.
  const std::pair<std::string_view, std::string_view> messages[] = {
      {"4c756477696720766f6e204d69736573",
       "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d69"
       "736573"},
      {"4d757272617920526f746862617264",
       "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f14480884381cbad1f276e038c48378ffce2"
       "b65285e08d6b68aaa3629a5a8639392490e5b9bd5269c2f1e4f488ed8831161f19b7815528f8982ffe09be9b5c"
       "412f8a0db50f8814c7194e83f23dbd8d162c9326ad"},
      {"462e20412e20486179656b",
       "c7195ffacac1307ff99046f219750fc47693e23c3cb08b89c2af808b444850a80ae475b9df0f169ae80a89be08"
       "65b57f58c9fea0d4ec82a286427402f113e4b6ae769a1d95941d49b25030"},
      {"4361726c204d656e676572", "96763ed773f8e47bb3712f0e29b3060ffc956ffc146cee53d5e1df"},
      {"4a65616e2d426170746973746520536179",
       "3e40f15f6f3a46ae446b253bf8b1d9ffb6ed9b174d272328ff91a7e2e5c79c07f5"},
      {"457567656e2042f6686d20766f6e2042617765726b",
       "eb3f3515110702e047a6c9da4478b6ead94873c11c0f2d710ddb3f09fce024b3a58502ae3f"},
  };
  Handshake* writer = &init;
  Handshake* reader = &resp;
  for (int i = 0; i < 3; ++i) {
    auto [payload, ciphertext] = messages[i];
    auto out = writer->WriteRawForTest(Unhex(payload));
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(out) << "message " << i << ": " << out.error().message();
    EXPECT_EQ(*out, Unhex(ciphertext)) << "message " << i;
    auto in = reader->ReadRawForTest(*out);
    ASSERT_TRUE(in) << "message " << i << ": " << in.error().message();
    EXPECT_EQ(*in, Unhex(payload)) << "message " << i;
    std::swap(writer, reader);
  }
  ASSERT_TRUE(init.Complete() && resp.Complete());
  EXPECT_EQ(init.HandshakeHash(),
            Unhex("c8e5f64e846193be2a834104c2a009868d6c9f3bd3c186299888b488b2f1f58e"));
  EXPECT_EQ(resp.HandshakeHash(), init.HandshakeHash());

  CipherState init_send = init.TakeSendCipher(), init_recv = init.TakeRecvCipher();
  CipherState resp_send = resp.TakeSendCipher(), resp_recv = resp.TakeRecvCipher();
  for (int i = 3; i < 6; ++i) {
    // The initiator wrote the last handshake message, so the responder starts here: entries 3 and
    // 5 are its own, entry 4 the initiator's.
    bool from_responder = i % 2 == 1;
    CipherState& send = from_responder ? resp_send : init_send;
    CipherState& recv = from_responder ? init_recv : resp_recv;
    auto [payload, ciphertext] = messages[i];
    // The explicit-nonce form gives the same message for the nonce the sequential form is at.
    std::string at(Unhex(payload).size() + kTagLen, '\0');
    // Each direction counts from 0, so entries 3 and 4 both use nonce 0 and entry 5 uses nonce 1.
    // EncryptAt is const and leaves the counter alone, so the Encrypt below seals under the same
    // nonce.
    ASSERT_TRUE(send.EncryptAt((i - 3) / 2, Unhex(payload), at.data()));
    EXPECT_EQ(at, Unhex(ciphertext)) << "message " << i;
    std::string ct, pt;
    ASSERT_TRUE(send.Encrypt(Unhex(payload), ct));
    EXPECT_EQ(ct, Unhex(ciphertext)) << "message " << i;
    ASSERT_TRUE(recv.Decrypt(ct, pt));
    EXPECT_EQ(pt, Unhex(payload)) << "message " << i;
  }
}

TEST(Noise, TransportRefusesReplayReorderAndTampering) {
  Pair p;
  ASSERT_TRUE(Exchange(p));
  CipherState send = p.init.TakeSendCipher();
  CipherState recv = p.resp.TakeRecvCipher();
  std::string a, b, out;
  ASSERT_TRUE(send.Encrypt("first", a));
  ASSERT_TRUE(send.Encrypt("second", b));
  // b was sealed under nonce 1 while the receiver still expects 0.
  EXPECT_FALSE(recv.Decrypt(b, out)) << "out of order message accepted";
  // A failed message does not advance the nonce: the first one still opens.
  ASSERT_TRUE(recv.Decrypt(a, out));
  // The receiver has moved on to nonce 1, and a only opens under 0.
  EXPECT_FALSE(recv.Decrypt(a, out)) << "replay accepted";
  std::string bad = b;
  bad[2] ^= 0x80;
  EXPECT_FALSE(recv.Decrypt(bad, out));
  // With 15 bytes there is not even room for a tag.
  EXPECT_FALSE(recv.Decrypt(b.substr(0, kTagLen - 1), out));
  out.clear();
  // None of the refusals above used up nonce 1, so the intact b still opens. The clear drops the
  // "first" appended earlier.
  ASSERT_TRUE(recv.Decrypt(b, out));
  EXPECT_EQ(out, "second");
}

TEST(Noise, TakenNoncesSealAndOpenInAnyOrderBesideTheSequentialForm) {
  Pair p;
  ASSERT_TRUE(Exchange(p));
  CipherState send = p.init.TakeSendCipher();
  CipherState recv = p.resp.TakeRecvCipher();
  std::string first;
  ASSERT_TRUE(send.Encrypt("sequential", first));
  // The first message used nonce 0, so this reserves 1 and 2 and leaves the counter at 3 for
  // "after".
  auto base = send.TakeNonces(2);
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, 1u);
  const std::string a = "taken one", b = "taken two";
  // EncryptAt writes through a bare pointer and cannot grow the string, so the caller provides the
  // full size: 9 + 16 = 25 bytes for each message here.
  std::string ca(a.size() + kTagLen, '\0'), cb(b.size() + kTagLen, '\0');
  ASSERT_TRUE(send.EncryptAt(*base + 1, b, cb.data()));  // sealed out of order
  ASSERT_TRUE(send.EncryptAt(*base, a, ca.data()));
  std::string last;
  ASSERT_TRUE(send.Encrypt("after", last));  // continues past the taken nonces

  std::string out;
  ASSERT_TRUE(recv.Decrypt(first, out));
  // The receiver must reserve the same range at the same point in the sequence. Otherwise its
  // counter would not stand at 3 when the last message arrives.
  auto rbase = recv.TakeNonces(2);
  ASSERT_TRUE(rbase);
  std::string pa(a.size(), '\0'), pb(b.size(), '\0');
  // cb was sealed under nonce 2 and is tried here under 1.
  EXPECT_FALSE(recv.DecryptAt(*rbase, cb, pb.data())) << "opened under another nonce";
  ASSERT_TRUE(recv.DecryptAt(*rbase + 1, cb, pb.data()));
  ASSERT_TRUE(recv.DecryptAt(*rbase, ca, pa.data()));
  EXPECT_EQ(pa, a);
  EXPECT_EQ(pb, b);
  out.clear();
  ASSERT_TRUE(recv.Decrypt(last, out));
  EXPECT_EQ(out, "after");
  cb[0] ^= 1;
  EXPECT_FALSE(recv.DecryptAt(*rbase + 1, cb, pb.data()));
  EXPECT_FALSE(recv.DecryptAt(0, std::string(kTagLen - 1, 'x'), pb.data()));
  EXPECT_FALSE(CipherState().TakeNonces(1)) << "no key yet";
}

TEST(Noise, GatheredPartsSealLikeOneBufferAndOpenInPlace) {
  Pair p;
  ASSERT_TRUE(Exchange(p));
  CipherState send = p.init.TakeSendCipher();
  CipherState recv = p.resp.TakeRecvCipher();
  // This comes to 70000 - 65519 + 40000 = 44481 bytes, which fits in one message.
  std::string plain(70000 % kMaxPlaintext + 40000, '\0');
  // As 31 is odd, any 256 bytes in a row all differ, so a part that is dropped or shifted by a few
  // bytes shows in the result.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 31 + 7);
  std::string_view all = plain;
  auto nonce = send.TakeNonces(1);
  ASSERT_TRUE(nonce);
  std::string whole(plain.size() + kTagLen, '\0');
  ASSERT_TRUE(send.EncryptAt(*nonce, all, whole.data()));
  // Splits with empty parts, one-byte parts and odd lengths seal to the same bytes.
  const std::vector<std::vector<size_t>> splits = {
      {0, 12, plain.size()}, {1, 1, 1, 3, 12}, {0, 0, 17}, {4095, 1, 4096}};
  // All splits reuse the nonce of the whole buffer, since equal output is only expected for the
  // same nonce and plaintext.
  for (const auto& cuts : splits) {
    std::vector<std::string_view> parts;
    size_t at = 0;
    for (size_t n : cuts) {
      // Cuts are clamped to what is left: in the first split 44481 becomes 44469 after the 12
      // bytes, and the closing part pushed after the loop is empty.
      n = std::min(n, plain.size() - at);
      parts.push_back(all.substr(at, n));
      at += n;
    }
    parts.push_back(all.substr(at));
    std::string gathered(plain.size() + kTagLen, '\0');
    ASSERT_TRUE(send.EncryptAt(*nonce, parts.data(), parts.size(), gathered.data()));
    EXPECT_TRUE(gathered == whole) << "split starting " << cuts[0];
  }
  // The second part has 65519 - 44481 + 1 = 21039 bytes, so each part fits alone but together they
  // are one byte over the limit.
  std::string_view over[] = {all, all.substr(0, kMaxPlaintext - plain.size() + 1)};
  std::string big(2 * kMaxPlaintext, '\0');
  EXPECT_FALSE(send.EncryptAt(*nonce, over, 2, big.data())) << "more than one message holds";

  // Opened where it lies: the plaintext replaces the ciphertext, the tag is checked first.
  auto rnonce = recv.TakeNonces(1);
  ASSERT_TRUE(rnonce);
  std::string tampered = whole;
  tampered[100] ^= 1;
  EXPECT_FALSE(recv.DecryptAt(*rnonce, tampered, tampered.data()));
  ASSERT_TRUE(recv.DecryptAt(*rnonce, whole, whole.data()));
  // The last 16 bytes of whole are not plaintext, so only the front is compared.
  EXPECT_TRUE(std::string_view(whole).substr(0, plain.size()) == all);
}

TEST(Noise, TamperedHandshakeMessagesFail) {
  // Every flipped byte of messages 2 and 3 (which carry keys, payloads and tags) must fail; in
  // message 1 a flipped ephemeral key surfaces when message 2 is read.
  for (int msg = 0; msg < 3; ++msg) {
    for (size_t byte : {size_t{0}, size_t{31}, size_t{40}, size_t{100}}) {
      // Each case needs a fresh pair, because a failed exchange stops with the two sides at
      // different steps.
      Pair p;
      EXPECT_FALSE(Exchange(p, msg, byte)) << "message " << msg << " byte " << byte;
    }
  }
}

TEST(Noise, RefusesTruncatedMessagesAndTurns) {
  Pair p;
  EXPECT_FALSE(p.resp.WriteMessage()) << "responder wrote first";
  EXPECT_FALSE(p.init.ReadMessage("x")) << "initiator read first";
  // One byte short of an X25519 public key. The refusal must not use up the turn, as the same
  // responder reads the real message next.
  EXPECT_FALSE(p.resp.ReadMessage(std::string(31, 'a')));
  auto m1 = p.init.WriteMessage();
  ASSERT_TRUE(m1);
  ASSERT_TRUE(p.resp.ReadMessage(*m1));
  auto m2 = p.resp.WriteMessage();
  ASSERT_TRUE(m2);
  // Message 2 holds at least a 32-byte ephemeral key, a 48-byte sealed static key and a 16-byte
  // payload tag, 96 bytes together, so 95 can never be enough.
  EXPECT_FALSE(p.init.ReadMessage(m2->substr(0, 95)));
}

TEST(NoiseFrame, TakesTheMessageAtTheFrontOfTheBuffer) {
  using namespace std::string_literals;
  const std::string mid(0x1234, 'q'), max(kMaxMessage, 'm');
  struct Case {
    const char* name;
    std::string buf;
    bool complete;
    std::string body;
  };
  // The s suffix keeps the zero bytes, at which a plain C string would end. Some literals are
  // split because a hex escape takes every hex digit that follows, so "\x03ab" would be read as
  // one escape.
  const Case cases[] = {
      {"empty buffer", "", false, ""},
      {"half a prefix", "\x00"s, false, ""},
      {"prefix only", "\x00\x03"s, false, ""},
      {"message cut short",
       "\x00\x03"
       "ab"s,
       false, ""},
      {"empty message", "\x00\x00"s, true, ""},
      {"whole buffer",
       "\x00\x03"
       "abc"s,
       true, "abc"},
      {"the next message stays",
       "\x00\x01"
       "a"
       "\x00\x02xy"s,
       true, "a"},
      {"high byte weighs 256", "\x12\x34"s + mid, true, mid},
      {"the largest length", "\xff\xff"s + max + "next", true, max},
      {"the largest length one byte short", "\xff\xff"s + max.substr(1), false, ""},
  };
  for (const auto& c : cases) {
    Frame f = TakeFrame(c.buf);
    EXPECT_EQ(f.complete, c.complete) << c.name;
    EXPECT_EQ(f.body, c.body) << c.name;
    EXPECT_EQ(f.consumed, c.complete ? kLengthPrefix + c.body.size() : 0) << c.name;
    if (f.complete) {
      EXPECT_EQ(f.body.data(), c.buf.data() + kLengthPrefix) << c.name << ": a view, not a copy";
    }
  }
}

TEST(NoiseFrame, WrittenFramesTakeBackAndOversizedMessagesAreRefused) {
  std::string wire;
  // 255 and 256 sit on either side of the carry into the high byte: their prefixes are 00 ff and
  // 01 00.
  const size_t lengths[] = {0, 1, 255, 256, 0x1234, kMaxMessage};
  for (size_t n : lengths) ASSERT_TRUE(AppendFrame(std::string(n, static_cast<char>(n)), wire));
  std::string_view rest = wire;
  for (size_t n : lengths) {
    Frame f = TakeFrame(rest);
    ASSERT_TRUE(f.complete) << n;
    EXPECT_EQ(f.body, std::string(n, static_cast<char>(n)));
    rest.remove_prefix(f.consumed);
  }
  EXPECT_TRUE(rest.empty());

  char prefix[kLengthPrefix];
  PutLength(0x1234, prefix);
  EXPECT_EQ(std::string(prefix, 2), "\x12\x34");
  std::string out = "kept";
  EXPECT_FALSE(AppendFrame(std::string(kMaxMessage + 1, 'x'), out));
  // The length must be checked before anything is appended, or a refused message would leave a
  // stray prefix in the stream.
  EXPECT_EQ(out, "kept");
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
  // Builds a length-delimited protobuf field by hand: field 1 gets the key byte 0x0a and field 2
  // gets 0x12. The length is written as a single byte, so v must be shorter than 128 bytes.
  auto field = [](int n, std::string_view v) {
    return std::string(1, static_cast<char>(n << 3 | 2)) +
           std::string(1, static_cast<char>(v.size())) + std::string(v);
  };
  // In the oversized case 0x2a opens field 5, and ff ff 01 gives the length 127 + 127 * 128 +
  // 16384 = 32767, which the 33000 bytes after it cover.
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
  // This also shows that the hand-built fields are well formed, so the cases above fail for their
  // own defects.
  EXPECT_TRUE(VerifyPayload(field(1, key) + field(2, sig), stat)) << "extensions are optional";
}

}  // namespace
}  // namespace talvenor::platform::p2p::noise
