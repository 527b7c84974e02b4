// Channels on one real node driven by WebSocket clients: state published and edited by admins,
// posts with their notifications, moderated comments, reports and hidden items, and the creator's
// signed deletion.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/channels/detail/testing.h"
#include "internal/reports/reports.h"
#include "internal/tombstones/tombstones.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"
#include "tests/support/channels/channels.h"
#include "tests/support/client.h"
#include "tests/support/process/node.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;
using channels::testing::ItemFields;
using channels::testing::SnapshotFields;
using tests::process::Process;
using tests::process::TempDir;
using testsupport::Client;
using testsupport::Frame;
using testsupport::Identity;

// Runs a node process with its own storage directory for each test and checks what clients see
// over their sessions. Fixture helpers turn a request into a Reply or a single string, so a test
// compares an ack type and a refusal reason in the same way. Snapshots, posts and comments are
// built from field structs, signed with a chosen identity and sent over a chosen session, which
// lets signer and sender differ. A channel must have a published state before subscriptions and
// posts are accepted, so the tests begin with one. Notifications arrive as pushes on subscribed
// clients and are read in order.
struct Reply {
  std::string type;
  std::string reason;  // of "channel_error" / "report_error"
  std::string payload;
};

class ChannelsE2E : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override { Stop(); }

  void Start() {
    // The data directory lies inside dir_, which outlives the process, so a Stop followed by Start
    // brings up a node on the same stores. The port is taken from the new process each time, and
    // clients have to connect again.
    auto node = tests::process::StartNode(TALVENOR_NODE_BIN, dir_.path(),
                                          {.env = {{"STORAGE_PATH", dir_.Path("data")}}});
    port_ = node.port;
    node_ = std::move(node.process);
    // A fatal failure here returns from Start alone; when it happens under SetUp, gtest skips the
    // test body and still runs TearDown.
    ASSERT_NE(node_, nullptr) << node.error;
  }
  void Stop() {
    // The null check lets TearDown run after a failed start or after a test has already stopped
    // the node itself.
    if (node_) node_->Stop(30s);
    node_.reset();
  }

  std::unique_ptr<Client> Connect(const Identity& id) {
    auto c = Client::Connect(static_cast<uint16_t>(port_), id, "dev1", 10s);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (!c) return nullptr;
    // Registered with the Router once a request is answered.
    auto pong = (*c)->Request("ping", "", "ready", 10s);
    EXPECT_TRUE(pong && pong->type == "pong");
    return std::move(*c);
  }

  Reply Ask(Client& c, const std::string& type, const std::string& payload) {
    // The counter belongs to the fixture and not to the client, so request IDs run "r1", "r2" and
    // so on across all sessions of a test and differ from the fixed "ready" used by Connect.
    auto f = c.Request(type, payload, "r" + std::to_string(++req_), 15s);
    // A failed request is reported in the type field, so a comparison with the expected ack fails
    // and prints the transport error.
    if (!f) return {"no reply: " + f.error().message(), "", ""};
    return {f->type, f->PayloadString("reason"), f->payload};
  }
  // "channel_state_publish_ack" or the refusal's reason.
  std::string PublishState(Client& c, const SnapshotFields& fields, const Identity& signer) {
    // The qualifier is needed: an unqualified call would find this member instead of the shared
    // helper.
    return testsupport::PublishState(c, fields, signer, "r" + std::to_string(++req_), 15s);
  }
  std::string PublishPost(Client& c, const std::string& post_json,
                          const std::string& channel = "chan") {
    Reply r =
        Ask(c, "channel_post_publish",
            json::Writer().String("channel_id", channel).String("post_json", post_json).Text());
    // Refusal reason and ack type share one return value; any other reply, including "no reply:
    // ...", comes back as its type and so fails the comparison visibly.
    return r.type == "channel_error" ? r.reason : r.type;
  }
  Reply PublishComment(Client& c, const std::string& comment_json) {
    return Ask(
        c, "channel_comment_publish",
        json::Writer().String("channel_id", "chan").String("comment_json", comment_json).Text());
  }
  std::string Subscribe(Client& c) {
    Reply r = Ask(c, "channel_subscribe", R"({"channel_id":"chan"})");
    return r.type == "channel_error" ? r.reason : r.type;
  }
  // The IDs (under id_member) of the items of a page reply.
  static std::vector<std::string> PageIds(const Reply& r, std::string_view list,
                                          std::string_view id_member) {
    // An unparsable payload gives an empty list. An item that does not parse still adds an empty
    // ID, so the result has one entry per listed item and an exact comparison notices it.
    std::vector<std::string> ids;
    auto page = json::Reader::Parse(r.payload);
    if (!page) return ids;
    // These are views, not copies, so they are used only while the reply and its reader are alive.
    std::vector<std::string_view> items;
    page->RawList(list, &items);
    for (std::string_view item : items) {
      auto doc = json::Reader::Parse(item);
      std::string id;
      if (doc) doc->String(id_member, &id);
      ids.push_back(id);
    }
    return ids;
  }
  SnapshotFields StateFields(int64_t version, std::vector<std::string> admins) {
    SnapshotFields fields;
    fields.version = version;
    // The creator is Alice whoever signs, so a test changes only the signer to see whether an edit
    // is allowed. The banned list and the channel ID keep their defaults unless the caller sets
    // them.
    fields.created_by = alice_.pubkey;
    fields.admins = std::move(admins);
    return fields;
  }
  ItemFields Post(std::string id, int64_t created = 1700000000000) {
    ItemFields fields;
    fields.id = std::move(id);
    // The author stays Alice even when someone else signs: Bob's edit of "p1" and Carol's attempt
    // at "p3" both name her, and the signer's rights decide.
    fields.author = alice_.pubkey;
    fields.created_at_ms = created;
    return fields;
  }
  // The post notification in a delivered envelope, or "" when none came.
  static std::string NotifiedPostId(Client& c, std::chrono::milliseconds timeout = 10s) {
    auto f = c.AwaitPush("deliver_message", timeout);
    if (!f) return "";
    auto env = json::Reader::Parse(f->payload);
    std::string kind, payload;
    env->String("kind", &kind);
    env->Bytes("payload", &payload);
    // A different kind is returned as text rather than as "", so it cannot pass for silence in the
    // checks that expect no notification.
    if (kind != "channel_post_notify") return "kind " + kind;
    auto notify = json::Reader::Parse(payload);
    std::string post_id;
    if (notify) notify->String("post_id", &post_id);
    return post_id;
  }

  // Declared before node_, so it is destroyed after it and the directory is still there while the
  // process goes away.
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> node_;
  int req_ = 0;
  Identity alice_ = Identity::Generate();  // the creator
  Identity bob_ = Identity::Generate();
  Identity carol_ = Identity::Generate();
};

