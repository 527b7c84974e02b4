/*
 * Drives the comment store through signed comments on a clock that moves only when a test advances
 * it, so waits can be compared to the millisecond. The fixture publishes a channel "chan" at
 * version 0 and a post in it; tests that change the moderation publish the channel again under a
 * higher version. The tests cover the limiter's waits, the checks on first versions, the rules for
 * later versions and channels whose names share a prefix. The last test drives the limiter
 * directly.
 */
#include "internal/channels/comments.h"

#include <gtest/gtest.h>

#include <memory>

#include "internal/channels/detail/testing.h"

namespace talvenor::channels {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Identity;
using testing::ItemFields;

class CommentStoreTest : public ::testing::Test {
 protected:
  // The lambda reads now_ on each call, so Advance takes effect at once. now_ is declared before
  // stores_ and is therefore initialized first; keep that order.
  CommentStoreTest() : stores_([this] { return now_; }) {}

  void SetUp() override {
    Channel("chan", true, 0, {});
    ItemFields post;
    post.id = "post";
    post.author = admin_.pubkey;
    ASSERT_TRUE(stores_.posts->Put(testing::SignPost(post, admin_)));
  }
  // A channel that exists already needs a version above its stored one, or the store refuses the
  // snapshot as stale.
  void Channel(const std::string& id, bool comments, int64_t slow, std::vector<std::string> banned,
               int64_t version = 0) {
    testing::SnapshotFields fields;
    fields.channel_id = id;
    fields.version = version;
    fields.created_by = admin_.pubkey;
    fields.admins = {admin_.pubkey};
    fields.comments_enabled = comments;
    fields.slow_mode_seconds = slow;
    fields.banned = std::move(banned);
    auto s = testing::SignSnapshot(fields, admin_);
    ASSERT_TRUE(stores_.channels->Put(s.snapshot_json, s.sig_b64));
  }
  ItemFields Comment(std::string id, const Identity& author, std::string parent = "post") {
    ItemFields fields;
    fields.id = std::move(id);
    fields.parent_post_id = std::move(parent);
    fields.author = author.pubkey;
    return fields;
  }
  // The comment's refusal (nullptr when accepted) and the wait it carried.
  std::pair<Status, milliseconds> Put(const ItemFields& fields, const Identity& signer,
                                      const std::string& session = {}) {
    // Starts at zero so that a refusal that carries no wait shows as zero.
    milliseconds wait{0};
    auto put = stores_.comments->Put(testing::SignComment(fields, signer), session, &wait);
    if (!put) return {put.error(), wait};
    return {platform::Ok(), wait};
  }
  void Advance(seconds s) { now_ += s; }

  platform::WallTime now_ = platform::WallTime(seconds(1700000000));
  testing::Stores stores_;
  Identity admin_ = Identity::Generate();
  Identity user_ = Identity::Generate();
};

TEST_F(CommentStoreTest, OneAuthorWaitsBetweenCommentsInAChannel) {
  struct Case {
    const char* name;
    int64_t slow_mode;
    seconds elapsed;
    const Error* want;
    milliseconds wait;
  };
  // Without slow mode the gap is 10 s, so 9 s leave 1 s and exactly 10 s is enough. Slow mode of
  // 60 s leaves 51 s after 9 s. Slow mode of 12 s leaves 1 s after 11 s, which is short enough to
  // be reported as ErrRateLimited.
  const std::vector<Case> cases = {
      {"no slow mode, 9 s", 0, seconds(9), &ErrRateLimited(), milliseconds(1000)},
      {"slow mode 60 s, 9 s", 60, seconds(9), &ErrSlowMode(), milliseconds(51000)},
      {"slow mode 12 s, 11 s", 12, seconds(11), &ErrRateLimited(), milliseconds(1000)},
      {"no slow mode, 10 s", 0, seconds(10), nullptr, milliseconds(0)},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new author for each case keeps the gap of the case before from reaching into this one.
    Identity author = Identity::Generate();
    // SetUp stored version 0, so the pre-increment starts at 1 and goes up with each case; the
    // same number keeps the comment IDs apart.
    Channel("chan", true, c.slow_mode, {}, ++n);
    ASSERT_TRUE(Put(Comment("a" + std::to_string(n), author), author).first) << c.name;
    Advance(c.elapsed);
    auto [st, wait] = Put(Comment("b" + std::to_string(n), author), author);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name;
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(*c.want)) << c.name << ": " << st.error().message();
    EXPECT_EQ(wait, c.wait) << c.name;
  }
}

