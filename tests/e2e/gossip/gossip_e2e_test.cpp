// Channel replication between five real nodes on loopback (A to E, chained by their bootstrap
// peers): posts, edits and deletions published on A reach subscribers on E; a comment one node's
// own rules refuse stays off that node while the others keep it; a post for a channel a node no
// longer holds is dropped there; and a node started late catches up an edited state and the
// newest posts from a node that provides the channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/channels/detail/testing.h"
#include "internal/tombstones/tombstones.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"
#include "tests/support/channels/channels.h"
#include "tests/support/client.h"
#include "tests/support/multinode/suite.h"
#include "tests/support/process/node.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;
using channels::testing::ItemFields;
using channels::testing::SnapshotFields;
using testsupport::Client;
using testsupport::Identity;
using Clock = std::chrono::steady_clock;

constexpr size_t kA = 0, kE = 4;

struct Reply {
  std::string type;
  std::string reason;  // of "channel_error"
  std::string payload;
};

std::string NextReqId() {
  static int n = 0;
  return "g" + std::to_string(++n);
}

Reply Ask(Client& c, const std::string& type, const std::string& payload) {
  auto f = c.Request(type, payload, NextReqId(), 40s);
  if (!f) return {"no reply: " + f.error().message(), "", ""};
  return {f->type, f->PayloadString("reason"), f->payload};
}

std::unique_ptr<Client> Connect(int port, const Identity& id) {
  auto c = tests::multinode::ConnectReady(port, id);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return c ? std::move(*c) : nullptr;
}

// Retries until check holds or the timeout passes; replication is asynchronous.
bool Eventually(const std::function<bool()>& check, Clock::duration timeout = 20s) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (check()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(250ms);
  }
}

std::string ChannelPayload(const std::string& channel) {
  return json::Writer().String("channel_id", channel).Text();
}

std::string PublishState(Client& c, const SnapshotFields& fields, const Identity& signer) {
  return testsupport::PublishState(c, fields, signer, NextReqId(), 40s);
}

// "channel_post_publish" or "channel_comment_publish" of a signed document: the reply type, or
// the refusal's reason.
std::string PublishItem(Client& c, const std::string& type, const std::string& member,
                        const std::string& channel, const std::string& doc) {
  Reply r = Ask(c, type, json::Writer().String("channel_id", channel).String(member, doc).Text());
  return r.type == "channel_error" ? r.reason : r.type;
}
std::string PublishPost(Client& c, const ItemFields& post, const Identity& signer) {
  return PublishItem(c, "channel_post_publish", "post_json", post.channel_id,
                     channels::testing::SignPost(post, signer));
}
std::string PublishComment(Client& c, const ItemFields& comment, const Identity& signer) {
  return PublishItem(c, "channel_comment_publish", "comment_json", comment.channel_id,
                     channels::testing::SignComment(comment, signer));
}

// A node that meets the channel first fetches it from a provider found in the DHT; the provider
// record of a node that has just joined can take a moment to be found.
std::string Subscribe(Client& c, const std::string& channel) {
  Reply r;
  for (int attempt = 0; attempt < 8; ++attempt) {
    r = Ask(c, "channel_subscribe", ChannelPayload(channel));
    if (r.reason != "not_found") break;
    std::this_thread::sleep_for(1s);
  }
  return r.type == "channel_error" ? r.reason : r.type;
}

struct Item {
  std::string id;
  int64_t version = 0;
  bool deleted = false;
  std::string text;
  bool operator==(const Item&) const = default;
};

// The items of a posts or comments page, in page order.
std::vector<Item> PageItems(const std::string& payload, std::string_view list,
                            std::string_view id_member) {
  std::vector<Item> items;
  auto page = json::Reader::Parse(payload);
  if (!page) return items;
  std::vector<std::string_view> docs;
  page->RawList(list, &docs);
  for (std::string_view doc : docs) {
    auto r = json::Reader::Parse(doc);
    if (!r) continue;
    Item it;
    r->String(id_member, &it.id);
    r->Int64("version", &it.version);
    r->Bool("deleted", &it.deleted);
    r->String("text", &it.text);
    items.push_back(std::move(it));
  }
  return items;
}

std::vector<Item> FetchPosts(Client& c, const std::string& channel) {
  Reply r = Ask(c, "channel_posts_fetch",
                json::Writer().String("channel_id", channel).Int("limit", 200).Text());
  EXPECT_EQ(r.type, "channel_posts_page") << r.payload;
  return PageItems(r.payload, "posts", "post_id");
}

