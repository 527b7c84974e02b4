// The gate's pure parts: the setting's names, and which envelopes are exactly what a node makes
// itself (the only ones "require" takes without a token).
#include "internal/federation/gate.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/client.h"

namespace talvenor::federation {
namespace {

// Each mode must survive the trip to its name and back, which keeps the two functions in step.
TEST(AuthMode, ParsesItsThreeNamesOnly) {
  for (AuthMode mode : {AuthMode::kCheck, AuthMode::kRequire, AuthMode::kOff}) {
    auto parsed = ParseAuthMode(AuthModeName(mode));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, mode);
  }
  // Matching is exact: a capital letter or a trailing space is enough to fail, and empty text does
  // not select the default.
  for (const char* bad : {"", "Check", "on", "require ", "strict"}) {
    auto parsed = ParseAuthMode(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_NE(parsed.error().message().find("want check, require or off"), std::string::npos);
  }
}

// Starts from two envelopes that pass and changes one aspect per case, so a failing case points to
// the rule that broke.
TEST(NodeMadeShape, OnlyTheExactShapesPass) {
  // Real key pairs are needed, because from and to must decode as public keys before the payload
  // is looked at.
  const auto alice = testsupport::Identity::Generate(), bob = testsupport::Identity::Generate();
  protocol::Envelope notice;
  notice.from = bob.pubkey;
  notice.to = alice.pubkey;
  notice.kind = "delivered_notify";
  notice.ts = 1700000000;
  // "to" names bob, who is also the envelope's sender; the shape requires the two to be equal.
  notice.payload = R"({"envelope_id":"m-1","to":")" + bob.pubkey + R"("})";
  protocol::Envelope post;
  post.id = "2b7e1516-28ae-4d2a-a6ab-f7158809cf4f";
  post.from = bob.pubkey;
  post.to = alice.pubkey;
  post.kind = "channel_post_notify";
  post.ts = 1700000000;
  post.payload = R"({"channel_id":"ch","post_id":"p1","post_version":2,"author_pub_key":"k",)"
                 R"("created_at_ms":1700000000000})";

  using Change = std::function<void(protocol::Envelope&)>;
  // base points to one of the two envelopes above, and change edits a copy of it.
  struct Case {
    const char* name;
    const protocol::Envelope* base;
    Change change;
    bool passes;
  };
  const Case cases[] = {
      {"delivery notice", &notice, [](protocol::Envelope&) {}, true},
      {"post notice", &post, [](protocol::Envelope&) {}, true},
      {"notice with an ID", &notice, [](protocol::Envelope& e) { e.id = "x"; }, false},
      {"notice naming another sender", &notice,
       [&](protocol::Envelope& e) {
         // Alice's key is just as well formed as bob's, so only the comparison with the sender can
         // fail here.
         e.payload = R"({"envelope_id":"m-1","to":")" + alice.pubkey + R"("})";
       },
       false},
      {"notice with an extra member", &notice,
       [&](protocol::Envelope& e) {
         // Three members against two expected names already fail on the count.
         e.payload = R"({"envelope_id":"m-1","to":")" + bob.pubkey + R"(","x":1})";
       },
       false},
      {"notice with a member twice", &notice,
       [&](protocol::Envelope& e) {
         // The repeated name also makes three members, so the count rejects it before the
         // uniqueness check is reached.
         e.payload = R"({"envelope_id":"m-1","envelope_id":"m-2","to":")" + bob.pubkey + R"("})";
       },
       false},
      {"notice with an empty envelope_id", &notice,
       [&](protocol::Envelope& e) {
         // The member is present and is a string, so it is the ban on empty strings that rejects
         // it.
         e.payload = R"({"envelope_id":"","to":")" + bob.pubkey + R"("})";
       },
       false},
      {"notice whose payload is not JSON", &notice,
       [](protocol::Envelope& e) { e.payload = "ciphertext"; }, false},
      {"notice to a device", &notice, [](protocol::Envelope& e) { e.to_device = "phone"; }, false},
      {"notice from a device", &notice, [](protocol::Envelope& e) { e.from_device = "d"; }, false},
      {"notice with a ttl", &notice, [](protocol::Envelope& e) { e.ttl = 60; }, false},
      {"notice between non-keys", &notice, [](protocol::Envelope& e) { e.to = "alice"; }, false},
      {"post notice without an ID", &post, [](protocol::Envelope& e) { e.id.clear(); }, false},
      {"post notice with a text version", &post,
       [](protocol::Envelope& e) {
         // The version is the string "2" rather than the number 2, and digits in quotes do not
         // count as an integer.
         e.payload = R"({"channel_id":"ch","post_id":"p1","post_version":"2","author_pub_key":"k",)"
                     R"("created_at_ms":1})";
       },
       false},
      {"post notice missing a member", &post,
       [](protocol::Envelope& e) {
         // Four of the five names are there; "created_at_ms" is missing, and no member is
         // optional.
         e.payload = R"({"channel_id":"ch","post_id":"p1","post_version":2,"author_pub_key":"k"})";
       },
       false},
      {"a user envelope", &notice, [](protocol::Envelope& e) { e.kind.clear(); }, false},
      {"another kind", &notice, [](protocol::Envelope& e) { e.kind = "call_invite"; }, false},
  };
  for (const Case& c : cases) {
    // Working on a copy keeps one case's change from reaching the next case with the same base.
    protocol::Envelope env = *c.base;
    c.change(env);
    EXPECT_EQ(IsNodeMadeShape(env), c.passes) << c.name;
  }
}

}  // namespace
}  // namespace talvenor::federation
