#include "internal/protocol/protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/encoding/encoding.h"
#include "platform/json/json.h"

namespace talvenor::protocol {
namespace {

TEST(WireFrameTest, Decoding) {
  struct Case {
    std::string text;
    bool ok;
    std::string type;
    std::string payload;
    std::string req_id;
  };
  const std::vector<Case> cases = {
      {R"({"type":"ping","req_id":7})", true, "ping", "", ""},
      {R"({"type":"ping","req_id":"x"})", true, "ping", "", "x"},
      {R"({"type":"ping","req_id":{"a":1}})", true, "ping", "", ""},
      {R"({"type":"ping","req_id":true})", true, "ping", "", ""},
      {R"({"type":"ping","req_id":false})", true, "ping", "", ""},
      {R"({"type":"ping","req_id":null})", true, "ping", "", ""},
      {R"({"type":"ping","req_id":["x"]})", true, "ping", "", ""},
      {R"({"type":"ping","req_id":"a\"b\u00e9"})", true, "ping", "", "a\"b\xc3\xa9"},
      // The payload is kept exactly as it was sent, spacing and number forms included.
      {R"({"type":"send","payload": {"b" : [1, 2.50, "\u003c"]} ,"req_id":"r1"})", true, "send",
       R"({"b" : [1, 2.50, "\u003c"]})", "r1"},
      {R"({"payload":"text","type":"t"})", true, "t", R"("text")", ""},
      {R"({"type":"t","payload":null})", true, "t", "null", ""},
      {R"({"type":"t","unknown":{"deep":[1,2]}})", true, "t", "", ""},
      {R"({"req_id":"only"})", true, "", "", "only"},
      {R"({"type":null})", true, "", "", ""},
      {R"(  {"type":"ws"}  )", true, "ws", "", ""},
      // Failures: not an object, type not text, not JSON at all.
      {R"({"type":7})", false, "", "", ""},
      {R"({"type":{"x":1}})", false, "", "", ""},
      {R"({"type":["ping"]})", false, "", "", ""},
      {R"(["type","ping"])", false, "", "", ""},
      {R"("ping")", false, "", "", ""},
      {"42", false, "", "", ""},
      {"null", false, "", "", ""},
      {"", false, "", "", ""},
      {R"({"type":"ping")", false, "", "", ""},
      {R"({"type":"ping"} {})", false, "", "", ""},
      {R"({"type":"ping","payload":{"a":})", false, "", "", ""},
  };
  for (const auto& tc : cases) {
    auto got = DecodeWireFrame(tc.text);
    ASSERT_EQ(got.has_value(), tc.ok) << tc.text;
    if (!tc.ok) continue;
    EXPECT_EQ(got->type, tc.type) << tc.text;
    EXPECT_EQ(got->payload, tc.payload) << tc.text;
    EXPECT_EQ(got->req_id, tc.req_id) << tc.text;
  }
}

TEST(WireFrameTest, EncodingLeavesOutEmptyMembersAndRoundTrips) {
  struct Case {
    WireFrame frame;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"pong", "", ""}, R"({"type":"pong"})"},
      {{"reply", R"({"ok":true})", "r-1"},
       R"({"type":"reply","payload":{"ok":true},"req_id":"r-1"})"},
      {{"error", R"({"message":"auth failed"})", ""},
       R"({"type":"error","payload":{"message":"auth failed"}})"},
      {{"t", "", "<&>"}, R"({"type":"t","req_id":"\u003c\u0026\u003e"})"},
  };
  for (const auto& tc : cases) {
    std::string text = EncodeWireFrame(tc.frame);
    EXPECT_EQ(text, tc.want);
    auto back = DecodeWireFrame(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->type, tc.frame.type);
    EXPECT_EQ(back->payload, tc.frame.payload);
    EXPECT_EQ(back->req_id, tc.frame.req_id);
  }
}