std::vector<Item> FetchComments(Client& c, const std::string& channel, const std::string& post) {
  Reply r = Ask(c, "channel_comments_fetch",
                json::Writer().String("channel_id", channel).String("parent_post_id", post).Text());
  EXPECT_EQ(r.type, "channel_comments_page") << r.payload;
  return PageItems(r.payload, "comments", "comment_id");
}

// The version of the stored state, -1 when the node has none.
int64_t StateVersion(Client& c, const std::string& channel) {
  Reply r = Ask(c, "channel_state_fetch", ChannelPayload(channel));
  if (r.type != "channel_state_snapshot") return -1;
  auto page = json::Reader::Parse(r.payload);
  std::string snapshot;
  if (page) page->String("snapshot_json", &snapshot);
  auto snap = json::Reader::Parse(snapshot);
  int64_t version = -1;
  if (snap) snap->Int64("version", &version);
  return version;
}

struct Notify {
  std::string channel_id, post_id, author;
  int64_t version = 0;
};

// The next "channel_post_notify" delivered to the client, if one comes in time.
std::optional<Notify> NextNotify(Client& c, Clock::duration timeout = 20s) {
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    auto f = c.AwaitPush("deliver_message", std::max(left, 1ms));
    if (!f) return std::nullopt;
    auto env = json::Reader::Parse(f->payload);
    if (!env) continue;
    std::string kind, payload;
    env->String("kind", &kind);
    env->Bytes("payload", &payload);
    if (kind != "channel_post_notify") continue;
    auto r = json::Reader::Parse(payload);
    if (!r) continue;
    Notify n;
    r->String("channel_id", &n.channel_id);
    r->String("post_id", &n.post_id);
    r->String("author_pub_key", &n.author);
    r->Int64("post_version", &n.version);
    return n;
  }
  return std::nullopt;
}

class GossipNet : public tests::multinode::SharedNodes<5> {
 protected:
  // A channel created on A by alice (comments on), with one subscriber on each of B to E.
  void CreateWithSubscribers(const std::string& channel) {
    admin_ = Connect(Port(kA), alice_);
    ASSERT_TRUE(admin_);
    ASSERT_EQ(PublishState(*admin_, State(channel, 0), alice_), "channel_state_publish_ack");
    for (size_t i = 1; i < net_->size(); ++i) {
      subs_.push_back(Identity::Generate());
      auto c = Connect(Port(i), subs_.back());
      ASSERT_TRUE(c);
      ASSERT_EQ(Subscribe(*c, channel), "channel_subscribe_ack") << "node " << i;
      subscribers_.push_back(std::move(c));
    }
  }
  Client& SubscriberAt(size_t node) { return *subscribers_[node - 1]; }

  SnapshotFields State(const std::string& channel, int64_t version) const {
    SnapshotFields f;
    f.channel_id = channel;
    f.version = version;
    f.created_by = alice_.pubkey;
    f.admins = {alice_.pubkey};
    f.name = "Channel v" + std::to_string(version);
    return f;
  }
  ItemFields Post(const std::string& channel, std::string id, int64_t created) const {
    ItemFields f;
    f.id = std::move(id);
    f.channel_id = channel;
    f.author = alice_.pubkey;
    f.created_at_ms = created;
    return f;
  }

  Identity alice_ = Identity::Generate();  // creator and only admin
  std::unique_ptr<Client> admin_;          // alice on A
  std::vector<Identity> subs_;
  std::vector<std::unique_ptr<Client>> subscribers_;  // on B, C, D, E
};

