// Channel handles across three real nodes on loopback (C dials B, B dials A): a handle registered
// at the node that serves the channel is resolved from another node, which subscribes by it and
// fetches the channel first; a channel's own state decides whether a handle still names it; the
// creator's release; the registration's bounds and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/channels/detail/testing.h"
#include "internal/handles/handles.h"
#include "platform/json/json.h"
#include "tests/support/channels/channels.h"
#include "tests/support/client.h"
#include "tests/support/directory/records.h"
#include "tests/support/multinode/suite.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;
using channels::testing::ItemFields;
using handles::ChannelHandleRecord;
using testsupport::Client;
using testsupport::ClientHandleRecord;
using testsupport::Identity;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Reply {
  std::string type;
  std::string reason;  // of "handle_error" and "channel_error"
  std::string payload;
};

// A lookup's answer.
struct Lookup {
  bool found = false;
  ChannelHandleRecord rec;
};

class HandlesNet : public tests::multinode::SharedNodes<3> {
 protected:
  std::unique_ptr<Client> Connect(size_t node, const Identity& id) {
    auto c = Client::Connect(static_cast<uint16_t>(net_->node(node).port), id, "dev1", 10s);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (!c) return nullptr;
    return std::move(*c);
  }
  Reply Ask(Client& c, const std::string& type, const std::string& payload) {
    auto f = c.Request(type, payload, "r" + std::to_string(++req_), 45s);
    if (!f) return {"no reply: " + f.error().message(), "", ""};
    return {f->type, f->PayloadString("reason"), f->payload};
  }
  // The reply type, or the reason of a refusal.
  std::string Said(const Reply& r) {
    return r.type == "handle_error" || r.type == "channel_error" ? r.reason : r.type;
  }

  std::string PublishState(Client& c, const Identity& creator, const std::string& channel,
                           const std::string& handle, int64_t version) {
    return testsupport::PublishState(
        c, testsupport::HandleChannelState(channel, creator, handle, version), creator,
        "r" + std::to_string(++req_), 45s);
  }
  std::string Register(Client& c, const ChannelHandleRecord& rec, size_t pad_to = 0) {
    std::string p = "{\"record\":" + handles::EncodeHandleRecord(rec) + "}";
    if (p.size() < pad_to) p.insert(p.size() - 1, pad_to - p.size(), ' ');
    return Said(Ask(c, "register_channel_handle", p));
  }
  std::string Release(Client& c, const Identity& creator, const std::string& handle,
                      const std::string& channel) {
    auto rel = testsupport::SignedRelease(creator, handle, channel, NowMs());
    return Said(
        Ask(c, "release_channel_handle", "{\"record\":" + handles::EncodeHandleRelease(rel) + "}"));
  }
  Lookup LookupOnce(Client& c, const std::string& handle) {
    Lookup out;
    Reply r = Ask(c, "lookup_channel_handle", json::Writer().String("handle", handle).Text());
    EXPECT_EQ(r.type, "lookup_channel_handle_result") << r.payload;
    auto doc = json::Reader::Parse(r.payload);
    if (!doc) return out;
    doc->Bool("found", &out.found);
    std::string record;
    doc->Raw("record", &record);
    if (out.found) {
      auto rec = handles::DecodeHandleRecord(record);
      EXPECT_TRUE(rec) << record;
      if (rec) out.rec = *rec;
    }
    return out;
  }
  // The registration's DHT put runs after its reply: another node may ask before it landed.
  Lookup LookupUntilFound(Client& c, const std::string& handle) {
    Lookup l;
    for (int attempt = 0; attempt < 40; ++attempt) {
      l = LookupOnce(c, handle);
      if (l.found) break;
      std::this_thread::sleep_for(250ms);
    }
    return l;
  }
  int req_ = 0;
};

