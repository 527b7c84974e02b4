/*
 * Checks Context against libsrtp2, byte for byte where both produce output, and by refusal where a
 * packet must not pass. Rtp and Rtcp build plain packets; one implementation seals them and the
 * other opens them, so a mistake made alike in protect and unprotect still shows. The replay and
 * tamper tests let one Context live through a whole table of cases. Its rollover counter and
 * replay window carry over from case to case, so the order of those cases is part of the test. Key
 * derivation is also compared directly with published vectors.
 */
#include "platform/webrtc/srtp/srtp.h"

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <array>
#include <boost/algorithm/hex.hpp>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/webrtc/srtp/detail/kdf.h"

namespace talvenor::platform::webrtc::srtp {
namespace {

// Both are 144 bytes, 16 of tag and 128 of key identifier. A libsrtp2 built with other limits
// stops the build here, so a buffer sized with our constant always suits the reference as well.
static_assert(kMaxTrailer == SRTP_MAX_TRAILER_LEN);

std::string Unhex(std::string_view h) { return boost::algorithm::unhex(std::string(h)); }
// Boost writes upper-case digits, so expected strings compared with this result must be upper case
// too.
std::string Hex(std::string_view s) { return boost::algorithm::hex(std::string(s)); }

// Sixteen bytes of key and then fourteen of salt, the 30-byte layout Context::New takes. The tests
// below rely on that split when they take the salt from offset 16.
const std::string kMaster =
    Unhex("E1F97A0D3E018BE0D64FA32C06DE4139") + Unhex("0EC675AD498AFEEBB6960B3AABE6");

// libsrtp2 with the same policy ours keeps, as the reference for every packet.
class Reference {
 public:
  static std::unique_ptr<Reference> New(uint16_t profile, std::string_view master) {
    // The function-local static runs srtp_init once per process and keeps its result, so a failed
    // initialisation makes every later New return null as well.
    static const srtp_err_status_t init = srtp_init();
    if (init != srtp_err_status_ok) return nullptr;
    // The policy takes a mutable pointer, hence the copy. It has to live only until srtp_create
    // returns, by which time the session has derived its own keys.
    std::string key(master);
    srtp_policy_t policy{};
    if (profile == kAes128CmSha1_80) {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    } else {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
    }
    // Set for both profiles, so SRTCP grows by 14 bytes even when the RTP tag has 4: an index word
    // of 4 and a tag of 10.
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    // A wildcard policy: libsrtp makes a stream from it for each SSRC it meets, so tests can use
    // several SSRCs without registering them. The same setting serves references that seal and
    // those that open.
    policy.ssrc.type = ssrc_any_inbound;
    policy.key = reinterpret_cast<unsigned char*>(key.data());
    policy.window_size = 1024;
    auto r = std::unique_ptr<Reference>(new Reference);
    if (srtp_create(&r->ctx_, &policy) != srtp_err_status_ok) return nullptr;
    return r;
  }
  ~Reference() {
    if (ctx_) srtp_dealloc(ctx_);
  }

  bool Protect(std::string* p) { return Run(srtp_protect, true, p); }
  bool Unprotect(std::string* p) { return Run(srtp_unprotect, false, p); }
  bool ProtectRtcp(std::string* p) { return Run(srtp_protect_rtcp, true, p); }
  bool UnprotectRtcp(std::string* p) { return Run(srtp_unprotect_rtcp, false, p); }

