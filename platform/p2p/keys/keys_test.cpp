/*
 * Checks key encodings, signatures and peer IDs against fixed vectors, then feeds the parsers
 * damaged input. One key pair serves most cases: its encoded bytes are cut, relabelled or
 * bit-flipped so that a case breaks a chosen part of the format. The peer ID tests start from the
 * same public key and compare its base58 and CID texts.
 */
#include "platform/p2p/keys/keys.h"

#include <gtest/gtest.h>

#include <boost/algorithm/hex.hpp>

namespace talvenor::platform::p2p {
namespace {

// Boost's unhex throws on a character that is not hex or on an odd count, so a mistyped vector
// fails the test loudly.
std::string Unhex(std::string_view h) { return boost::algorithm::unhex(std::string(h)); }

// The Ed25519 vector of the libp2p peer-id key encodings.
constexpr std::string_view kPrivHex =
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be8f"
    "d4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
// 08 01 is the key type, 12 20 announces 32 bytes of data, and the key follows.
constexpr std::string_view kPubHex =
    "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
// Ed25519 signature of "hello" by that key, as js-libp2p produces it.
constexpr std::string_view kHelloSigHex =
    "54f7fd037768d6479d14967d3df9500ba0720166b931e5e9912e58a0ac49fbfcef7aa3adc9b89d736d7411749dee70"
    "eb00ff8792ecc5e8c8c39c0b97f710d40c";

TEST(Keys, PublishedVectorRoundTrips) {
  auto priv = PrivateKey::Unmarshal(Unhex(kPrivHex));
  ASSERT_TRUE(priv) << priv.error().message();
  // Byte equality matters here, not just an equivalent key, because peer IDs are computed over the
  // encoded form.
  EXPECT_EQ(priv->Marshal(), Unhex(kPrivHex));
  EXPECT_EQ(priv->Public().Marshal(), Unhex(kPubHex));
  auto pub = PublicKey::Unmarshal(Unhex(kPubHex));
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, priv->Public());
  // Ed25519 signatures are deterministic, so the result can be compared with a fixed value.
  EXPECT_EQ(priv->Sign("hello"), Unhex(kHelloSigHex));
  EXPECT_TRUE(pub->Verify("hello", Unhex(kHelloSigHex)));
  EXPECT_FALSE(pub->Verify("hellO", Unhex(kHelloSigHex)));
  // Dropping the first byte leaves a 63-byte signature, which must give false.
  EXPECT_FALSE(pub->Verify("hello", Unhex(kHelloSigHex).substr(1)));
}

TEST(Keys, GeneratedKeysSignAndDiffer) {
  auto a = PrivateKey::Generate();
  auto b = PrivateKey::Generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Raw(), b->Raw());
  auto again = PrivateKey::Unmarshal(a->Marshal());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Raw(), a->Raw());
  std::string sig = a->Sign("msg");
  EXPECT_TRUE(a->Public().Verify("msg", sig));
  EXPECT_FALSE(b->Public().Verify("msg", sig));
}

