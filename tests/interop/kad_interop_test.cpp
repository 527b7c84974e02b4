// Our DHT and stock js-libp2p DHT servers in one network over loopback: values put on either
// side are found from the other, and each side keeps the other in its routing table.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/p2p/kad/kad.h"
#include "platform/p2p/kad/kad_testing.h"
#include "tests/interop/js_peer.h"

namespace talvenor::interop {
namespace {

using namespace std::chrono_literals;
namespace p2p = platform::p2p;
namespace kad = p2p::kad;
using kad::testing::Await;
using kad::testing::TsValue;

p2p::Clock::time_point In(p2p::Clock::duration d) { return p2p::Clock::now() + d; }

class KadInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(js_.ok()) << js_.error();
    pool_.Start();
    for (const auto& n : js_.ready().at("nodes").as_array()) {
      auto info = p2p::AddrInfoFromString(n.at("addr").as_string().c_str() + std::string("/p2p/") +
                                          n.at("peer").as_string().c_str());
      ASSERT_TRUE(info) << info.error().message();
      js_nodes_.push_back(*info);
    }
    ASSERT_EQ(js_nodes_.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      p2p::HostConfig hc;
      hc.identity = *p2p::PrivateKey::Generate();
      hc.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
      auto h = p2p::Host::New(pool_, std::move(hc));
      ASSERT_TRUE(h) << h.error().message();
      kad::Config c;
      c.protocol_prefix = "/talvenor";
      c.validator = kad::testing::TestValidator();
      auto d = kad::Dht::New(*h, std::move(c));
      ASSERT_TRUE(d) << d.error().message();
      hosts_.push_back(*h);
      dhts_.push_back(*d);
    }
    // ours[0] - js[0], ours[0] - js[1], ours[1] - js[0]: js[1] and ours[1] meet only through
    // the DHT.
    ASSERT_TRUE(Await(pool_.At(0), hosts_[0]->Connect(js_nodes_[0], In(10s))));
    ASSERT_TRUE(Await(pool_.At(0), hosts_[0]->Connect(js_nodes_[1], In(10s))));
    ASSERT_TRUE(Await(pool_.At(0), hosts_[1]->Connect(js_nodes_[0], In(10s))));
  }

  void TearDown() override {
    for (auto& d : dhts_) d->Close();
    for (auto& h : hosts_) h->Shutdown(10s);
  }

  // Routing-table membership on both sides is settled by checks that run in the background, so
  // the test asks again for a while.
  bool OursHas(size_t i, const p2p::PeerId& peer) {
    for (int tries = 0; tries < 100; ++tries) {
      auto peers = dhts_[i]->RoutingTablePeers();
      if (std::find(peers.begin(), peers.end(), peer) != peers.end()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  bool JsHas(int node, const p2p::PeerId& peer) {
    for (int tries = 0; tries < 100; ++tries) {
      auto r = js_.Call({{"cmd", "rt"}, {"node", node}});
      if (r.at("ok").as_bool()) {
        for (const auto& p : r.at("peers").as_array()) {
          if (p.as_string() == peer.ToString()) return true;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  JsPeer js_{"kad_peer.mjs", {"2"}};
  platform::runtime::IoPool pool_{2};
  std::vector<p2p::AddrInfo> js_nodes_;
  std::vector<std::shared_ptr<p2p::Host>> hosts_;
  std::vector<std::shared_ptr<kad::Dht>> dhts_;
};

TEST_F(KadInterop, EachSideKeepsTheOtherInItsRoutingTable) {
  EXPECT_TRUE(OursHas(0, js_nodes_[0].id));
  EXPECT_TRUE(OursHas(0, js_nodes_[1].id));
  EXPECT_TRUE(OursHas(1, js_nodes_[0].id));
  EXPECT_TRUE(JsHas(0, hosts_[0]->ID()));
  EXPECT_TRUE(JsHas(0, hosts_[1]->ID()));
  EXPECT_TRUE(JsHas(1, hosts_[0]->ID()));
}

TEST_F(KadInterop, ValuesPutOnEitherSideAreFoundFromTheOther) {
  ASSERT_TRUE(OursHas(1, js_nodes_[0].id));
  ASSERT_TRUE(JsHas(1, hosts_[0]->ID()));

  // Ours puts; the js node that never met ours[1]'s neighbours directly reads it.
  const std::string from_cpp = TsValue(100, "from-cpp");
  auto put = Await(pool_.At(0), dhts_[1]->PutValue("/talvenor/interop-cpp", from_cpp, In(20s)));
  ASSERT_TRUE(put) << put.error().message();
  auto got = js_.Call({{"cmd", "get"}, {"node", 1}, {"key", "/talvenor/interop-cpp"}});
  ASSERT_TRUE(got.at("ok").as_bool()) << boost::json::serialize(got);
  EXPECT_EQ(got.at("value").as_string(), from_cpp);

  // js puts; ours reads, through the network (nothing is held locally).
  const std::string from_js = TsValue(50, "from-js");
  auto jput =
      js_.Call({{"cmd", "put"}, {"node", 1}, {"key", "/talvenor/interop-js"}, {"value", from_js}});
  ASSERT_TRUE(jput.at("ok").as_bool()) << boost::json::serialize(jput);
  auto ours = Await(pool_.At(1), dhts_[1]->GetValue("/talvenor/interop-js", In(20s)));
  ASSERT_TRUE(ours) << ours.error().message();
  EXPECT_EQ(*ours, from_js);

  // A newer record put from js loses to the older one ours holds: oldest wins on both sides.
  auto newer = js_.Call({{"cmd", "put"},
                         {"node", 0},
                         {"key", "/talvenor/interop-cpp"},
                         {"value", TsValue(300, "newer")}});
  (void)newer;  // js may refuse it locally or remotely; either way the old record must win
  ours = Await(pool_.At(0), dhts_[0]->GetValue("/talvenor/interop-cpp", In(20s)));
  ASSERT_TRUE(ours) << ours.error().message();
  EXPECT_EQ(*ours, from_cpp);
  got = js_.Call({{"cmd", "get"}, {"node", 1}, {"key", "/talvenor/interop-cpp"}});
  ASSERT_TRUE(got.at("ok").as_bool()) << boost::json::serialize(got);
  EXPECT_EQ(got.at("value").as_string(), from_cpp);
}

}  // namespace
}  // namespace talvenor::interop
