// A connection's pipeline against a peer driven by hand, and its tasks' faults.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <mutex>

#include "platform/log/log.h"
#include "platform/p2p/host/detail/conn.h"
#include "platform/p2p/host/host_testing.h"
#include "platform/p2p/multistream/multistream.h"
#include "platform/p2p/noise/noise.h"
#include "platform/p2p/yamux/yamux.h"

namespace talvenor::platform::p2p {
namespace {

using namespace hosttest;

const std::vector<size_t> kWhole = {SIZE_MAX};

// The dialling side of a connection run by hand over a plain socket, so that the test decides
// how the sealed bytes are cut into writes.
struct HandPeer {
  explicit HandPeer(asio::any_io_executor ex) : sock(ex) {}
  asio::ip::tcp::socket sock;
  std::string in, plain;
  noise::CipherState tx, rx;
  yamux::Session session{true};
  std::vector<yamux::Event> events;

  Task<bool> ReadMore() {
    char buf[16384];
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kUseTuple);
    if (ec) co_return false;
    in.append(buf, n);
    co_return true;
  }
  // The next multistream message, from the raw bytes or (secure) from the opened ones.
  Task<std::string> Message(bool secure) {
    for (;;) {
      auto m = multistream::TakeMessage(secure ? plain : in);
      if (!m || *m) co_return m ? **m : std::string("(bad message)");
      bool more = false;
      if (secure) {
        more = co_await Open();
      } else {
        more = co_await ReadMore();
      }
      if (!more) co_return "(closed)";
    }
  }
  std::optional<std::string> TakeFrame() {
    noise::Frame f = noise::TakeFrame(in);
    if (!f.complete) return std::nullopt;
    std::string body(f.body);
    in.erase(0, f.consumed);
    return body;
  }
  // Opens the next transport message into `plain`.
  Task<bool> Open() {
    for (;;) {
      if (auto f = TakeFrame()) co_return rx.Decrypt(*f, plain).has_value();
      bool more = co_await ReadMore();
      if (!more) co_return false;
    }
  }
  // Plaintext sizes of the messages Seal makes, taken in turn.
  std::vector<size_t> message_sizes = {noise::kMaxPlaintext};
  size_t next_size = 0;
  std::string Seal(std::string_view text) {
    std::string wire;
    for (size_t at = 0, n = 0; at < text.size(); at += n) {
      n = std::min(message_sizes[next_size++ % message_sizes.size()], text.size() - at);
      std::string body;
      EXPECT_TRUE(tx.Encrypt(text.substr(at, n), body));
      EXPECT_TRUE(noise::AppendFrame(body, wire));
    }
    return wire;
  }
  // Writes `bytes` cut into pieces of the given sizes, taken in turn.
  Task<void> Send(std::string bytes, std::vector<size_t> cuts) {
    for (size_t at = 0, i = 0; at < bytes.size(); ++i) {
      size_t n = std::min(cuts[i % cuts.size()], bytes.size() - at);
      co_await asio::async_write(sock, asio::buffer(bytes.data() + at, n), kUseTuple);
      at += n;
    }
  }

  // Dials the host up to a yamux session.
  Task<bool> Upgrade(std::shared_ptr<Host> h) {
    auto hp = h->Addrs().at(0).TcpHostPort();
    auto [cec] = co_await sock.async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address(hp->first), hp->second), kUseTuple);
    if (cec) co_return false;
    std::vector<std::string> noise_id = {"/noise"};
    multistream::Dialer d(noise_id);
    co_await Send(d.Start(), kWhole);
    for (bool done = false; !done;) {
      std::string msg = co_await Message(false);
      auto step = d.OnMessage(msg);
      if (!step) co_return false;
      done = step->done;
    }
    noise::Handshake hs(true, *PrivateKey::Generate());
    while (!hs.Complete()) {
      if (hs.WantWrite()) {
        auto m = hs.WriteMessage();
        std::string framed;
        EXPECT_TRUE(noise::AppendFrame(*m, framed));
        co_await Send(framed, kWhole);
        continue;
      }
      std::optional<std::string> f;
      while (!(f = TakeFrame())) {
        bool more = co_await ReadMore();
        if (!more) co_return false;
      }
      if (!hs.ReadMessage(*f)) co_return false;
    }
    tx = hs.TakeSendCipher();
    rx = hs.TakeRecvCipher();
    std::vector<std::string> yamux_id = {"/yamux/1.0.0"};
    multistream::Dialer m(yamux_id);
    co_await Send(Seal(m.Start()), kWhole);
    for (bool done = false; !done;) {
      std::string msg = co_await Message(true);
      auto step = m.OnMessage(msg);
      if (!step) co_return false;
      done = step->done;
    }
    co_return session.Feed(std::exchange(plain, {}), events).has_value();
  }
};

