/*
 * Checks the frame parser against the two writers, mostly by building a frame and reading it back.
 * The client cases cover length forms, truncation and refusals; the server cases cover the
 * direction of masking and the exact header bytes. Parsing unmasks in place, so each wire string
 * is parsed as a whole frame just once.
 */
#include "bench/bare/frames.h"

#include <gtest/gtest.h>

#include <string>

namespace talvenor::bench::bare {
namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // The step 7 is odd, so 256 bytes in a row all differ and a payload shifted by a few bytes
  // compares unequal.
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 7 + 3);
  return s;
}

TEST(ClientFrame, PayloadOfEveryLengthFormRoundTrips) {
  // 125 and 126, then 65535 and 65536, lie on either side of a change of length form.
  for (size_t n : {size_t(0), size_t(1), size_t(125), size_t(126), size_t(65535), size_t(65536),
                   size_t(70001)}) {
    const std::string payload = Pattern(n);
    std::string wire;
    AppendClientFrame(wire, kText, true, payload, 0xA1B2C3D4);
    wire += "next";  // the following frame's first bytes stay unread
    Frame f;
    size_t used = 0;
    ASSERT_EQ(ParseFrame(From::kClient, wire, 1 << 20, &f, &used), Parsed::kFrame) << n;
    // The 4 bytes left over are "next", so `used` must stop at the frame's own end.
    EXPECT_EQ(used, wire.size() - 4) << n;
    EXPECT_EQ(f.opcode, kText);
    EXPECT_TRUE(f.fin);
    EXPECT_EQ(std::string(f.payload.data(), f.payload.size()), payload) << n;
  }
}

TEST(ClientFrame, NeedsMoreUntilTheLastByte) {
  std::string whole;
  AppendClientFrame(whole, kBinary, false, Pattern(300), 0x01020304);
  // The whole frame is 4 header bytes, 4 key bytes and 300 of payload, so the cuts run from 0 to
  // 307.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    std::string part = whole.substr(0, cut);
    Frame f;
    size_t used = 0;
    EXPECT_EQ(ParseFrame(From::kClient, part, 1 << 20, &f, &used), Parsed::kNeedMore) << cut;
  }
  Frame f;
  size_t used = 0;
  ASSERT_EQ(ParseFrame(From::kClient, whole, 1 << 20, &f, &used), Parsed::kFrame);
  EXPECT_FALSE(f.fin);
  EXPECT_EQ(f.opcode, kBinary);
}

TEST(ClientFrame, RefusesWhatNoClientMaySend) {
  std::string unmasked;
  AppendHeader(unmasked, kText, 3);
  unmasked += "abc";
  std::string reserved;
  AppendClientFrame(reserved, kText, true, "abc", 1);
  // Sets one reserved bit in the finished frame; the first byte is not masked, so nothing else
  // changes.
  reserved[0] = char(uint8_t(reserved[0]) | 0x40);
  std::string long_ping;
  AppendClientFrame(long_ping, kPing, true, Pattern(126), 1);
  std::string fragmented_close;
  AppendClientFrame(fragmented_close, kClose, false, "", 1);
  std::string unknown_opcode;
  AppendClientFrame(unknown_opcode, 0x3, true, "abc", 1);
  std::string too_large;
  // One byte over the limit of 1024 passed below, as the ping above is one byte over the 125 a
  // control frame may carry.
  AppendClientFrame(too_large, kText, true, Pattern(1025), 1);
  struct Case {
    const char* name;
    std::string wire;
  } cases[] = {{"unmasked", unmasked},
               {"reserved bit", reserved},
               {"ping over 125 bytes", long_ping},
               {"fragmented close", fragmented_close},
               {"unknown opcode", unknown_opcode},
               {"over the limit", too_large}};
  for (auto& c : cases) {
    Frame f;
    size_t used = 0;
    EXPECT_EQ(ParseFrame(From::kClient, c.wire, 1024, &f, &used), Parsed::kBad) << c.name;
  }
}

TEST(ServerFrame, ParsesUnmaskedAndRefusesMasked) {
  std::string wire;
  AppendHeader(wire, kText, 200);
  wire += Pattern(200);
  Frame f;
  size_t used = 0;
  ASSERT_EQ(ParseFrame(From::kServer, wire, 1 << 20, &f, &used), Parsed::kFrame);
  EXPECT_EQ(used, wire.size());
  EXPECT_EQ(std::string(f.payload.data(), f.payload.size()), Pattern(200));
  std::string short_wire = wire.substr(0, wire.size() - 1);
  EXPECT_EQ(ParseFrame(From::kServer, short_wire, 1 << 20, &f, &used), Parsed::kNeedMore);
  std::string masked;
  AppendClientFrame(masked, kText, true, "abc", 7);
  EXPECT_EQ(ParseFrame(From::kServer, masked, 1 << 20, &f, &used), Parsed::kBad);
}

TEST(ServerHeader, UsesTheShortestLengthForm) {
  struct Case {
    size_t size;
    // Built with an explicit length, because some headers hold zero bytes that would end a C
    // string early.
    std::string want;
  } cases[] = {
      {125, std::string("\x81\x7d", 2)},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, std::string("\x81\x7e\xff\xff", 4)},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (auto& c : cases) {
    std::string out;
    AppendHeader(out, kText, c.size);
    EXPECT_EQ(out, c.want) << c.size;
  }
}

}  // namespace
}  // namespace talvenor::bench::bare
