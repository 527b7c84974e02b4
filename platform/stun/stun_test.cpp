/*
 * Checks the STUN code against published sample messages and against itself. The RFC 5769 vectors
 * are turned into bytes once and shared by several tests, either parsed as they are or altered at
 * fixed offsets to provoke one particular refusal. Other tests build a message with Builder and
 * read it back with Message::Parse, so the two sides must agree on layout, padding and coverage.
 * The remaining cases cover limits, typed getter errors, ChannelData framing and classification by
 * first bytes.
 */
#include "platform/stun/stun.h"

#include <gtest/gtest.h>

#include <boost/algorithm/hex.hpp>
#include <string>

namespace talvenor::platform::stun {
namespace {

// Keeps only the hex digits, so the vectors can be spaced freely and split across adjacent
// literals. An odd number of digits makes boost's unhex throw.
std::string Unhex(std::string_view spaced) {
  std::string digits;
  for (char c : spaced) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  return boost::algorithm::unhex(digits);
}

Endpoint Ep(const char* ip, uint16_t port) { return Endpoint(asio::ip::make_address(ip), port); }

// RFC 5769 section 2: the four sample messages.
const std::string kRequest = Unhex(
    "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
    "00 24 00 04 6e 00 01 ff 80 29 00 08 93 2f f9 b1 51 26 3b 36"
    "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
    "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
    "80 28 00 04 e5 7a 3b cf");
// 80 bytes, with the mapped address attribute at offset 36, after an 11-byte SOFTWARE value and
// its one byte of padding.
const std::string kIPv4Response = Unhex(
    "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 08 00 01 a1 47 e1 12 a6 43"
    "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
    "80 28 00 04 c0 7d 4c 96");
const std::string kIPv6Response = Unhex(
    "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
    "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
    "80 28 00 04 c8 fb 0b 4c");
// This sample has no fingerprint, so its 24-byte integrity attribute ends the message. That puts
// the attribute's length field 22 bytes from the end, where RefusesMalformedMessages overwrites
// it.
const std::string kLongTermRequest = Unhex(
    "00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e"
    "00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00"
    "00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79 36 34 73 "
    "41"
    "00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00"
    "00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66");
// Short-term credentials use the password itself as the HMAC key, with no LongTermKey step.
constexpr std::string_view kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";

TEST(Rfc5769, SampleRequest) {
  auto m = Message::Parse(kRequest);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->method(), kBinding);
  EXPECT_EQ(m->cls(), Class::kRequest);
  EXPECT_EQ(m->Find(attr::kSoftware), "STUN test client");
  EXPECT_EQ(m->Find(attr::kUsername), "evtj:h6vY");
  EXPECT_EQ(*m->U32(attr::kPriority), 0x6e0001ffu);
  EXPECT_EQ(m->Find(attr::kIceControlled), Unhex("93 2f f9 b1 51 26 3b 36"));
  EXPECT_TRUE(m->HasFingerprint());
  // Passes only if CheckMac shortens the header's length to leave out the fingerprint that follows
  // the integrity attribute.
  EXPECT_TRUE(m->CheckIntegrity(kShortTermPassword));
  // Differs from the real password in its last character alone.
  EXPECT_FALSE(m->CheckIntegrity("VOkJxbRl1RmTxUk/WvJxBu"));
  EXPECT_FALSE(m->CheckIntegritySha256(kShortTermPassword));  // it has none
}

TEST(Rfc5769, SampleResponsesCarryTheirMappedAddresses) {
  // The address family changes both the value's size and its mask: IPv4 uses the cookie alone,
  // while IPv6 also uses the transaction ID.
  const struct {
    const char* name;
    const std::string& bytes;
    Endpoint mapped;
  } cases[] = {
      {"IPv4", kIPv4Response, Ep("192.0.2.1", 32853)},
      {"IPv6", kIPv6Response, Ep("2001:db8:1234:5678:11:2233:4455:6677", 32853)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Message::Parse(c.bytes);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->cls(), Class::kSuccess);
    EXPECT_EQ(m->Find(attr::kSoftware), "test vector");
    EXPECT_EQ(*m->XorAddress(attr::kXorMappedAddress), c.mapped);
    EXPECT_TRUE(m->CheckIntegrity(kShortTermPassword));

    // Our encoding of the address is the vector's, byte for byte.
    std::string out;
    // Reuses the sample's transaction ID, since the IPv6 mask depends on it and a fresh one would
    // give different bytes.
    Builder b(&out, kBinding, Class::kSuccess, m->transaction_id());
    b.AddXorAddress(attr::kXorMappedAddress, c.mapped);
    // Finds the address attribute by its type, starting after the header so that header bytes
    // cannot match. The lengths are the 4-byte attribute header plus 8 or 20 bytes of value.
    const size_t at = c.bytes.find(Unhex("00 20"), kHeaderSize);
    const size_t len = c.mapped.address().is_v4() ? 12 : 24;
    EXPECT_EQ(out.substr(kHeaderSize), c.bytes.substr(at, len));
  }
}

TEST(Rfc5769, LongTermCredentials) {
  auto m = Message::Parse(kLongTermRequest);
  ASSERT_TRUE(m) << m.error().message();
  // Six characters of three UTF-8 bytes each, which makes the 18 (0x12) bytes that the USERNAME
  // attribute declares.
  const std::string user = "\u30DE\u30C8\u30EA\u30C3\u30AF\u30B9";
  EXPECT_EQ(m->Find(attr::kUsername), user);
  EXPECT_EQ(m->Find(attr::kRealm), "example.org");
  EXPECT_EQ(m->Find(attr::kNonce), "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_FALSE(m->HasFingerprint());
  // "The<U+00AD>M<U+00AA>tr<U+2168>" after SASLprep.
  EXPECT_TRUE(m->CheckIntegrity(KeyView(LongTermKey(user, "example.org", "TheMatrIX"))));
  // Changes only the case of the password's last letter, which is enough to give a different MD5
  // key.
  EXPECT_FALSE(m->CheckIntegrity(KeyView(LongTermKey(user, "example.org", "TheMatrix"))));
}

// The usual check value for this CRC, taken without the XOR that FINGERPRINT adds.
TEST(Crc32, CheckValue) { EXPECT_EQ(Crc32("123456789"), 0xCBF43926u); }

// Method and class bits are interleaved in the type field; these are the types RFC 8656 lists.
TEST(Builder, TypeFieldAndRoundTrip) {
  // For kAllocate with kError, method 3 stays in the low four bits and class 3 sets bits 4 and 8:
  // 0x0003 + 0x0010 + 0x0100 = 0x0113. The last row sets all 14 usable bits, so a bit lost or
  // misplaced in either direction shows up.
  const struct {
    uint16_t method;
    Class cls;
    uint16_t type;
  } cases[] = {
      {kBinding, Class::kRequest, 0x0001},     {kBinding, Class::kSuccess, 0x0101},
      {kAllocate, Class::kRequest, 0x0003},    {kAllocate, Class::kError, 0x0113},
      {kRefresh, Class::kSuccess, 0x0104},     {kSend, Class::kIndication, 0x0016},
      {kData, Class::kIndication, 0x0017},     {kCreatePermission, Class::kError, 0x0118},
      {kChannelBind, Class::kSuccess, 0x0109}, {0x0FFF, Class::kError, 0x3FFF},
  };
  const TransactionId tid = NewTransactionId();
  for (const auto& c : cases) {
    std::string out;
    Builder b(&out, c.method, c.cls, tid);
    ASSERT_TRUE(b.ok());
    // A header with no attributes is already a complete message, which is why Parse accepts it
    // below.
    ASSERT_EQ(out.size(), kHeaderSize);
    EXPECT_EQ((static_cast<uint8_t>(out[0]) << 8) | static_cast<uint8_t>(out[1]), c.type);
    auto m = Message::Parse(out);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->method(), c.method);
    EXPECT_EQ(m->cls(), c.cls);
    EXPECT_EQ(m->transaction_id(), tid);
  }
}

TEST(Builder, AttributesIntegrityAndFingerprintRoundTrip) {
  const auto key = LongTermKey("1700000000:user", "talvenor", "secret");
  std::string out;
  Builder b(&out, kChannelBind, Class::kRequest, NewTransactionId());
  const uint16_t unknown[] = {0x0031, 0x7001};
  // The values include lengths that are not multiples of four, such as the 15-byte username and
  // the 3-byte data, so padding is exercised between attributes. The order at the end matters:
  // SHA-1 integrity, then SHA-256, then the fingerprint, each covering what precedes it.
  b.AddChannelNumber(0x4001)
      .AddXorAddress(attr::kXorPeerAddress, Ep("2001:db8::1", 5000))
      .AddXorAddress(attr::kXorRelayedAddress, Ep("198.51.100.7", 50000))
      .AddRequestedTransport(kTransportUdp)
      .AddU32(attr::kLifetime, 600)
      .Add(attr::kUsername, "1700000000:user")
      .Add(attr::kData, std::string("\x00\x01\x02", 3))
      .AddErrorCode(438)
      .AddUnknownAttributes(unknown)
      .AddIntegrity(KeyView(key))
      .AddIntegritySha256(KeyView(key))
      .AddFingerprint();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(out.size() % 4, 0u);
  auto m = Message::Parse(out);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m->ChannelNumber(), 0x4001);
  EXPECT_EQ(*m->XorAddress(attr::kXorPeerAddress), Ep("2001:db8::1", 5000));
  EXPECT_EQ(*m->XorAddress(attr::kXorRelayedAddress), Ep("198.51.100.7", 50000));
  EXPECT_EQ(*m->FirstByte(attr::kRequestedTransport), kTransportUdp);
  EXPECT_EQ(*m->U32(attr::kLifetime), 600u);
  // The explicit length is needed because the data starts with a zero byte, where a plain C string
  // would end.
  EXPECT_EQ(m->Find(attr::kData), std::string("\x00\x01\x02", 3));
  auto err = m->GetErrorCode();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, 438);
  EXPECT_EQ(err->reason, "Stale Nonce");
  EXPECT_EQ(m->Find(attr::kUnknownAttributes), Unhex("00 31 70 01"));
  EXPECT_TRUE(m->CheckIntegrity(KeyView(key)));
  EXPECT_TRUE(m->CheckIntegritySha256(KeyView(key)));
  // Only the password's last letter differs, so both MAC checks must fail for the key and not for
  // the message.
  const auto other = LongTermKey("1700000000:user", "talvenor", "secreT");
  EXPECT_FALSE(m->CheckIntegrity(KeyView(other)));
  EXPECT_FALSE(m->CheckIntegritySha256(KeyView(other)));

  // A flipped bit anywhere is caught: by the fingerprint, the integrity, or (in the fingerprint's
  // own type) by the fingerprint being gone.
  for (size_t i = 0; i < out.size(); ++i) {
    std::string bad = out;
    bad[i] ^= 0x01;
    auto parsed = Message::Parse(bad);
    // Turning the fingerprint's type 0x8028 into 0x8029 makes an attribute that Parse drops for
    // following the integrity. Parsing and CheckIntegrity then both succeed, so HasFingerprint is
    // the only sign left. The order also matters: parsed is read only when it holds a message.
    bool caught = !parsed || !parsed->CheckIntegrity(KeyView(key)) || !parsed->HasFingerprint();
    EXPECT_TRUE(caught) << "byte " << i;
  }
}

