/*
 * Runs real hosts and routers over loopback TCP and checks what an application sees of them. The
 * fixture's pool runs the coroutines while the test thread blocks on futures or polls with
 * Eventually, because meshes and disconnects settle in the background. One test sends messages
 * both ways along a chain of three routers; the other uses a host without a router to send what a
 * router must refuse.
 */
#include "platform/p2p/pubsub/pubsub.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/p2p/host/host_testing.h"
#include "platform/p2p/pubsub/detail/rpc.h"

namespace talvenor::platform::p2p::pubsub {
namespace {

using namespace std::chrono_literals;

// Blocks the calling thread until the task ends and rethrows its exception. Another thread must be
// running io, or the wait never ends.
template <class T>
T Await(asio::io_context& io, Task<T> t) {
  return asio::co_spawn(io, std::move(t), asio::use_future).get();
}

// The next message of a subscription, or an error after the limit.
Result<Message> NextWithin(asio::io_context& io, Subscription& sub, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto body = [](Subscription* s, Clock::duration d) -> Task<Result<Message>> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    // Whichever side finishes first cancels the other; index 0 means Next() won. An error Result
    // from Next() is no exception, so it counts as finished and comes back at once instead of
    // after the limit.
    auto r = co_await (s->Next() || t.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::get<0>(std::move(r));
    co_return Error("timed out");
  };
  return Await(io, body(&sub, limit));
}

class PubsubHosts : public ::testing::Test {
 protected:
  void SetUp() override { pool_.Start(); }
  void TearDown() override {
    // Routers close first, since each needs its host to outlive it.
    for (auto& r : routers_) r->Close();
    for (auto& h : hosts_) h->Shutdown(10s);
  }

  std::shared_ptr<Router> Add() {
    HostConfig hc;
    hc.identity = *PrivateKey::Generate();
    hc.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
    hc.workers = &hosttest::Workers();
    auto h = Host::New(pool_, std::move(hc));
    EXPECT_TRUE(h) << h.error().message();
    auto r = Router::New(*h);
    EXPECT_TRUE(r) << r.error().message();
    hosts_.push_back(*h);
    routers_.push_back(*r);
    return *r;
  }

  void Connect(size_t a, size_t b) {
    auto st =
        Await(pool_.At(0), hosts_[a]->Connect(hosttest::InfoOf(*hosts_[b]), Clock::now() + 10s));
    ASSERT_TRUE(st) << st.error().message();
  }

  // Waits (boundedly) until pred holds.
  static bool Eventually(const std::function<bool()>& pred) {
    // 100 tries 100 ms apart, so about 10 s before giving up.
    for (int i = 0; i < 100; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Declared first and so destroyed last, after the hosts and routers that run on it.
  runtime::IoPool pool_{2};
  std::vector<std::shared_ptr<Host>> hosts_;
  std::vector<std::shared_ptr<Router>> routers_;
};

TEST_F(PubsubHosts, MessagesTravelAlongTheMeshBothWays) {
  for (int i = 0; i < 3; ++i) Add();
  // a - b - c: a and c meet only through b.
  Connect(0, 1);
  Connect(1, 2);
  std::vector<std::shared_ptr<Subscription>> subs;
  for (auto& r : routers_) subs.push_back(*r->Subscribe("topic"));
  // Publish succeeds even with no peer to send to, so the test waits until b has both neighbours
  // in its mesh; sent earlier, the message might not reach c.
  ASSERT_TRUE(Eventually([&] {
    return routers_[0]->MeshPeers("topic").size() == 1 &&
           routers_[1]->MeshPeers("topic").size() == 2 &&
           routers_[2]->MeshPeers("topic").size() == 1;
  }));

  ASSERT_TRUE(routers_[0]->Publish("topic", "from a"));
  auto at_c = NextWithin(pool_.At(1), *subs[2], 10s);
  ASSERT_TRUE(at_c) << at_c.error().message();
  EXPECT_EQ(at_c->data, "from a");
  EXPECT_EQ(at_c->from, hosts_[0]->ID());
  // The author's own subscription sees it too, so a reader can tell its own messages apart.
  auto at_a = NextWithin(pool_.At(1), *subs[0], 10s);
  ASSERT_TRUE(at_a);
  EXPECT_EQ(at_a->from, hosts_[0]->ID());

  ASSERT_TRUE(routers_[2]->Publish("topic", "from c"));
  at_a = NextWithin(pool_.At(1), *subs[0], 10s);
  ASSERT_TRUE(at_a) << at_a.error().message();
  EXPECT_EQ(at_a->data, "from c");
  // b delivered each message once.
  ASSERT_TRUE(NextWithin(pool_.At(1), *subs[1], 10s));
  ASSERT_TRUE(NextWithin(pool_.At(1), *subs[1], 10s));
  // Two messages were published, so a third read must time out; a duplicate delivery would show up
  // here.
  EXPECT_FALSE(NextWithin(pool_.At(1), *subs[1], 1500ms));

  // A cancelled subscription ends its reader and leaves the topic.
  subs[2]->Cancel();
  EXPECT_TRUE(NextWithin(pool_.At(1), *subs[2], 1s).error().Is(ErrSubscriptionCancelled()));
  EXPECT_TRUE(Eventually([&] { return routers_[1]->TopicPeers("topic").size() == 1; }));
}

TEST_F(PubsubHosts, RefusesMeshsub12AndDropsPeersThatSendGarbage) {
  Add();
  auto other = hosttest::NewHost(pool_.At(0));
  hosts_.push_back(other);
  ASSERT_TRUE(Await(pool_.At(0), other->Connect(hosttest::InfoOf(*hosts_[0]), Clock::now() + 10s)));
  auto st =
      Await(pool_.At(0), other->NewStream(hosts_[0]->ID(), {"/meshsub/1.2.0"}, Clock::now() + 10s));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrProtocolsNotSupported())) << st.error().message();
  // The connection lives on; a stream of a protocol we speak opens.
  auto s = Await(
      pool_.At(0),
      other->NewStream(hosts_[0]->ID(), {"/meshsub/1.2.0", "/meshsub/1.1.0"}, Clock::now() + 10s));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->protocol(), "/meshsub/1.1.0");
  // Bytes that are no RPC close the connection.
  auto w = Await(pool_.At(0), (*s)->WriteMessage(std::string("\x0a\xff\xff\xff", 4)));
  ASSERT_TRUE(w);
  EXPECT_TRUE(Eventually(
      [&] { return other->ConnectednessTo(hosts_[0]->ID()) == Connectedness::kNotConnected; }));
}

}  // namespace
}  // namespace talvenor::platform::p2p::pubsub
