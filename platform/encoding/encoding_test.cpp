/*
 * Checks the base64, hex, base58 and varint functions against fixed vectors, round trips and
 * refused inputs. Most base64 tests loop over one table of encoder and decoder pairs, whose flags
 * tell how to derive the expected text or length of each form. A second base64 decoder, written
 * one character at a time, takes the same flags; random texts go through both, which must give the
 * same bytes or the same error text. The varint tests also check which errors count as truncation,
 * since callers act on that difference.
 */
#include "platform/encoding/encoding.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace talvenor::platform::encoding {
namespace {

using std::string_literals::operator""s;

// One base64 variant under test. The flags must describe what the two functions do, because
// expected texts, expected lengths and the reference decoder's rules are all derived from them.
struct Base64Form {
  const char* name;
  std::function<std::string(std::string_view)> encode;
  std::function<Result<std::string>(std::string_view)> decode;
  bool url;
  bool pad;
};

const std::vector<Base64Form>& Forms() {
  // Built on the first call and kept until the program ends, so a pointer to an element stays
  // valid after the loop that found it.
  static const std::vector<Base64Form> forms = {
      {"std", StdEncode, StdDecode, false, true},
      {"raw_std", RawStdEncode, RawStdDecode, false, false},
      {"url", UrlEncode, UrlDecode, true, true},
      {"raw_url", RawUrlEncode, RawUrlDecode, true, false},
  };
  return forms;
}

std::string Unpadded(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Only the characters for 62 and 63 differ between the alphabets, so "+/+/" becomes "-_-_" and any
// '=' stays in place.
std::string ToUrl(std::string s) {
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

TEST(Base64, Rfc4648VectorsInEveryForm) {
  // The s suffix keeps zero bytes: without it the literal would end at the first one and the last
  // vector would have an empty input.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // Bytes that differ between the alphabets (62 and 63).
      {"\xfb\xff\xbf", "+/+/"},
      {"\x00\x00"s, "AAA="},
  };
  for (const auto& form : Forms()) {
    for (const auto& [plain, std_text] : vectors) {
      std::string want = std_text;
      if (form.url) want = ToUrl(want);
      if (!form.pad) want = Unpadded(want);
      SCOPED_TRACE(std::string(form.name) + " " + want);
      EXPECT_EQ(form.encode(plain), want);
      auto got = form.decode(want);
      // ASSERT leaves the test here on failure, before *got reads a value that does not exist.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, plain);
    }
  }
}

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
  std::string data;
  for (int i = 0; i < 256; ++i) data += static_cast<char>(i);
  for (const auto& form : Forms()) {
    for (size_t n = 0; n <= 7; ++n) {
      // Lengths 30 to 37 cover every remainder modulo 3, hence no, one and two padding characters.
      // For 31 bytes the padded text has 44 characters and the unpadded one 42.
      std::string part = data.substr(n * 30, 30 + n);
      std::string text = form.encode(part);
      EXPECT_EQ(text.size(), form.pad ? EncodedLen(part.size()) : RawEncodedLen(part.size()));
      auto back = form.decode(text);
      ASSERT_TRUE(back.has_value()) << form.name << " " << text;
      EXPECT_EQ(*back, part);
    }
  }
}

TEST(Base64, StrictDecodingRefusals) {
  struct Case {
    const char* form;
    const char* text;
  };
  // The texts with unused bits would otherwise decode. In "Zh==" the h stands for 33, binary
  // 100001, whose low four bits belong to no byte; dropping them would give "f", the same as
  // "Zg==".
  const std::vector<Case> cases = {
      // Wrong alphabet.
      {"std", "Zm9-"},
      {"std", "Zm9_"},
      {"url", "+/+/"},
      {"raw_url", "ab/c"},
      // Whitespace anywhere.
      {"std", "Zm9v\n"},
      {"std", "Zm 9v"},
      {"std", " Zm9v"},
      {"raw_url", "Zm9v\r\n"},
      // Missing, extra or misplaced padding.
      {"std", "Zg"},
      {"std", "Zg="},
      {"std", "Zg==="},
      {"std", "Zm8=="},
      {"std", "Zm9vYg==Zm9v"},
      {"std", "Z==="},
      {"std", "===="},
      {"std", "Zm=v"},
      {"url", "Zm8"},
      {"raw_std", "Zg=="},
      {"raw_std", "Zm8="},
      {"raw_url", "Zg=="},
      // A length no byte string has.
      {"raw_std", "Z"},
      {"raw_std", "Zm9vY"},
      {"std", "Zm9vY"},
      // Non-zero unused bits in the last character.
      {"std", "Zh=="},
      {"std", "Zm9="},
      {"raw_std", "Zh"},
      {"raw_url", "Zm9"},
      {"url", "_-=="},
  };
  for (const auto& c : cases) {
    const Base64Form* form = nullptr;
    for (const auto& f : Forms()) {
      if (std::string_view(f.name) == c.form) form = &f;
    }
    // A form name in the cases that matches no table entry stops the test here instead of
    // dereferencing null.
    ASSERT_NE(form, nullptr);
    std::string_view text = c.text;
    auto got = form->decode(text);
    EXPECT_TRUE(got.has_error()) << c.form << " accepted \"" << text << "\"";
    if (got.has_error()) {
      // Only the fixed part of the message is checked here; the reported position is compared in
      // the random test below.
      EXPECT_NE(got.error().message().find("illegal base64 data at input byte"), std::string::npos);
    }
  }
}

TEST(Base64, NulByteIsAnIllegalCharacter) {
  // With the NUL counted, both texts have a length their form allows (four padded, three
  // unpadded), so the refusal has to come from the character itself.
  EXPECT_TRUE(StdDecode("Zm9\0"s).has_error());
  EXPECT_TRUE(RawUrlDecode("Zm\0"s).has_error());
}

TEST(Base64, LenientDecodingSkipsLineBreaksAndIgnoresUnusedBits) {
  auto a = StdDecodeLenient("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, "foobar");
  auto b = StdDecodeLenient("Zh==");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, "f");
  // Still refused: other whitespace, missing padding, the other alphabet.
  EXPECT_TRUE(StdDecodeLenient("Zm9v YmFy").has_error());
  EXPECT_TRUE(StdDecodeLenient("Zg").has_error());
  EXPECT_TRUE(StdDecodeLenient("Zm9-").has_error());
}

// The decoding rules one character at a time: the plain form the quantum-wise decoders must agree
// with, error text included.
Result<std::string> ReferenceDecode(std::string_view text, bool url, bool pad, bool strict_bits) {
  std::string_view alphabet =
      url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
          : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The index in the alphabet is the six-bit value. '=' is not in the alphabet, so padding in the
  // wrong place gives npos like any other bad character.
  auto value = [&](char c) { return alphabet.find(c); };
  auto illegal = [](size_t pos) { return Errorf("illegal base64 data at input byte %zu", pos); };
  // Returns text.size() when every character is in the alphabet, which callers test with "< n".
  auto first_bad = [&]() {
    for (size_t i = 0; i < text.size(); ++i) {
      if (value(text[i]) == std::string_view::npos) return i;
    }
    return text.size();
  };
  size_t n = text.size();
  if (pad) {
    // A bad character is reported ahead of the wrong length. Without one, the position is the
    // start of the incomplete quantum: "Zm9vY" gives 5 / 4 * 4 = 4.
    if (n % 4 != 0) return illegal(first_bad() < n ? first_bad() : n / 4 * 4);
    // At most two '=' are removed. In "Z===" the third one remains at index 1 and is refused there
    // by the loop below.
    if (n > 0 && text[n - 1] == '=') --n;
    if (n > 0 && text[n - 1] == '=') --n;
    if (n != text.size() && n % 4 < 2) return illegal(n);
  } else if (n % 4 == 1) {
    // A single character beyond whole quanta holds six bits, too few for a byte, so no input
    // encodes to this length.
    return illegal(first_bad() < n ? first_bad() : n - 1);
  }
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t v = value(text[i]);
    if (v == std::string_view::npos) return illegal(i);
    // Old bits are never cleared from acc; they shift out at the top. That does no harm, as at
    // most 12 low bits are in use. For "Zg", 25 << 6 | 32 is 1632, and 1632 >> 4 gives 102, which
    // is 'f'.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // Two characters in the last quantum leave four bits over, three leave two. These must be zero,
  // or several texts would decode to the same bytes.
  if (strict_bits && bits > 0 && (acc & ((1u << bits) - 1)) != 0) return illegal(n - 1);
  // in_place_value selects the success side explicitly, as an Error can be built from a string
  // too.
  return {boost::system::in_place_value, out};
}

TEST(Base64, DecodersAgreeWithTheCharacterWiseRulesOnRandomTexts) {
  // Mostly alphabet characters, with padding, characters of the other alphabet, whitespace, NUL
  // and a high byte mixed in, so refusals of every kind land at every position of a quantum.
  const std::string chars = "AQgw/+_-Zz09===\n \0\xff"s;
  // The fixed seed gives the same texts in every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    size_t len = rng() % 26;
    bool clean = rng() % 3 == 0;  // a text that can only fail on its padding or last bits
    for (size_t i = 0; i < len; ++i) {
      text += clean ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[rng() % 64]
                    : chars[rng() % chars.size()];
    }
    if (clean && rng() % 2 == 0) text += rng() % 2 == 0 ? "=" : "==";
    for (const auto& form : Forms()) {
      SCOPED_TRACE(std::string(form.name) + " '" + text + "'");
      auto got = form.decode(text);
      auto want = ReferenceDecode(text, form.url, form.pad, true);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (want) {
        EXPECT_EQ(*got, *want);
      } else {
        EXPECT_EQ(got.error().message(), want.error().message());
      }
    }
    SCOPED_TRACE("lenient '" + text + "'");
    // The reference decoder knows nothing of line breaks, so they are removed first. Error
    // positions must therefore count the text without them: "Zm\n9-" is refused at 3, not 4. Only
    // '\n' needs removing because chars holds no '\r'.
    std::string unbroken;
    for (char c : text) {
      if (c != '\n') unbroken += c;
    }
    auto got = StdDecodeLenient(text);
    auto want = ReferenceDecode(unbroken, false, true, false);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error().message(), want.error().message());
    }
  }
}

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  EXPECT_EQ(HexEncode("\x00\x01\xab\xff"s), "0001abff");
  EXPECT_EQ(HexEncode(""), "");
  for (const char* text : {"0001abff", "0001ABFF", "0001AbFf"}) {
    auto got = HexDecode(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, "\x00\x01\xab\xff"s);
  }
  // "0g" and "g0" put the bad digit in either half of a byte, and "0x00" has an even length, so
  // only its 'x' can cause the refusal.
  for (const char* bad : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00"}) {
    EXPECT_TRUE(HexDecode(bad).has_error()) << bad;
  }
}

