#include "internal/federation/frame.h"

#include <gtest/gtest.h>

#include "internal/router/router.h"

namespace talvenor::federation {
namespace {

protocol::Envelope Env() {
  protocol::Envelope e;
  e.id = "e<1>";
  e.from = "alice&co";
  e.to = "bob";
  e.payload = "\x01\x02";
  e.ts = 1700000000;
  return e;
}

TEST(DeliverFrame, StandardEncoderForm) {
  EXPECT_EQ(EncodeDeliverFrame(Env(), false, false),
            R"({"envelope":{"id":"e\u003c1\u003e","from":"alice\u0026co","to":"bob",)"
            R"("payload":"AQI=","ts":1700000000},"is_request":false})");
  EXPECT_EQ(EncodeDeliverFrame(Env(), true, true),
            R"({"envelope":{"id":"e\u003c1\u003e","from":"alice\u0026co","to":"bob",)"
            R"("payload":"AQI=","ts":1700000000},"is_request":true,"live_only":true})");
}

TEST(DeliverFrame, DecodesItsOwnFormAndIgnoresUnknownMembers) {
  auto f = DecodeDeliverFrame(EncodeDeliverFrame(Env(), true, true));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->envelope, Env());
  EXPECT_TRUE(f->is_request);
  EXPECT_TRUE(f->live_only);

  auto extra = DecodeDeliverFrame(
      R"({"token":{"sig":"x"},"envelope":{"id":"1","to":"bob","payload":"AQI="},"is_request":true})");
  ASSERT_TRUE(extra) << extra.error().message();
  EXPECT_EQ(extra->envelope.id, "1");
  EXPECT_EQ(extra->envelope.payload, "\x01\x02");
  EXPECT_TRUE(extra->is_request);
  EXPECT_FALSE(extra->live_only);
}

TEST(DeliverFrame, RefusesWhatIsNotAFrame) {
  for (const char* text : {
           "",
           "[]",
           "garbage",
           R"({"is_request":true})",
           R"({"envelope":null})",
           R"({"envelope":"text"})",
           R"({"envelope":{"id":7}})",
           R"({"envelope":{"payload":"not base64!"}})",
           R"({"envelope":{"id":"1"},"is_request":"yes"})",
           R"({"envelope":{"id":"1"})",
       }) {
    EXPECT_FALSE(DecodeDeliverFrame(text)) << text;
  }
}

TEST(DeliverFrame, TooLargeIsTheRoutersRefusal) {
  EXPECT_TRUE(ErrTooLarge().Is(router::ErrTooLarge()));
  EXPECT_EQ(ErrTooLarge().message(), "too_large");
}

}  // namespace
}  // namespace talvenor::federation