TEST_F(ChannelsE2E, AdminsEditTheStateAndSubscribersHearOfPosts) {
  auto alice = Connect(alice_);
  auto bob = Connect(bob_);
  auto carol = Connect(carol_);
  ASSERT_TRUE(alice && bob && carol);

  // No state has been published yet, so there is no channel to subscribe to.
  EXPECT_EQ(Subscribe(*carol), "not_found");
  EXPECT_EQ(PublishState(*alice, StateFields(0, {alice_.pubkey}), alice_),
            "channel_state_publish_ack");
  // Bob's snapshot lists himself as admin, but his right is judged by the stored version 0, which
  // names only Alice. The refusal does not use up the number: Alice publishes version 1 next, and
  // Bob's version 2 then passes.
  EXPECT_EQ(PublishState(*bob, StateFields(1, {alice_.pubkey, bob_.pubkey}), bob_), "not_admin");
  EXPECT_EQ(PublishState(*alice, StateFields(1, {alice_.pubkey, bob_.pubkey}), alice_),
            "channel_state_publish_ack");
  EXPECT_EQ(PublishState(*bob, StateFields(2, {alice_.pubkey, bob_.pubkey}), bob_),
            "channel_state_publish_ack");
  EXPECT_EQ(PublishState(*carol, StateFields(3, {carol_.pubkey}), carol_), "not_admin");
  // The signature is Alice's and valid for "elsewhere"; only the channel named in the request
  // differs from the one inside the snapshot.
  SnapshotFields other = StateFields(0, {alice_.pubkey});
  other.channel_id = "elsewhere";
  auto foreign_state = channels::testing::SignSnapshot(other, alice_);
  EXPECT_EQ(Ask(*alice, "channel_state_publish",
                json::Writer()
                    .String("channel_id", "chan")
                    .String("snapshot_json", foreign_state.snapshot_json)
                    .String("sig_b64", foreign_state.sig_b64)
                    .Text())
                .reason,
            "bad_json");

  Reply state = Ask(*carol, "channel_state_fetch", R"({"channel_id":"chan"})");
  ASSERT_EQ(state.type, "channel_state_snapshot");
  // Signing the same fields again rebuilds the text Bob sent as version 2. Equality shows that it
  // is stored unchanged and that the refused snapshots after it left no trace.
  auto expected =
      channels::testing::SignSnapshot(StateFields(2, {alice_.pubkey, bob_.pubkey}), bob_);
  auto payload = json::Reader::Parse(state.payload);
  std::string stored;
  payload->String("snapshot_json", &stored);
  EXPECT_EQ(stored, expected.snapshot_json);

  for (Client* c : {alice.get(), bob.get(), carol.get()})
    EXPECT_EQ(Subscribe(*c), "channel_subscribe_ack");
  EXPECT_EQ(PublishPost(*alice, channels::testing::SignPost(Post("p1"), alice_)),
            "channel_post_publish_ack");
  EXPECT_EQ(NotifiedPostId(*bob), "p1");
  EXPECT_EQ(NotifiedPostId(*carol), "p1");
  // An edit by another admin notifies too, the publisher excepted.
  ItemFields edit = Post("p1");
  edit.version = 2;
  edit.text = "edited";
  EXPECT_EQ(PublishPost(*bob, channels::testing::SignPost(edit, bob_)), "channel_post_publish_ack");
  // Had Alice been notified of her own first post, this call would read that notice and the edit's
  // would turn up in the 500 ms wait below, since both carry "p1".
  EXPECT_EQ(NotifiedPostId(*alice), "p1");
  EXPECT_EQ(NotifiedPostId(*carol), "p1");
  EXPECT_EQ(NotifiedPostId(*bob, 1s), "");
  EXPECT_EQ(NotifiedPostId(*alice, 500ms), "");  // its first notice is not repeated

  // A post of another channel sent in this channel's name is refused.
  ItemFields foreign = Post("p2");
  foreign.channel_id = "elsewhere";
  EXPECT_EQ(PublishPost(*alice, channels::testing::SignPost(foreign, alice_)), "bad_json");
  ItemFields big = Post("big");
  // The text alone is 65536 bytes and the JSON around it adds more. Texts of 60000 bytes are
  // accepted in the stalled subscriber test, so the limit is crossed between the two.
  big.text = std::string(65536, 'x');
  EXPECT_EQ(PublishPost(*alice, channels::testing::SignPost(big, alice_)), "too_large");
  EXPECT_EQ(PublishPost(*carol, channels::testing::SignPost(Post("p3"), carol_)),
            "not_author_or_admin");
}