TEST(Base58, KnownVectors) {
  // 0x61 is 97 = 1 * 58 + 39, and digits 1 and 39 of the alphabet are '2' and 'g'. Leading zero
  // bytes add nothing to the number, so each is written as its own '1'.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"\x00"s, "1"},
      {"\x00\x00"s, "11"},
      {"\x61", "2g"},
      {"\x62\x62\x62", "a3gV"},
      {"\x63\x63\x63", "aPEr"},
      {"Hello World!", "2NEpo7TZRRrLZSi2U"},
      {"The quick brown fox jumps over the lazy dog.",
       "USm3fpXnKG5EUBx2ndxBDMPVciP5hGey2Jh4NDv6gmeo1LkMeiKrLJUUBk6Z"},
      {"\x00\x00\x28\x7f\xb4\xcd"s, "11233QC4"},
  };
  for (const auto& [plain, text] : vectors) {
    EXPECT_EQ(Base58Encode(plain), text);
    auto got = Base58Decode(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, plain) << text;
  }
}

TEST(Base58, RoundTripsLeadingZerosAndRefusesBadInput) {
  // Zero bytes at the end are part of the number and must not be treated like leading ones; the
  // all-zero string has no other digits at all.
  for (const std::string& data :
       {"\x00\x00\x00\xff"s, "\xff\x00\x00"s, std::string(40, '\0'), std::string(64, '\xff')}) {
    auto back = Base58Decode(Base58Encode(data));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, data);
  }
  // Characters left out of the alphabet, and outside it.
  for (const char* bad : {"0", "O", "I", "l", "2g ", "+", "2g\xc3\xa9"}) {
    EXPECT_TRUE(Base58Decode(bad).has_error()) << bad;
  }
  // Both sides of the limit: 1024 characters are still decoded, one more is refused.
  EXPECT_TRUE(Base58Decode(std::string(kMaxBase58Text, '2')).has_value());
  EXPECT_TRUE(Base58Decode(std::string(kMaxBase58Text + 1, '2')).has_error());
}

