/*
 * Checks the crypto primitives against published vectors, then the rules around them: wrongly
 * sized or altered input is refused, results do not depend on how the input is cut, and reused
 * contexts carry nothing from one call to the next. Binary values are mostly written as hex; Unhex
 * turns them into bytes for the calls, and Hex turns results back into text so that a failed
 * comparison can be read. Many tests walk a local table of cases and label failures with the case.
 * The tests share the hex helpers and the constant kRfc8032 table, besides the contexts the
 * library keeps per thread.
 */
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/algorithm/hex.hpp>
#include <string>
#include <thread>
#include <vector>

namespace talvenor::platform::crypto {
namespace {

// Boost throws on an odd number of digits or a character that is not hex, so a mistyped vector
// fails the test instead of being shortened.
std::string Unhex(std::string_view h) { return boost::algorithm::unhex(std::string(h)); }
// Lower case matters: results are compared as text with expected strings written in lower case.
std::string Hex(std::string_view s) { return boost::algorithm::hex_lower(std::string(s)); }
// N is deduced from the digest type, so a 20-byte digest gives 40 digits and a 32-byte one 64.
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& a) {
  return Hex(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}

// RFC 8032, section 7.1: TEST 1, 2, 3 and TEST SHA(abc), whose message is SHA-512("abc").
struct Ed25519Vector {
  const char* name;
  // All four are hex text: 64 digits for seed and pub, 128 for sig, and any even number, including
  // none, for message. The views point at string literals, so they stay valid for the whole run.
  std::string_view seed, pub, message, sig;
};
// Later tests pick entries by index, so the order matters. Entry 2 must keep a message of at least
// two bytes, because one test flips a bit in its byte 1.
constexpr Ed25519Vector kRfc8032[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fe"
     "ebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431"
     "e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519Test, Rfc8032Vectors) {
  for (const auto& v : kRfc8032) {
    SCOPED_TRACE(v.name);
    auto priv = Ed25519PrivateKey::FromSeed(Unhex(v.seed));
    // The assertion leaves the test on failure, so priv is dereferenced below only when it holds a
    // key.
    ASSERT_TRUE(priv) << priv.error().message();
    EXPECT_EQ(Hex(priv->Public().Bytes()), v.pub);
    // The 64-byte private form is the 32-byte seed followed by the 32-byte public key.
    EXPECT_EQ(Hex(priv->Bytes()), std::string(v.seed) + std::string(v.pub));
    EXPECT_TRUE(priv->MatchesSeed());

    const std::string message = Unhex(v.message);
    // Ed25519 signing is deterministic, so the exact signature can be compared, not just whether
    // it verifies.
    EXPECT_EQ(Hex(Sign(*priv, message)), v.sig);
    auto pub = Ed25519PublicKey::FromBytes(Unhex(v.pub));
    ASSERT_TRUE(pub);
    EXPECT_EQ(*pub, priv->Public());
    EXPECT_TRUE(Verify(*pub, message, Unhex(v.sig)));

    // The same key read back from its 64 bytes signs alike.
    auto reread = Ed25519PrivateKey::FromBytes(priv->Bytes());
    ASSERT_TRUE(reread);
    EXPECT_EQ(Hex(Sign(*reread, message)), v.sig);
  }
}

// Adds the group order L to the S half of a signature (little endian), giving a signature that
// lax verifiers accept for the same message: the malleability RFC 8032 forbids.
std::string AddGroupOrderToS(std::string sig) {
  // L is about 2^252 and is written lowest byte first, which is why the 0x10 stands last.
  const std::string l = Unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  // S fills bytes 32 to 63, after R. For TEST 3 the first step adds 0x18 + 0xed = 0x105, which
  // stores 0x05 and carries 1; the next adds 0xff + 0xd3 + 1 = 0x1d3, which stores 0xd3 and
  // carries 1. A valid S is below L, so the sum is below 2^254 and nothing is carried out of the
  // last byte.
  for (size_t i = 0; i < 32; ++i) {
    // The casts to uint8_t are needed because char may be signed, and a byte from 0x80 up would
    // then enter the sum as a negative number.
    unsigned sum = static_cast<uint8_t>(sig[32 + i]) + static_cast<uint8_t>(l[i]) + carry;
    sig[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  return sig;
}

TEST(Ed25519Test, VerifyRefusesEveryAlteration) {
  const auto& v = kRfc8032[2];
  const std::string message = Unhex(v.message);
  const std::string sig = Unhex(v.sig);
  const Ed25519PublicKey pub = *Ed25519PublicKey::FromBytes(Unhex(v.pub));
  const Ed25519PublicKey other = *Ed25519PublicKey::FromBytes(Unhex(kRfc8032[0].pub));
  // The string is taken by value, so the shared message and sig stay unaltered while the table is
  // built from them.
  auto flip = [](std::string s, size_t at) {
    s[at] ^= 1;
    return s;
  };
  struct Case {
    const char* name;
    // A reference, so each key named in the table must be declared before it and outlive it.
    const Ed25519PublicKey& key;
    std::string message;
    std::string sig;
  };
  const Ed25519PublicKey zero;
  // Each row changes one thing and leaves the other inputs valid, so a row that verifies points at
  // the check that let it through. Byte 3 lies in R (0 to 31) and byte 40 in S (32 to 63).
  const Case cases[] = {
      {"bit of R", pub, message, flip(sig, 3)},
      {"bit of S", pub, message, flip(sig, 40)},
      {"bit of the message", pub, flip(message, 1), sig},
      {"message extended", pub, message + "x", sig},
      {"63-byte signature", pub, message, sig.substr(0, 63)},
      {"65-byte signature", pub, message, sig + "x"},
      {"empty signature", pub, message, ""},
      {"S plus the group order", pub, message, AddGroupOrderToS(sig)},
      {"another key", other, message, sig},
      {"the all-zero key", zero, message, sig},
  };
  // The unaltered triple must verify first; otherwise a Verify that refused everything would pass
  // the whole table.
  ASSERT_TRUE(Verify(pub, message, sig));
  for (const auto& c : cases) EXPECT_FALSE(Verify(c.key, c.message, c.sig)) << c.name;
}

TEST(Ed25519Test, KeyConstructionRefusals) {
  struct Case {
    const char* name;
    Error got;
    const char* want;
  };
  // The wrong lengths are made from this one string: 31 and 33 by cutting, 65 by adding two
  // characters. They lie on both sides of the required 32 and 64.
  const std::string b63(63, 'k');
  const Case cases[] = {
      {"public 31", Ed25519PublicKey::FromBytes(b63.substr(0, 31)).error(),
       "ed25519 public key: 31 bytes, want 32"},
      {"public 33", Ed25519PublicKey::FromBytes(b63.substr(0, 33)).error(),
       "ed25519 public key: 33 bytes, want 32"},
      {"seed 0", Ed25519PrivateKey::FromSeed("").error(), "ed25519 seed: 0 bytes, want 32"},
      {"seed 33", Ed25519PrivateKey::FromSeed(b63.substr(0, 33)).error(),
       "ed25519 seed: 33 bytes, want 32"},
      {"private 63", Ed25519PrivateKey::FromBytes(b63).error(),
       "ed25519 private key: 63 bytes, want 64"},
      {"private 65", Ed25519PrivateKey::FromBytes(b63 + "kk").error(),
       "ed25519 private key: 65 bytes, want 64"},
  };
  // Comparing the whole text pins the kind of key, the length received and the length wanted.
  for (const auto& c : cases) EXPECT_EQ(c.got.message(), c.want) << c.name;
}

TEST(Ed25519Test, MismatchedHalvesAreKeptButRecognised) {
  const auto& v = kRfc8032[0];
  const std::string other_pub = Unhex(kRfc8032[1].pub);
  // The seed of TEST 1 is joined to the public key of TEST 2. FromBytes accepts the pair, so a
  // caller who needs matching halves has to ask MatchesSeed.
  auto key = Ed25519PrivateKey::FromBytes(Unhex(v.seed) + other_pub);
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->MatchesSeed());
  // Public returns the stored second half; it is not derived again from the seed.
  EXPECT_EQ(key->Public().Bytes(), other_pub);
  const std::string sig = Sign(*key, "m");
  // The signature fits neither key. The stored half does not belong to the secret scalar, and the
  // seed's own key fails on the next line because Ed25519 hashes the signer's public key into the
  // signature.
  EXPECT_FALSE(Verify(key->Public(), "m", sig));
  EXPECT_FALSE(Verify(*Ed25519PublicKey::FromBytes(Unhex(v.pub)), "m", sig));
}

TEST(Ed25519Test, GeneratedKeysAreFreshAndWork) {
  auto a = Ed25519PrivateKey::Generate();
  auto b = Ed25519PrivateKey::Generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Bytes(), b->Bytes());
  EXPECT_TRUE(a->MatchesSeed());
  const std::string sig = Sign(*a, "hello");
  EXPECT_TRUE(Verify(a->Public(), "hello", sig));
  // A signature by one generated key must not verify under the other.
  EXPECT_FALSE(Verify(b->Public(), "hello", sig));
}

TEST(Sha256Test, Fips180Vectors) {
  struct Case {
    std::string data;
    const char* want;
  };
  // The lengths exercise the padding. The 56-byte input needs 56 + 1 + 8 = 65 bytes and so spills
  // into a second 64-byte block; a million bytes are exactly 15625 blocks, so the padding takes a
  // block of its own.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Twice over, so that a reused context that kept state from the previous input shows.
  for (int round = 0; round < 2; ++round) {
    // The failure label is cut to eight characters, which keeps the million-byte input out of the
    // log.
    for (const auto& c : cases) EXPECT_EQ(Hex(Sha256(c.data)), c.want) << c.data.substr(0, 8);
  }
}

TEST(HmacTest, Rfc4231AndRfc2202Vectors) {
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    // A null sha256 or sha1 means that the row has no expected value for that digest, and the loop
    // skips it.
    const char* sha256;
    const char* sha1;
  };
  // Both long-key rows use this text. Their keys, 131 and 80 bytes, exceed the 64-byte block, so
  // HMAC must hash them before use.
  const std::string big_key_data = "Test Using Larger Than Block-Size Key - Hash Key First";
  // The empty key comes after the others: it must not be taken for "keep the last key".
  const Case cases[] = {
      {"case 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"key longer than a block (sha256)", std::string(131, '\xaa'), big_key_data,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54", nullptr},
      {"key longer than a block (sha1)", std::string(80, '\xaa'), big_key_data, nullptr,
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"empty key and data", "", "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad",
       "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sha256 != nullptr) {
      auto mac = HmacSha256(c.key, c.data);
      ASSERT_TRUE(mac) << mac.error().message();
      EXPECT_EQ(Hex(*mac), c.sha256);
    }
    if (c.sha1 != nullptr) {
      auto mac = HmacSha1(c.key, c.data);
      ASSERT_TRUE(mac) << mac.error().message();
      EXPECT_EQ(Hex(*mac), c.sha1);
    }
  }
}

// The parts forms are the MAC of the joined parts, wherever the input is cut.
TEST(HmacTest, PartsEqualTheWhole) {
  const std::string key = "Jefe";
  const std::string data = "what do ya want for nothing?";
  const std::string want1 = Hex(*HmacSha1(key, data));
  const std::string want256 = Hex(*HmacSha256(key, data));
  // The bound is inclusive: for the 28-byte text, cut runs from 0 to 28, so both the first and the
  // last part are empty once.
  for (size_t cut = 0; cut <= data.size(); ++cut) {
    std::string_view a(data.data(), cut), b(data.data() + cut, data.size() - cut);
    EXPECT_EQ(Hex(*HmacSha1Parts(key, {a, b})), want1) << cut;
    // The empty view in the middle has a null data pointer and must add nothing to the MAC.
    EXPECT_EQ(Hex(*HmacSha256Parts(key, {a, {}, b})), want256) << cut;
  }
}

// RFC 1321, appendix A.5, and the same inputs cut in two.
TEST(Md5Test, Rfc1321Vectors) {
  struct Case {
    std::string data;
    const char* want;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Md5({c.data})), c.want) << c.data;
    std::string_view d = c.data;
    // An odd length splits unevenly, \"abc\" into 1 and 2 bytes, and the empty input becomes two
    // empty parts.
    EXPECT_EQ(Hex(Md5({d.substr(0, d.size() / 2), d.substr(d.size() / 2)})), c.want) << c.data;
  }
}

