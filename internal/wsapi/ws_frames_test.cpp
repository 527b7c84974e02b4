/*
 * Feeds byte streams built with ClientFrame to MessageReader and compares the events that come
 * out, then checks ServerHeader, ClosePayload and Utf8Validator directly. Events is the shared
 * driver: it cuts a stream into pieces, feeds them in turn and flattens the outcome into strings,
 * so a table row can state a whole exchange. Tests that depend on the room offered or on a frame
 * whose payload is absent call Feed themselves. Both ways keep the same contract: the caller
 * advances by `used` after each call and offers the remaining bytes again.
 */
#include "internal/wsapi/detail/ws_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/wsapi/detail/ws_testing.h"

namespace talvenor::wsapi::ws {
namespace {

using Event = MessageReader::Event;
using testing::ClientFrame;

// What a reader made of a byte stream, in order: messages ("T:" or "B:" and the text), control
// frames ("ping:", "pong:", "close:<code>") and a failure ("fail:<code>").
std::vector<std::string> Events(std::string bytes, size_t piece, size_t limit = 1 << 20) {
  MessageReader reader(limit);
  std::vector<std::string> seen;
  // The bytes arrive `piece` at a time; what the reader leaves is offered again with the next.
  size_t arrived = 0, at = 0;
  // The first pass offers an empty span. After an event the loop feeds again without adding bytes,
  // so several frames that arrived together are all drained before the next piece.
  while (true) {
    size_t used = 0;
    // The span is writable, but `bytes` is this function's own copy, so a table row can be
    // replayed with another piece size. Unlimited room means a "room?" entry shows up as a
    // mismatch.
    Event e = reader.Feed(std::span<char>(bytes.data() + at, arrived - at), size_t(-1), &used);
    at += used;
    switch (e) {
      case Event::kMessage: {
        // Read in its own statement because the operands of + may be evaluated in either order,
        // and TakeMessage could otherwise run first.
        const bool text = reader.text();
        seen.push_back((text ? "T:" : "B:") + reader.TakeMessage());
        continue;
      }
      case Event::kPing:
        seen.push_back("ping:" + reader.control());
        continue;
      case Event::kPong:
        seen.push_back("pong:" + reader.control());
        continue;
      case Event::kClose:
        seen.push_back("close:" + std::to_string(reader.close_code()));
        continue;
      case Event::kFail:
        seen.push_back("fail:" + std::to_string(reader.close_code()));
        return seen;
      case Event::kNeedRoom:
        seen.push_back("room?");
        return seen;
      case Event::kNeedMore:
        break;
    }
    // Bytes the reader has not turned into an event add no entry: a stream that stops inside a
    // frame returns just the events before it.
    if (arrived == bytes.size()) return seen;
    // `piece` must be above zero or the loop would not advance. The last piece is clamped: 5 bytes
    // by 3 arrive as 3, then 5.
    arrived = std::min(bytes.size(), arrived + piece);
  }
}

TEST(WsFramesTest, ServerHeaderUsesTheShortestLength) {
  struct Case {
    uint64_t length;
    std::string want;
  };
  // The lengths sit on both sides of each change of encoding: 125 fits the second byte, 126 needs
  // two more bytes and 65536 needs eight, high byte first. Strings with zero bytes pass their
  // size, since a plain literal would end at the first zero.
  const Case cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7D"},
      {126, std::string("\x81\x7E\x00\x7E", 4)},
      {65535, "\x81\x7E\xFF\xFF"},
      {65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    uint8_t out[kMaxServerHeader];
    const size_t n = ServerHeader(kText, c.length, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.want) << c.length;
  }
  uint8_t ping[kMaxServerHeader];
  ASSERT_EQ(ServerHeader(kPing, 0, ping), 2u);
  EXPECT_EQ(ping[0], 0x89);
  // The code goes out high byte first: 0x03F1 is 3 * 256 + 241 = 1009.
  EXPECT_EQ(ClosePayload(1009), "\x03\xF1");
}

TEST(WsFramesTest, StreamsComeOutTheSameHoweverTheyAreCut) {
  const std::string big(70000, 'b');
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> want;
  };
  // Control frames are expected ahead of the message whose fragments surround them. The close
  // payload 0x0FA0 is 4000; its literal is split because the "b" of "bye" would otherwise be read
  // as another hex digit.
  const Case cases[] = {
      {"one text", ClientFrame(kText, true, R"({"type":"ping"})"), {R"(T:{"type":"ping"})"}},
      {"empty binary", ClientFrame(kBinary, true, ""), {"B:"}},
      {"back to back",
       ClientFrame(kText, true, "a") + ClientFrame(kText, true, "bc") +
           ClientFrame(kBinary, true, "d"),
       {"T:a", "T:bc", "B:d"}},
      {"fragments with control frames between",
       ClientFrame(kText, false, "he") + ClientFrame(kPing, true, "p1") +
           ClientFrame(kContinuation, false, "l") + ClientFrame(kPong, true, "") +
           ClientFrame(kContinuation, true, "lo"),
       {"ping:p1", "pong:", "T:hello"}},
      {"16-bit and 64-bit lengths",
       ClientFrame(kText, true, std::string(300, 'x')) + ClientFrame(kBinary, true, big),
       {"T:" + std::string(300, 'x'), "B:" + big}},
      {"UTF-8 cut between fragments",
       ClientFrame(kText, false, "\xE2\x82") + ClientFrame(kContinuation, true, "\xAC!"),
       {"T:\xE2\x82\xAC!"}},
      {"close without a code", ClientFrame(kClose, true, ""), {"close:1000"}},
      {"close with code and reason",
       ClientFrame(kClose, true,
                   "\x0F\xA0"
                   "bye"),
       {"close:4000"}},
  };
  for (const auto& c : cases) {
    // One byte at a time cuts inside every header and multi-byte character; the full size delivers
    // everything in one call.
    for (size_t piece :
         {size_t(1), size_t(2), size_t(3), size_t(7), size_t(4096), c.bytes.size()}) {
      EXPECT_EQ(Events(c.bytes, piece), c.want) << c.name << ", " << piece << " bytes at a time";
    }
  }
}

TEST(WsFramesTest, ViolationsFailWithTheirCloseCode) {
  struct Case {
    const char* name;
    std::string bytes;
    uint16_t code;
  };
  std::string rsv = ClientFrame(kText, true, "x");
  rsv[0] = static_cast<char>(rsv[0] | 0x40);
  // With the limit at 1024, 1025 bytes is the smallest excess, and 1000 + 25 reaches it though
  // neither fragment does alone. Close code 0x03ED is 1005, which may not appear on the wire;
  // 0x03E8 is 1000, so there the bad reason byte is what fails.
  const Case cases[] = {
      {"unmasked", ClientFrame(kText, true, "x", 0, 0, false), kCloseProtocolError},
      {"reserved bit", rsv, kCloseProtocolError},
      {"unknown opcode", ClientFrame(0x3, true, "x"), kCloseProtocolError},
      {"fragmented ping", ClientFrame(kPing, false, ""), kCloseProtocolError},
      {"long ping", ClientFrame(kPing, true, std::string(126, 'p')), kCloseProtocolError},
      {"continuation first", ClientFrame(kContinuation, true, "x"), kCloseProtocolError},
      {"new message inside one", ClientFrame(kText, false, "a") + ClientFrame(kText, true, "b"),
       kCloseProtocolError},
      {"16-bit length for a short frame", ClientFrame(kText, true, "x", 1, 2), kCloseProtocolError},
      {"64-bit length for a 16-bit frame", ClientFrame(kText, true, std::string(200, 'x'), 1, 8),
       kCloseProtocolError},
      {"over the limit in one frame", ClientFrame(kBinary, true, std::string(1025, 'x')),
       kCloseTooBig},
      {"over the limit across fragments",
       ClientFrame(kBinary, false, std::string(1000, 'x')) +
           ClientFrame(kContinuation, true, std::string(25, 'x')),
       kCloseTooBig},
      {"invalid UTF-8", ClientFrame(kText, true, "a\xFFz"), kCloseBadPayload},
      {"overlong UTF-8", ClientFrame(kText, true, "\xC0\xAF"), kCloseBadPayload},
      {"UTF-16 surrogate", ClientFrame(kText, true, "\xED\xA0\x80"), kCloseBadPayload},
      {"past U+10FFFF", ClientFrame(kText, true, "\xF4\x90\x80\x80"), kCloseBadPayload},
      {"text ends inside a sequence", ClientFrame(kText, true, "ok\xE2\x82"), kCloseBadPayload},
      {"close of one byte", ClientFrame(kClose, true, "\x03"), kCloseProtocolError},
      {"close with a reserved code", ClientFrame(kClose, true, "\x03\xED"), kCloseProtocolError},
      {"close reason not UTF-8", ClientFrame(kClose, true, "\x03\xE8\xFF"), kCloseBadPayload},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(1), c.bytes.size()}) {
      const auto seen = Events(c.bytes, piece, 1024);
      // Must stop the test here, as back() on an empty vector is undefined.
      ASSERT_FALSE(seen.empty()) << c.name;
      EXPECT_EQ(seen.back(), "fail:" + std::to_string(c.code)) << c.name << ", " << piece;
    }
  }
  // A declared length past the limit fails before its payload is there.
  std::string huge = ClientFrame(kBinary, true, std::string(2000, 'x'));
  MessageReader reader(1024);
  size_t used = 0;
  // A masked frame of 2000 bytes has an 8-byte header: 2 fixed, 2 of length, 4 of mask. The reader
  // therefore sees no payload at all.
  EXPECT_EQ(reader.Feed(std::span<char>(huge.data(), 8), size_t(-1), &used), Event::kFail);
  // Failure is sticky: further bytes do not revive the reader.
  EXPECT_EQ(reader.Feed(std::span<char>(huge.data() + 8, 8), size_t(-1), &used), Event::kFail);
}