// Takes ints so that values above 0x7f need no cast at the call, and keeps zero bytes, which a C
// string would end at.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

TEST(Uvarint, MultiformatsVectors) {
  // Seven bits per byte, lowest first, with the top bit set on all but the last: 300 is 2 * 128 +
  // 44, so 44 + 128 = 0xac and then 0x02. The largest value fills nine bytes with 63 bits.
  const std::vector<std::pair<uint64_t, std::string>> vectors = {
      {0, Bytes({0x00})},
      {1, Bytes({0x01})},
      {127, Bytes({0x7f})},
      {128, Bytes({0x80, 0x01})},
      {255, Bytes({0xff, 0x01})},
      {300, Bytes({0xac, 0x02})},
      {16384, Bytes({0x80, 0x80, 0x01})},
      {kMaxUvarint, Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f})},
  };
  for (const auto& [value, bytes] : vectors) {
    // Starts non-empty to show that the encoding is appended and earlier content kept.
    std::string out = "x";
    ASSERT_TRUE(AppendUvarint(out, value).has_value());
    EXPECT_EQ(out, "x" + bytes) << value;
    EXPECT_EQ(UvarintLen(value), bytes.size());
    // Trailing bytes after the varint are left for the caller.
    auto got = ReadUvarint(bytes + "tail");
    ASSERT_TRUE(got.has_value()) << value;
    EXPECT_EQ(got->value, value);
    EXPECT_EQ(got->length, bytes.size());
  }
}