// RFC 5869, appendix A: test cases 1 to 3 (SHA-256). Case 2 takes three blocks, each chained
// from the one before.
TEST(HkdfTest, Rfc5869Vectors) {
  // The range excludes its upper end. The counter is an int because range(0xb0, 0x100) has to
  // reach 256, which a byte counter never would.
  auto range = [](int from, int to) {
    std::string s;
    for (int b = from; b < to; ++b) s.push_back(static_cast<char>(b));
    return s;
  };
  struct Case {
    const char* name;
    // The table lists ikm before salt, while HkdfSha256 takes salt first; the call below swaps
    // them. Both are strings, so the compiler would not notice a mix-up.
    std::string ikm, salt, info;
    const char* okm;
  };
  const Case cases[] = {
      {"case 1", std::string(22, '\x0b'), Unhex("000102030405060708090a0b0c"),
       Unhex("f0f1f2f3f4f5f6f7f8f9"),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2", range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e5"
       "90e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case 3", std::string(22, '\x0b'), "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected text also sets the length requested, two digits to a byte. Case 2 asks for 82
    // bytes, which are blocks of 32, 32 and 18, so it covers a last block that is cut short.
    std::string okm(std::string_view(c.okm).size() / 2, '\0');
    auto st =
        HkdfSha256(c.salt, c.ikm, c.info, {reinterpret_cast<uint8_t*>(okm.data()), okm.size()});
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(Hex(okm), c.okm);
  }
}

TEST(HkdfTest, OutputLengthBounds) {
  // The HKDF block counter is one byte starting at 1, which limits the output to 255 blocks of 32
  // bytes, 8160 in all. One byte more must be refused.
  std::vector<uint8_t> most(kHkdfSha256MaxOutput), over(kHkdfSha256MaxOutput + 1);
  EXPECT_TRUE(HkdfSha256("salt", "ikm", "", most));
  EXPECT_FALSE(HkdfSha256("salt", "ikm", "", over));
  // The last block of the longest output is the 255th, not a counter that wrapped to 0.
  std::vector<uint8_t> first(kSha256Size);
  ASSERT_TRUE(HkdfSha256("salt", "ikm", "", first));
  EXPECT_FALSE(std::equal(first.begin(), first.end(), most.end() - kSha256Size));
  // The output length is not an input to the blocks, so a shorter output is a prefix of a longer
  // one made from the same inputs.
  EXPECT_TRUE(std::equal(first.begin(), first.end(), most.begin()));
  // An empty output is a success, not an error.
  EXPECT_TRUE(HkdfSha256("salt", "ikm", "", std::span<uint8_t>()));
}

// RFC 7748, section 6.1.
TEST(X25519Test, Rfc7748Vectors) {
  const std::string alice_priv =
      Unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const std::string bob_priv =
      Unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // FromPrivate takes only the private half; the public keys checked below are derived from it.
  auto alice = X25519KeyPair::FromPrivate(alice_priv);
  auto bob = X25519KeyPair::FromPrivate(bob_priv);
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(Hex(alice->Public()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Hex(bob->Public()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  auto ab = alice->Agree(bob->Public());
  auto ba = bob->Agree(alice->Public());
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(Hex(*ab), shared);
  EXPECT_EQ(Hex(*ba), shared);

  // A moved pair keeps agreeing; the pair it left holds nothing.
  X25519KeyPair moved = std::move(*alice);
  auto again = moved.Agree(bob->Public());
  ASSERT_TRUE(again);
  EXPECT_EQ(Hex(*again), shared);
  EXPECT_TRUE(alice->Public().empty());
  // An emptied pair must report an error rather than agree on a secret without a key.
  EXPECT_FALSE(alice->Agree(bob->Public()));
}

TEST(X25519Test, Refusals) {
  // X25519 clamps the private scalar, so any 32 bytes will do as a key; only the length can be
  // wrong, as the next two checks show.
  auto pair = X25519KeyPair::FromPrivate(std::string(32, '\x42'));
  ASSERT_TRUE(pair);
  EXPECT_FALSE(X25519KeyPair::FromPrivate(std::string(31, '\x42')));
  EXPECT_FALSE(X25519KeyPair::FromPrivate(std::string(33, '\x42')));
  struct Case {
    const char* name;
    std::string remote;
  };
  // The first two are points of small order: agreeing with them gives the all-zero secret.
  const Case cases[] = {
      {"zero point", std::string(32, '\0')},
      {"u = 1, of order 4",
       Unhex("0100000000000000000000000000000000000000000000000000000000000000")},
      {"short key", std::string(31, '\x09')},
      {"long key", std::string(33, '\x09')},
  };
  // The last two rows fail on length alone. The first two have the right length, so they are
  // refused for the result they lead to.
  for (const auto& c : cases) EXPECT_FALSE(pair->Agree(c.remote)) << c.name;
  EXPECT_TRUE(X25519KeyPair().Public().empty());
  // The remote key is valid here, so the refusal can come only from the default-constructed pair,
  // which behaves like a moved-from one.
  EXPECT_FALSE(X25519KeyPair().Agree(pair->Public()));
}

TEST(X25519Test, GeneratedPairsAreFreshAndAgree) {
  auto a = X25519KeyPair::Generate();
  auto b = X25519KeyPair::Generate();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Public().size(), kX25519KeySize);
  EXPECT_NE(a->Public(), b->Public());
  auto ab = a->Agree(b->Public());
  auto ba = b->Agree(a->Public());
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
}

// Each thread's contexts are its own: hashing on several threads at once gives the single-thread
// answers.
TEST(DigestTest, ConcurrentThreadsAgree) {
  // The expected values are computed on this thread before the others start, and the workers only
  // read them.
  const std::string want_sha = Hex(Sha256("abc"));
  const std::string want_mac = Hex(*HmacSha1("Jefe", "what do ya want for nothing?"));
  // There is one counter per thread. Each thread writes its own element and the vector is not
  // resized, so no lock is needed.
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < wrong.size(); ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (Hex(Sha256("abc")) != want_sha) ++wrong[t];
        auto mac = HmacSha1("Jefe", "what do ya want for nothing?");
        // The result is tested before it is dereferenced, so a failed call counts as a wrong
        // answer.
        if (!mac || Hex(*mac) != want_mac) ++wrong[t];
      }
    });
  }
  // The joins must come before the counters are read, since they make the threads' writes visible
  // here.
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

