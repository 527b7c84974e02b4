/*
 * Feeds hand-written packets to the RTP and RTCP functions and checks the fields, offsets and
 * bytes that come out. FixedHeader is the 16-byte base of the longer packets; its CSRC moves
 * everything behind it past the plain 12-byte header. Map builds the ID table for a rewrite, and
 * rewritten packets are parsed again to find the parts to compare. The RTCP tests join several
 * packets into one compound and look at the requests collected.
 */
#include "platform/webrtc/rtp/rtp.h"

#include <gtest/gtest.h>

#include <map>

namespace talvenor::platform::webrtc::rtp {
namespace {

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// V=2, marker set, PT 96, seq 0x1234, ts 0x01020304, SSRC 0xAABBCCDD, one CSRC.
std::string FixedHeader(bool extension, bool padding = false) {
  // 0x81 is version 2 with one CSRC; the X bit makes it 0x91, the P bit 0xA1, and both 0xB1.
  int b0 = 0x81 | (extension ? 0x10 : 0) | (padding ? 0x20 : 0);
  return Bytes({b0, 0x80 | 96, 0x12, 0x34, 1, 2, 3, 4, 0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 9});
}

const std::string kPayload = "payload-bytes";

// One-byte elements: ID 1 (1 byte), ID 3 (3 bytes), padding byte, ID 5 (2 bytes); 3 words.
std::string OneBytePacket() {
  // The extension header sits at 16, its 12 element bytes at 20 and the payload at 32. 0x32 is ID
  // 3 with length nibble 2, hence 3 bytes.
  return FixedHeader(true) + Bytes({0xBE, 0xDE, 0, 3}) +
         Bytes({0x10, 'm', 0x32, 'a', 'b', 's', 0, 0x51, 'x', 'y', 0, 0}) + kPayload;
}

Rewrite Map(std::initializer_list<std::pair<int, int>> ids) {
  Rewrite rw{.ssrc = 0x01020304, .payload_type = 100};
  // IDs that are not listed stay 0, which drops their elements.
  for (auto [from, to] : ids) rw.extension_ids[from] = static_cast<uint8_t>(to);
  return rw;
}

TEST(RtpTest, ParsesHeaderFields) {
  std::string p = OneBytePacket();
  auto h = Parse(p);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE(h->marker);
  EXPECT_EQ(h->payload_type, 96);
  EXPECT_EQ(h->sequence, 0x1234);
  EXPECT_EQ(h->timestamp, 0x01020304u);
  EXPECT_EQ(h->ssrc, 0xAABBCCDDu);
  EXPECT_EQ(h->csrc_count, 1);
  EXPECT_EQ(h->extension_profile, kOneByteProfile);
  EXPECT_EQ(h->extension_offset, 20u);
  EXPECT_EQ(h->extension_size, 12u);
  EXPECT_EQ(p.substr(h->payload_offset, h->payload_size), kPayload);
}

TEST(RtpTest, RefusesPacketsThatOverrunTheirLengths) {
  // Each packet fails on a different length or value. The CSRC case declares two entries, so 20
  // bytes, and has 16; the extension body declares 8 bytes and has 4; the last claims 3 bytes of
  // padding where 2 are left.
  const std::map<std::string, std::string> cases = {
      {"short", Bytes({0x80, 96, 0, 1})},
      {"version 1", Bytes({0x40, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"csrc list", Bytes({0x82, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1})},
      {"extension header", Bytes({0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE})},
      {"extension body",
       Bytes({0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0, 2, 0x10, 0, 0, 0})},
      {"padding zero", Bytes({0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 'a', 0})},
      {"padding past payload", Bytes({0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 'a', 3})},
  };
  for (const auto& [name, packet] : cases) {
    auto h = Parse(packet);
    ASSERT_FALSE(h) << name;
    EXPECT_TRUE(h.error().Is(ErrMalformed())) << name;
  }
}

TEST(RtpTest, EveryPrefixIsParsedOrRefusedWithinItsBytes) {
  // The second packet ends in a padding count of 2, leaving 2 payload bytes. Cut to 19 bytes it
  // ends in 'c', which reads as a count of 99 for 3 bytes and is refused.
  for (const std::string& full : {OneBytePacket(), FixedHeader(false, true) + "abc" + "\x02"}) {
    std::string out;
    for (size_t n = 0; n <= full.size(); ++n) {
      // A copy of exactly n bytes, so a read past it lands outside the allocation.
      std::string cut = full.substr(0, n);
      auto h = Parse(cut);
      if (h) {
        EXPECT_EQ(h->payload_offset + h->payload_size + h->padding, n);
      }
      // Whatever the rewrite accepts, it writes as a packet that parses.
      if (RewriteInto(cut, Map({{1, 2}}), &out)) {
        EXPECT_TRUE(Parse(out)) << n;
      }
    }
  }
}

TEST(RtpTest, RewriteRenamesAndDropsOneByteElements) {
  std::string out;
  // ID 1 becomes 4 and ID 3 becomes 2, giving 0x40 and 0x22. ID 5 is unmapped and goes, as does
  // the inner padding byte; the 6 bytes that remain are padded to 8.
  ASSERT_TRUE(RewriteInto(OneBytePacket(), Map({{1, 4}, {3, 2}}), &out));
  auto h = Parse(out);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->ssrc, 0x01020304u);
  EXPECT_EQ(h->payload_type, 100);
  EXPECT_TRUE(h->marker);
  EXPECT_EQ(h->sequence, 0x1234);
  EXPECT_EQ(h->timestamp, 0x01020304u);
  EXPECT_EQ(out.substr(12, 4), Bytes({0, 0, 0, 9}));  // the CSRC stays
  EXPECT_EQ(out.substr(h->extension_offset, h->extension_size),
            Bytes({0x40, 'm', 0x22, 'a', 'b', 's', 0, 0}));
  EXPECT_EQ(out.substr(h->payload_offset), kPayload);
}

TEST(RtpTest, RewriteRemovesAnExtensionLeftEmpty) {
  const std::map<std::string, std::string> cases = {
      {"all elements unmapped", OneBytePacket()},
      {"unknown profile", FixedHeader(true) + Bytes({0x12, 0x34, 0, 1, 1, 2, 3, 4}) + kPayload},
      {"no extension", FixedHeader(false) + kPayload},
  };
  for (const auto& [name, packet] : cases) {
    // Old content shows whether the buffer is cleared: a leftover would break the size check.
    std::string out = "stale";
    ASSERT_TRUE(RewriteInto(packet, Map({{9, 1}}), &out)) << name;
    auto h = Parse(out);
    ASSERT_TRUE(h) << name;
    EXPECT_EQ(h->extension_profile, 0) << name;
    EXPECT_EQ(out.size(), 16 + kPayload.size()) << name;
    EXPECT_EQ(out.substr(h->payload_offset), kPayload) << name;
  }
}

TEST(RtpTest, RewriteTwoByteElementsAndPadding) {
  // Two-byte profile with app bits 0x5: ID 20 (0 bytes), ID 200 (3 bytes), then RTP padding.
  std::string packet = FixedHeader(true, true) + Bytes({0x10, 0x05, 0, 2}) +
                       Bytes({20, 0, 200, 3, 'a', 'b', 'c', 0}) + "xy" + Bytes({0, 0, 3});
  std::string out;
  // ID 20 has no data and no mapping, so its 2 header bytes are skipped. ID 200 becomes 30, with 2
  // header and 3 data bytes padded from 5 to 8. Neither ID would fit a one-byte element.
  ASSERT_TRUE(RewriteInto(packet, Map({{200, 30}}), &out));
  auto h = Parse(out);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->extension_profile, 0x1005);
  EXPECT_EQ(out.substr(h->extension_offset, h->extension_size),
            Bytes({30, 3, 'a', 'b', 'c', 0, 0, 0}));
  EXPECT_EQ(out.substr(h->payload_offset, h->payload_size), "xy");
  EXPECT_EQ(h->padding, 3);
}

TEST(RtpTest, RewriteOneByteStopsAtReservedIdAndDropsIdsItCannotCarry) {
  std::string packet =
      FixedHeader(true) + Bytes({0xBE, 0xDE, 0, 1}) + Bytes({0x10, 'a', 0xF0, 0x20}) + kPayload;
  std::string out;
  // 0xF0 carries ID 15 and ends the reading, so the 0x20 behind it is no element although ID 2 is
  // mapped.
  ASSERT_TRUE(RewriteInto(packet, Map({{1, 3}, {2, 3}}), &out));
  auto h = Parse(out);
  ASSERT_TRUE(h);
  EXPECT_EQ(out.substr(h->extension_offset, h->extension_size), Bytes({0x30, 'a', 0, 0}));

  // 15 is reserved in the one-byte form, so the only element is dropped, and the extension with
  // it.
  ASSERT_TRUE(RewriteInto(packet, Map({{1, 15}}), &out));
  EXPECT_EQ(Parse(out)->extension_profile, 0);
}

TEST(RtpTest, RewriteRefusesElementsOverrunningTheExtension) {
  // 0x13 announces 4 bytes where 3 follow, and the first ID 7 announces 9 where 2 follow. In the
  // last case ID 7 is the final byte, so its length byte is missing.
  for (const std::string& ext :
       {Bytes({0xBE, 0xDE, 0, 1, 0x13, 'a', 'b', 'c'}), Bytes({0x10, 0x00, 0, 1, 7, 9, 'a', 'b'}),
        Bytes({0x10, 0x00, 0, 1, 0, 0, 0, 7})}) {
    std::string out;
    auto st = RewriteInto(FixedHeader(true) + ext + kPayload, Map({{1, 1}, {7, 1}}), &out);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrMalformed()));
  }
}