TEST_F(ChannelsE2E, CommentsPassModerationAndHiddenItemsLeaveThePages) {
  auto alice = Connect(alice_);
  auto carol = Connect(carol_);
  ASSERT_TRUE(alice && carol);
  SnapshotFields fields = StateFields(0, {alice_.pubkey});
  fields.banned = {bob_.pubkey};
  ASSERT_EQ(PublishState(*alice, fields, alice_), "channel_state_publish_ack");
  // Creation times of 1000 and 2000 ms are chosen so that the paging cursor checked after the
  // restart can be worked out by hand.
  ASSERT_EQ(PublishPost(*alice, channels::testing::SignPost(Post("p1", 1000), alice_)),
            "channel_post_publish_ack");
  ASSERT_EQ(PublishPost(*alice, channels::testing::SignPost(Post("p2", 2000), alice_)),
            "channel_post_publish_ack");

  auto comment = [&](const std::string& id, const Identity& author) {
    ItemFields c;
    c.id = id;
    c.parent_post_id = "p1";
    c.author = author.pubkey;
    return channels::testing::SignComment(c, author);
  };
  EXPECT_EQ(PublishComment(*carol, comment("c1", carol_)).type, "channel_comment_publish_ack");
  Reply again = PublishComment(*carol, comment("c2", carol_));
  EXPECT_EQ(again.reason, "rate_limited");
  auto wait = json::Reader::Parse(again.payload);
  int64_t retry_after_ms = 0;
  wait->Int64("retry_after_ms", &retry_after_ms);
  // The refusal must tell the client how long to wait: more than nothing and at most ten seconds.
  EXPECT_GT(retry_after_ms, 0);
  EXPECT_LE(retry_after_ms, 10000);
  // Carol's session signing as banned Bob is Bob's comment, refused.
  Identity bob_key = bob_;
  EXPECT_EQ(PublishComment(*carol, comment("c3", bob_key)).reason, "banned_in_channel");
  Reply comments =
      Ask(*alice, "channel_comments_fetch", R"({"channel_id":"chan","parent_post_id":"p1"})");
  // Only "c1" is listed, so neither the rate-limited "c2" nor the banned "c3" was stored.
  EXPECT_EQ(PageIds(comments, "comments", "comment_id"), std::vector<std::string>{"c1"});

  EXPECT_EQ(Ask(*carol, "report_publish",
                R"({"target_kind":"post","channel_id":"chan","target_id":"p1","reason":"spam"})")
                .type,
            "report_ack");
  EXPECT_EQ(Ask(*carol, "report_publish",
                R"({"target_kind":"user","channel_id":"chan","target_id":"p1","reason":"spam"})")
                .reason,
            "bad_target");

  // A moderator hides the reported post and comment (in the report store, the node stopped).
  Stop();
  {
    // The node has to be stopped first, and the store is closed at the end of this block before
    // Start, so the two never have the file open together.
    auto db = platform::kv::Db::Open(dir_.Path("data/reports.db"), 0600, 2s, {});
    ASSERT_TRUE(db) << db.error().message();
    auto store = reports::Store::NewStore(std::move(*db)).value();
    // One entry: the acknowledged report was kept and the one with the bad target was not.
    ASSERT_EQ(store->List().value().size(), 1u);
    ASSERT_TRUE(store->Hide("chan", "p1"));
    ASSERT_TRUE(store->Hide("chan", "c1"));
  }
  Start();
  auto reader = Connect(carol_);
  ASSERT_TRUE(reader);
  Reply last = Ask(*reader, "channel_posts_fetch", R"({"channel_id":"chan"})");
  EXPECT_EQ(PageIds(last, "posts", "post_id"), std::vector<std::string>{"p2"});
  // With a limit of 1 the page covers only "p1", created at 1000, which is hidden. The list is
  // empty, yet the cursor moves to 1000 + 1 = 1001, so a reader can go on to "p2" instead of
  // asking for the same page again.
  Reply page =
      Ask(*reader, "channel_posts_fetch", R"({"channel_id":"chan","since_ms":1,"limit":1})");
  EXPECT_TRUE(PageIds(page, "posts", "post_id").empty());
  EXPECT_NE(page.payload.find("\"next_since_ms\":1001"), std::string::npos) << page.payload;
  comments =
      Ask(*reader, "channel_comments_fetch", R"({"channel_id":"chan","parent_post_id":"p1"})");
  EXPECT_TRUE(PageIds(comments, "comments", "comment_id").empty()) << comments.payload;
}