TEST_F(CommentStoreTest, FiftyCommentsAnHourAcrossChannelsAndFreshKeysOfOneSession) {
  Channel("other", true, 0, {});
  ItemFields post;
  post.id = "post";
  post.channel_id = "other";
  post.author = admin_.pubkey;
  ASSERT_TRUE(stores_.posts->Put(testing::SignPost(post, admin_)));
  for (int i = 0; i < 50; ++i) {
    ItemFields c = Comment("c" + std::to_string(i), user_);
    // The channels alternate, so with 5 s steps each of them sees the author every 10 s and the
    // gap rule stays satisfied.
    c.channel_id = i % 2 ? "chan" : "other";
    ASSERT_TRUE(Put(c, user_).first) << i;
    Advance(seconds(5));
  }
  Advance(seconds(10));
  auto [st, wait] = Put(Comment("c50", user_), user_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrRateLimited()));
  // The loop moves the clock by 50 x 5 = 250 s and the step after it by 10 s. The first comment,
  // made at 0 s, leaves the hour at 3600 s, so 3340 s remain. The last comment in "chan" is 15 s
  // old, so the gap is not what refuses this one.
  EXPECT_EQ(wait, std::chrono::duration_cast<milliseconds>(std::chrono::hours(1) - seconds(260)));

  // One session signing each comment with a fresh key is the same commenter.
  Identity session = Identity::Generate();
  Identity first = Identity::Generate();
  ASSERT_TRUE(Put(Comment("s0", first), first, session.pubkey).first);
  Identity fresh = Identity::Generate();
  // No time has passed since "s0", so the full gap of 10 s is left, although this signing key has
  // not commented before.
  auto [again, gap] = Put(Comment("s1", fresh), fresh, session.pubkey);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrRateLimited()));
  EXPECT_EQ(gap, milliseconds(10000));
}

TEST_F(CommentStoreTest, ModerationAndParentChecksOfFirstVersions) {
  Identity banned = Identity::Generate();
  Identity session_of_banned = banned;
  Identity alias = Identity::Generate();
  Channel("closed", false, 0, {});
  // Version 1, because SetUp published version 0 of this channel.
  Channel("chan", true, 0, {banned.pubkey}, 1);
  ItemFields gone;
  gone.id = "gone";
  gone.author = admin_.pubkey;
  gone.version = 2;
  gone.deleted = true;
  ItemFields gone_v1 = gone;
  gone_v1.version = 1;
  gone_v1.deleted = false;
  // The post is stored live first and then replaced by its deleted version 2, so the parent exists
  // but is marked deleted.
  ASSERT_TRUE(stores_.posts->Put(testing::SignPost(gone_v1, admin_)));
  ASSERT_TRUE(stores_.posts->Put(testing::SignPost(gone, admin_)));

  ItemFields closed = Comment("k1", user_);
  closed.channel_id = "closed";
  ItemFields nowhere = Comment("k2", user_);
  nowhere.channel_id = "nowhere";
  EXPECT_TRUE(Put(closed, user_).first.error().Is(ErrCommentsDisabled()));
  EXPECT_TRUE(Put(nowhere, user_).first.error().Is(ErrUnknownChannel()));
  EXPECT_TRUE(Put(Comment("k3", banned), banned).first.error().Is(ErrBannedInChannel()));
  // The signer is not on the ban list; the session key alone causes the refusal.
  EXPECT_TRUE(Put(Comment("k4", alias), alias, session_of_banned.pubkey)
                  .first.error()
                  .Is(ErrBannedInChannel()));
  // ErrUnknownPost shows that the limiter let the comment through, since the parent is looked up
  // after it.
  EXPECT_TRUE(Put(Comment("k5", user_, "gone"), user_).first.error().Is(ErrUnknownPost()));
  // The refused comment on the deleted post still used the slot.
  EXPECT_TRUE(Put(Comment("k6", user_), user_).first.error().Is(ErrRateLimited()));
}