TEST(EnvelopeTest, OptionalMembersAreLeftOutWhenEmpty) {
  Envelope env;
  env.id = "e1";
  env.from = "alice";
  env.to = "bob";
  env.payload = std::string("\x00\x01\x02\xff", 4);
  env.ts = 1700000000;
  EXPECT_EQ(EncodeEnvelope(env),
            R"({"id":"e1","from":"alice","to":"bob","payload":"AAEC/w==","ts":1700000000})");

  env.from_device = "d1";
  env.to_device = "d2";
  env.ttl = 60;
  env.kind = std::string(kKindDeliveredNotify);
  EXPECT_EQ(EncodeEnvelope(env),
            R"({"id":"e1","from":"alice","from_device":"d1","to":"bob","to_device":"d2",)"
            R"("payload":"AAEC/w==","ts":1700000000,"ttl":60,"kind":"delivered_notify"})");

  // Required members stay even when empty or zero.
  EXPECT_EQ(EncodeEnvelope(Envelope{}), R"({"id":"","from":"","to":"","payload":"","ts":0})");
}

TEST(EnvelopeTest, DecodesWhatItEncodesAndRefusesWrongTypes) {
  Envelope env{"id-1",   "from-key", "fd",
               "to-key", "",         std::string(300, '\x7f'),
               -5,       0,          std::string(kKindChannelPostNotify)};
  auto back = DecodeEnvelope(EncodeEnvelope(env));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, env);

  auto extra = DecodeEnvelope(R"({"id":"x","future_field":[1,{}],"ts":3,"ttl":null})");
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->id, "x");
  EXPECT_EQ(extra->ts, 3);
  EXPECT_EQ(extra->ttl, 0);

  for (const char* bad : {
           R"({"id":"x","ts":"3"})",
           R"({"id":"x","ts":1.5})",
           R"({"id":"x","payload":"not base64!"})",
           R"({"id":5})",
           R"([1,2])",
           R"({"id":"x")",
       }) {
    EXPECT_FALSE(DecodeEnvelope(bad).has_value()) << bad;
  }
}

// The one-pass reader must read every text exactly as the general reader does: the same envelope,
// or a failure with the same words.
TEST(EnvelopeTest, OnePassReaderAgreesWithGeneralReader) {
  const std::vector<std::string> texts = {
      R"({"id":"e1","from":"a","to":"b","payload":"AAEC/w==","ts":1700000000})",
      R"({"id":"e1","from":"a","from_device":"d","to":"b","to_device":"t","payload":"","ts":0,)"
      R"("ttl":-60,"kind":"k"})",
      " \t\r\n{ \"id\" : \"e1\" ,\n\"payload\" : \"QQ==\" , \"ts\" : 5 } \n",
      // Base64 the encoder would write otherwise: unused bits set, line breaks, escaped slash,
      // padding missing, the URL-safe alphabet, not base64 at all.
      R"({"id":"e1","payload":"QR=="})",
      R"({"id":"e1","payload":"QUJD\nREVG"})",
      R"({"id":"e1","payload":"QUJD\r\nREVG"})",
      R"({"id":"e1","payload":"AAEC\/w=="})",
      R"({"id":"e1","payload":"QQ"})",
      R"({"id":"e1","payload":"AAEC_w=="})",
      R"({"id":"e1","payload":"QQ==QQ=="})",
      R"({"id":"e1","payload":"not base64!"})",
      R"({"id":"e1","payload":7})",
      R"({"id":"e1","payload":null})",
      // Escapes, non-ASCII and control characters in texts.
      R"({"id":"a\"b","from":"\u003cx\u003e","to":"\u00e9\ud83d\ude00"})",
      R"({"id":"caf\u00e9","to":"b\\c"})",
      "{\"id\":\"caf\xc3\xa9\",\"to\":\"\xe2\x80\xa8\"}",
      "{\"id\":\"bad\xff\xfeutf8\",\"to\":\"\xc3\"}",
      "{\"id\":\"tab\there\"}",
      R"({"id":"\ud800"})",
      // Keys: repeated, differently cased, unknown, null values.
      R"({"id":"first","id":"second"})",
      R"({"ID":"upper","to":"b"})",
      R"({"id":"x","Id":"y"})",
      R"({"id":"x","extra":{"deep":[1,2,{"id":"no"}]},"ts":3})",
      R"({"id":"x","ts":3,"ts":null})",
      R"({"id":null,"ttl":null})",
      // Numbers at and past the bounds, and other number forms.
      R"({"id":"x","ts":-0})",
      R"({"id":"x","ts":007})",
      R"({"id":"x","ts":999999999999999999})",
      R"({"id":"x","ts":9223372036854775807})",
      R"({"id":"x","ts":-9223372036854775808})",
      R"({"id":"x","ts":9223372036854775808})",
      R"({"id":"x","ts":1.5})",
      R"({"id":"x","ts":1e3})",
      R"({"id":"x","ts":1.0})",
      R"({"id":"x","ts":"3"})",
      R"({"id":"x","ts":-})",
      // Types and syntax.
      R"({"id":5})",
      R"({"id":"x","to":["b"]})",
      R"({"id":"x",})",
      R"({"id":"x"} trailing)",
      R"({"id":"x")",
      R"({"id":"x)",
      R"({"id" "x"})",
      R"({})",
      R"(null)",
      R"([1,2])",
      "",
  };
  // The encoder's own shapes take the one-pass road.
  for (size_t i = 0; i < 3; ++i) {
    auto env = DecodeEnvelope(texts[i]);
    ASSERT_TRUE(env.has_value()) << texts[i];
    EXPECT_EQ(env->payload_text, platform::encoding::StdEncode(env->payload)) << texts[i];
  }
  for (const std::string& text : texts) {
    auto fast = DecodeEnvelope(text);
    auto general = DecodeEnvelopeGeneral(text);
    ASSERT_EQ(fast.has_value(), general.has_value()) << text;
    if (fast) {
      EXPECT_EQ(*fast, *general) << text;
      // A kept text stands for exactly the bytes: the envelope is written as if encoded afresh.
      Envelope fresh = *fast;
      fresh.payload_text.clear();
      EXPECT_EQ(EncodeEnvelope(*fast), EncodeEnvelope(fresh)) << text;
      if (!fast->payload_text.empty()) {
        EXPECT_EQ(fast->payload_text, platform::encoding::StdEncode(fast->payload)) << text;
      }
    } else {
      EXPECT_EQ(fast.error().message(), general.error().message()) << text;
    }
  }
}