TEST_F(ChannelsE2E, TheCreatorsSignedDeletionLeavesATombstone) {
  auto alice = Connect(alice_);
  auto bob = Connect(bob_);
  ASSERT_TRUE(alice && bob);
  ASSERT_EQ(PublishState(*alice, StateFields(0, {alice_.pubkey, bob_.pubkey}), alice_),
            "channel_state_publish_ack");
  ASSERT_EQ(Subscribe(*bob), "channel_subscribe_ack");
  // The time is part of the signed input as well as of the JSON, so each value of at needs its own
  // signature.
  auto deletion = [](const Identity& signer, int64_t at) {
    return json::Writer()
        .String("id", "chan")
        .Int("deleted_at_ms", at)
        .String("sig_b64", platform::encoding::RawUrlEncode(
                               signer.Sign(tombstones::DeletionInput("chan", at))))
        .Text();
  };
  // Bob is an admin here, which is not enough to delete. The next request goes over his session
  // too but carries Alice's signature and is accepted: the signature counts, not the session.
  EXPECT_EQ(Ask(*bob, "channel_delete", deletion(bob_, 5)).reason, "not_creator");
  EXPECT_EQ(Ask(*bob, "channel_delete", deletion(alice_, 5)).type, "channel_delete_ack");
  EXPECT_EQ(Ask(*bob, "channel_delete", deletion(alice_, 6)).type, "channel_delete_ack");

  Reply fetched = Ask(*bob, "channel_state_fetch", R"({"channel_id":"chan"})");
  ASSERT_EQ(fetched.type, "channel_deleted");
  // The second deletion, at 6, was acknowledged without replacing the first, so the time is still
  // 5.
  EXPECT_NE(fetched.payload.find("\"deleted_at_ms\":5"), std::string::npos) << fetched.payload;
  EXPECT_EQ(PublishState(*alice, StateFields(1, {alice_.pubkey}), alice_), "deleted");
  EXPECT_EQ(PublishPost(*alice, channels::testing::SignPost(Post("p1"), alice_)),
            "unknown_channel");
  Reply count = Ask(*bob, "channel_subs_count", R"({"channel_id":"chan"})");
  // Bob subscribed before the deletion, so a count of 0 shows that his subscription went with the
  // channel.
  EXPECT_NE(count.payload.find("\"count\":0"), std::string::npos) << count.payload;
}

