#include "platform/p2p/multiformats/multiformats.h"

#include <gtest/gtest.h>

#include <boost/algorithm/hex.hpp>

namespace talvenor::platform::p2p {
namespace {

std::string Hex(std::string_view b) {
  std::string out;
  boost::algorithm::hex_lower(b.begin(), b.end(), std::back_inserter(out));
  return out;
}
std::string Unhex(std::string_view h) { return boost::algorithm::unhex(std::string(h)); }

TEST(Multiaddr, TextAndBinaryVectors) {
  struct Case {
    std::string_view text;
    std::string_view hex;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
      {"/ip6/::1/tcp/4001", "2900000000000000000000000000000001060fa1"},
      {"/ip6/2001:db8::1/udp/443/quic-v1", "2920010db8000000000000000000000001910201bbcd03"},
      {"/dns4/example.com/tcp/443", "360b6578616d706c652e636f6d0601bb"},
      {"/ip4/1.2.3.4/tcp/80/ws", "0401020304060050dd03"},
      {"/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",
       "047f000001060fa1a503260024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d47"
       "4fce27e"},
      {"/dns/x.io/tcp/1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
       "3504782e696f060001a5032212209dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b"
       "9"},
  };
  for (const auto& c : cases) {
    auto ma = Multiaddr::Parse(c.text);
    ASSERT_TRUE(ma) << c.text << ": " << ma.error().message();
    EXPECT_EQ(Hex(ma->Bytes()), c.hex) << c.text;
    EXPECT_EQ(ma->ToString(), c.text);
    auto back = Multiaddr::FromBytes(Unhex(c.hex));
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->ToString(), c.text);
  }
}

TEST(Multiaddr, AlternativeTextForms) {
  // The old /ipfs name and the CID form of a peer ID read as /p2p with base58 text.
  auto a =
      Multiaddr::Parse("/ip4/1.2.3.4/tcp/1/ipfs/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N/");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ToString(), "/ip4/1.2.3.4/tcp/1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  auto b =
      Multiaddr::Parse("/p2p/bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->ToString(), "/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
}

TEST(Multiaddr, SplitPeerAndHostPort) {
  auto ma = Multiaddr::Parse(
      "/ip4/10.0.0.7/tcp/8766/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  ASSERT_TRUE(ma);
  auto [peer, transport] = ma->SplitPeer();
  EXPECT_EQ(Hex(peer),
            "0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
  EXPECT_EQ(transport.ToString(), "/ip4/10.0.0.7/tcp/8766");
  auto hp = transport.TcpHostPort();
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->first, "10.0.0.7");
  EXPECT_EQ(hp->second, 8766);
  EXPECT_EQ(transport.Encapsulate(
                *Multiaddr::Parse("/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq")),
            *ma);
  EXPECT_FALSE(Multiaddr::Parse("/ip4/1.2.3.4/udp/1/quic-v1")->TcpHostPort());
  EXPECT_TRUE(Multiaddr::Parse("/ip4/1.2.3.4/tcp/1")->SplitPeer().first.empty());
}

TEST(Multiaddr, RefusesMalformedText) {
  const char* cases[] = {
      "",
      "ip4/1.2.3.4",
      "/",
      "/ip4",
      "/ip4/1.2.3",
      "/ip4/1.2.3.4/tcp",
      "/ip4/1.2.3.4/tcp/65536",
      "/ip4/1.2.3.4/tcp/-1",
      "/ip4/1.2.3.4/tcp/08",
      "/ip4/1.2.3.4/tcp/8x",
      "/ip6/::g/tcp/1",
      "/foo/1",
      "/p2p/notapeerid",
      "/p2p/bafkqaaa",                                  // raw codec, not a key
      "/p2p/bafzbcfaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",  // libp2p-key over a sha1 multihash
      "/dns4//tcp/1",
  };
  for (const char* text : cases) EXPECT_FALSE(Multiaddr::Parse(text)) << text;
}

TEST(Multiaddr, RefusesMalformedBinary) {
  const std::string_view cases[] = {
      "",
      "04",                // ip4 without value
      "047f0000",          // short ip4
      "047f000001060f",    // short port
      "ffff03",            // unknown protocol
      "80",                // truncated varint
      "360b6578616d",      // dns name past end
      "3600",              // empty dns name
      "a5030500",          // p2p multihash length mismatch
      "a503ffffffff0f00",  // absurd length
      "a50303020100",      // p2p multihash that is neither identity nor sha2-256
  };
  for (auto hex : cases) EXPECT_FALSE(Multiaddr::FromBytes(Unhex(hex))) << hex;
  // An identity multihash can inline at most 42 bytes of key.
  std::string p2p = Unhex("a503");
  EXPECT_TRUE(Multiaddr::FromBytes(p2p + "\x2c" + Unhex("002a") + std::string(42, 'k')));
  EXPECT_FALSE(Multiaddr::FromBytes(p2p + "\x2d" + Unhex("002b") + std::string(43, 'k')));
}

TEST(Multiaddr, BinaryAcceptedOnlyWhenItsTextFitsTheTextBound) {
  // Each /ip4/255.255.255.255 is 5 bytes but 20 characters: 204 of them print within the text
  // bound, 205 do not, and an address whose text cannot be read back is refused in binary too.
  auto repeated = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += Unhex("04ffffffff");
    return out;
  };
  auto fits = Multiaddr::FromBytes(repeated(204));
  ASSERT_TRUE(fits) << fits.error().message();
  auto reparsed = Multiaddr::Parse(fits->ToString());
  ASSERT_TRUE(reparsed) << reparsed.error().message();
  EXPECT_EQ(*reparsed, *fits);
  EXPECT_FALSE(Multiaddr::FromBytes(repeated(205)));
}

TEST(Cid, RawIdentityVectors) {
  EXPECT_EQ(RawIdentityCid("").ToString(), "bafkqaaa");
  Cid hello = RawIdentityCid("hello");
  EXPECT_EQ(hello.ToString(), "bafkqablimvwgy3y");
  auto parsed = ParseCid("bafkqablimvwgy3y");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, hello);
  auto mh = DecodeMultihash(parsed->multihash);
  ASSERT_TRUE(mh);
  EXPECT_EQ(mh->code, kMhIdentity);
  EXPECT_EQ(mh->digest, "hello");
  EXPECT_FALSE(ParseCid("z"));  // an empty base58 body is not a CID
}

TEST(Cid, V0AndSha256) {
  auto v0 = ParseCid("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(v0);
  EXPECT_EQ(v0->version, 0u);
  EXPECT_EQ(v0->ToString(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  // sha2-256 of "abc" (FIPS 180-2).
  EXPECT_EQ(Hex(MultihashSha256("abc")),
            "1220ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Cid, RefusesMalformed) {
  const std::string cases[] = {
      "",
      "bafkqaab",   // identity length 1 but no digest byte
      "Bafkqaaa",   // upper-case prefix names another base
      "bafkqaaa=",  // padding
      "b",
      "mAXEAAA",  // base64 multibase is not read
  };
  for (const auto& text : cases) EXPECT_FALSE(ParseCid(text)) << text;
  EXPECT_FALSE(DecodeCid(Unhex("02550000")));      // version 2
  EXPECT_FALSE(DecodeCid(Unhex("015500010000")));  // identity length 1, then extra byte
  EXPECT_FALSE(DecodeMultihash(Unhex("1210aa")));  // sha2-256 with a short digest
}

TEST(Base32, RoundTripAndStrictness) {
  // RFC 4648 vectors in lower case without padding.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "my"},
      {"fo", "mzxq"},
      {"foo", "mzxw6"},
      {"foob", "mzxw6yq"},
      {"fooba", "mzxw6ytb"},
      {"foobar", "mzxw6ytboi"},
  };
  for (auto [plain, enc] : cases) {
    EXPECT_EQ(Base32Encode(plain), enc);
    auto dec = Base32Decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, plain);
  }
  for (std::string_view bad : {"MY", "mz", "m", "my======", "m1"}) {
    EXPECT_FALSE(Base32Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace talvenor::platform::p2p
