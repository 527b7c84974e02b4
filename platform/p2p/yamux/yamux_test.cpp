#include "platform/p2p/yamux/yamux.h"

#include <gtest/gtest.h>

#include <optional>

namespace talvenor::platform::p2p::yamux {
namespace {

std::string Frame(Type t, uint16_t flags, uint32_t id, uint32_t len, std::string payload = "") {
  return EncodeHeader(Header{0, t, flags, id, len}) + payload;
}

// Two sessions wired back to back.
struct Link {
  Session client{true};
  Session server{false};
  std::vector<Event> client_events, server_events;

  explicit Link(Config c = {}) : client(true, c), server(false, c) {}

  // Delivers queued frames both ways until both outboxes are empty.
  void Pump() {
    for (int i = 0; i < 100; ++i) {
      std::string a = std::move(client.outbox());
      client.outbox().clear();
      std::string b = std::move(server.outbox());
      server.outbox().clear();
      if (a.empty() && b.empty()) return;
      // Deliver in odd-sized pieces so that frame boundaries fall anywhere.
      for (size_t at = 0; at < a.size(); at += 7777) {
        ASSERT_TRUE(server.Feed(std::string_view(a).substr(at, 7777), server_events));
      }
      for (size_t at = 0; at < b.size(); at += 5) {
        ASSERT_TRUE(client.Feed(std::string_view(b).substr(at, 5), client_events));
      }
    }
  }
  bool Saw(const std::vector<Event>& ev, EventKind k, uint32_t id) {
    for (const auto& e : ev) {
      if (e.kind == k && e.stream_id == id) return true;
    }
    return false;
  }
};

TEST(YamuxHeader, Codec) {
  Header h{0, Type::kWindowUpdate, kSyn | kAck, 0x01020304, 0x00040000};
  std::string b = EncodeHeader(h);
  EXPECT_EQ(b, std::string("\x00\x01\x00\x03\x01\x02\x03\x04\x00\x04\x00\x00", 12));
  auto back = DecodeHeader(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
  b[0] = 1;
  EXPECT_FALSE(DecodeHeader(b));
  b[0] = 0;
  b[1] = 4;
  EXPECT_FALSE(DecodeHeader(b));
  EXPECT_FALSE(DecodeHeader(b.substr(1)));
}

TEST(Yamux, StreamOpensCarriesDataAndHalfCloses) {
  Link l;
  auto id = l.client.Open();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);
  ASSERT_TRUE(l.client.Write(*id, "ping"));
  ASSERT_TRUE(l.client.CloseWrite(*id));
  l.Pump();
  EXPECT_TRUE(l.Saw(l.server_events, EventKind::kIncomingStream, 1));
  std::string got;
  EXPECT_EQ(l.server.Read(1, got, 100), 4u);
  EXPECT_EQ(got, "ping");
  EXPECT_TRUE(l.server.ReadEof(1));
  // The other half is still open: the server answers and closes.
  ASSERT_TRUE(l.server.Write(1, "pong"));
  ASSERT_TRUE(l.server.CloseWrite(1));
  EXPECT_FALSE(l.server.Write(1, "late"));
  l.Pump();
  got.clear();
  EXPECT_EQ(l.client.Read(1, got, 100), 4u);
  EXPECT_EQ(got, "pong");
  EXPECT_TRUE(l.client.ReadEof(1));
  // Server-opened streams are even.
  auto sid = l.server.Open();
  ASSERT_TRUE(sid);
  EXPECT_EQ(*sid, 2u);
}

TEST(Yamux, FlowControlStopsTheSenderUntilTheReaderConsumes) {
  Link l;
  uint32_t id = *l.client.Open();
  std::string big(kInitialWindow + 1000, 'a');
  auto n = l.client.Write(id, big);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, kInitialWindow) << "only the initial window may be sent";
  EXPECT_EQ(l.client.Sendable(id), 0u);
  l.Pump();
  EXPECT_EQ(l.server.Buffered(id), kInitialWindow);
  std::string got;
  // Reading less than half the window grants nothing yet.
  l.server.Read(id, got, kInitialWindow / 2 - 1);
  l.Pump();
  EXPECT_EQ(l.client.Sendable(id), 0u);
  l.server.Read(id, got, 1);
  l.Pump();
  EXPECT_EQ(l.client.Sendable(id), kInitialWindow / 2);
  EXPECT_TRUE(l.Saw(l.client_events, EventKind::kWritable, id));
  EXPECT_EQ(got.size(), kInitialWindow / 2);
}

TEST(Yamux, WindowGrowsForAReaderThatKeepsUpWithinTheBudget) {
  Config c;
  c.max_receive_window = 1 << 20;
  c.session_window_budget = (1 << 20) - kInitialWindow;  // room for one stream to grow
  Link l(c);
  uint32_t a = *l.client.Open();
  uint32_t b = *l.client.Open();
  l.Pump();
  // Stream a: send a window's worth, read it all at once, repeat; the window doubles to the cap.
  std::vector<size_t> windows;
  for (int round = 0; round < 4; ++round) {
    size_t w = l.client.Sendable(a);
    windows.push_back(w);
    ASSERT_TRUE(l.client.Write(a, std::string(w, 'x')));
    l.Pump();
    std::string got;
    l.server.Read(a, got, SIZE_MAX);
    EXPECT_EQ(got.size(), w);
    l.Pump();
  }
  EXPECT_EQ(windows, (std::vector<size_t>{kInitialWindow, 2 * kInitialWindow, 1 << 20, 1 << 20}));
  // Stream b finds the budget spent: it keeps the initial window.
  ASSERT_TRUE(l.client.Write(b, std::string(kInitialWindow, 'y')));
  l.Pump();
  std::string got;
  l.server.Read(b, got, SIZE_MAX);
  l.Pump();
  EXPECT_EQ(l.client.Sendable(b), kInitialWindow);
  // Once a is gone its growth returns to the budget.
  l.server.Reset(a);
  l.Pump();
  ASSERT_TRUE(l.client.Write(b, std::string(kInitialWindow, 'y')));
  l.Pump();
  got.clear();
  l.server.Read(b, got, SIZE_MAX);
  l.Pump();
  EXPECT_EQ(l.client.Sendable(b), 2 * kInitialWindow);
}

TEST(Yamux, FramesWhosePayloadTheCallerSendsAfterTheHeader) {
  Config c;
  c.max_frame = 2000;
  Link l(c);
  uint32_t id = *l.client.Open();
  l.Pump();
  ASSERT_TRUE(l.server.Write(id, "x"));  // the server's first frame carries the ACK
  l.Pump();
  std::string sent, wire;
  // The frame is capped by max_frame; only the header is queued.
  auto n = l.client.WriteFrame(id, 5000);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2000u);
  EXPECT_EQ(l.client.outbox().size(), kHeaderLen);
  auto h = DecodeHeader(l.client.outbox());
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (Header{0, Type::kData, 0, id, 2000}));
  // The window bounds it too.
  ASSERT_TRUE(l.client.Write(id, std::string(kInitialWindow - 2000 - 300, 'w')));
  sent = std::string(2000, 'a') + std::string(kInitialWindow - 2300, 'w');
  wire = l.client.outbox().substr(0, kHeaderLen) + std::string(2000, 'a') +
         l.client.outbox().substr(kHeaderLen);
  l.client.outbox().clear();
  n = l.client.WriteFrame(id, 5000);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 300u);
  wire += l.client.outbox() + std::string(300, 'b');
  sent += std::string(300, 'b');
  l.client.outbox().clear();
  EXPECT_EQ(l.client.WriteFrame(id, 10).value(), 0u) << "window spent";
  EXPECT_TRUE(l.client.outbox().empty());
  ASSERT_TRUE(l.server.Feed(wire, l.server_events));
  std::string got;
  l.server.Read(id, got, SIZE_MAX);
  EXPECT_TRUE(got == sent);
  ASSERT_TRUE(l.client.CloseWrite(id));
  EXPECT_FALSE(l.client.WriteFrame(id, 10)) << "closed for writing";
  l.client.Reset(id);
  EXPECT_FALSE(l.client.WriteFrame(id, 10)) << "reset";
}