TEST(Builder, RefusesToGrowPastTheLengthField) {
  std::string out;
  Builder b(&out, kData, Class::kIndication, NewTransactionId());
  // The value is 65528 bytes, so with its 4-byte header and the message header the total is
  // exactly kMaxMessageSize, 65552. It fits, but leaves no room for the fingerprint's 8 bytes.
  b.Add(attr::kData, std::string(kMaxMessageSize - kHeaderSize - 4, 'x'));
  EXPECT_TRUE(b.ok());
  EXPECT_TRUE(Message::Parse(out));
  b.AddFingerprint();
  EXPECT_FALSE(b.ok());
  // Append refuses before it touches the string or the length field, so the earlier message still
  // parses.
  EXPECT_TRUE(Message::Parse(out)) << "what was built stays whole";
}

TEST(Parse, AttributesAfterIntegrityAreIgnored) {
  std::string out;
  // The temporary Builder lasts until the end of the statement, and the bytes stay behind in out.
  Builder(&out, kBinding, Class::kRequest, NewTransactionId())
      .Add(attr::kUsername, "a")
      .AddIntegrity("k")
      .Add(attr::kSoftware, "after")
      .AddIntegritySha256("k")
      .Add(attr::kRealm, "after too")
      .AddFingerprint();
  auto m = Message::Parse(out);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_FALSE(m->Has(attr::kSoftware));
  EXPECT_FALSE(m->Has(attr::kRealm));
  EXPECT_TRUE(m->CheckIntegrity("k"));
  // The SHA-256 MAC covers the raw bytes before it, including the SOFTWARE attribute that Parse
  // left out of the list. The check therefore has to work from the datagram and not from the kept
  // attributes.
  EXPECT_TRUE(m->CheckIntegritySha256("k"));
  EXPECT_TRUE(m->HasFingerprint());
}

