#include <gtest/gtest.h>

#include <array>
#include <boost/algorithm/hex.hpp>
#include <string>
#include <vector>

#include "platform/crypto/crypto.h"

namespace talvenor::platform::crypto {
namespace {

std::string Unhex(std::string_view h) { return boost::algorithm::unhex(std::string(h)); }
std::string Hex(std::string_view s) { return boost::algorithm::hex_lower(std::string(s)); }
std::string Hex(const Sha1Digest& d) {
  return Hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}
template <size_t N>
std::array<uint8_t, N> Bytes(std::string_view hex) {
  const std::string raw = Unhex(hex);
  std::array<uint8_t, N> out{};
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

// RFC 3711 appendix B.2: the AES-CM key stream of session key 2B7E...3C and counter block
// F0F1...FD0000, at its first three blocks and at blocks 0xFEFF to 0xFF01, where the low 16 bits
// of the counter roll over.
TEST(Aes128CtrTest, Rfc3711KeyStream) {
  Aes128Ctr ctr;
  ASSERT_TRUE(ctr.SetKey(Bytes<16>("2b7e151628aed2a6abf7158809cf4f3c")));
  const auto iv = Bytes<16>("f0f1f2f3f4f5f6f7f8f9fafbfcfd0000");
  std::vector<uint8_t> stream(0xff02 * 16, 0);
  ASSERT_TRUE(ctr.Apply(iv, stream.data(), stream.size()));
  auto at = [&](size_t block, size_t blocks) {
    return Hex(
        std::string_view(reinterpret_cast<const char*>(stream.data()) + block * 16, blocks * 16));
  };
  EXPECT_EQ(at(0, 3),
            "e03ead0935c95e80e166b16dd92b4eb4d23513162b02d0f72a43a2fe4a5f97ab41e95b3bb0a2e8dd477901"
            "e4fca894c0");
  EXPECT_EQ(at(0xfeff, 3),
            "ec8cdf7398607cb0f2d21675ea9ea1e4362b7c3c6773516318a077d7fc5073ae6a2cc3787889374fbeb4c8"
            "1b17ba6c44");

  // Each call starts over at its own counter block: a second, shorter run from the same block
  // repeats the first bytes, and one started at block 1 continues the stream.
  std::array<uint8_t, 20> again{};
  ASSERT_TRUE(ctr.Apply(iv, again.data(), again.size()));
  EXPECT_TRUE(std::equal(again.begin(), again.end(), stream.begin()));
  auto next = iv;
  next[15] = 1;
  std::array<uint8_t, 16> second{};
  ASSERT_TRUE(ctr.Apply(next, second.data(), second.size()));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), stream.begin() + 16));

  // Applying the stream twice gives the plaintext back.
  std::string text = "a packet payload that is not a whole number of blocks";
  auto* p = reinterpret_cast<uint8_t*>(text.data());
  ASSERT_TRUE(ctr.Apply(iv, p, text.size()));
  EXPECT_NE(text, "a packet payload that is not a whole number of blocks");
  ASSERT_TRUE(ctr.Apply(iv, p, text.size()));
  EXPECT_EQ(text, "a packet payload that is not a whole number of blocks");
}

TEST(Aes128CtrTest, RefusesWithoutKeyAndMovesItsKey) {
  Aes128Ctr none;
  std::array<uint8_t, 16> iv{}, data{};
  EXPECT_FALSE(none.Apply(iv, data.data(), data.size()));

  Aes128Ctr keyed;
  ASSERT_TRUE(keyed.SetKey(Bytes<16>("2b7e151628aed2a6abf7158809cf4f3c")));
  Aes128Ctr moved = std::move(keyed);
  EXPECT_FALSE(keyed.Apply(iv, data.data(), data.size()));  // NOLINT(bugprone-use-after-move)
  ASSERT_TRUE(moved.Apply(Bytes<16>("f0f1f2f3f4f5f6f7f8f9fafbfcfd0000"), data.data(), 16));
  EXPECT_EQ(Hex(std::string_view(reinterpret_cast<const char*>(data.data()), 16)),
            "e03ead0935c95e80e166b16dd92b4eb4");
}

// RFC 2202 test cases 1, 2 and 6 (a key longer than the block, hashed first).
TEST(HmacSha1KeyedTest, Rfc2202Vectors) {
  struct Case {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mac);
    HmacSha1Keyed mac;
    ASSERT_TRUE(mac.SetKey(c.key));
    // The same key serves message after message, and the split point does not matter.
    for (size_t split : {size_t{0}, size_t{3}, c.data.size()}) {
      auto got = mac.Mac(std::string_view(c.data).substr(0, split),
                         std::string_view(c.data).substr(split));
      ASSERT_TRUE(got);
      EXPECT_EQ(Hex(*got), c.mac);
    }
  }
}

TEST(HmacSha1KeyedTest, NewKeyReplacesTheOldAndNoKeyRefuses) {
  HmacSha1Keyed none;
  EXPECT_FALSE(none.Mac("a", "b"));

  HmacSha1Keyed mac;
  ASSERT_TRUE(mac.SetKey("Jefe"));
  ASSERT_TRUE(mac.SetKey(std::string(20, '\x0b')));
  auto got = mac.Mac("Hi ", "There");
  ASSERT_TRUE(got);
  EXPECT_EQ(Hex(*got), "b617318655057264e28bc0b6fb378c8ef146be00");
  HmacSha1Keyed moved = std::move(mac);
  auto after = moved.Mac("Hi There", "");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *got);
}

}  // namespace
}  // namespace talvenor::platform::crypto