Config WithMaxFrame(uint32_t max_frame) {
  Config c;
  c.max_frame = max_frame;
  return c;
}

// A link with one stream the client opened and the server knows of, and nothing queued.
struct OpenLink : Link {
  OpenLink(uint32_t max_frame, bool fin_on_data) : Link(WithMaxFrame(max_frame)) {
    client.AllowFinOnData(fin_on_data);
    id = *client.Open();
    Pump();
    client.outbox().clear();
  }
  uint32_t id = 0;
};

// The half-close rides on the frame that carries the last byte (or, for a peer not known to read
// that, follows it in a frame of its own); a write the window cuts short closes nothing, so the
// reader never mistakes a truncated stream for a whole one.
TEST(Yamux, WriteWithFinClosesAfterTheLastByteOnly) {
  struct Case {
    const char* name;
    size_t size;
    size_t frames;  // data frames queued
    bool closed;
  };
  const Case cases[] = {
      {"one frame", 100, 1, true},
      {"several frames", 5000, 3, true},
      {"past the window", kInitialWindow + 10, kInitialWindow / 2000 + 1, false},
      {"nothing to write", 0, 0, true},
  };
  for (bool fin_on_data : {true, false}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + (fin_on_data ? ", FIN on data" : ", FIN on its own"));
      OpenLink l(2000, fin_on_data);
      const uint32_t id = l.id;
      const std::string data(tc.size, 'd');
      auto n = l.client.Write(id, data, true);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, std::min<size_t>(tc.size, kInitialWindow));
      // Walk the queued frames: FIN only on the last one.
      std::string_view ob = l.client.outbox();
      size_t frames = 0, fins = 0;
      std::optional<Header> last;
      while (!ob.empty()) {
        auto h = DecodeHeader(ob.substr(0, kHeaderLen));
        ASSERT_TRUE(h);
        if (h->type == Type::kData) ++frames;
        fins += (h->flags & kFin) != 0;
        last = *h;
        ob.remove_prefix(kHeaderLen + (h->type == Type::kData ? h->length : 0));
      }
      EXPECT_EQ(frames, tc.frames);
      EXPECT_EQ(fins, tc.closed ? 1u : 0u);
      if (tc.closed) {
        ASSERT_TRUE(last);
        EXPECT_TRUE(last->flags & kFin);
        // A frame of its own only where it could not ride on data.
        const bool own_frame = !fin_on_data || tc.size == 0;
        EXPECT_EQ(last->type, own_frame ? Type::kWindowUpdate : Type::kData);
      }
      EXPECT_EQ(l.client.Write(id, "more").has_value(), !tc.closed);
      l.Pump();
      std::string got;
      l.server.Read(id, got, SIZE_MAX);
      EXPECT_EQ(got.size(), *n);
      EXPECT_EQ(l.server.ReadEof(id), tc.closed);
    }
  }
}