 private:
  Reference() = default;
  // libsrtp works in place on a raw buffer and reports the new length through an int. The string
  // is therefore grown first and cut to that length afterwards: a 172-byte packet becomes 316
  // bytes, srtp_protect sets n to 182, and 182 remain. On failure the old length is restored.
  bool Run(srtp_err_status_t (*op)(srtp_t, void*, int*), bool grows, std::string* p) {
    const size_t len = p->size();
    if (grows) p->resize(len + SRTP_MAX_TRAILER_LEN);
    int n = static_cast<int>(len);
    const bool ok = op(ctx_, p->data(), &n) == srtp_err_status_ok;
    p->resize(ok ? static_cast<size_t>(n) : len);
    return ok;
  }
  srtp_t ctx_ = nullptr;
};

// An RTP packet with csrcs CSRCs, a header extension of ext_words words when ext_words >= 0,
// and a payload of payload bytes that differ from packet to packet.
std::string Rtp(uint16_t seq, uint32_t ssrc, size_t payload = 160, int csrcs = 0,
                int ext_words = -1) {
  std::string p;
  // Version 2 in the top bits, the extension flag in 0x10 and the CSRC count in the low four bits,
  // so csrcs must stay within 15 or it spills into the flag. One CSRC with an extension gives
  // 0x91.
  p += static_cast<char>(0x80 | (ext_words >= 0 ? 0x10 : 0) | csrcs);
  p += '\x60';
  p += static_cast<char>(seq >> 8);
  p += static_cast<char>(seq);
  for (int i = 0; i < 4; ++i) p += static_cast<char>((seq * 960u) >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p += static_cast<char>(ssrc >> (24 - 8 * i));
  for (int i = 0; i < csrcs * 4; ++i) p += static_cast<char>(0xc0 + i);
  if (ext_words >= 0) {
    p += std::string("\xBE\xDE", 2);
    // The length counts 32-bit words after this four-byte extension header, so zero is valid and
    // leaves the header alone.
    p += static_cast<char>(ext_words >> 8);
    p += static_cast<char>(ext_words);
    p += std::string(4 * static_cast<size_t>(ext_words), '\x21');
  }
  for (size_t i = 0; i < payload; ++i) p += static_cast<char>(seq + i);
  return p;
}

// A receiver report of ssrc with one report block.
std::string Rtcp(uint32_t ssrc, char fill = 'r') {
  // One report block, packet type 201, and a length of 7, which is the number of 32-bit words less
  // one: 4 + 4 + 24 bytes make 8 words. The explicit size keeps the zero byte inside the literal.
  std::string p("\x81\xc9\x00\x07", 4);
  for (int i = 0; i < 4; ++i) p += static_cast<char>(ssrc >> (24 - 8 * i));
  p += std::string(24, fill);
  return p;
}

// The tests also unprotect with contexts made here, so both operations must work on a context
// created as kOutbound.
Context Ours(uint16_t profile = kAes128CmSha1_80, std::string_view master = kMaster) {
  auto c = Context::New(profile, master, Direction::kOutbound);
  // A fatal ASSERT needs a void function, so this only records the failure.
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

// RFC 3711 appendix B.3.
TEST(SrtpKdfTest, Rfc3711Vectors) {
  crypto::Aes128Ctr prf;
  ASSERT_TRUE(prf.SetKey(
      std::span<const uint8_t, 16>(reinterpret_cast<const uint8_t*>(kMaster.data()), 16)));
  const std::span<const uint8_t, 14> salt(reinterpret_cast<const uint8_t*>(kMaster.data()) + 16,
                                          14);
  struct Case {
    detail::Label label;
    // The 94-byte case is longer than the 20-byte HMAC key in use. It spans five full cipher
    // blocks and 14 bytes of a sixth, so it also covers the counter's steps and a cut last block.
    size_t size;
    const char* want;
  } cases[] = {
      {detail::Label::kRtpCipher, 16, "C61E7A93744F39EE10734AFE3FF7A087"},
      {detail::Label::kRtpSalt, 14, "30CBBC08863D8C85D49DB34A9AE1"},
      {detail::Label::kRtpAuth, 94,
       "CEBE321F6FF7716B6FD4AB49AF256A156D38BAA48F0A0ACF3C34E2359E6CDBCEE049646C43D9327AD175578EF7"
       "2270986371C10C9A369AC2F94A8C5FBCDDDC256D6E919A48B610EF17C2041E474035766B68642C59BBFC2F34"
       "DB60DBDFB2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.label));
    // The non-zero fill exposes bytes the derivation leaves unwritten, or a key stream that is
    // XORed into the buffer without clearing it first.
    std::vector<uint8_t> out(c.size, 0xee);
    ASSERT_TRUE(detail::DeriveSessionKey(prf, salt, c.label, out));
    EXPECT_EQ(Hex(std::string_view(reinterpret_cast<const char*>(out.data()), out.size())), c.want);
  }
}

struct ProfileCase {
  const char* name;
  uint16_t profile;
  // Bytes added to an RTP packet; SRTCP growth does not depend on it.
  size_t tag;
};
constexpr ProfileCase kProfiles[] = {
    {"80-bit tag", kAes128CmSha1_80, 10},
    {"32-bit tag", kAes128CmSha1_32, 4},
};

// Both sides of a stream that runs across the sequence number's wrap, with packets of every
// header shape: ours must produce libsrtp's bytes exactly, and each must open the other's.
TEST(SrtpTest, MatchesLibsrtpAcrossTheSequenceWrap) {
  for (const auto& prof : kProfiles) {
    SCOPED_TRACE(prof.name);
    Context ours_send = Ours(prof.profile);
    Context ours_recv = Ours(prof.profile);
    auto ref_send = Reference::New(prof.profile, kMaster);
    auto ref_recv = Reference::New(prof.profile, kMaster);
    ASSERT_TRUE(ref_send && ref_recv);
    struct Shape {
      size_t payload;
      // An ext_words of -1 means no extension. The shapes include an empty payload, where there is
      // nothing to encrypt but the header is still authenticated, and payloads of 1 and 33 bytes
      // that end just inside a cipher block.
      int csrcs, ext_words;
    } shapes[] = {{160, 0, -1}, {1188, 0, 3}, {1, 2, 0}, {0, 15, 1}, {33, 1, 2}};
    // Six packets, 65530 to 65535, go out before the wrap and 34, numbered 0 to 33, after it. The
    // rollover counter must step from 0 to 1 between them.
    uint16_t seq = 65530;
    for (int i = 0; i < 40; ++i, ++seq) {
      const Shape& sh = shapes[i % std::size(shapes)];
      SCOPED_TRACE(seq);
      // Interleaving two SSRCs shows that each has its own rollover counter and window: the second
      // wraps after the first already has.
      for (uint32_t ssrc : {0x11223344u, 0xcafebabeu}) {
        const std::string plain = Rtp(seq, ssrc, sh.payload, sh.csrcs, sh.ext_words);
        std::string mine = plain, theirs = plain;
        mine.reserve(plain.size() + kMaxTrailer);
        ASSERT_TRUE(ours_send.ProtectRtp(&mine));
        ASSERT_TRUE(ref_send->Protect(&theirs));
        EXPECT_EQ(mine.size(), plain.size() + prof.tag);
        ASSERT_EQ(Hex(mine), Hex(theirs));
        ASSERT_TRUE(ref_recv->Unprotect(&mine));
        EXPECT_EQ(mine, plain);
        ASSERT_TRUE(ours_recv.UnprotectRtp(&theirs));
        EXPECT_EQ(theirs, plain);
      }
    }
  }
}

// Reordering around the wrap: a late packet from before it opens with the old rollover counter,
// one from after it with the new, whichever arrives first.
TEST(SrtpTest, ReorderedPacketsAroundTheWrapOpen) {
  auto ref = Reference::New(kAes128CmSha1_80, kMaster);
  ASSERT_TRUE(ref);
  std::vector<std::string> plain, wire;
  // Index i in the vectors stands for 65533, 65534, 65535, 0, 1, 2. The reference seals them in
  // order, so indexes 3 to 5 carry rollover counter 1.
  for (uint16_t seq : {65533, 65534, 65535, 0, 1, 2}) {
    plain.push_back(Rtp(seq, 7));
    wire.push_back(plain.back());
    ASSERT_TRUE(ref->Protect(&wire.back()));
  }
  Context recv = Ours();
  // Arrival order is 65533, 1, 65535, 65534, 2, 0. Once 1 has raised the counter, 65535 lies more
  // than half the number space ahead and must be read as belonging to the previous counter.
  for (size_t i : {0, 4, 2, 1, 5, 3}) {
    SCOPED_TRACE(i);
    std::string got = wire[i];
    ASSERT_TRUE(recv.UnprotectRtp(&got));
    EXPECT_EQ(got, plain[i]);
  }
}

TEST(SrtpTest, RefusesReplaysAndPacketsOlderThanTheWindow) {
  auto ref = Reference::New(kAes128CmSha1_80, kMaster);
  ASSERT_TRUE(ref);
  std::vector<std::string> wire;
  for (uint16_t seq = 100; seq < 100 + 1100; ++seq) {
    wire.push_back(Rtp(seq, 9, 20));
    ASSERT_TRUE(ref->Protect(&wire.back()));
  }
  Context recv = Ours();
  // 0 arrives, then everything from 2 on; 1 is late.
  std::string p = wire[0];
  ASSERT_TRUE(recv.UnprotectRtp(&p));
  // The newest packet is now 1024. Packet 1 is 1023 behind and still inside the window; packet 0
  // is 1024 behind and outside.
  for (size_t i = 2; i <= 1024; ++i) {
    p = wire[i];
    ASSERT_TRUE(recv.UnprotectRtp(&p)) << i;
  }
  // The cases share recv and run in order. The jump to 1090 moves the window to 67 through 1090,
  // which is why 1089 still opens and 60 does not.
  struct Case {
    const char* name;
    size_t packet;
    bool opens;
  } cases[] = {
      {"the newest again", 1024, false},
      {"an old one again", 500, false},
      {"a late one just inside the window", 1, true},
      {"the late one twice", 1, false},
      {"one past the window", 0, false},
      {"a jump ahead", 1090, true},
      {"behind the jump, never seen", 1089, true},
      {"now outside the moved window", 60, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string q = wire[c.packet];
    const std::string before = q;
    auto st = recv.UnprotectRtp(&q);
    EXPECT_EQ(static_cast<bool>(st), c.opens);
    if (!st) {
      EXPECT_TRUE(st.error().Is(ErrSrtp()));
      EXPECT_EQ(q, before);
    }
  }
}

TEST(SrtpTest, ProtectRefusesAnIndexItAlreadyUsed) {
  Context send = Ours();
  // b repeats the sequence number and SSRC of a with 30 payload bytes instead of 160, so its
  // refusal rests on the index and not on equal content.
  std::string a = Rtp(5, 1), b = Rtp(5, 1, 30), c = Rtp(4, 1);
  ASSERT_TRUE(send.ProtectRtp(&a));
  const std::string before = b;
  auto st = send.ProtectRtp(&b);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrSrtp()));
  EXPECT_EQ(b, before) << "a refused packet is left as it came";
  // A lower index that was never sent is still fresh, and so is the same sequence number of
  // another SSRC.
  EXPECT_TRUE(send.ProtectRtp(&c));
  std::string other = Rtp(5, 2);
  EXPECT_TRUE(send.ProtectRtp(&other));
}

// Flipping any one bit of the header, payload or tag makes the packet fail, leaves it as it
// came, and does not spoil the genuine packet that follows.
TEST(SrtpTest, TamperedPacketsAreRefused) {
  for (const auto& prof : kProfiles) {
    SCOPED_TRACE(prof.name);
    auto ref = Reference::New(prof.profile, kMaster);
    ASSERT_TRUE(ref);
    const std::string wire = [&] {
      std::string w = Rtp(42, 0xabcdef01, 24, 1, 1);
      EXPECT_TRUE(ref->Protect(&w));
      return w;
    }();
    Context recv = Ours(prof.profile);
    for (size_t byte = 0; byte < wire.size(); ++byte) {
      // The lowest and highest bit of each byte: in byte 0 they change the CSRC count and the
      // version, further on the sequence number, the SSRC or the tag.
      for (int bit : {0, 7}) {
        std::string bad = wire;
        bad[byte] ^= static_cast<char>(1 << bit);
        const std::string before = bad;
        EXPECT_FALSE(recv.UnprotectRtp(&bad)) << "byte " << byte << " bit " << bit;
        EXPECT_EQ(bad, before);
      }
    }
    // Opens only if no forgery touched the replay state. Flipping the top bit of byte 2 turns
    // sequence number 42 into 32810; had that been recorded, 42 would now be far too old.
    std::string good = wire;
    EXPECT_TRUE(recv.UnprotectRtp(&good));
    // Keys of another master do not open it.
    std::string other_master = kMaster;
    // Byte 20 lies in the salt, which enters the derivation of the authentication key too, so the
    // tag no longer matches.
    other_master[20] ^= 1;
    Context wrong = Ours(prof.profile, other_master);
    good = wire;
    EXPECT_FALSE(wrong.UnprotectRtp(&good));
  }
}

TEST(SrtpTest, MalformedPacketsAreRefusedAsTheyCame) {
  Context ctx = Ours();
  // Twelve header bytes and a four-byte extension header, 16 in all; byte 15 is the low half of
  // the extension length.
  std::string ext_past_end = Rtp(1, 1, 0, 0, 0);
  ext_past_end[15] = 9;  // nine extension words, none there
  struct Case {
    const char* name;
    std::string packet;
  } cases[] = {
      {"empty", ""},
      {"two bytes", std::string("\x80\x60", 2)},
      {"short header", std::string(11, '\x80')},
      {"CSRCs past the end", std::string("\x8f\x60\x00\x01", 4) + std::string(20, '\0')},
      {"extension past the end", ext_past_end},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto op : {&Context::ProtectRtp, &Context::UnprotectRtp}) {
      std::string p = c.packet;
      auto st = (ctx.*op)(&p);
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(ErrSrtp()));
      EXPECT_EQ(p, c.packet);
    }
  }
  // A header that fits but leaves no room for the tag.
  std::string no_tag = Rtp(1, 1, 9);
  EXPECT_FALSE(ctx.UnprotectRtp(&no_tag));
  // The smallest SRTCP packet has 22 bytes: 8 of header, 4 of index word and 10 of tag. The last
  // case is one byte short of it.
  for (std::string p : {std::string(), std::string(7, '\x81'), Rtcp(1).substr(0, 21)}) {
    const std::string before = p;
    EXPECT_FALSE(ctx.UnprotectRtcp(&p));
    EXPECT_EQ(p, before);
  }
  std::string short_rtcp(7, '\x81');
  EXPECT_FALSE(ctx.ProtectRtcp(&short_rtcp));
}

TEST(SrtpTest, RefusesSsrcsPastItsBound) {
  Context send = Ours();
  for (uint32_t ssrc = 0; ssrc < 1024; ++ssrc) {
    std::string p = Rtp(1, ssrc, 0);
    ASSERT_TRUE(send.ProtectRtp(&p)) << ssrc;
  }
  std::string p = Rtp(1, 5000, 0);
  EXPECT_FALSE(send.ProtectRtp(&p));
  // Streams it knows keep working.
  p = Rtp(2, 17, 0);
  EXPECT_TRUE(send.ProtectRtp(&p));
}

TEST(SrtcpTest, MatchesLibsrtpBothWays) {
  for (const auto& prof : kProfiles) {
    SCOPED_TRACE(prof.name);
    Context ours_send = Ours(prof.profile), ours_recv = Ours(prof.profile);
    auto ref_send = Reference::New(prof.profile, kMaster);
    auto ref_recv = Reference::New(prof.profile, kMaster);
    ASSERT_TRUE(ref_send && ref_recv);
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      // Three SSRCs alternate, so each must count its SRTCP index alone. The 8-byte packets below
      // keep a length field that speaks of 32 bytes, and both implementations must accept it.
      const uint32_t ssrc = i % 3 == 0 ? 1 : 0x5eed0000u + static_cast<uint32_t>(i % 2);
      // A header alone, and a whole report.
      const std::string plain = i % 4 == 3 ? Rtcp(ssrc).substr(0, 8) : Rtcp(ssrc, 'a' + i);
      std::string mine = plain, theirs = plain;
      ASSERT_TRUE(ours_send.ProtectRtcp(&mine));
      // The SRTCP tag stays 80 bits with either profile, after the E bit and index word.
      ASSERT_EQ(mine.size(), plain.size() + 14);
      EXPECT_EQ(mine.substr(0, 8), plain.substr(0, 8));
      EXPECT_EQ(static_cast<uint8_t>(mine[plain.size()]) & 0x80, 0x80);
      ASSERT_TRUE(ref_send->ProtectRtcp(&theirs));
      ASSERT_TRUE(ref_recv->UnprotectRtcp(&mine));
      EXPECT_EQ(mine, plain);
      ASSERT_TRUE(ours_recv.UnprotectRtcp(&theirs));
      EXPECT_EQ(theirs, plain);
    }
  }
}

TEST(SrtcpTest, RefusesReplaysTamperingAndTheWrongKeys) {
  auto ref = Reference::New(kAes128CmSha1_80, kMaster);
  ASSERT_TRUE(ref);
  std::vector<std::string> wire;
  // The plain reports are identical; only the index the reference assigns tells them apart.
  for (int i = 0; i < 200; ++i) {
    wire.push_back(Rtcp(3));
    ASSERT_TRUE(ref->ProtectRtcp(&wire.back()));
  }
  Context recv = Ours();
  std::string p = wire[10];
  ASSERT_TRUE(recv.UnprotectRtcp(&p));
  // After packet 199 the window reaches back to packet 72, so 40 is too old and 150 is still
  // fresh.
  struct Case {
    const char* name;
    size_t packet;
    bool opens;
  } cases[] = {
      {"the same again", 10, false}, {"an earlier one", 4, true},
      {"far ahead", 199, true},      {"behind the 128-index window", 40, false},
      {"inside it", 150, true},      {"inside it again", 150, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string q = wire[c.packet];
    const std::string before = q;
    EXPECT_EQ(static_cast<bool>(recv.UnprotectRtcp(&q)), c.opens);
    if (!c.opens) {
      EXPECT_EQ(q, before);
    }
  }
  // Packet 190 has not been opened yet and lies inside the window, so only the tag can refuse
  // these copies. None of them may mark its index as used, or the genuine packet afterwards would
  // fail.
  for (size_t byte = 0; byte < wire[190].size(); ++byte) {
    std::string bad = wire[190];
    bad[byte] ^= 0x40;
    EXPECT_FALSE(recv.UnprotectRtcp(&bad)) << byte;
  }
  std::string good = wire[190];
  EXPECT_TRUE(recv.UnprotectRtcp(&good));
  std::string other_master = kMaster;
  other_master[0] ^= 1;
  Context wrong = Ours(kAes128CmSha1_80, other_master);
  good = wire[191];
  EXPECT_FALSE(wrong.UnprotectRtcp(&good));
}

// A sender may leave SRTCP unencrypted, E bit clear, and only authenticate it.
TEST(SrtcpTest, OpensAnUnencryptedCompound) {
  crypto::Aes128Ctr prf;
  ASSERT_TRUE(prf.SetKey(
      std::span<const uint8_t, 16>(reinterpret_cast<const uint8_t*>(kMaster.data()), 16)));
  std::array<uint8_t, 20> auth{};
  ASSERT_TRUE(detail::DeriveSessionKey(
      prf, std::span<const uint8_t, 14>(reinterpret_cast<const uint8_t*>(kMaster.data()) + 16, 14),
      detail::Label::kRtcpAuth, auth));
  crypto::HmacSha1Keyed mac;
  ASSERT_TRUE(mac.SetKey(std::string_view(reinterpret_cast<const char*>(auth.data()), 20)));
  const std::string plain = Rtcp(77);
  // An index word of 5 with the top bit, the E bit, left clear. The tag covers the report and this
  // word, and its first 10 bytes are appended.
  std::string wire = plain + std::string("\x00\x00\x00\x05", 4);
  auto tag = mac.Mac(wire, {});
  ASSERT_TRUE(tag);
  wire.append(reinterpret_cast<const char*>(tag->data()), 10);

  Context recv = Ours();
  std::string got = wire;
  ASSERT_TRUE(recv.UnprotectRtcp(&got));
  EXPECT_EQ(got, plain);
  // Setting the E bit afterwards breaks the tag that covers it.
  std::string flipped = wire;
  flipped[plain.size()] |= '\x80';
  // Index 5 was used up by the packet opened above. Moving to 6 keeps the replay check from being
  // the reason for the refusal.
  flipped[plain.size() + 3] = 6;
  EXPECT_FALSE(recv.UnprotectRtcp(&flipped));
}

TEST(SrtpTest, RefusesKeysOfTheWrongSizeOrProfile) {
  struct Case {
    uint16_t profile;
    // The right size is 30 bytes; 29 and 31 miss it by one, and the last case has the right size
    // with an unknown profile.
    size_t size;
  } cases[] = {{kAes128CmSha1_80, 29}, {kAes128CmSha1_80, 31}, {kAes128CmSha1_32, 0}, {7, 30}};
  for (const auto& c : cases) {
    EXPECT_FALSE(Context::New(c.profile, std::string(c.size, 'k'), Direction::kInbound))
        << c.profile << " " << c.size;
  }
}

}  // namespace
}  // namespace talvenor::platform::webrtc::srtp
