// Our libp2p host against a stock js-libp2p node over loopback.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/p2p/host/host.h"
#include "platform/p2p/host/host_testing.h"
#include "tests/interop/js_peer.h"

namespace talvenor::interop {
namespace {

using namespace std::chrono_literals;
using platform::Result;
using platform::Status;
using platform::Task;
namespace asio = platform::asio;
namespace p2p = platform::p2p;
namespace hosttest = p2p::hosttest;

// SetUp registers this protocol on our host and the js node serves it too, so echoes run in both
// directions. WeIdentified also uses it as the sign that identify has arrived.
constexpr const char* kEcho = "/test/echo/1.0.0";

// Writes `bytes` of the pattern on a fresh echo stream, half-closes and checks what comes back.
// The echo is read on its own task while writing, as the windows of both directions are small.
Task<void> DrainInto(p2p::StreamPtr s, std::shared_ptr<std::promise<Result<std::string>>> done) {
  // The cap is 64 MiB, four times the largest echo here (16 MiB). A read error goes into the
  // promise like data does, so the waiting side learns of either outcome.
  auto all = co_await s->ReadAll(64 << 20);
  done->set_value(std::move(all));
}

// optimistic: the proposal goes out with the first data instead of a round trip ahead of it.
// write_and_close: the last data goes with the half-close (WriteAndClose).
Task<Status> EchoThrough(std::shared_ptr<p2p::Host> host, p2p::PeerId peer, size_t bytes,
                         bool optimistic = false, bool write_and_close = false) {
  // The error is only a starting value; both branches below replace it.
  Result<p2p::StreamPtr> s = platform::Error("not opened");
  if (optimistic) {
    s = co_await host->NewStreamOptimistic(peer, kEcho, p2p::Clock::now() + 10s);
  } else {
    std::vector<std::string> protos{kEcho};
    s = co_await host->NewStream(peer, protos, p2p::Clock::now() + 10s);
  }
  if (!s) co_return s.error();
  (*s)->SetDeadline(p2p::Clock::now() + 60s);
  // Shared, because EchoThrough can return early on a failed write while DrainInto is still
  // reading and has yet to set the result.
  auto done = std::make_shared<std::promise<Result<std::string>>>();
  auto fut = done->get_future();
  hosttest::Spawn(host->context().get_executor(), DrainInto(*s, done));
  // Chunks are 256 KiB and the last one takes the rest: 10000 bytes make one write, 2 MiB make
  // eight. With write_and_close, bytes must be above zero, as the half-close goes out with the
  // last chunk.
  for (size_t at = 0; at < bytes; at += 256 * 1024) {
    const size_t n = std::min<size_t>(256 * 1024, bytes - at);
    Status w = platform::Ok();
    if (write_and_close && at + n == bytes) {
      w = co_await (*s)->WriteAndClose(Pattern(at, n));
    } else {
      w = co_await (*s)->Write(Pattern(at, n));
    }
    if (!w) co_return w;
  }
  if (!write_and_close) {
    auto c = co_await (*s)->CloseWrite();
    if (!c) co_return c;
  }
  // This polls with a timer instead of blocking on the future: DrainInto runs on the same host
  // context, and a blocked thread there could never finish the read being waited for.
  while (fut.wait_for(0s) != std::future_status::ready) {
    asio::steady_timer t(host->context());
    t.expires_after(5ms);
    co_await t.async_wait(platform::kUseTuple);
  }
  auto got = fut.get();
  if (!got) co_return got.error();
  // The size is compared first, so a cut-off echo is reported by its length. Pattern depends on
  // the offset, so the chunks written above must join up to Pattern(0, bytes).
  if (got->size() != bytes)
    co_return platform::Errorf("echo returned %zu of %zu bytes", got->size(), bytes);
  if (*got != Pattern(0, bytes)) co_return platform::Error("echo differs");
  co_return platform::Ok();
}

// The io context runs on one background thread, while the test body stays on the main thread and
// hands coroutines over through Sync. Calls to the js node block the main thread only, so our host
// keeps answering meanwhile.
class P2pInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(js_.ok()) << js_.error();
    host_ = hosttest::NewHost(io_);
    ASSERT_TRUE(host_);
    host_->SetStreamHandler(kEcho, hosttest::Echo);
    // Without the work guard, run() could return as soon as the context ran out of work, and
    // coroutines spawned later would never start. The handler is set before the thread starts, so
    // no stream can arrive ahead of it.
    guard_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
    auto id = p2p::PeerId::Parse(js_.peer_id());
    ASSERT_TRUE(id);
    js_id_ = *id;
    auto info = p2p::AddrInfoFromString(js_.addr());
    ASSERT_TRUE(info);
    js_info_ = *info;
  }
  void TearDown() override {
    // SetUp may have stopped at a failed assertion, so host and thread are both checked. Shutdown
    // needs the io thread still running to finish the host's tasks; only then is the guard
    // dropped, which lets run() return and the join complete.
    if (host_ && thread_.joinable()) {
      EXPECT_TRUE(host_->Shutdown(5000ms)) << "host tasks still running after shutdown";
    }
    guard_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // Runs a coroutine on the io thread and blocks the caller for its result, so it must not be
  // called from the io thread itself. On a timeout the coroutine is not cancelled; the test is
  // marked failed and gets an error value, which T must be constructible from.
  template <class T>
  T Sync(Task<T> t, std::chrono::seconds timeout = 120s) {
    auto fut = asio::co_spawn(io_, std::move(t), asio::use_future);
    if (fut.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "operation timed out";
      return T(platform::Error("timed out"));
    }
    return fut.get();
  }

  // Picks the loopback listen address and adds our peer id, which gives the full form js dials.
  // The result is empty if the host has no such address.
  std::string OurAddr() {
    for (const auto& a : host_->Addrs()) {
      auto s = a.ToString();
      if (s.find("/ip4/127.0.0.1/") == 0) return s + "/p2p/" + host_->ID().ToString();
    }
    return "";
  }

  bool JsIdentified(const std::string& peer) {
    return js_.WaitEvent([&](const boost::json::object& e) {
      return e.at("event") == "identify" && e.at("peer") == peer.c_str();
    });
  }

  // Waits until identify from the js node reached our peer store.
  bool WeIdentified() {
    // Up to 200 tries 25 ms apart, about 5 seconds. The echo protocol can stand for the whole
    // identify message because nothing here adds it to the peer store by hand.
    for (int i = 0; i < 200; ++i) {
      if (host_->peerstore().SupportsProtocol(js_id_, kEcho)) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  void ExpectJsSawUs() {
    const std::string me = host_->ID().ToString();
    // The event has to come first: peerinfo reads what js has stored about us, which identify
    // fills in.
    ASSERT_TRUE(JsIdentified(me));
    auto info = js_.Call({{"cmd", "peerinfo"}, {"peer", me}});
    ASSERT_TRUE(info.at("ok").as_bool()) << boost::json::serialize(info);
    auto has = [&](const char* p) {
      for (const auto& v : info.at("protocols").as_array()) {
        if (v == p) return true;
      }
      return false;
    };
    EXPECT_TRUE(has("/ipfs/ping/1.0.0"));
    EXPECT_TRUE(has("/ipfs/id/1.0.0"));
    EXPECT_TRUE(has(kEcho));
    EXPECT_EQ(info.at("agent"), "talvenor/1.0.0");
    EXPECT_FALSE(info.at("addrs").as_array().empty())
        << "our listen addresses reach the js peer store";
  }

  void ExpectWeSawJs() {
    ASSERT_TRUE(WeIdentified());
    EXPECT_TRUE(host_->peerstore().SupportsProtocol(js_id_, "/ipfs/ping/1.0.0"));
    EXPECT_TRUE(host_->peerstore().SupportsProtocol(js_id_, "/ipfs/id/1.0.0"));
    // Only the name is matched, so a different js-libp2p version does not break the test.
    EXPECT_NE(host_->peerstore().Agent(js_id_).find("js-libp2p"), std::string::npos)
        << host_->peerstore().Agent(js_id_);
    auto key = host_->peerstore().GetPublicKey(js_id_);
    ASSERT_TRUE(key);
    // A peer id is derived from the public key, so a stored key belonging to another peer would
    // fail here.
    EXPECT_TRUE(js_id_.Matches(*key));
  }

  // Members are destroyed in reverse order, so the host goes before the io context it runs on, and
  // the js peer goes last.
  JsPeer js_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
  std::shared_ptr<p2p::Host> host_;
  p2p::PeerId js_id_;
  p2p::AddrInfo js_info_;
};

TEST_F(P2pInterop, JsDialsUsPingsAndIdentifiesBothWays) {
  auto r = js_.Call({{"cmd", "dial"}, {"addr", OurAddr()}});
  ASSERT_TRUE(r.at("ok").as_bool()) << boost::json::serialize(r);
  EXPECT_EQ(r.at("peer"), host_->ID().ToString().c_str());
  auto ping = js_.Call({{"cmd", "ping"}, {"peer", host_->ID().ToString()}});
  EXPECT_TRUE(ping.at("ok").as_bool()) << boost::json::serialize(ping);
  ExpectJsSawUs();
  ExpectWeSawJs();
  // This test never calls Connect, so the connected state comes from the connection js opened.
  EXPECT_EQ(host_->ConnectednessTo(js_id_), p2p::Connectedness::kConnected);
  auto rtt = Sync(host_->Ping(js_id_, p2p::Clock::now() + 10s));
  EXPECT_TRUE(rtt) << rtt.error().message();
}

TEST_F(P2pInterop, WeDialJsPingAndIdentifyBothWays) {
  auto st = Sync(host_->Connect(js_info_, p2p::Clock::now() + 10s));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(host_->ConnectednessTo(js_id_), p2p::Connectedness::kConnected);
  auto rtt = Sync(host_->Ping(js_id_, p2p::Clock::now() + 10s));
  EXPECT_TRUE(rtt) << rtt.error().message();
  ExpectWeSawJs();
  ExpectJsSawUs();
  auto ping = js_.Call({{"cmd", "ping"}, {"peer", host_->ID().ToString()}});
  EXPECT_TRUE(ping.at("ok").as_bool()) << boost::json::serialize(ping);
}

TEST_F(P2pInterop, SixteenMebibytesThroughEchoStreamsBothWays) {
  // That is 16777216 bytes, or 64 chunks in EchoThrough, so the stream windows have to be refilled
  // many times in both directions.
  constexpr size_t k16MiB = 16 << 20;
  // js opens the stream; our handler echoes and half-closes after js's FIN.
  auto r = js_.Call({{"cmd", "echo"}, {"addr", OurAddr()}, {"bytes", k16MiB}});
  ASSERT_TRUE(r.at("ok").as_bool()) << boost::json::serialize(r);
  EXPECT_EQ(r.at("received").to_number<size_t>(), k16MiB);
  // We open the stream on the same connection; js echoes.
  auto st = Sync(EchoThrough(host_, js_id_, k16MiB));
  EXPECT_TRUE(st) << st.error().message();
}

// Starts all the echoes before waiting for the first, so they overlap. It runs on the host's
// context itself and therefore polls the futures, as EchoThrough does. The first failure in start
// order is returned, while later echoes may still be running with their own reference to the host.
Task<Status> ManyStreams(std::shared_ptr<p2p::Host> host, p2p::PeerId peer, int count) {
  std::vector<std::future<Status>> all;
  for (int i = 0; i < count; ++i) {
    all.push_back(
        asio::co_spawn(host->context(), EchoThrough(host, peer, 10000), asio::use_future));
  }
  for (auto& f : all) {
    while (f.wait_for(0s) != std::future_status::ready) {
      asio::steady_timer t(host->context());
      t.expires_after(5ms);
      co_await t.async_wait(platform::kUseTuple);
    }
    auto st = f.get();
    if (!st) co_return st;
  }
  co_return platform::Ok();
}

TEST_F(P2pInterop, HundredConcurrentStreamsOnOneConnection) {
  // Connecting first gives the hundred streams a connection to share, instead of each one finding
  // none at the start.
  auto st = Sync(host_->Connect(js_info_, p2p::Clock::now() + 10s));
  ASSERT_TRUE(st) << st.error().message();
  auto mine = Sync(ManyStreams(host_, js_id_, 100));
  EXPECT_TRUE(mine) << mine.error().message();
  auto r = js_.Call(
      {{"cmd", "streams"}, {"peer", host_->ID().ToString()}, {"count", 100}, {"bytes", 10000}});
  ASSERT_TRUE(r.at("ok").as_bool()) << boost::json::serialize(r);
  EXPECT_EQ(r.at("streams").to_number<int>(), 100);
  EXPECT_EQ(r.at("conns").to_number<int>(), 1) << "all streams share one connection";
}

// A proposal js does not serve, with data behind it: the first read reports the refusal.
Task<Status> RefusedOptimistic(std::shared_ptr<p2p::Host> host, p2p::PeerId peer) {
  auto s = co_await host->NewStreamOptimistic(peer, "/test/missing/1.0.0", p2p::Clock::now() + 10s);
  if (!s) co_return s.error();
  (*s)->SetDeadline(p2p::Clock::now() + 10s);
  // The results of the write and the half-close are ignored, since the refusal may arrive before
  // either is done. The read that follows decides the outcome.
  co_await (*s)->Write("data behind the proposal");
  co_await (*s)->CloseWrite();
  auto got = co_await (*s)->Read();
  if (got) co_return platform::Errorf("read %zu bytes from a refused stream", got->size());
  // Any other error, such as a passed deadline, is handed back and fails the test; only the
  // protocol refusal counts as success.
  if (!got.error().Is(p2p::ErrProtocolsNotSupported())) co_return got.error();
  co_return platform::Ok();
}

TEST_F(P2pInterop, OptimisticStreamsToJs) {
  auto st = Sync(host_->Connect(js_info_, p2p::Clock::now() + 10s));
  ASSERT_TRUE(st) << st.error().message();
  // The first two sizes fit in one chunk, so with write_and_close their only data goes out with
  // the half-close. At 2 MiB, seven plain writes come first and the eighth closes.
  for (size_t bytes : {size_t{1}, size_t{100} * 1000, size_t{2} << 20}) {
    for (bool write_and_close : {false, true}) {
      auto echo = Sync(EchoThrough(host_, js_id_, bytes, true, write_and_close));
      EXPECT_TRUE(echo) << bytes << " bytes, write-and-close " << write_and_close << ": "
                        << echo.error().message();
    }
  }
  auto refused = Sync(RefusedOptimistic(host_, js_id_));
  EXPECT_TRUE(refused) << refused.error().message();
  // The refusal cost that stream only.
  auto again = Sync(EchoThrough(host_, js_id_, 1000, true));
  EXPECT_TRUE(again) << again.error().message();
  EXPECT_EQ(host_->ConnectednessTo(js_id_), p2p::Connectedness::kConnected);
}

TEST_F(P2pInterop, WrongPeerIdInDialledAddressIsRefused) {
  auto other = p2p::PeerId::FromPublicKey(p2p::PrivateKey::Generate()->Public());
  // The addresses are the js node's real ones, but the id belongs to a freshly generated key, so
  // the dial reaches js and must fail on the identity it proves.
  p2p::AddrInfo lie{other, js_info_.addrs};
  auto st = Sync(host_->Connect(lie, p2p::Clock::now() + 10s));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("peer id mismatch"), std::string::npos)
      << st.error().message();
  // The failed dial must not leave a connection behind under the js node's real id either.
  EXPECT_EQ(host_->ConnectednessTo(js_id_), p2p::Connectedness::kNotConnected);

  // js-libp2p 2.x does not check the /p2p/ part of an address it dials against the Noise
  // identity, so the reverse case cannot be asserted; what it must see is our real identity.
  std::string addr = OurAddr();
  addr = addr.substr(0, addr.find("/p2p/")) + "/p2p/" + other.ToString();
  auto r = js_.Call({{"cmd", "dial"}, {"addr", addr}});
  // A refused dial is accepted as well; the id is compared only when js reports success.
  if (r.at("ok").as_bool()) {
    EXPECT_EQ(r.at("peer"), host_->ID().ToString().c_str());
  }
}

TEST_F(P2pInterop, RapidReconnects) {
  for (int i = 0; i < 10; ++i) {
    auto st = Sync(host_->Connect(js_info_, p2p::Clock::now() + 10s));
    ASSERT_TRUE(st) << "round " << i << ": " << st.error().message();
    auto rtt = Sync(host_->Ping(js_id_, p2p::Clock::now() + 10s));
    ASSERT_TRUE(rtt) << "round " << i << ": " << rtt.error().message();
    host_->ClosePeer(js_id_);
    // The close may take a moment to show, so this waits up to 100 times 10 ms, about one second.
    for (int j = 0; j < 100 && host_->ConnectednessTo(js_id_) == p2p::Connectedness::kConnected;
         ++j) {
      std::this_thread::sleep_for(10ms);
    }
    // Each round has to end disconnected, otherwise the next Connect could succeed on the old
    // connection without dialling again.
    ASSERT_EQ(host_->ConnectednessTo(js_id_), p2p::Connectedness::kNotConnected);
  }
}

}  // namespace
}  // namespace talvenor::interop
