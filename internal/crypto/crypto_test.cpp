/*
 * Pins the byte layouts of the signing inputs, the texts of their failures, public-key decoding,
 * and the signature, hash and zero-bit functions. Expected inputs are put together by hand from
 * filled byte runs and hexadecimal text, so they do not pass through the builders being tested.
 * Key makes the base64 text of a 32-byte key from one fill byte, which lets a misplaced field show
 * up by its repeated byte.
 */
#include "internal/crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/encoding/encoding.h"

namespace talvenor::crypto {
namespace {

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Reading each character as unsigned keeps a byte such as 0xff from becoming a negative table
  // index.
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Takes two digits at a time, so an odd last digit is dropped; std::stoi throws on a pair it
// cannot convert at all.
std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string Bytes(size_t n, char fill) { return std::string(n, fill); }
std::string Key(char fill) { return platform::encoding::RawUrlEncode(Bytes(32, fill)); }

TEST(CanonicalInputTest, Layouts) {
  const std::string a = Key('\x01'), b = Key('\x02'), c = Key('\x03');
  const std::string id16 = platform::encoding::RawUrlEncode(Bytes(16, '\x07'));
  const std::string tid8 = platform::encoding::RawUrlEncode(Bytes(8, '\x09'));
  const std::string be_one = Unhex("0000000000000001");
  const std::string be_neg = Unhex("fffffffffffffffe");  // -2, two's complement

  auto pow = PowInput(a, b, 1, Bytes(16, '\x05'));
  ASSERT_TRUE(pow) << pow.error().message();
  EXPECT_EQ(*pow, Bytes(32, 1) + Bytes(32, 2) + be_one + Bytes(16, 5));
  EXPECT_EQ(pow->size(), 88u);

  // A negative time shows that the sign bits fill all eight bytes.
  auto accept = AcceptInput(a, -2);
  ASSERT_TRUE(accept);
  EXPECT_EQ(*accept, Bytes(32, 1) + be_neg + "accept");
  EXPECT_EQ(accept->size(), 46u);

  auto invite = InviteInput(id16, b, 1);
  ASSERT_TRUE(invite);
  EXPECT_EQ(*invite, Bytes(16, 7) + Bytes(32, 2) + be_one + "invite");
  EXPECT_EQ(invite->size(), 62u);

  // Eight different bytes show that no position of the integer is swapped or lost.
  auto claim = ClaimInput(id16, b, c, 0x0102030405060708);
  ASSERT_TRUE(claim);
  EXPECT_EQ(*claim,
            Bytes(16, 7) + Bytes(32, 2) + Bytes(32, 3) + Unhex("0102030405060708") + "claimed");
  EXPECT_EQ(claim->size(), 95u);

  auto qr = QrInput(c, tid8, 1);
  ASSERT_TRUE(qr);
  EXPECT_EQ(*qr, Bytes(32, 3) + Bytes(8, 9) + be_one + "qr_invite");
  EXPECT_EQ(qr->size(), 57u);
}

TEST(CanonicalInputTest, RefusesWrongLengths) {
  const std::string a = Key('\x01');
  const std::string short_key = platform::encoding::RawUrlEncode(Bytes(31, 1));
  const std::string id16 = platform::encoding::RawUrlEncode(Bytes(16, 7));
  // Holds a result computed while the table is built, and the message text up to where the
  // decoder's own cause would begin.
  struct Case {
    platform::Result<std::string> got;
    std::string want_prefix;
  };
  // Each case spoils one field and keeps the others valid, so the message shows which check
  // refused it.
  Case cases[] = {
      {PowInput(a, a, 0, Bytes(15, 0)), "canonical: pow nonce len = 15, want 16"},
      {PowInput(a, short_key, 0, Bytes(16, 0)), "canonical: pubkey len = 31, want 32"},
      {AcceptInput("not base64!", 0), "canonical: bad pubkey b64: "},
      {InviteInput(platform::encoding::RawUrlEncode(Bytes(15, 1)), a, 0),
       "canonical: invite_id len = 15, want 16"},
      {InviteInput("%%", a, 0), "canonical: bad invite_id b64: "},
      {ClaimInput(id16, a, short_key, 0), "canonical: pubkey len = 31, want 32"},
      {QrInput(a, platform::encoding::RawUrlEncode(Bytes(16, 1)), 0),
       "canonical: token_id len = 16, want 8"},
      {QrInput(a, "a=", 0), "canonical: bad token_id b64: "},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.want_prefix;
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with the prefix.
    EXPECT_EQ(c.got.error().message().rfind(c.want_prefix, 0), 0u) << c.got.error().message();
  }
}

TEST(DecodePublicKeyTest, AcceptsOnlyUnpaddedUrlSafe32Bytes) {
  // The bytes fb ff start with the six-bit groups 62 and 63, the two values for which the URL-safe
  // and standard alphabets differ.
  const std::string raw = Unhex("fbff" + std::string(60, '0'));  // encodes with '-' and '_'
  const std::string text = platform::encoding::RawUrlEncode(raw);
  // 32 bytes are 256 bits, which take 43 characters of six bits each.
  ASSERT_EQ(text.size(), 43u);
  auto key = DecodePublicKey(text);
  ASSERT_TRUE(key);
  EXPECT_EQ(std::string(key->begin(), key->end()), raw);
  EXPECT_EQ(EncodePublicKey(*key), text);

  std::string standard = text;
  // Only the alphabet changes here; length and value stay the same, so a refusal can come from
  // nothing else.
  for (char& ch : standard) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  const std::string refused[] = {text + "=", standard, "", text.substr(0, 42) + "!"};
  for (const auto& t : refused) {
    auto r = DecodePublicKey(t);
    ASSERT_FALSE(r) << t;
    const std::string& msg = r.error().message();
    // Either message will do, because a text may fail to decode or decode to another length.
    EXPECT_TRUE(msg.rfind("decode pubkey: ", 0) == 0 || msg.rfind("invalid pubkey size: ", 0) == 0)
        << msg;
  }
  auto short_key = DecodePublicKey(platform::encoding::RawUrlEncode(Bytes(31, 1)));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message(), "invalid pubkey size: 31");
  EXPECT_FALSE(DecodePublicKey("").has_value());
}

TEST(Ed25519Test, KnownAnswerAndTamper) {
  // First test vector of RFC 8032, section 7.1 (empty message).
  const std::string seed =
      Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::string pub = Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const PrivateKey priv = *PrivateKey::FromBytes(seed + pub);
  const PublicKey pk = *PublicKey::FromBytes(pub);
  // Ed25519 signing is deterministic, so the signature can be compared byte for byte.
  const std::string sig = Sign(priv, "");
  EXPECT_EQ(Hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc6"
            "1e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(Verify(pk, "", sig));
  EXPECT_FALSE(Verify(pk, "x", sig));
  std::string bad = sig;
  // A single flipped bit in the 64-byte signature has to be enough for a refusal.
  bad[10] ^= 1;
  EXPECT_FALSE(Verify(pk, "", bad));
  EXPECT_FALSE(Verify(pk, "", sig.substr(0, 63)));

  PublicKey gpub;
  PrivateKey gpriv;
  GenerateKeyPair(gpub, gpriv);
  EXPECT_TRUE(Verify(gpub, "hello", Sign(gpriv, "hello")));
  // The message and signature belong together, but the key is the unrelated one from the test
  // vector.
  EXPECT_FALSE(Verify(pk, "hello", Sign(gpriv, "hello")));
}

TEST(Sha256Test, DigestAndLeadingZeros) {
  EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(Sha256("abc").data()), 32)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  struct Case {
    std::string prefix_hex;
    int want;
  };
  // 0080 counts 8 for its first byte and stops at once in the second. 00003f and 000020 both give
  // 18, since only the highest set bit matters.
  const Case cases[] = {{"80", 0},      {"40", 1},      {"01", 7},      {"0080", 8},
                        {"000040", 17}, {"00003f", 18}, {"000020", 18}, {"000010", 19}};
  for (const auto& c : cases) {
    Digest d{};
    std::string p = Unhex(c.prefix_hex);
    std::copy(p.begin(), p.end(), d.begin());
    d[31] = 0xff;  // a non-zero tail keeps the count from running through the whole digest
    EXPECT_EQ(LeadingZeroBits(d), c.want) << c.prefix_hex;
  }
  // With no set bit to stop at, the count reaches its maximum, 32 * 8.
  EXPECT_EQ(LeadingZeroBits(Digest{}), 256);
}

}  // namespace
}  // namespace talvenor::crypto