TEST(WsFramesTest, MessagesWaitForRoomAndKeepTheirBytes) {
  std::string payload(5000, '\0');
  // A repeating alphabet makes most lost or shifted bytes visible in the final comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  std::string bytes = ClientFrame(kText, false, payload.substr(0, 3000)) +
                      ClientFrame(kContinuation, true, payload.substr(3000));
  MessageReader reader(1 << 20);
  size_t at = 0, used = 0, room = 1000;
  int waits = 0;
  for (;;) {
    Event e = reader.Feed(std::span<char>(bytes.data() + at, bytes.size() - at), room, &used);
    at += used;
    ASSERT_LE(reader.held(), room);
    if (e == Event::kNeedRoom) {
      ++waits;
      room += 1000;
      continue;
    }
    ASSERT_EQ(e, Event::kMessage);
    break;
  }
  // Room grows from 1000 to 5000 in steps of 1000, so the 5000-byte message waits four times.
  EXPECT_EQ(waits, 4);
  EXPECT_EQ(at, bytes.size());
  EXPECT_EQ(reader.TakeMessage(), payload);
}

TEST(WsFramesTest, Utf8ValidatorAcceptsTextCutAnywhere) {
  const std::string valid[] = {"plain ascii over eight bytes", "\xC3\xA9t\xC3\xA9",
                               "\xE2\x82\xAC and \xF0\x9F\x98\x80", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"};
  for (const auto& text : valid) {
    // Includes both ends, where one of the two parts is empty.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      Utf8Validator v;
      EXPECT_TRUE(v.Feed(text.substr(0, cut)));
      EXPECT_TRUE(v.Feed(text.substr(cut)));
      EXPECT_TRUE(v.Complete()) << text << " cut at " << cut;
    }
  }
  Utf8Validator partial;
  // Two bytes of a four-byte sequence are a valid prefix, so Feed accepts them and Complete
  // reports the gap.
  EXPECT_TRUE(partial.Feed("\xF0\x9F"));
  EXPECT_FALSE(partial.Complete());
}

}  // namespace
}  // namespace talvenor::wsapi::ws