TEST(Yamux, HeaderOnlyFrameWithFin) {
  OpenLink l(2000, true);
  const uint32_t id = l.id;
  // Cut by max_frame: the stream stays open.
  EXPECT_EQ(l.client.WriteFrame(id, 3000, true).value(), 2000u);
  EXPECT_EQ(DecodeHeader(l.client.outbox()).value().flags & kFin, 0);
  std::string wire = l.client.outbox() + std::string(2000, 'a');
  l.client.outbox().clear();
  // The rest fits: its frame closes the stream.
  EXPECT_EQ(l.client.WriteFrame(id, 1000, true).value(), 1000u);
  EXPECT_EQ(DecodeHeader(l.client.outbox()).value().flags & kFin, kFin);
  wire += l.client.outbox() + std::string(1000, 'b');
  l.client.outbox().clear();
  EXPECT_FALSE(l.client.WriteFrame(id, 10)) << "closed for writing";
  ASSERT_TRUE(l.server.Feed(wire, l.server_events));
  std::string got;
  l.server.Read(id, got, SIZE_MAX);
  EXPECT_EQ(got, std::string(2000, 'a') + std::string(1000, 'b'));
  EXPECT_TRUE(l.server.ReadEof(id));
  EXPECT_TRUE(l.Saw(l.server_events, EventKind::kReadable, id));
  // Where FIN may not ride on data, the frame leaves the stream open for the caller to close.
  uint32_t other = *l.client.Open();
  l.client.AllowFinOnData(false);
  l.client.outbox().clear();
  EXPECT_EQ(l.client.WriteFrame(other, 10, true).value(), 10u);
  EXPECT_EQ(DecodeHeader(l.client.outbox().substr(0, kHeaderLen)).value().flags & kFin, 0);
  EXPECT_EQ(l.client.Sendable(other), kInitialWindow - 10);
}