TEST(Parse, RefusesMalformedMessages) {
  // Overwrites bytes in a copy without changing its size, so each case departs from a valid
  // message in one place.
  auto with = [](std::string m, size_t at, std::string_view bytes) {
    m.replace(at, bytes.size(), bytes);
    return m;
  };
  std::string software_after_fp = kIPv4Response + Unhex("80 22 00 00");
  // Raises the length from 60 to 64 to count the added empty attribute. Without this, Parse would
  // stop at the length check and never reach the rule under test. One byte is enough because the
  // length is below 256.
  software_after_fp[3] = static_cast<char>(software_after_fp.size() - kHeaderSize);
  // Each case should get as far as the check it names. Length 0x57 (87) is not a multiple of 4;
  // 0x5c (92) would need 112 bytes where there are 108; and an attribute length of 0x60 (96)
  // exceeds the 84 bytes left after SOFTWARE's header. The short integrity case declares 16 bytes,
  // a size allowed for SHA-256 but not for SHA-1, which must be exactly 20. Strings that begin
  // with a zero byte are given an explicit length so that the zero is not taken as their end.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"shorter than a header", kRequest.substr(0, 19)},
      {"top bits set", with(kRequest, 0, "\x80")},
      {"no magic cookie", with(kRequest, 4, "\x21\x12\xa4\x43")},
      {"length not a multiple of 4", with(kRequest, 2, std::string("\x00\x57", 2))},
      {"length beyond the datagram", with(kRequest, 2, std::string("\x00\x5c", 2))},
      {"datagram beyond the length", kRequest + std::string(4, '\0')},
      {"attribute overruns", with(kRequest, 22, std::string("\x00\x60", 2))},
      {"bad fingerprint", with(kRequest, kRequest.size() - 1, "\xd0")},
      {"attribute after fingerprint", software_after_fp},
      {"short integrity",
       with(kLongTermRequest, kLongTermRequest.size() - 22, std::string("\x00\x10", 2))},
  };
  for (const auto& c : cases) {
    auto m = Message::Parse(c.bytes);
    ASSERT_FALSE(m) << c.name;
    // The detail text differs from case to case, so the match is on the sentinel underneath it.
    EXPECT_TRUE(m.error().Is(ErrMalformed())) << c.name;
  }
  // Every prefix of a valid message is refused, never read past.
  for (size_t n = 0; n < kRequest.size(); ++n) EXPECT_FALSE(Message::Parse(kRequest.substr(0, n)));
}