// Echo over a hand-driven connection whose sealed bytes arrive cut in the given ways: many
// messages in one write, and messages split anywhere, down to single bytes.
Task<void> EchoCut(std::shared_ptr<Host> h, std::vector<size_t> cuts, std::shared_ptr<bool> ok,
                   std::vector<size_t> message_sizes = {noise::kMaxPlaintext}) {
  HandPeer p(co_await asio::this_coro::executor);
  bool up = co_await p.Upgrade(h);
  EXPECT_TRUE(up);
  if (!up) co_return;
  p.message_sizes = std::move(message_sizes);
  uint32_t id = *p.session.Open();
  // Enough to fill the host's receive block several times over, unless written a byte at a time.
  std::string data = Pattern(cuts[0] == 1 ? 100000 : 3 << 20, cuts[0]);
  std::vector<std::string> echo_id = {"/test/echo/1.0.0"};
  EXPECT_TRUE(p.session.Write(id, multistream::Dialer(echo_id).Start()));
  size_t sent = 0;
  std::string got;
  for (;;) {
    if (sent < data.size()) {
      // As much as the window allows; the rest after the host's window updates.
      auto n = p.session.Write(id, std::string_view(data).substr(sent));
      EXPECT_TRUE(n);
      if (!n) break;
      sent += *n;
      if (sent == data.size()) {
        EXPECT_TRUE(p.session.CloseWrite(id));
      }
    }
    if (!p.session.outbox().empty()) {
      co_await p.Send(p.Seal(std::exchange(p.session.outbox(), {})), cuts);
    }
    if (p.session.ReadEof(id)) break;
    bool opened = co_await p.Open();
    if (!opened) break;
    EXPECT_TRUE(p.session.Feed(std::exchange(p.plain, {}), p.events));
    p.session.Read(id, got, SIZE_MAX);
  }
  // The echo starts with the listener's multistream answer.
  std::string want =
      multistream::Encode(multistream::kHeader) + multistream::Encode("/test/echo/1.0.0") + data;
  EXPECT_EQ(got.size(), want.size());
  *ok = got == want;
}

// Large received batches are also opened in shares of whole messages, each from its own nonce
// on: messages of uneven sizes put the share borders everywhere, and a wrong nonce fails the tag.
TEST(Host, ReadsSealedMessagesHoweverTheyAreCut) {
  asio::io_context io;
  auto h = NewHost(io);
  h->SetStreamHandler("/test/echo/1.0.0", Echo);
  const std::vector<size_t> full = {noise::kMaxPlaintext};
  struct Case {
    std::vector<size_t> cuts;           // sizes of the writes
    std::vector<size_t> message_sizes;  // plaintext sizes of the messages
  };
  const std::vector<Case> cases = {
      {{SIZE_MAX}, full},                     // everything in one write
      {{1}, full},                            // a byte at a time
      {{1, 2, 65537, 3, 700, 131074}, full},  // prefixes split, whole messages, several at once
      {{65536, 65538, 40000, 90000, 2}, full},
      {{SIZE_MAX}, {1, 700}},                      // many small messages to a share
      {{SIZE_MAX}, {noise::kMaxPlaintext, 1}},     // a full one, then one byte
      {{SIZE_MAX}, {300, 40000, 17, 65000, 5}},    // shares of one, two or more messages
      {{SIZE_MAX}, {32 * 1024 - 16, 32 * 1024}}};  // right at the size of a share
  for (const auto& c : cases) {
    auto ok = std::make_shared<bool>(false);
    RunBody(io, EchoCut(h, c.cuts, ok, c.message_sizes));
    EXPECT_TRUE(*ok) << "cut into pieces of " << c.cuts[0] << ", ..., messages of "
                     << c.message_sizes[0] << ", ... bytes";
  }
  CloseAll(io, {h});
}

// Workers that are all busy elsewhere leave a connection's thread to seal and open alone; when
// they come to the batches they were invited to, long after, there is nothing left for them.
TEST(Host, MovesLargeStreamsWhileTheWorkersAreBusy) {
  asio::io_context io;
  auto h = NewHost(io);
  h->SetStreamHandler("/test/echo/1.0.0", Echo);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch busy(static_cast<std::ptrdiff_t>(Workers().size()));
  for (size_t i = 0; i < Workers().size(); ++i) {
    asio::post(Workers().executor(), [&busy, released] {
      busy.count_down();
      released.wait();
    });
  }
  busy.wait();
  auto ok = std::make_shared<bool>(false);
  RunBody(io, EchoCut(h, {65536, 65538, 40000, 90000, 2}, ok));
  EXPECT_TRUE(*ok);
  release.set_value();
  CloseAll(io, {h});
}

Task<void> ShortMessage(std::shared_ptr<Host> h, std::shared_ptr<bool> closed) {
  HandPeer p(co_await asio::this_coro::executor);
  bool up = co_await p.Upgrade(h);
  EXPECT_TRUE(up);
  if (!up) co_return;
  // A transport message too short to hold its tag ends the connection.
  co_await p.Send(std::string("\x00\x05hello", 7), kWhole);
  asio::steady_timer t(p.sock.get_executor());
  t.expires_after(3s);
  t.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) p.sock.close();
  });
  for (;;) {
    bool more = co_await p.ReadMore();
    if (!more) break;
    p.in.clear();
  }
  *closed = t.expiry() > Clock::now();
  t.cancel();
}