TEST_F(HandlesNet, RegisteredOnAResolvedAndSubscribedFromC) {
  const Identity alice = Identity::Generate(), bob = Identity::Generate();
  auto a = Connect(0, alice);
  auto c = Connect(2, bob);
  ASSERT_TRUE(a && c);
  ASSERT_EQ(PublishState(*a, alice, "news-chan", "alice_news", 0), "channel_state_publish_ack");
  // More posts than a catch-up brings.
  for (int i = 0; i < 52; ++i) {
    ItemFields post;
    post.id = "p" + std::to_string(i);
    post.channel_id = "news-chan";
    post.author = alice.pubkey;
    post.created_at_ms = 1700000000000 + i;
    ASSERT_EQ(Said(Ask(*a, "channel_post_publish",
                       json::Writer()
                           .String("channel_id", "news-chan")
                           .String("post_json", channels::testing::SignPost(post, alice))
                           .Text())),
              "channel_post_publish_ack");
  }

  const ChannelHandleRecord rec = ClientHandleRecord(alice, "alice_news", "news-chan");
  EXPECT_EQ(Register(*a, rec, 4097), "too_large");
  ASSERT_EQ(Register(*a, rec, 4096), "register_channel_handle_ack");

  // C does not store the channel: the record comes from the DHT, pointing at A, not where the
  // client said.
  Lookup found = LookupUntilFound(*c, "alice_news");
  ASSERT_TRUE(found.found);
  EXPECT_EQ(found.rec.channel_id, "news-chan");
  EXPECT_EQ(found.rec.creator_pub_key, alice.pubkey);
  const auto& addrs = found.rec.hn_multiaddrs;
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), net_->member(0).p2p_addr), addrs.end())
      << "A's address missing from " << testing::PrintToString(addrs);
  EXPECT_EQ(std::find(addrs.begin(), addrs.end(), testsupport::ClientHandleAddrs()[0]),
            addrs.end());
  for (const std::string& addr : addrs) {
    EXPECT_TRUE(addr.ends_with("/p2p/" + net_->member(0).peer_id)) << addr;
  }
  EXPECT_EQ(Said(Ask(*c, "channel_state_fetch", R"({"channel_id":"news-chan"})")), "not_found");

  Reply sub = Ask(*c, "subscribe_by_handle", R"({"handle":"alice_news"})");
  ASSERT_EQ(sub.type, "channel_subscribe_ack") << sub.payload;
  EXPECT_EQ(sub.payload, R"({"channel_id":"news-chan","subscriber_count":1})");
  // Fetched from A before the subscription: the state and the latest 50 posts.
  EXPECT_EQ(Said(Ask(*c, "channel_state_fetch", R"({"channel_id":"news-chan"})")),
            "channel_state_snapshot");
  Reply page = Ask(*c, "channel_posts_fetch", R"({"channel_id":"news-chan","limit":200})");
  ASSERT_EQ(page.type, "channel_posts_page") << page.payload;
  auto doc = json::Reader::Parse(page.payload);
  ASSERT_TRUE(doc);
  std::vector<std::string_view> posts;
  doc->RawList("posts", &posts);
  EXPECT_EQ(posts.size(), 50u);
  bool has_latest = false;
  for (std::string_view p : posts) has_latest |= p.find("\"p51\"") != std::string_view::npos;
  EXPECT_TRUE(has_latest);
}

TEST_F(HandlesNet, TheChannelsStateDecidesAndTheCreatorReleases) {
  const Identity alice = Identity::Generate(), bob = Identity::Generate();
  auto a = Connect(0, alice);
  auto a_bob = Connect(0, bob);
  auto c = Connect(2, bob);
  ASSERT_TRUE(a && a_bob && c);
  ASSERT_EQ(PublishState(*a, alice, "tv-chan", "alice_tv", 0), "channel_state_publish_ack");
  ASSERT_EQ(PublishState(*a, alice, "tv-chan-2", "alice_tv", 0), "channel_state_publish_ack");
  ASSERT_EQ(Register(*a, ClientHandleRecord(alice, "alice_tv", "tv-chan")),
            "register_channel_handle_ack");
  ASSERT_TRUE(LookupOnce(*a, "alice_tv").found);
  ASSERT_TRUE(LookupUntilFound(*c, "alice_tv").found);
  const ChannelHandleRecord second = ClientHandleRecord(alice, "alice_tv", "tv-chan-2");
  EXPECT_EQ(Register(*a, second), "taken");

  // The channel now names another handle: its old one is no longer its own.
  ASSERT_EQ(PublishState(*a, alice, "tv-chan", "alice_tv_2", 1), "channel_state_publish_ack");
  EXPECT_FALSE(LookupOnce(*a, "alice_tv").found);

  // Only the creator releases, and only the channel the handle is registered to.
  EXPECT_EQ(Release(*a_bob, bob, "alice_tv", "tv-chan"), "not_owner");
  EXPECT_EQ(Release(*a, alice, "alice_tv", "tv-chan-2"), "not_found");
  EXPECT_EQ(Release(*a, alice, "alice_tv", "tv-chan"), "release_channel_handle_ack");
  EXPECT_EQ(Release(*a, alice, "alice_tv", "tv-chan"), "not_found");
  EXPECT_FALSE(LookupOnce(*a, "alice_tv").found);
  // C still finds the record in the DHT, but the channel it fetches from A disowns the handle.
  EXPECT_EQ(Said(Ask(*c, "subscribe_by_handle", R"({"handle":"alice_tv"})")), "not_found");
  EXPECT_FALSE(LookupOnce(*c, "alice_tv").found);
  // Released, the handle is free for the creator's other channel.
  EXPECT_EQ(Register(*a, second), "register_channel_handle_ack");
}

TEST_F(HandlesNet, ARecordForAChannelNotStoredHereIsNotOwned) {
  const Identity alice = Identity::Generate();
  auto b = Connect(1, alice);
  auto a = Connect(0, alice);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(PublishState(*a, alice, "far-chan", "alice_far", 0), "channel_state_publish_ack");
  const ChannelHandleRecord rec = ClientHandleRecord(alice, "alice_far", "far-chan");
  // B has never seen the channel, A serves it.
  EXPECT_EQ(Register(*b, rec), "not_owner");
  EXPECT_FALSE(LookupOnce(*b, "alice_far").found);
  EXPECT_EQ(Register(*a, rec), "register_channel_handle_ack");
}

}  // namespace
}  // namespace talvenor