TEST(Yamux, PiecesAreFramedAsOneWrite) {
  OpenLink l(1024, true);
  const uint32_t id = l.id;
  const std::string head(1500, 'h'), body(700, 'b');
  // The first frame is all head, the second joins head and body, the third is body.
  auto n = l.client.WriteGather(id, {head, "", body}, true);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, head.size() + body.size());
  EXPECT_EQ(l.client.outbox().size(), 3 * kHeaderLen + *n);
  l.Pump();
  std::string got;
  l.server.Read(id, got, SIZE_MAX);
  EXPECT_EQ(got, head + body);
  EXPECT_TRUE(l.server.ReadEof(id));
}

TEST(Yamux, ReadsOfAnySizeReturnTheBytesInOrder) {
  Config c;
  c.receive_window = 4 << 20;
  Link l(c);
  uint32_t id = *l.client.Open();
  l.Pump();
  // Large frames (kept in big chunks) and small ones (kept in chunks of their own size).
  std::string sent;
  for (size_t len : {65536u, 65536u, 65536u, 65536u, 65536u, 3u, 40000u, 1u, 65536u, 200000u}) {
    std::string part(len, '\0');
    for (size_t i = 0; i < len; ++i) part[i] = static_cast<char>((sent.size() + i) * 13 / 7);
    ASSERT_EQ(l.client.Write(id, part).value(), len);
    sent += part;
  }
  ASSERT_TRUE(l.client.CloseWrite(id));
  l.Pump();
  EXPECT_EQ(l.server.Buffered(id), sent.size());
  std::string got;
  const size_t sizes[] = {1, 70000, 262144, 5, 100000, 262144, 3, 1 << 20};
  for (size_t i = 0; l.server.Buffered(id) > 0; ++i) {
    size_t max = sizes[i % std::size(sizes)];
    std::string piece;
    size_t before = l.server.Buffered(id);
    size_t n = l.server.Read(id, piece, max);
    EXPECT_GT(n, 0u) << "max " << max;
    EXPECT_LE(n, max);
    EXPECT_EQ(piece.size(), n);
    EXPECT_EQ(l.server.Buffered(id), before - n);
    got += piece;
  }
  EXPECT_TRUE(got == sent);
  EXPECT_TRUE(l.server.ReadEof(id));
  // Appending to a non-empty string keeps what was there.
  std::string more = "kept";
  EXPECT_EQ(l.server.Read(id, more, 10), 0u);
  EXPECT_EQ(more, "kept");
}

TEST(Yamux, LargerReceiveWindowIsAnnounced) {
  Config c;
  c.receive_window = 1 << 20;
  Link l(c);
  uint32_t id = *l.client.Open();
  l.Pump();
  EXPECT_EQ(l.server.Sendable(id), 1u << 20);
  EXPECT_EQ(l.client.Sendable(id), 1u << 20);
}