TEST(RtpTest, Classify) {
  // 0x80 | 111 is 239, the marker on payload type 111, which lies above the RTCP range. A lone
  // 0x80 has no type byte and counts as RTP.
  const std::vector<std::pair<std::string, Kind>> cases = {
      {"", Kind::kOther},
      {Bytes({0, 1}), Kind::kStun},
      {Bytes({22, 0xFE}), Kind::kDtls},
      {Bytes({0x80, 96}), Kind::kRtp},
      {Bytes({0x80, 0x80 | 111}), Kind::kRtp},
      {Bytes({0x81, 201}), Kind::kRtcp},
      {Bytes({0x81, 206}), Kind::kRtcp},
      {Bytes({0x40, 0}), Kind::kOther},
      {Bytes({0x80}), Kind::kRtp},
  };
  for (const auto& [bytes, kind] : cases) EXPECT_EQ(Classify(bytes), kind) << bytes.size();
}

TEST(RtcpTest, CollectsPliAndFirEntriesFromACompound) {
  std::string rr = Bytes({0x80, 201, 0, 1, 0, 0, 0, 7});
  auto pli = BuildPli(7, 0x11223344);
  // Length 6 means 28 bytes: 12 of header and two entries of 8, for streams 1 and 2.
  std::string fir = Bytes(
      {0x84, 206, 0, 6, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 1, 5, 0, 0, 0, 0, 0, 0, 2, 6, 0, 0, 0});
  std::string nack = Bytes({0x81, 205, 0, 3, 0, 0, 0, 7, 0, 0, 0, 1, 0, 1, 0, 0});
  std::string compound = rr + std::string(pli.begin(), pli.end()) + nack + fir;
  std::vector<KeyframeRequest> got;
  ASSERT_TRUE(CollectKeyframeRequests(compound, &got));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].sender_ssrc, 7u);
  EXPECT_EQ(got[0].media_ssrc, 0x11223344u);
  EXPECT_FALSE(got[0].full_intra);
  EXPECT_EQ(got[1].media_ssrc, 1u);
  EXPECT_TRUE(got[1].full_intra);
  EXPECT_EQ(got[2].media_ssrc, 2u);
}

TEST(RtcpTest, RefusesMalformedCompoundsKeepingWhatCameBefore) {
  auto pli = BuildPli(1, 2);
  std::string good(pli.begin(), pli.end());
  // The tails fail in three ways: 24 bytes announced with 8 present, a header cut at 2 bytes, and
  // version 1. The PLI ahead of them has been collected by then, hence one request.
  for (const std::string& tail : {Bytes({0x80, 201, 0, 5, 0, 0, 0, 0}), Bytes({0x81, 206}),
                                  Bytes({0x41, 206, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0})}) {
    std::vector<KeyframeRequest> got;
    auto st = CollectKeyframeRequests(good + tail, &got);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrMalformed()));
    EXPECT_EQ(got.size(), 1u);
  }
}

TEST(RtcpTest, ShortFeedbackIsNotAKeyframeRequest) {
  // A PLI header whose length leaves no media SSRC.
  std::vector<KeyframeRequest> got;
  // Length 1 means 8 bytes, under the 12 that a request needs, so it is ignored and not refused.
  ASSERT_TRUE(CollectKeyframeRequests(Bytes({0x81, 206, 0, 1, 0, 0, 0, 1}), &got));
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace talvenor::platform::webrtc::rtp