TEST_F(CommentStoreTest, EditsComeFromTheAuthorOrAnAdmin) {
  ASSERT_TRUE(Put(Comment("c1", user_), user_).first);
  Identity stranger = Identity::Generate();
  ItemFields v2 = Comment("c1", user_);
  v2.version = 2;
  v2.deleted = true;
  // The clock stands still in this test: later versions do not pass the limiter, so no waits are
  // needed between them.
  EXPECT_TRUE(Put(v2, stranger).first.error().Is(ErrNotAuthorOrAdmin()));
  EXPECT_TRUE(Put(v2, admin_).first);
  EXPECT_TRUE(Put(v2, admin_).first.error().Is(ErrStaleVersion()));
  ItemFields moved = v2;
  moved.version = 3;
  // One millisecond gives a different key, yet the stored comment is found by its ID and the
  // change is noticed.
  moved.created_at_ms += 1;
  EXPECT_TRUE(Put(moved, user_).first.error().Is(ErrImmutableFieldChanged()));
  ItemFields unknown = Comment("c9", user_);
  // With nothing stored under this ID only version 1 can be accepted.
  unknown.version = 2;
  EXPECT_TRUE(Put(unknown, user_).first.error().Is(ErrStaleVersion()));

  auto page = stores_.comments->List("chan", "post", 0, 10);
  ASSERT_TRUE(page);
  // The accepted version took the place of the first one; the refused ones added nothing.
  ASSERT_EQ(page->comments.size(), 1u);
  EXPECT_NE(page->comments[0].find("\"deleted\":true"), std::string::npos);
  // Marking a comment deleted leaves its text readable by ID.
  EXPECT_EQ(stores_.comments->TextByID("chan", "c1").value(), std::optional<std::string>("hello"));
}

TEST_F(CommentStoreTest, ChannelsSharingAPrefixKeepTheirComments) {
  Channel("chan/post", true, 0, {});
  ItemFields post;
  post.id = "x";
  post.channel_id = "chan/post";
  post.author = admin_.pubkey;
  ASSERT_TRUE(stores_.posts->Put(testing::SignPost(post, admin_)));
  ItemFields theirs = Comment("t1", user_, "x");
  theirs.channel_id = "chan/post";
  ASSERT_TRUE(Put(theirs, user_).first);
  Advance(seconds(10));
  ASSERT_TRUE(Put(Comment("m1", user_), user_).first);

  // The prefix "chan/post/" also begins the key of "t1", which lies under "chan/post/x/". Only
  // "m1" has the digits directly after the prefix, so one comment is listed.
  EXPECT_EQ(stores_.comments->List("chan", "post", 0, 10).value().comments.size(), 1u);
  EXPECT_FALSE(stores_.comments->TextByID("chan", "t1").value().has_value());
  ASSERT_TRUE(stores_.comments->DeleteChannel("chan"));
  EXPECT_EQ(stores_.comments->Count().value(), 1u);
  EXPECT_TRUE(stores_.comments->TextByID("chan/post", "t1").value().has_value());
}

TEST(LimiterTest, SubscriptionsAreLimitedAndIdleKeysForgotten) {
  platform::WallTime now{std::chrono::seconds(1700000000)};
  Limiter limiter([&now] { return now; });
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(limiter.AllowSubscribe("k").allowed) << i;
  auto refused = limiter.AllowSubscribe("k");
  EXPECT_FALSE(refused.allowed);
  // The 20 accepted calls all happened at this same instant, so the wait is the full hour.
  EXPECT_EQ(refused.retry_after, std::chrono::hours(1));
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(limiter.AllowComment("c", "key" + std::to_string(i), 0).allowed);
  }
  // The total equals 1 for the subscriber "k" plus 2 for each of the 100 comment keys.
  EXPECT_EQ(limiter.TrackedKeys(), 201u);
  now += std::chrono::hours(2);
  EXPECT_TRUE(limiter.AllowSubscribe("fresh").allowed);
  // After two hours the old entries no longer matter; the next call drops them and only "fresh" is
  // left.
  EXPECT_EQ(limiter.TrackedKeys(), 1u);
  EXPECT_TRUE(Limiter({}, true).AllowSubscribe("k").allowed);
}

}  // namespace
}  // namespace talvenor::channels