// The envelope as a general JSON writer lays it out, to hold the dedicated encoder to.
std::string WriterEnvelope(const Envelope& env) {
  platform::json::Writer w;
  w.String("id", env.id);
  w.String("from", env.from);
  w.StringOmitEmpty("from_device", env.from_device);
  w.String("to", env.to);
  w.StringOmitEmpty("to_device", env.to_device);
  w.Bytes("payload", env.payload);
  w.Int("ts", env.ts);
  w.IntOmitEmpty("ttl", env.ttl);
  w.StringOmitEmpty("kind", env.kind);
  return std::move(w).Text();
}

TEST(EnvelopeTest, EncoderMatchesGeneralWriterOnRandomEnvelopes) {
  // Texts drawn from the characters that take different roads through the escaping; every other
  // envelope keeps to the first few, which need no escape, so that both readers see use.
  const std::vector<std::string> pieces = {"a",
                                           "Z9",
                                           "-_",
                                           " ",
                                           "/",
                                           "<",
                                           ">",
                                           "&",
                                           "\"",
                                           "\\",
                                           "\n",
                                           "\x01",
                                           "\x7f",
                                           "\xc3\xa9",
                                           "\xe2\x80\xa8",
                                           "\xf0\x9f\x98\x80",
                                           "\xff",
                                           "\xc3",
                                           "u003c"};
  constexpr size_t kPlainPieces = 5;
  std::mt19937_64 rng(20261230);
  bool plain = false;
  auto text = [&](bool may_be_empty) {
    std::string s;
    size_t n = rng() % 6 + (may_be_empty ? 0 : 1);
    for (size_t i = 0; i < n; ++i) s += pieces[rng() % (plain ? kPlainPieces : pieces.size())];
    return s;
  };
  int kept = 0;  // envelopes read in one pass, their payload text kept
  for (int round = 0; round < 500; ++round) {
    plain = round % 2 == 0;
    Envelope env;
    env.id = text(true);
    env.from = text(true);
    env.from_device = text(true);
    env.to = text(true);
    env.to_device = text(true);
    env.kind = text(true);
    env.payload.resize(rng() % 70);
    for (char& c : env.payload) c = static_cast<char>(rng());
    env.ts = static_cast<int64_t>(rng()) >> (rng() % 64);
    env.ttl = rng() % 3 == 0 ? 0 : static_cast<int64_t>(rng()) >> (rng() % 64);

    const std::string want = WriterEnvelope(env);
    ASSERT_EQ(EncodeEnvelope(env), want) << round;
    std::string appended = "prefix";
    AppendEnvelope(appended, env);
    EXPECT_EQ(appended, "prefix" + want) << round;
    EXPECT_EQ(EncodeEnvelopeFrame(kDeliverMessage, env),
              EncodeWireFrame({std::string(kDeliverMessage), want, ""}))
        << round;

    // Read back (through whichever reader takes it, keeping the payload text or not) and written
    // again: what the general reader and writer make of it. (Invalid UTF-8 was written as
    // U+FFFD, so the text itself comes back only for valid texts.)
    auto back = DecodeEnvelope(want);
    auto general = DecodeEnvelopeGeneral(want);
    ASSERT_TRUE(back.has_value()) << back.error().message() << " " << want;
    ASSERT_TRUE(general.has_value()) << general.error().message() << " " << want;
    const std::string again = WriterEnvelope(*general);
    if (!back->payload_text.empty()) ++kept;
    EXPECT_EQ(EncodeEnvelope(*back), again) << round;
    EXPECT_EQ(EncodeEnvelopeFrame(kDeliverMessage, *back),
              EncodeWireFrame({std::string(kDeliverMessage), again, ""}))
        << round;
  }
  EXPECT_GT(kept, 0);
}

