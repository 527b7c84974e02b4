/*
 * Checks the codec in both directions: fields appended by a Writer come back from a Reader in the
 * same order, one encoding is compared byte for byte, and malformed inputs must end in an error.
 */
#include "platform/p2p/pb/pb.h"

#include <gtest/gtest.h>

namespace talvenor::platform::p2p::pb {
namespace {

TEST(Pb, RoundTripsFieldsInOrder) {
  Writer w;
  w.Varint(1, 1);
  // A length of 300 is above 127, so the length prefix itself needs two varint bytes.
  w.Bytes(2, std::string(300, 'x'));
  w.Varint(3, UINT64_MAX);
  Reader r(w.data());
  auto a = r.Next();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->number, 1u);
  EXPECT_EQ((*a)->varint, 1u);
  auto b = r.Next();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->type, WireType::kBytes);
  EXPECT_EQ((*b)->bytes, std::string(300, 'x'));
  auto c = r.Next();
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->varint, UINT64_MAX);
  // At the clean end the Result succeeds and the optional inside it is empty; an error would fail
  // the outer check.
  auto end = r.Next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(Pb, KnownEncoding) {
  Writer w;
  // The key is 1 << 3 | 0 = 0x08. The low seven bits of 150 are 0x16, sent as 0x96 with the
  // continuation bit, and the remaining 1 follows as 0x01.
  w.Varint(1, 150);
  EXPECT_EQ(w.data(), std::string("\x08\x96\x01", 3));
}

TEST(Pb, RefusesMalformedInput) {
  const std::string cases[] = {
      std::string("\x08", 1),      // key without value
      std::string("\x08\x80", 2),  // truncated varint
      std::string("\x12\x05"
                  "abc",
                  5),                                                   // length past end
      std::string("\x12\xff\xff\xff\xff\x0f", 6),                       // huge length
      std::string("\x0b", 1),                                           // group wire type
      std::string("\x00\x01", 2),                                       // field number 0
      std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 11),  // 11-byte varint
      std::string("\x0d\x01\x02", 3),                                   // truncated fixed32
  };
  for (const auto& in : cases) {
    Reader r(in);
    Result<std::optional<Field>> f = r.Next();
    while (f && *f) f = r.Next();
    EXPECT_FALSE(f) << "input of " << in.size() << " bytes was accepted";
  }
}

}  // namespace
}  // namespace talvenor::platform::p2p::pb
