// Our gossipsub router and stock js-libp2p gossipsub (StrictSign) on one topic over loopback:
// messages published on either side arrive on the other with the author and message ID that the
// other side computes, whichever side dialled.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/encoding/encoding.h"
#include "platform/p2p/pubsub/pubsub.h"
#include "tests/interop/js_peer.h"

namespace talvenor::interop {
namespace {

using namespace std::chrono_literals;
namespace p2p = platform::p2p;
namespace pubsub = p2p::pubsub;
namespace asio = platform::asio;

// Both sides subscribe and publish with this same string, since gossipsub matches topics by exact
// name.
constexpr const char* kTopic = "/talvenor/channel/interop/posts";

// Runs the coroutine on io and blocks the calling thread in get() until it ends. Call it from the
// test's own thread: a thread that runs io would be waiting for work it has to do itself.
template <class T>
T Await(asio::io_context& io, platform::Task<T> t) {
  return asio::co_spawn(io, std::move(t), asio::use_future).get();
}

platform::Result<pubsub::Message> NextWithin(asio::io_context& io, pubsub::Subscription& sub,
                                             p2p::Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  // The lambda captures nothing. Its arguments are copied into the coroutine frame, while captures
  // would stay behind in the closure object.
  auto body = [](pubsub::Subscription* s,
                 p2p::Clock::duration d) -> platform::Task<platform::Result<pubsub::Message>> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    // The operator waits for whichever finishes first and cancels the other. Index 0 is whatever
    // Next returned, and an error held in that Result also counts as index 0 and is passed on;
    // index 1 means the timer ran out.
    auto r = co_await (s->Next() || t.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::get<0>(std::move(r));
    co_return platform::Error("timed out");
  };
  return Await(io, body(&sub, limit));
}

// Builds a JSON object whose "post_json" value is itself JSON in a string, hence the backslashes
// kept by the raw literals. PostMsg("from-cpp-0") gives an inner post_id of from-cpp-0. The text
// goes in unescaped, so it must hold no quotes or backslashes.
std::string PostMsg(const std::string& text) {
  return R"({"post_json":"{\"channel_id\":\"interop\",\"post_id\":\")" + text +
         R"(\",\"version\":1}"})";
}

class PubsubInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here skips the test body but TearDown still runs, which is why that checks
    // router_ and host_ for null.
    ASSERT_TRUE(js_.ok()) << js_.error();
    pool_.Start();
    p2p::HostConfig hc;
    hc.identity = *p2p::PrivateKey::Generate();
    // Port 0 lets the kernel pick a free port; the test in which js dials reads the real one back
    // from host_->Addrs().
    hc.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
    auto h = p2p::Host::New(pool_, std::move(hc));
    ASSERT_TRUE(h) << h.error().message();
    host_ = *h;
    auto r = pubsub::Router::New(host_);
    ASSERT_TRUE(r) << r.error().message();
    router_ = *r;
    sub_ = *router_->Subscribe(kTopic);
    ASSERT_TRUE(js_.Call({{"cmd", "subscribe"}, {"topic", kTopic}}).at("ok").as_bool());
  }
  void TearDown() override {
    // The router was built on the host, so it is closed while the host is still up.
    if (router_) router_->Close();
    if (host_) host_->Shutdown(10s);
  }

  // Both sides see each other in the topic's mesh.
  bool Meshed(int node, const std::string& js_peer) {
    // Polls up to 100 times with 100 ms between tries, so about 10 s plus the time the calls take.
    // One side can hold the other in its mesh before the other has heard of it, so a single view
    // would not be enough before publishing.
    for (int i = 0; i < 100; ++i) {
      auto r = js_.Call({{"cmd", "peers"}, {"node", node}, {"topic", kTopic}});
      bool js_side = false;
      if (r.at("ok").as_bool()) {
        for (const auto& p : r.at("mesh").as_array())
          js_side |= p.as_string() == host_->ID().ToString();
      }
      bool ours = false;
      for (const auto& p : router_->MeshPeers(kTopic)) ours |= p.ToString() == js_peer;
      if (js_side && ours) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  void Exchange(int node, const std::string& js_peer) {
    ASSERT_TRUE(Meshed(node, js_peer));
    // Ours to js: js sees our author and the ID we gave the message.
    const std::string ours = PostMsg("from-cpp-" + std::to_string(node));
    ASSERT_TRUE(router_->Publish(kTopic, ours));
    // The event name is tested first, so that "node" and "data" are looked up only on message
    // events.
    ASSERT_TRUE(js_.WaitEvent([&](const boost::json::object& e) {
      return e.at("event") == "message" && e.at("node").to_number<int>() == node &&
             e.at("data").as_string() == ours;
    }));
    std::string js_id;
    // Looks the message up by its data to check the author and keep the ID. If nothing matched,
    // js_id would stay empty and the comparison with our own non-empty ID would fail.
    js_.WaitEvent([&](const boost::json::object& e) {
      if (e.at("event") != "message" || e.at("data").as_string() != ours) return false;
      EXPECT_EQ(e.at("from").as_string(), host_->ID().ToString());
      js_id = e.at("id").as_string().c_str();
      return true;
    });
    // Our subscription also delivers what we publish. This copy supplies the ID to compare, and it
    // has to be taken off here or the wait for the js message below would return it instead.
    auto own = NextWithin(pool_.At(0), *sub_, 10s);
    ASSERT_TRUE(own);
    EXPECT_EQ(platform::encoding::HexEncode(own->id), js_id);

    // js to ours.
    const std::string theirs = PostMsg("from-js-" + std::to_string(node));
    auto pub = js_.Call({{"cmd", "publish"}, {"node", node}, {"topic", kTopic}, {"data", theirs}});
    ASSERT_TRUE(pub.at("ok").as_bool()) << boost::json::serialize(pub);
    auto got = NextWithin(pool_.At(0), *sub_, 10s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->data, theirs);
    EXPECT_EQ(got->from.ToString(), js_peer);
    EXPECT_EQ(got->topic, kTopic);
  }

  // Members are destroyed in reverse order, so the subscription, router and host handles go before
  // the pool they run on, and the js peer goes last.
  JsPeer js_{"gossip_peer.mjs", {"2"}};
  platform::runtime::IoPool pool_{2};
  std::shared_ptr<p2p::Host> host_;
  std::shared_ptr<pubsub::Router> router_;
  std::shared_ptr<pubsub::Subscription> sub_;
};

// Uses js node 0: its address and peer ID are joined into one /p2p/ address, and our host opens
// the connection before the exchange starts.
TEST_F(PubsubInterop, MessagesFlowBothWaysWhenWeDial) {
  const auto& n = js_.ready().at("nodes").as_array().at(0).as_object();
  auto info = p2p::AddrInfoFromString(std::string(n.at("addr").as_string().c_str()) + "/p2p/" +
                                      n.at("peer").as_string().c_str());
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(Await(pool_.At(0), host_->Connect(*info, p2p::Clock::now() + 10s)));
  Exchange(0, n.at("peer").as_string().c_str());
}

// Uses js node 1, which is given our listening address with our peer ID appended. Exchange then
// runs the same checks as when we dial.
TEST_F(PubsubInterop, MessagesFlowBothWaysWhenJsDials) {
  const auto& n = js_.ready().at("nodes").as_array().at(1).as_object();
  auto addr = host_->Addrs().at(0).ToString() + "/p2p/" + host_->ID().ToString();
  auto dial = js_.Call({{"cmd", "dial"}, {"node", 1}, {"addr", addr}});
  ASSERT_TRUE(dial.at("ok").as_bool()) << boost::json::serialize(dial);
  Exchange(1, n.at("peer").as_string().c_str());
}

}  // namespace
}  // namespace talvenor::interop
