/*
 * Checks the identify codec in both directions. One test sends a fully filled Info through Encode
 * and Decode; the other writes fields by hand with pb::Writer, to get input that Encode would not
 * produce, and separates what Decode skips or cuts from what it refuses.
 */
#include "platform/p2p/identify/identify.h"

#include <gtest/gtest.h>

#include "platform/encoding/encoding.h"
#include "platform/p2p/pb/pb.h"

namespace talvenor::platform::p2p::identify {
namespace {

std::string Framed(const std::string& msg) { return encoding::Uvarint(msg.size()) + msg; }

TEST(Identify, RoundTrip) {
  Info in;
  in.protocol_version = "ipfs/0.1.0";
  in.agent_version = "talvenor/1.0.0";
  in.public_key = PrivateKey::Generate()->Public();
  in.listen_addrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/4001"),
                     *Multiaddr::Parse("/ip6/::1/tcp/4001")};
  in.observed_addr = *Multiaddr::Parse("/ip4/10.1.2.3/tcp/5555");
  in.protocols = {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"};
  auto out = Decode(Encode(in));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->protocol_version, in.protocol_version);
  EXPECT_EQ(out->agent_version, in.agent_version);
  ASSERT_TRUE(out->public_key);
  EXPECT_EQ(*out->public_key, *in.public_key);
  EXPECT_EQ(out->listen_addrs, in.listen_addrs);
  EXPECT_EQ(out->observed_addr, in.observed_addr);
  EXPECT_EQ(out->protocols, in.protocols);
  EXPECT_TRUE(out->has_protocols);
}

TEST(Identify, ToleratesWhatPeersMaySendAndRefusesTheRest) {
  pb::Writer junk_addr;
  junk_addr.Bytes(2, "\xff\xff\xff");  // not a multiaddr: skipped
  junk_addr.Bytes(3, "/x/1.0.0");
  junk_addr.Varint(9, 7);  // unknown field
  auto ok = Decode(Framed(junk_addr.data()));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->listen_addrs.empty());
  EXPECT_EQ(ok->protocols, std::vector<std::string>{"/x/1.0.0"});

  // The 1000 entries take 7890 bytes, far below kMaxMessage, so it is the list cap that acts here
  // and not the size limit.
  pb::Writer many;
  for (int i = 0; i < 1000; ++i) many.Bytes(3, "/p/" + std::to_string(i));
  auto capped = Decode(Framed(many.data()));
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->protocols.size(), kMaxProtocols);

  pb::Writer bad_key;
  bad_key.Bytes(1, "not a key");
  // A body of 17 bytes behind a one-byte length: with one byte less or more, the exact match that
  // Decode demands fails.
  std::string valid = Framed(junk_addr.data());
  const std::pair<const char*, std::string> bad[] = {
      {"empty", ""},
      {"truncated", valid.substr(0, valid.size() - 1)},
      {"trailing bytes", valid + "x"},
      {"bad key", Framed(bad_key.data())},
      {"broken protobuf", Framed("\x12\x50")},
      {"too long", encoding::Uvarint(kMaxMessage + 1) + std::string(kMaxMessage + 1, '\0')},
  };
  // The broken protobuf announces 80 bytes (0x50) for field 2 and ends there. The overlong message
  // states its true length, so a mismatch is not what refuses it.
  for (const auto& [name, bytes] : bad) EXPECT_FALSE(Decode(bytes)) << name;
}

}  // namespace
}  // namespace talvenor::platform::p2p::identify