TEST(Keys, RefusesMalformedEncodings) {
  // The first four bytes are the header, 08 01 12 40: type 1, then 64 bytes of data. Offset 4 is
  // therefore the start of the seed, and offset 36 the start of the public half.
  std::string priv = Unhex(kPrivHex);
  std::string mismatched = priv;
  mismatched.back() ^= 1;  // public half no longer belongs to the seed
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The replacement headers are built with an explicit length because one contains a zero byte,
  // which would end a C string early. Cutting two bytes from the front removes the type field,
  // while keeping only two leaves nothing but the type.
  const Case priv_cases[] = {
      {"empty", ""},
      {"truncated", priv.substr(0, 40)},
      {"rsa type", std::string("\x08\x00\x12\x40", 4) + priv.substr(4)},
      {"secp256k1 type", std::string("\x08\x02\x12\x40", 4) + priv.substr(4)},
      {"no type", priv.substr(2)},
      {"no data", priv.substr(0, 2)},
      {"short data", std::string("\x08\x01\x12\x20", 4) + priv.substr(4, 32)},
      {"public half mismatch", mismatched},
      {"garbage", "not a key at all"},
  };
  for (const auto& c : priv_cases) EXPECT_FALSE(PrivateKey::Unmarshal(c.bytes)) << c.name;

  std::string pub = Unhex(kPubHex);
  // The length byte is varied against 32 bytes of key: 0x1f gives a consistent message with a
  // 31-byte key, and 0x21 claims 33 bytes where 32 remain.
  const Case pub_cases[] = {
      {"empty", ""},
      {"31 bytes", std::string("\x08\x01\x12\x1f", 4) + pub.substr(4, 31)},
      {"rsa type", std::string("\x08\x00", 2) + pub.substr(2)},
      {"length past end", std::string("\x08\x01\x12\x21", 4) + pub.substr(4)},
  };
  for (const auto& c : pub_cases) EXPECT_FALSE(PublicKey::Unmarshal(c.bytes)) << c.name;
}

TEST(Keys, AcceptsRedundantPublicKeyOfOldEncoders) {
  std::string priv = Unhex(kPrivHex);
  // 0x60 is 96: the 64 private key bytes from offset 4, then the 32 public bytes from offset 36
  // once more.
  std::string legacy = std::string("\x08\x01\x12\x60", 4) + priv.substr(4) + priv.substr(36);
  auto k = PrivateKey::Unmarshal(legacy);
  ASSERT_TRUE(k) << k.error().message();
  // Marshalling gives the 64-byte form again, so the redundant copy does not survive a round trip.
  EXPECT_EQ(k->Marshal(), priv);
  // Only the appended copy changes. The first 64 bytes remain a valid key, so the refusal must
  // come from comparing the copies.
  legacy.back() ^= 1;
  EXPECT_FALSE(PrivateKey::Unmarshal(legacy));
}

}  // namespace
}  // namespace talvenor::platform::p2p

namespace talvenor::platform::p2p {
namespace {

TEST(PeerIds, TextFormsOfThePublishedKey) {
  auto pub = PublicKey::Unmarshal(Unhex(kPubHex));
  ASSERT_TRUE(pub);
  PeerId id = PeerId::FromPublicKey(*pub);
  EXPECT_EQ(id.ToString(), "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  EXPECT_TRUE(id.Matches(*pub));
  auto extracted = id.ExtractPublicKey();
  ASSERT_TRUE(extracted);
  EXPECT_EQ(*extracted, *pub);
  // The same ID as base58 and as a base32 CIDv1; both must parse to equal bytes.
  for (std::string_view text :
       {"12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",
        "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6"}) {
    auto parsed = PeerId::Parse(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, id) << text;
  }
}

TEST(PeerIds, HashedIdsParseButCarryNoKey) {
  // An RSA-era peer ID: sha2-256 multihash.
  auto id = PeerId::Parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(id) << id.error().message();
  // One byte of hash code, one of length and 32 of digest.
  EXPECT_EQ(id->Bytes().size(), 34u);
  EXPECT_FALSE(id->ExtractPublicKey());
  EXPECT_EQ(id->ToString(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
}

TEST(PeerIds, RefusesMalformedTexts) {
  // The cases cover both branches of Parse: texts starting with '1' or 'Q' go to base58, the rest
  // to the CID parser.
  const char* cases[] = {
      "",
      "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3p",   // one character short
      "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3p0",  // '0' is not base58
      "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",         // truncated digest
      "bafkqaaa",                                              // a raw-codec CID, not a libp2p key
      "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt",  // one character short
      "hello",
  };
  for (const char* text : cases) EXPECT_FALSE(PeerId::Parse(text)) << text;
}

}  // namespace
}  // namespace talvenor::platform::p2p
