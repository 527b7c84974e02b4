/*
 * Checks the message framing, then runs the two state machines against each other and against
 * scripted answers. Negotiate joins a Dialer and a Listener through two string buffers, so each
 * message is encoded and taken apart again on its way. The remaining tests call OnMessage directly
 * to feed one side a chosen sequence.
 */
#include "platform/p2p/multistream/multistream.h"

#include <gtest/gtest.h>

namespace talvenor::platform::p2p::multistream {
namespace {

TEST(Multistream, EncodesAndTakesMessages) {
  // 0x13 is 19: the 18 characters of the header and the newline.
  EXPECT_EQ(Encode(kHeader), "\x13/multistream/1.0.0\n");
  EXPECT_EQ(Encode("na"), "\x03na\n");
  std::string buf = Encode("/noise") + "rest";
  auto m = TakeMessage(buf);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ(**m, "/noise");
  EXPECT_EQ(buf, "rest") << "bytes after a message stay for the next reader";

  std::string partial = Encode("/yamux/1.0.0");
  // The length still declares 13 bytes but 12 are left, so the message counts as incomplete and
  // not as malformed.
  partial.pop_back();
  auto none = TakeMessage(partial);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  std::string empty;
  ASSERT_TRUE(TakeMessage(empty));
}

TEST(Multistream, RefusesMalformedMessages) {
  // In the third case 0x82 0x08 decodes to 2 + 8 * 128 = 1026, one above the largest length
  // allowed, and enough bytes follow that the buffer cannot pass for incomplete.
  const std::string cases[] = {
      std::string("\x00", 1),               // zero length
      "\x03nax",                            // no newline
      "\x82\x08" + std::string(1040, 'a'),  // longer than the limit
      std::string("\x80\x00", 2),           // non-minimal varint
  };
  // Each case is copied because TakeMessage needs a buffer it can modify.
  for (auto c : cases) EXPECT_FALSE(TakeMessage(c)) << c.size();
}

// Plays dialer against listener through the encoded bytes.
Result<std::string> Negotiate(std::vector<std::string> proposals,
                              std::vector<std::string> supported) {
  Dialer d(proposals);
  Listener l([&](std::string_view p) {
    return std::find(supported.begin(), supported.end(), p) != supported.end();
  });
  std::string to_l = d.Start(), to_d = l.Start();
  // The bound turns a negotiation that stalls, with both buffers empty, into an error instead of
  // an endless loop.
  for (int i = 0; i < 100; ++i) {
    for (;;) {
      auto m = TakeMessage(to_l);
      if (!m) return m.error();
      if (!*m) break;
      auto s = l.OnMessage(**m);
      if (!s) return s.error();
      to_d += s->send;
    }
    for (;;) {
      auto m = TakeMessage(to_d);
      if (!m) return m.error();
      if (!*m) break;
      auto s = d.OnMessage(**m);
      if (!s) return s.error();
      // The listener has already agreed by now, since its echo of the proposal is what finishes
      // the dialer.
      if (s->done) return Result<std::string>(boost::system::in_place_value, s->protocol);
      to_l += s->send;
    }
  }
  return Error("no progress");
}

TEST(Multistream, NegotiationTable) {
  struct Case {
    std::vector<std::string> proposals, supported;
    const char* want;  // nullptr: failure
  };
  // The third row shows that the dialer's order decides: "/a" is refused and "/b" is taken, though
  // the listener names "/c" first.
  const Case cases[] = {
      {{"/noise"}, {"/noise"}, "/noise"},
      {{"/tls/1.0.0", "/noise"}, {"/noise"}, "/noise"},
      {{"/a", "/b", "/c"}, {"/c", "/b"}, "/b"},
      {{"/a"}, {"/b"}, nullptr},
      {{"ls"}, {"ls"}, nullptr},  // "ls" is never selected
  };
  for (const auto& c : cases) {
    auto got = Negotiate(c.proposals, c.supported);
    if (c.want) {
      ASSERT_TRUE(got) << c.want << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got) << (got ? *got : "");
    }
  }
}

TEST(Multistream, RefusesWrongHeadersAndEndlessProposals) {
  Dialer d({"/x"});
  EXPECT_FALSE(d.OnMessage("/multistream/2.0.0"));
  Listener l([](std::string_view) { return false; });
  // A proposal arriving in place of the header is refused.
  EXPECT_FALSE(l.OnMessage("/x"));
  Listener l2([](std::string_view) { return false; });
  ASSERT_TRUE(l2.OnMessage(kHeader));
  int answered = 0;
  while (l2.OnMessage("/nope")) ++answered;
  // The 33rd proposal is the first to return an error, so 32 are answered.
  EXPECT_EQ(answered, kMaxRounds);
  Dialer d2({"/x"});
  ASSERT_TRUE(d2.OnMessage(kHeader));
  EXPECT_FALSE(d2.OnMessage("/y")) << "an answer naming another protocol";
}

TEST(Multistream, OnlyNaToTheLastProposalIsProtocolsNotSupported) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    bool not_supported;
  };
  const Case cases[] = {
      {"na to both proposals", {std::string(kHeader), "na", "na"}, true},
      {"another protocol named", {std::string(kHeader), "na", "/c"}, false},
      {"a wrong header", {"/multistream/2.0.0"}, false},
  };
  for (const auto& c : cases) {
    Dialer d({"/a", "/b"});
    (void)d.Start();
    // Starts as a success, so the failure asserted below can only come from one of the answers.
    Result<Step> step = Step{};
    for (const auto& a : c.answers) {
      step = d.OnMessage(a);
      if (!step) break;
    }
    ASSERT_FALSE(step) << c.name;
    // Running out of proposals must stay distinguishable from a peer that breaks the protocol, so
    // only the first case may carry the sentinel.
    EXPECT_EQ(step.error().Is(ErrProtocolsNotSupported()), c.not_supported)
        << c.name << ": " << step.error().message();
  }
}

}  // namespace
}  // namespace talvenor::platform::p2p::multistream
