// The real node binary and stock js-libp2p gossipsub peers (StrictSign) on a channel's posts
// topic: the js peers receive the posts clients publish on the node, the node takes a valid post
// a js peer publishes and notifies its subscriber, and what the node refuses it does not relay to
// the other js peer, which reaches the first only through the node.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/channels/detail/testing.h"
#include "platform/json/json.h"
#include "tests/interop/js_peer.h"
#include "tests/support/client.h"
#include "tests/support/multinode/multinode.h"

namespace talvenor::interop {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;
using channels::testing::ItemFields;
using channels::testing::SnapshotFields;
using testsupport::Client;
using testsupport::Identity;

constexpr const char* kChannel = "jschan01";
constexpr const char* kTopic = "/talvenor/channel/jschan01/posts";

std::unique_ptr<Client> Connect(int port, const Identity& id) {
  auto c = tests::multinode::ConnectReady(port, id);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return c ? std::move(*c) : nullptr;
}

// The reply type, or the refusal's reason.
std::string Ask(Client& c, const std::string& type, const std::string& payload) {
  static int n = 0;
  auto f = c.Request(type, payload, "i" + std::to_string(++n), 30s);
  if (!f) return "no reply: " + f.error().message();
  return f->type == "channel_error" ? f->PayloadString("reason") : f->type;
}

ItemFields Post(const std::string& id, const Identity& author, int64_t created) {
  ItemFields f;
  f.id = id;
  f.channel_id = kChannel;
  f.author = author.pubkey;
  f.created_at_ms = created;
  f.text = "text of " + id;
  return f;
}

// The topic message that carries a post, as the nodes send it.
std::string PostMsg(const std::string& post_json) {
  return json::Writer().String("post_json", post_json).Text();
}

// The post ID of the next "channel_post_notify" the client is sent, "" when none comes.
std::string NotifiedPost(Client& c, std::chrono::milliseconds timeout) {
  auto f = c.AwaitPush("deliver_message", timeout);
  if (!f) return "";
  auto env = json::Reader::Parse(f->payload);
  if (!env) return "bad envelope";
  std::string kind, payload, post_id;
  env->String("kind", &kind);
  env->Bytes("payload", &payload);
  if (kind != "channel_post_notify") return "kind " + kind;
  if (auto n = json::Reader::Parse(payload)) n->String("post_id", &post_id);
  return post_id;
}

TEST(NodeGossipInterop, JsPeersAndTheNodeExchangeChannelPosts) {
  JsPeer js("gossip_peer.mjs", {"2"});
  ASSERT_TRUE(js.ok()) << js.error();
  auto net = tests::multinode::MultiNode::Start(TALVENOR_NODE_BIN, 1);
  ASSERT_TRUE(net.ok()) << net.error;
  const std::string id = net.member(0).peer_id, addr = net.member(0).p2p_addr;
  const int port = net.node(0).port;

  // The admin creates the channel on the node, which joins its topics; bob subscribes there.
  const Identity alice = Identity::Generate(), bob = Identity::Generate();
  auto admin = Connect(port, alice);
  auto sub = Connect(port, bob);
  ASSERT_TRUE(admin && sub);
  SnapshotFields state;
  state.channel_id = kChannel;
  state.created_by = alice.pubkey;
  state.admins = {alice.pubkey};
  auto snap = channels::testing::SignSnapshot(state, alice);
  ASSERT_EQ(Ask(*admin, "channel_state_publish",
                json::Writer()
                    .String("channel_id", kChannel)
                    .String("snapshot_json", snap.snapshot_json)
                    .String("sig_b64", snap.sig_b64)
                    .Text()),
            "channel_state_publish_ack");
  ASSERT_EQ(Ask(*sub, "channel_subscribe", json::Writer().String("channel_id", kChannel).Text()),
            "channel_subscribe_ack");

  // Both js peers join the posts topic and dial the node; they do not know each other.
  ASSERT_TRUE(js.Call({{"cmd", "subscribe"}, {"topic", kTopic}}).at("ok").as_bool());
  for (int n = 0; n < 2; ++n) {
    auto dial = js.Call({{"cmd", "dial"}, {"node", n}, {"addr", addr}});
    ASSERT_TRUE(dial.at("ok").as_bool()) << boost::json::serialize(dial);
  }
  auto meshed = [&](int n) {
    for (int i = 0; i < 100; ++i) {
      auto r = js.Call({{"cmd", "peers"}, {"node", n}, {"topic", kTopic}});
      if (r.at("ok").as_bool()) {
        for (const auto& p : r.at("mesh").as_array()) {
          if (p.as_string() == id) return true;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  ASSERT_TRUE(meshed(0));
  ASSERT_TRUE(meshed(1));
  auto arrived = [&](int n, const std::string& data, std::chrono::milliseconds timeout) {
    return js.WaitEvent(
        [&](const boost::json::object& e) {
          return e.at("event") == "message" && e.at("node").to_number<int>() == n &&
                 e.at("topic") == kTopic && e.at("data").as_string() == data &&
                 e.at("from").as_string() == id;
        },
        timeout);
  };

  // A client's post on the node reaches both js peers exactly as published, from the node.
  const std::string ours = channels::testing::SignPost(Post("p1", alice, 1700000000000), alice);
  ASSERT_EQ(Ask(*admin, "channel_post_publish",
                json::Writer().String("channel_id", kChannel).String("post_json", ours).Text()),
            "channel_post_publish_ack");
  EXPECT_EQ(NotifiedPost(*sub, 10s), "p1");
  EXPECT_TRUE(arrived(0, PostMsg(ours), 20s));
  EXPECT_TRUE(arrived(1, PostMsg(ours), 20s));

  // js peer 0 publishes a post by someone who is no admin, then a valid one by the admin.
  const Identity mallory = Identity::Generate();
  const std::string forged =
      PostMsg(channels::testing::SignPost(Post("p2", mallory, 1700000000001), mallory));
  const std::string valid =
      PostMsg(channels::testing::SignPost(Post("p3", alice, 1700000000002), alice));
  for (const std::string& data : {forged, valid}) {
    auto pub = js.Call({{"cmd", "publish"}, {"node", 0}, {"topic", kTopic}, {"data", data}});
    ASSERT_TRUE(pub.at("ok").as_bool()) << boost::json::serialize(pub);
  }
  // The node stores the valid one and tells its subscriber.
  EXPECT_EQ(NotifiedPost(*sub, 20s), "p3");
  EXPECT_TRUE(net.process(0).WaitForLine("gossip OnPost ch=jschan01 drop: not_admin", 20s))
      << net.process(0).Stderr();
  auto page = sub->Request("channel_posts_fetch",
                           json::Writer().String("channel_id", kChannel).Text(), "page", 20s);
  ASSERT_TRUE(page);
  std::vector<std::string> ids;
  if (auto r = json::Reader::Parse(page->payload)) {
    std::vector<std::string_view> posts;
    r->RawList("posts", &posts);
    for (std::string_view p : posts) {
      std::string post_id;
      if (auto doc = json::Reader::Parse(p)) doc->String("post_id", &post_id);
      ids.push_back(post_id);
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"p1", "p3"})) << page->payload;

  // js peer 1 hears of js peer 0's valid post through the node only, and never of the forged
  // one, not even through the gossip rounds that follow.
  const auto from_js0 = [&](const std::string& data) {
    const std::string author =
        js.ready().at("nodes").as_array().at(0).as_object().at("peer").as_string().c_str();
    return [&, data, author](const boost::json::object& e) {
      return e.at("event") == "message" && e.at("node").to_number<int>() == 1 &&
             e.at("data").as_string() == data && e.at("from").as_string() == author;
    };
  };
  EXPECT_TRUE(js.WaitEvent(from_js0(valid), 20s));
  EXPECT_FALSE(js.WaitEvent(from_js0(forged), 4s));
  EXPECT_EQ(NotifiedPost(*sub, 1s), "");
}

}  // namespace
}  // namespace talvenor::interop