TEST_F(GossipNet, PostsEditsAndDeletionsPublishedOnAReachE) {
  const std::string ch = "postchan";
  CreateWithSubscribers(ch);
  if (HasFatalFailure()) return;

  ItemFields post = Post(ch, "p1", 1700000000000);
  struct Step {
    const char* what;
    int64_t version;
    std::string text;
    bool deleted;
  };
  const Step steps[] = {
      {"new post", 1, "first words", false},
      {"edit", 2, "second thoughts", false},
      {"deletion", 3, "", true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    post.version = step.version;
    post.text = step.text;
    post.deleted = step.deleted;
    ASSERT_EQ(PublishPost(*admin_, post, alice_), "channel_post_publish_ack");
    // Every subscriber, the one on E included, hears of this version once.
    for (size_t node = 1; node < net_->size(); ++node) {
      auto n = NextNotify(SubscriberAt(node));
      ASSERT_TRUE(n) << "node " << node << " sent no notification";
      EXPECT_EQ(n->channel_id, ch);
      EXPECT_EQ(n->post_id, "p1");
      EXPECT_EQ(n->version, step.version);
      EXPECT_EQ(n->author, alice_.pubkey);
    }
    const std::vector<Item> want{{"p1", step.version, step.deleted, step.text}};
    EXPECT_EQ(FetchPosts(SubscriberAt(kE), ch), want);
  }

  // An edited state travels too.
  ASSERT_EQ(PublishState(*admin_, State(ch, 1), alice_), "channel_state_publish_ack");
  EXPECT_TRUE(Eventually([&] { return StateVersion(SubscriberAt(kE), ch) == 1; }));
  // The publisher's own node sends nothing back to its author.
  EXPECT_FALSE(NextNotify(*admin_, 1s));
}

TEST_F(GossipNet, ACommentOneNodeRefusesStaysOffThatNodeOnly) {
  const std::string ch = "modchan1";
  CreateWithSubscribers(ch);
  if (HasFatalFailure()) return;
  ASSERT_EQ(PublishPost(*admin_, Post(ch, "p1", 1700000000000), alice_),
            "channel_post_publish_ack");
  for (size_t node = 1; node < net_->size(); ++node) ASSERT_TRUE(NextNotify(SubscriberAt(node)));

  // Carol's attempt on E uses up her turn in this channel there (E's limiter lets one comment of
  // an author per channel every 10 seconds), although E refuses the comment itself.
  const Identity carol = Identity::Generate();
  auto carol_e = Connect(Port(kE), carol);
  ASSERT_TRUE(carol_e);
  ItemFields stray;
  stray.id = "c0";
  stray.channel_id = ch;
  stray.parent_post_id = "no-such-post";
  stray.author = carol.pubkey;
  ASSERT_EQ(PublishComment(*carol_e, stray, carol), "unknown_post");

  // The same author comments through A, where she has not commented yet: A and the nodes between
  // keep it, E's rules refuse it.
  auto carol_a = Connect(Port(kA), carol);
  ASSERT_TRUE(carol_a);
  ItemFields comment = stray;
  comment.id = "c1";
  comment.parent_post_id = "p1";
  comment.text = "nice";
  ASSERT_EQ(PublishComment(*carol_a, comment, carol), "channel_comment_publish_ack");
  const std::vector<Item> kept{{"c1", 1, false, "nice"}};
  for (size_t node = 1; node < kE; ++node) {
    EXPECT_TRUE(Eventually([&] { return FetchComments(SubscriberAt(node), ch, "p1") == kept; }))
        << "node " << node;
  }
  EXPECT_TRUE(
      net_->process(kE).WaitForLine("gossip OnComment ch=" + ch + " drop: rate_limited", 20s))
      << net_->process(kE).Stderr();
  EXPECT_TRUE(FetchComments(SubscriberAt(kE), ch, "p1").empty());
}

TEST_F(GossipNet, APostForAChannelTheNodeNoLongerHoldsIsDropped) {
  const std::string ch = "gonechan";
  CreateWithSubscribers(ch);
  if (HasFatalFailure()) return;
  // The creator's deletion on E is E's alone: E stays on the channel's topics without the
  // channel.
  const int64_t at = 1700000000123;
  Reply del = Ask(SubscriberAt(kE), "channel_delete",
                  json::Writer()
                      .String("id", ch)
                      .Int("deleted_at_ms", at)
                      .String("sig_b64", platform::encoding::RawUrlEncode(
                                             alice_.Sign(tombstones::DeletionInput(ch, at))))
                      .Text());
  ASSERT_EQ(del.type, "channel_delete_ack") << del.payload;

  ASSERT_EQ(PublishPost(*admin_, Post(ch, "p1", 1700000000000), alice_),
            "channel_post_publish_ack");
  for (size_t node = 1; node < kE; ++node) {
    auto n = NextNotify(SubscriberAt(node));
    ASSERT_TRUE(n) << "node " << node;
    EXPECT_EQ(n->post_id, "p1");
  }
  EXPECT_TRUE(
      net_->process(kE).WaitForLine("gossip OnPost ch=" + ch + " drop: unknown_channel", 20s))
      << net_->process(kE).Stderr();
  EXPECT_TRUE(FetchPosts(SubscriberAt(kE), ch).empty());
  EXPECT_FALSE(NextNotify(SubscriberAt(kE), 1s));
  EXPECT_EQ(Ask(SubscriberAt(kE), "channel_state_fetch", ChannelPayload(ch)).type,
            "channel_deleted");
}

// A sixth node started after the channel has a history, joined to D only.
class LateNode {
 public:
  explicit LateNode(const tests::multinode::Member& via) {
    tests::process::NodeOptions o;
    o.args = {"--bootstrap-peer", via.p2p_addr};
    node_ = tests::process::StartNode(TALVENOR_NODE_BIN, dir_.path(), std::move(o));
    if (!node_.process) {
      error = node_.error;
      return;
    }
    if (!node_.process->WaitForLine("bootstrap-peer: connected " + via.peer_id, 90s)) {
      error = "late node did not join:\n" + node_.process->Stderr();
    }
  }
  ~LateNode() {
    if (node_.process) node_.process->Stop(30s);
  }
  int port() const { return node_.port; }

  std::string error;

 private:
  tests::process::TempDir dir_;
  tests::process::RunningNode node_;
};

TEST_F(GossipNet, ALateNodeCatchesUpTheEditedStateAndTheNewestPosts) {
  admin_ = Connect(Port(kA), alice_);
  ASSERT_TRUE(admin_);
  const std::string ch = "latechan", big = "bigchan1";
  for (const std::string& id : {ch, big}) {
    for (int64_t v = 0; v <= 2; ++v) {
      ASSERT_EQ(PublishState(*admin_, State(id, v), alice_), "channel_state_publish_ack");
    }
  }
  // 55 small posts, of which two are edited: the one that stays in the newest 50 is caught up
  // at its edited version.
  std::vector<Item> newest;
  for (int i = 0; i < 55; ++i) {
    std::string id = "p" + std::to_string(100 + i);
    ItemFields p = Post(ch, id, 1700000000000 + i);
    ASSERT_EQ(PublishPost(*admin_, p, alice_), "channel_post_publish_ack");
    if (i == 2 || i == 53) {
      p.version = 3;
      p.text = "edited";
      ASSERT_EQ(PublishPost(*admin_, p, alice_), "channel_post_publish_ack");
    }
    if (i >= 5) newest.push_back({id, p.version, false, p.text});
  }
  // 40 posts of 60 KiB: 50 of them do not fit one catch-up answer of 2 MiB, so it carries the
  // newest that do.
  std::vector<std::string> big_ids;
  for (int i = 0; i < 40; ++i) {
    ItemFields p = Post(big, "b" + std::to_string(100 + i), 1700000000000 + i);
    p.text = std::string(60 * 1024, 'x');
    ASSERT_EQ(PublishPost(*admin_, p, alice_), "channel_post_publish_ack");
    big_ids.push_back(p.id);
  }

  LateNode late(net_->member(3));
  ASSERT_TRUE(late.error.empty()) << late.error;
  const Identity frank = Identity::Generate();
  auto f = Connect(late.port(), frank);
  ASSERT_TRUE(f);

  ASSERT_EQ(Subscribe(*f, ch), "channel_subscribe_ack");
  EXPECT_EQ(StateVersion(*f, ch), 2);
  EXPECT_EQ(FetchPosts(*f, ch), newest);

  ASSERT_EQ(Subscribe(*f, big), "channel_subscribe_ack");
  EXPECT_EQ(StateVersion(*f, big), 2);
  std::vector<Item> got = FetchPosts(*f, big);
  EXPECT_GE(got.size(), 25u);
  EXPECT_LT(got.size(), big_ids.size());
  std::vector<std::string> got_ids;
  for (const Item& it : got) got_ids.push_back(it.id);
  EXPECT_EQ(got_ids, std::vector<std::string>(big_ids.end() - got_ids.size(), big_ids.end()));

  // Joined now, the late node hears of what follows.
  ASSERT_EQ(PublishPost(*admin_, Post(ch, "p200", 1700000001000), alice_),
            "channel_post_publish_ack");
  auto n = NextNotify(*f);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->post_id, "p200");
}

}  // namespace
}  // namespace talvenor