TEST_F(ChannelsE2E, AStalledSubscriberDoesNotHoldUpTheOthers) {
  auto alice = Connect(alice_);
  ASSERT_TRUE(alice);
  ASSERT_EQ(PublishState(*alice, StateFields(0, {alice_.pubkey}), alice_),
            "channel_state_publish_ack");
  // A page of big posts, larger than any socket buffer, is on its way to each stalled subscriber
  // when it stops reading: its connection's writes then wait for their deadline.
  for (int i = 0; i < 200; ++i) {
    // Two hundred texts of 60000 bytes make 12,000,000 bytes for each page requested below.
    ItemFields big = Post("big" + std::to_string(i), 1000 + i);
    big.text = std::string(60000, 'x');
    ASSERT_EQ(PublishPost(*alice, channels::testing::SignPost(big, alice_)),
              "channel_post_publish_ack");
  }
  // Subscribers are notified in key order: the stalled ones, more of them than routes were ever
  // let run side by side, come first.
  constexpr size_t kStalled = 17, kOthers = 4;
  std::vector<Identity> ids;
  for (size_t i = 0; i < kStalled + kOthers; ++i) ids.push_back(Identity::Generate());
  // Keys are random, so sorting them by pubkey is what puts the stalled clients, indexes 0 to 16,
  // ahead of the four others at 17 to 20.
  std::sort(ids.begin(), ids.end(),
            [](const Identity& a, const Identity& b) { return a.pubkey < b.pubkey; });
  std::vector<std::unique_ptr<Client>> stalled, others;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto& group = i < kStalled ? stalled : others;
    group.push_back(Connect(ids[i]));
    ASSERT_TRUE(group.back());
    ASSERT_EQ(Subscribe(*group.back()), "channel_subscribe_ack");
    if (i >= kStalled) continue;
    // Send does not wait for the reply, so the page is still under way when reading stops. The
    // subscription comes earlier because its ack has to be read.
    ASSERT_TRUE(
        group.back()->Send("channel_posts_fetch", R"({"channel_id":"chan","limit":200})", "f"));
    group.back()->StopReading();
  }
  ASSERT_TRUE(alice->Request("ping", "", "between", 10s));

  ASSERT_EQ(PublishPost(*alice, channels::testing::SignPost(Post("p1"), alice_)),
            "channel_post_publish_ack");
  for (auto& c : others) EXPECT_EQ(NotifiedPostId(*c), "p1");
  // Every other subscriber had its notice while the stalled connections were still waiting.
  EXPECT_EQ(node_->Stderr().find("disconnected mid-send"), std::string::npos);
}

}  // namespace
}  // namespace talvenor
