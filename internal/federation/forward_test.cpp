// Transfers between two real hosts on loopback, the receiver routing into a real Router with an
// offline store.
#include "internal/federation/forward.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/homenode/store.h"
#include "internal/router/router.h"
#include "platform/log/log.h"
#include "platform/p2p/host/host_testing.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::federation {
namespace {

namespace asio = platform::asio;
namespace hosttest = p2p::hosttest;
using namespace std::chrono_literals;

class RecordingConn : public router::Conn {
 public:
  Task<Status> WriteMessage(std::string frame) override {
    frames.push_back(std::move(frame));
    co_return platform::Ok();
  }
  void Close() override {}
  std::vector<std::string> frames;
};

protocol::Envelope Env(std::string id, std::string to) {
  protocol::Envelope e;
  e.id = std::move(id);
  e.from = "alice";
  e.to = std::move(to);
  e.payload = "cipher";
  e.ts = 1700000000;
  return e;
}

class ForwardTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/fedfwd.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto store = homenode::Store::NewStore(dir_ + "/messages.db");
    ASSERT_TRUE(store);
    store_ = *store;
    router_ = std::make_shared<router::Router>();
    router_->SetStore(store_);
    bob_ = std::make_shared<RecordingConn>();
    router_->Register("bob", "phone", bob_, "127.0.0.1");
    a_ = hosttest::NewHost(io_);
    b_ = hosttest::NewHost(io_);
    RegisterDeliverHandler(*b_, router_);
    a_->peerstore().AddAddrs(b_->ID(), b_->Addrs(), p2p::addr_ttl::kOneHour);
    PruneForwardStats({});
    platform::log::SetStderrEnabled(false);
    platform::log::SetSink([this](std::string_view line) { logs_.emplace_back(line); });
  }
  void TearDown() override {
    platform::log::SetSink(nullptr);
    platform::log::SetStderrEnabled(true);
    hosttest::CloseAll(io_, {a_, b_});
    router_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  size_t Stored(const std::string& to) {
    auto list = store_->List(to, "");
    return list ? list->size() : 0;
  }
  bool Logged(const std::string& text) const {
    for (const auto& l : logs_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Sends raw bytes on a deliver stream and returns the acknowledgement ("" for none).
  static Task<std::string> Raw(std::shared_ptr<p2p::Host> from, p2p::PeerId to, std::string bytes) {
    std::vector<std::string> protocols{std::string(kDeliverProtocol)};
    auto s = co_await from->NewStream(to, std::move(protocols), p2p::Clock::now() + 20s);
    if (!s) co_return "open failed";
    (*s)->SetDeadline(p2p::Clock::now() + 20s);
    Status w = co_await (*s)->Write(std::move(bytes));
    if (w) w = co_await (*s)->CloseWrite();
    if (!w) co_return "";
    auto ack = co_await (*s)->ReadFull(1);
    co_return ack ? *ack : std::string();
  }

  asio::io_context io_;
  std::string dir_;
  std::shared_ptr<homenode::Store> store_;
  std::shared_ptr<router::Router> router_;
  std::shared_ptr<RecordingConn> bob_;
  std::shared_ptr<p2p::Host> a_, b_;
  std::vector<std::string> logs_;
};

TEST_F(ForwardTest, LiveOnlyReachesOnlyAConnectedRecipient) {
  hosttest::RunBody(io_, [](ForwardTest* t) -> Task<void> {
    auto to_bob = co_await ForwardLive(t->a_, t->b_->ID(), Env("e1", "bob"));
    EXPECT_TRUE(to_bob && *to_bob);
    auto to_carol = co_await ForwardLive(t->a_, t->b_->ID(), Env("e2", "carol"));
    EXPECT_TRUE(to_carol && !*to_carol);
  }(this));
  ASSERT_EQ(bob_->frames.size(), 1u);
  EXPECT_NE(bob_->frames[0].find(R"("type":"deliver_message")"), std::string::npos);
  EXPECT_NE(bob_->frames[0].find(R"("id":"e1")"), std::string::npos);
  // A live-only frame is never stored.
  EXPECT_EQ(Stored("carol"), 0u);
  auto stats = ForwardStats();
  EXPECT_EQ(stats[b_->ID().ToString()].sent, 2);
  EXPECT_EQ(stats[b_->ID().ToString()].failed, 0);
}

TEST_F(ForwardTest, StoreForwardKeepsARepeatOnce) {
  hosttest::RunBody(io_, [](ForwardTest* t) -> Task<void> {
    for (int i = 0; i < 2; ++i) {
      Status st = co_await ForwardStore(t->a_, t->b_->ID(), Env("e1", "carol"), true);
      EXPECT_TRUE(st) << st.error().message();
    }
    const std::string addr = t->b_->Addrs()[0].ToString() + "/p2p/" + t->b_->ID().ToString();
    Status by_addr = co_await Forward(t->a_, addr, Env("e2", "carol"), false);
    EXPECT_TRUE(by_addr) << by_addr.error().message();
    Status bad = co_await Forward(t->a_, "not an address", Env("e3", "carol"), false);
    EXPECT_FALSE(bad);
  }(this));
  // The repeat of e1 (a retry after a lost acknowledgement, say) overwrote the first copy.
  auto stored = store_->List("carol", "");
  ASSERT_TRUE(stored);
  std::vector<std::string> ids;
  for (const auto& e : *stored) ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(ForwardStats()[b_->ID().ToString()].sent, 2);  // Forward does not count
}

TEST_F(ForwardTest, AFrameOverTheBoundOrGarbageGetsNoAcknowledgement) {
  // A frame of exactly the bound is taken; one byte more is not.
  protocol::Envelope env = Env("", "carol");
  env.payload.assign((kMaxFrameBytes - 300) / 4 * 3, 'x');
  const size_t base = EncodeDeliverFrame(env, false, false).size();
  env.id.assign(kMaxFrameBytes - base, 'i');
  std::string exact = EncodeDeliverFrame(env, false, false);
  ASSERT_EQ(exact.size(), kMaxFrameBytes);
  env.id.push_back('j');
  std::string over = EncodeDeliverFrame(env, false, false);
  ASSERT_EQ(over.size(), kMaxFrameBytes + 1);

  hosttest::RunBody(io_,
                    [](ForwardTest* t, std::string exact, std::string over,
                       protocol::Envelope env) -> Task<void> {
                      std::string ack = co_await Raw(t->a_, t->b_->ID(), over + "\n");
                      EXPECT_EQ(ack, "");
                      ack =
                          co_await Raw(t->a_, t->b_->ID(), "{\"envelope\":");  // cut off mid-frame
                      EXPECT_EQ(ack, "");
                      ack = co_await Raw(t->a_, t->b_->ID(), "garbage\n");
                      EXPECT_EQ(ack, "");
                      // The sender refuses to send what the receiver would not decode.
                      auto refused = co_await ForwardToPeer(t->a_, t->b_->ID(), env, false, false);
                      EXPECT_TRUE(!refused && refused.error().Is(ErrTooLarge()));
                      // Each of those cost its own stream only.
                      ack = co_await Raw(t->a_, t->b_->ID(), exact + "\n");
                      EXPECT_EQ(ack, std::string(1, '\x01'));
                    }(this, std::move(exact), std::move(over), env));
  EXPECT_EQ(Stored("carol"), 1u);
  EXPECT_TRUE(Logged("federation deliver: decode from " + a_->ID().ToString()));
}

TEST_F(ForwardTest, FailuresAreCountedAndPruned) {
  asio::io_context other;
  auto c = hosttest::NewHost(other);
  const p2p::PeerId gone = c->ID();
  hosttest::CloseAll(other, {c});
  hosttest::RunBody(io_, [](ForwardTest* t, p2p::PeerId gone) -> Task<void> {
    auto r = co_await ForwardLive(t->a_, gone, Env("e1", "bob"));
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().message().rfind("open stream to " + gone.ToString(), 0), 0u);
    }
    Status st = co_await ForwardStore(t->a_, t->b_->ID(), Env("e2", "bob"), false);
    EXPECT_TRUE(st);
  }(this, gone));
  auto stats = ForwardStats();
  EXPECT_EQ(stats[gone.ToString()].failed, 1);
  EXPECT_EQ(stats[b_->ID().ToString()].sent, 1);
  PruneForwardStats({b_->ID().ToString()});
  stats = ForwardStats();
  EXPECT_EQ(stats.size(), 1u);
  EXPECT_TRUE(stats.contains(b_->ID().ToString()));
}

}  // namespace
}  // namespace talvenor::federation