TEST(Getters, MissingAndMalformedValues) {
  std::string out;
  // The framing here is valid, so Parse succeeds and the faults surface only in the getters: a
  // 3-byte value where U32 wants 4, an IPv4 address of 6 bytes instead of 8, and an error class of
  // 2, below the lowest allowed class of 3.
  Builder(&out, kAllocate, Class::kRequest, NewTransactionId())
      .Add(attr::kLifetime, "abc")
      .Add(attr::kXorPeerAddress, Unhex("00 01 00 00 00 00"))
      .Add(attr::kErrorCode, Unhex("00 00 02 00"));
  auto m = Message::Parse(out);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->U32(attr::kLifetime).error().Is(ErrMalformed()));
  EXPECT_TRUE(m->XorAddress(attr::kXorPeerAddress).error().Is(ErrMalformed()));
  EXPECT_TRUE(m->GetErrorCode().error().Is(ErrMalformed()));
  EXPECT_TRUE(m->ChannelNumber().error().Is(ErrMissing()));
  EXPECT_TRUE(m->XorAddress(attr::kXorRelayedAddress).error().Is(ErrMissing()));
  // LIFETIME comes first but is known, so the search moves on to XOR-PEER-ADDRESS. ERROR-CODE is
  // unknown as well, but comes later.
  EXPECT_EQ(m->FirstUnknown([](uint16_t t) { return t == attr::kLifetime; }),
            attr::kXorPeerAddress);
}

