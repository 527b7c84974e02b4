#include "internal/protocol/protocol.h"

#include <gtest/gtest.h>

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