TEST(Uvarint, RefusesTruncatedOverlongAndNonMinimal) {
  struct Case {
    std::string bytes;
    bool truncated;
  };
  // Eight continued bytes count as truncated because a ninth could still complete them. The
  // non-minimal ones end in a zero byte that adds nothing: 81 80 00 would read as 1, just like 01.
  const std::vector<Case> cases = {
      {"", true},
      {Bytes({0x80}), true},
      {Bytes({0xff, 0xff}), true},
      {Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), true},
      // A ninth byte with the continuation bit: the value would need a tenth.
      {Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x80}), false},
      {Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), false},
      // Shorter encodings exist for these.
      {Bytes({0x80, 0x00}), false},
      {Bytes({0x81, 0x80, 0x00}), false},
      {Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), false},
  };
  for (const auto& c : cases) {
    auto got = ReadUvarint(c.bytes);
    ASSERT_TRUE(got.has_error()) << HexEncode(c.bytes);
    // Checked both ways: a malformed varint reported as truncated would keep a stream reader
    // waiting for bytes that cannot mend it.
    EXPECT_EQ(got.error().Is(ErrUvarintTruncated()), c.truncated) << HexEncode(c.bytes);
  }
}

TEST(Uvarint, RefusesValuesAboveSixtyThreeBits) {
  std::string out = "x";
  EXPECT_TRUE(AppendUvarint(out, kMaxUvarint + 1).has_error());
  EXPECT_TRUE(AppendUvarint(out, UINT64_MAX).has_error());
  // Neither refused call may leave partial bytes behind.
  EXPECT_EQ(out, "x");
  EXPECT_EQ(Uvarint(UINT64_MAX), "");
  EXPECT_EQ(Uvarint(300), Bytes({0xac, 0x02}));
}

}  // namespace
}  // namespace talvenor::platform::encoding