TEST(ChannelData, ParseAndHeader) {
  // Produces 40 01 00 05; the length counts the five data bytes and no padding.
  auto header = ChannelDataHeader(0x4001, 5);
  const std::string framed =
      std::string(reinterpret_cast<const char*>(header.data()), header.size()) + "hello";
  EXPECT_EQ(Classify(framed), Kind::kChannelData);
  // Cutting the frame to 8 bytes leaves 4 of the 5 declared data bytes, so it is refused, while
  // three extra padding bytes are accepted and left out of the data. The last three rows sit on
  // the edges of the range: 0x7FFE passes, 0x7FFF and 0x3FFF do not.
  const struct {
    const char* name;
    std::string bytes;
    bool ok;
    uint16_t channel;
    std::string data;
  } cases[] = {
      {"exact", framed, true, 0x4001, "hello"},
      {"padded", framed + std::string(3, '\0'), true, 0x4001, "hello"},
      {"empty data", Unhex("4f ff 00 00"), true, 0x4fff, ""},
      {"length beyond the datagram", framed.substr(0, 8), false, 0, ""},
      {"short header", Unhex("40 00 00"), false, 0, ""},
      {"RFC 5766 range", Unhex("7f fe 00 00"), true, 0x7ffe, ""},
      {"beyond the range", Unhex("7f ff 00 00"), false, 0, ""},
      {"below the range", Unhex("3f ff 00 00"), false, 0, ""},
  };
  for (const auto& c : cases) {
    auto cd = ParseChannelData(c.bytes);
    ASSERT_EQ(cd.has_value(), c.ok) << c.name;
    // A refused frame has no channel or data to compare, and reading it would not be valid.
    if (!c.ok) continue;
    EXPECT_EQ(cd->channel, c.channel) << c.name;
    EXPECT_EQ(cd->data, c.data) << c.name;
  }
}

TEST(Classify, ByFirstBytes) {
  EXPECT_EQ(Classify(kRequest), Kind::kStun);
  // Has the right top bits and the cookie but is one byte short of a header, so the size alone
  // rules it out.
  EXPECT_EQ(Classify(kRequest.substr(0, 19)), Kind::kOther);
  // 0x16 has top bits 00 just like STUN, so only the absent cookie tells them apart; the 20 bytes
  // make sure the size test is not what refuses it. In the next case 0x80 has top bits 10, which
  // match neither kind.
  EXPECT_EQ(Classify(Unhex("16 fe fd 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")),
            Kind::kOther);                                  // DTLS
  EXPECT_EQ(Classify(Unhex("80 60 00 01")), Kind::kOther);  // RTP
  EXPECT_EQ(Classify(Unhex("40 00 00 00")), Kind::kChannelData);
}

}  // namespace
}  // namespace talvenor::platform::stun