TEST(RandomTest, FillsWhatItIsAsked) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // Asking for zero bytes succeeds with an empty string.
  auto none = RandomBytes(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Every byte of the span is written, not a prefix of it.
  std::array<uint8_t, 64> buf{};
  std::array<int, 64> nonzero{};
  // A random byte is zero once in 256 draws, so one round proves nothing about a zero byte. A
  // written position stays zero through eight rounds with a chance of 256^-8 = 2^-64, or about
  // 2^-58 over the 64 positions.
  for (int round = 0; round < 8; ++round) {
    // Clearing the buffer each round keeps a value left from the round before from being counted
    // as freshly written.
    buf.fill(0);
    ASSERT_TRUE(FillRandom(buf));
    for (size_t i = 0; i < buf.size(); ++i) nonzero[i] += buf[i] != 0;
  }
  for (size_t i = 0; i < nonzero.size(); ++i) EXPECT_GT(nonzero[i], 0) << "byte " << i;
}

TEST(ConstantTimeEqualTest, Table) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // A shorter string must differ from one it begins, in either argument order. The last row passes
  // an explicit length of 3, because a plain literal would stop at the zero byte and make both
  // sides \"a\".
  const Case cases[] = {
      {"", "", true},
      {"nonce", "nonce", true},
      {"nonce", "nonca", false},
      {"nonce", "Nonce", false},
      {"nonce", "nonc", false},
      {"nonc", "nonce", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.want) << c.a << "|" << c.b;
}

}  // namespace
}  // namespace talvenor::platform::crypto