TEST(EnvelopeTest, KeptPayloadTextIsUsedOnlyWhileItFitsTheBytes) {
  auto env = DecodeEnvelope(R"({"id":"e","from":"a","to":"b","payload":"QUJD","ts":1})");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->payload, "ABC");
  EXPECT_EQ(env->payload_text, "QUJD");
  // Bytes changed behind the kept text: a length that no longer fits makes the encoder ignore it.
  env->payload = "ABCD";
  EXPECT_EQ(EncodeEnvelope(*env), R"({"id":"e","from":"a","to":"b","payload":"QUJDRA==","ts":1})");
  // The kept text is not part of the envelope's value.
  Envelope plain = *env;
  plain.payload_text.clear();
  EXPECT_EQ(plain, *env);
}

TEST(UserRecordTest, EncodingAndRoundTrip) {
  UserRecord rec;
  rec.username = "alice";
  rec.pubkey = "pk";
  rec.x25519_pub = "xk";
  rec.ts = 42;
  rec.sig = "sig";
  // No proof of work: its members are left out; home_nodes is always written.
  EXPECT_EQ(EncodeUserRecord(rec),
            R"({"username":"alice","pubkey":"pk","x25519_pub":"xk","home_nodes":[],"ts":42,)"
            R"("sig":"c2ln"})");

  rec.home_nodes = {"/ip4/127.0.0.1/tcp/4001/p2p/12D3KooW", "/dns4/relay.example/tcp/4001"};
  rec.pow_difficulty = 255;
  rec.pow_nonce = "n-77";
  std::string text = EncodeUserRecord(rec);
  EXPECT_NE(text.find(R"("pow_difficulty":255,"pow_nonce":"n-77")"), std::string::npos) << text;
  auto back = DecodeUserRecord(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, rec);

  for (const char* bad : {
           R"({"username":"a","pow_difficulty":256})",
           R"({"username":"a","pow_difficulty":-1})",
           R"({"username":"a","home_nodes":"one"})",
           R"({"username":"a","home_nodes":[1]})",
           R"({"username":"a","sig":"@@"})",
       }) {
    EXPECT_FALSE(DecodeUserRecord(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace talvenor::protocol