TEST(Yamux, ResetPingAndGoAway) {
  Link l;
  uint32_t id = *l.client.Open();
  l.Pump();
  l.server.Reset(id);
  l.Pump();
  EXPECT_TRUE(l.Saw(l.client_events, EventKind::kReset, id));
  EXPECT_TRUE(l.client.IsReset(id));
  EXPECT_FALSE(l.client.Write(id, "x"));

  l.client.Ping(77);
  l.Pump();
  bool pong = false;
  for (const auto& e : l.client_events) pong |= e.kind == EventKind::kPong && e.value == 77;
  EXPECT_TRUE(pong);

  l.server.GoAway(kNormal);
  l.Pump();
  EXPECT_TRUE(l.client.remote_gone_away());
  EXPECT_FALSE(l.client.Open());
}

TEST(Yamux, StreamCapResetsExtraInboundStreams) {
  Config c;
  c.max_streams = 2;
  Session server(false, c);
  std::vector<Event> ev;
  for (uint32_t id : {1u, 3u, 5u})
    ASSERT_TRUE(server.Feed(Frame(Type::kWindowUpdate, kSyn, id, 0), ev));
  EXPECT_EQ(server.stream_count(), 2u);
  std::string out = server.outbox();
  EXPECT_NE(out.find(EncodeHeader(Header{0, Type::kWindowUpdate, kRst, 5, 0})), std::string::npos);
  // A data frame on the refused stream is read past, not buffered.
  ASSERT_TRUE(server.Feed(Frame(Type::kData, 0, 5, 3, "abc"), ev));
  EXPECT_EQ(server.stream_count(), 2u);
}

TEST(Yamux, ProtocolViolationsEndTheSession) {
  std::string open1 = Frame(Type::kWindowUpdate, kSyn, 1, 0);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"bad version", std::string("\x01") + Frame(Type::kPing, kSyn, 0, 1).substr(1)},
      {"unknown type", std::string("\x00\x07", 2) + Frame(Type::kPing, kSyn, 0, 1).substr(2)},
      {"data on stream 0", Frame(Type::kData, 0, 0, 1, "x")},
      {"duplicate syn", open1 + open1},
      {"wrong parity", Frame(Type::kWindowUpdate, kSyn, 2, 0)},
      {"window exceeded", open1 + Frame(Type::kData, 0, 1, kInitialWindow + 1)},
      {"window overflow", open1 + Frame(Type::kWindowUpdate, 0, 1, UINT32_MAX)},
      {"data after fin", open1 + Frame(Type::kData, kFin, 1, 0) + Frame(Type::kData, 0, 1, 1, "x")},
      {"huge frame for unknown stream", Frame(Type::kData, 0, 9, 0x7fffffff)},
  };
  for (const auto& c : cases) {
    Session server(false);
    std::vector<Event> ev;
    EXPECT_FALSE(server.Feed(c.bytes, ev)) << c.name;
    EXPECT_NE(server.outbox().find(EncodeHeader(Header{0, Type::kGoAway, 0, 0, kProtocolError})),
              std::string::npos)
        << c.name;
    EXPECT_FALSE(server.Feed(Frame(Type::kPing, kSyn, 0, 1), ev))
        << "a failed session stays failed";
  }
}

TEST(Yamux, AnswersPingsAndIgnoresLateFrames) {
  Session s(true);
  std::vector<Event> ev;
  ASSERT_TRUE(s.Feed(Frame(Type::kPing, kSyn, 0, 12345), ev));
  EXPECT_EQ(s.outbox(), EncodeHeader(Header{0, Type::kPing, kAck, 0, 12345}));
  s.outbox().clear();
  // Frames for a stream that is gone are dropped silently.
  ASSERT_TRUE(
      s.Feed(Frame(Type::kData, 0, 7, 3, "abc") + Frame(Type::kWindowUpdate, 0, 7, 10), ev));
  EXPECT_TRUE(s.outbox().empty());
}

}  // namespace
}  // namespace talvenor::platform::p2p::yamux