TEST(Host, TransportMessageShorterThanItsTagClosesTheConnection) {
  asio::io_context io;
  auto h = NewHost(io);
  auto closed = std::make_shared<bool>(false);
  RunBody(io, ShortMessage(h, closed));
  EXPECT_TRUE(*closed);
  CloseAll(io, {h});
}

// A peer that sends pings (or other frames the host must answer) and never reads what comes
// back: the answers must not pile up without bound. Returns how many bytes the host took before
// it stopped reading, up to `cap`.
Task<void> AnswerFlood(std::shared_ptr<Host> h, std::string frame, size_t cap,
                       std::shared_ptr<size_t> taken) {
  HandPeer p(co_await asio::this_coro::executor);
  bool up = co_await p.Upgrade(h);
  EXPECT_TRUE(up);
  if (!up) co_return;
  std::string plain;
  while (plain.size() + frame.size() <= noise::kMaxPlaintext) plain += frame;
  asio::steady_timer stall(p.sock.get_executor());
  while (*taken < cap) {
    std::string wire;
    for (int i = 0; i < 16; ++i) wire += p.Seal(plain);
    bool stalled = false;
    stall.expires_after(1s);
    stall.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      stalled = true;
      p.sock.cancel();
    });
    auto [ec, n] = co_await asio::async_write(p.sock, asio::buffer(wire), kUseTuple);
    stall.cancel();
    *taken += n;
    if (ec || stalled) break;
  }
}

TEST(Host, PeerThatFloodsPingsWithoutReadingIsHeldBack) {
  asio::io_context io;
  HostConfig cfg;
  cfg.write_timeout = 60s;  // the flood, not a stalled write, is what must be held back
  auto h = NewHost(io, cfg);
  const size_t cap = 192u << 20;
  auto taken = std::make_shared<size_t>(0);
  RunBody(io, AnswerFlood(h, yamux::EncodeHeader({0, yamux::Type::kPing, yamux::kSyn, 0, 7}), cap,
                          taken));
  // What the kernel buffers on both sides and the host's bounded queues hold: far below the cap.
  EXPECT_LT(*taken, cap / 3) << "the host kept reading pings while their answers piled up";
  CloseAll(io, {h});
}

// Records what the process logger writes while a test runs, and calls `seen` on the logging thread
// for every record that contains `watch`.
class LogCapture {
 public:
  LogCapture(std::string watch, std::function<void()> seen)
      : watch_(std::move(watch)), seen_(std::move(seen)) {
    log::SetStderrEnabled(false);
    log::SetSink([this](std::string_view record) {
      bool hit = record.find(watch_) != std::string_view::npos;
      {
        std::lock_guard lock(mu_);
        records_.emplace_back(record);
      }
      if (hit) seen_();
    });
  }
  ~LogCapture() {
    log::SetSink(nullptr);
    log::SetStderrEnabled(true);
  }
  size_t Count(std::string_view text) {
    std::lock_guard lock(mu_);
    return std::count_if(records_.begin(), records_.end(),
                         [&](const std::string& r) { return r.find(text) != std::string::npos; });
  }

 private:
  std::string watch_;
  std::function<void()> seen_;
  std::mutex mu_;
  std::vector<std::string> records_;
};

constexpr const char* kFaultLine =
    "runtime: task p2p open loop ended with exception: fault injected by a test";

Task<void> OpenerFault(std::shared_ptr<Host> a, std::shared_ptr<Host> b, Signals* signals) {
  auto st = co_await a->Connect(InfoOf(*b), Clock::now() + 5s);
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  // A round trip: b has its side of the connection registered and serving.
  auto rtt = co_await a->Ping(b->ID(), Clock::now() + 5s);
  EXPECT_TRUE(rtt) << (rtt ? "" : rtt.error().message());
  if (!st || !rtt) co_return;
  detail::Access::FailOpenLoopsForTest(*b, a->ID());
  // Both sides see the disconnect, and the fault is logged.
  bool all = co_await signals->WaitFor(3, 10s);
  EXPECT_TRUE(all) << signals->count << " of 3 signals";
}

TEST(Host, AFaultInAConnectionsTaskClosesTheConnectionAndIsLogged) {
  asio::io_context io;
  Signals signals(io);
  LogCapture logs(kFaultLine, [&] { signals.Raise(); });
  auto a = NewHost(io), b = NewHost(io);
  auto down = [&](const Host& other) {
    return [&signals, id = other.ID()](const PeerId& p, bool up) {
      if (!up && p == id) signals.Raise();
    };
  };
  a->Subscribe(down(*b));
  b->Subscribe(down(*a));
  RunBody(io, OpenerFault(a, b, &signals));
  EXPECT_EQ(a->ConnectednessTo(b->ID()), Connectedness::kNotConnected);
  EXPECT_EQ(b->ConnectednessTo(a->ID()), Connectedness::kNotConnected);
  EXPECT_EQ(logs.Count(kFaultLine), 1u);
  CloseAll(io, {a, b});
}

}  // namespace
}  // namespace talvenor::platform::p2p
