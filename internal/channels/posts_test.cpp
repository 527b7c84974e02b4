/*
 * Exercises PostStore with signed posts: who may publish and edit, which texts are refused,
 * paging, channels whose IDs share a prefix, and trimming. The fixture holds the stores and three
 * identities, and its helpers sign a channel snapshot, fill in a post's fields, and sign and store
 * the post. GoogleTest builds a fresh fixture for each test, so nothing carries over between
 * tests, but within one the posts stored earlier decide how later ones are judged.
 */
#include "internal/channels/posts.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/channels/detail/testing.h"
#include "platform/json/json.h"

namespace talvenor::channels {
namespace {

using testing::Identity;
using testing::ItemFields;
using testing::SignPost;

// admin_ and admin2_ are admins of each channel that CreateChannel makes, while user_ is an admin
// of none, so a test picks the rights it needs by picking the signer.
class PostStoreTest : public ::testing::Test {
 protected:
  explicit PostStoreTest(size_t max_posts = kNodeMaxPostsPerChannel) : stores_({}, max_posts) {}

  // The channel has to exist before the first post, since Put refuses a post for an unknown
  // channel.
  void SetUp() override { CreateChannel("chan"); }
  void CreateChannel(const std::string& id) {
    testing::SnapshotFields fields;
    fields.channel_id = id;
    fields.created_by = admin_.pubkey;
    fields.admins = {admin_.pubkey, admin2_.pubkey};
    auto s = testing::SignSnapshot(fields, admin_);
    ASSERT_TRUE(stores_.channels->Put(s.snapshot_json, s.sig_b64));
  }
  // The author is admin_ unless a test overwrites it; fields not set here, such as the version,
  // keep the defaults of ItemFields.
  ItemFields Item(std::string id, int64_t created, std::string channel = "chan") {
    ItemFields fields;
    fields.id = std::move(id);
    fields.channel_id = std::move(channel);
    fields.author = admin_.pubkey;
    fields.created_at_ms = created;
    return fields;
  }
  // The signer is passed apart from fields.author, so a test can sign a post with a key that is
  // not its author's.
  Status Put(const ItemFields& fields, const Identity& signer) {
    auto put = stores_.posts->Put(SignPost(fields, signer));
    if (!put) return put.error();
    return platform::Ok();
  }
  static std::string IdOf(const std::string& text) {
    auto r = platform::json::Reader::Parse(text);
    std::string id;
    r->String("post_id", &id);
    return id;
  }
  static std::vector<std::string> Ids(const std::vector<std::string>& texts) {
    std::vector<std::string> ids;
    for (const auto& t : texts) ids.push_back(IdOf(t));
    return ids;
  }

  testing::Stores stores_;
  Identity admin_ = Identity::Generate();
  Identity admin2_ = Identity::Generate();
  Identity user_ = Identity::Generate();
};

// The cases run in order against one store, so their sequence matters: the refused ones at the
// start leave nothing behind, "accepted" stores p1 at version 1, and the rows after it are judged
// against that post.
TEST_F(PostStoreTest, NewPostsAndEditsFollowTheirRights) {
  struct Case {
    const char* name;
    ItemFields fields;
    const Identity* signer;
    const Error* want;  // nullptr: accepted
  };
  ItemFields by_user = Item("u1", 10);
  by_user.author = user_.pubkey;
  // Version 2 is newer than the stored 1, so the staleness check passes and only the move from 10
  // to 11 can cause the refusal.
  ItemFields v2_moved = Item("p1", 11);
  v2_moved.version = 2;
  ItemFields v2_deleted = Item("p1", 10);
  v2_deleted.version = 2;
  v2_deleted.deleted = true;
  ItemFields v3_by_user = Item("p1", 10);
  v3_by_user.version = 3;
  // By the time this copy is put, version 2 is already stored, so an equal version must count as
  // stale, not only a lower one.
  ItemFields v2_again = v2_deleted;
  ItemFields first_v2 = Item("p9", 10);
  first_v2.version = 2;
  ItemFields other_channel = Item("p2", 10, "elsewhere");

  const std::vector<Case> cases = {
      {"non-admin author", by_user, &user_, &ErrNotAdmin()},
      {"admin signs for another author", by_user, &admin_, &ErrNotAuthorOrAdmin()},
      {"unknown channel", other_channel, &admin_, &ErrUnknownChannel()},
      {"first version must be 1", first_v2, &admin_, &ErrStaleVersion()},
      {"accepted", Item("p1", 10), &admin_, nullptr},
      {"edit moving the creation time", v2_moved, &admin_, &ErrImmutableFieldChanged()},
      {"another admin deletes it", v2_deleted, &admin2_, nullptr},
      {"same version again", v2_again, &admin2_, &ErrStaleVersion()},
      {"a user edits it", v3_by_user, &user_, &ErrNotAuthorOrAdmin()},
  };
  for (const Case& c : cases) {
    Status st = Put(c.fields, *c.signer);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      // Must be an ASSERT: going on with an accepted post would ask a successful Status for its
      // error.
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().Is(*c.want)) << c.name << ": " << st.error().message();
    }
  }
  auto active = stores_.posts->GetActive("chan", "p1");
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->found);
  EXPECT_TRUE(active->deleted);
  // The deleted post is still paged.
  EXPECT_EQ(Ids(stores_.posts->ListLast("chan", 10).value()), std::vector<std::string>{"p1"});
  // The deletion replaced version 1 under the same key, and the refused posts stored nothing, so
  // one entry remains.
  EXPECT_EQ(stores_.posts->Count().value(), 1u);
}

TEST_F(PostStoreTest, DocumentsThatCannotBeKeyedOrVerifiedAreRefused) {
  std::string tampered = SignPost(Item("p1", 10), admin_);
  // Changes the text after signing while keeping the JSON well formed, so the post parses and
  // fails only at the signature.
  tampered.replace(tampered.find("hello"), 5, "HELLO");
  const std::vector<std::pair<std::string, const Error*>> cases = {
      {SignPost(Item("a/b", 10), admin_), &ErrBadJson()},
      {SignPost(Item("p1", -5), admin_), &ErrBadJson()},
      {R"({"post_id":"p1","post_id":"p2"})", &ErrBadJson()},
      {tampered, &ErrBadSig()},
  };
  for (const auto& [text, want] : cases) {
    auto put = stores_.posts->Put(text);
    ASSERT_FALSE(put) << text;
    EXPECT_TRUE(put.error().Is(*want)) << put.error().message();
  }
}

TEST_F(PostStoreTest, PagesNeverLoseItemsOfOneMillisecond) {
  // Examples: [5,5,7] by 2 gives both 5s and then 7; [5,5] by 1 gives both at once.
  struct Case {
    std::vector<int64_t> created;
    size_t limit;
    std::vector<std::vector<std::string>> pages;
  };
  const std::vector<Case> cases = {
      {{5, 5, 7}, 2, {{"i0", "i1"}, {"i2"}}},
      {{5, 5}, 1, {{"i0", "i1"}}},
      {{1, 5, 5, 5, 5, 9}, 3, {{"i0"}, {"i1", "i2", "i3", "i4"}, {"i5"}}},
      {{1, 2, 3, 3}, 2, {{"i0", "i1"}, {"i2", "i3"}}},
      {{4, 4, 4, 4, 4, 4, 4}, 2, {{"i0", "i1", "i2", "i3", "i4", "i5", "i6"}}},
  };
  // Each case pages its own channel ("paged0", "paged1" and so on), so posts of earlier cases
  // cannot show up in its pages.
  int channel = 0;
  for (const Case& c : cases) {
    std::string ch = "paged" + std::to_string(channel++);
    CreateChannel(ch);
    for (size_t i = 0; i < c.created.size(); ++i) {
      // IDs rise with the index, so posts of one millisecond, which sort by ID, come back in the
      // order they were put.
      ASSERT_TRUE(Put(Item("i" + std::to_string(i), c.created[i], ch), admin_));
    }
    std::vector<std::vector<std::string>> pages;
    // Follows next_since_ms as a client would. For {1,5,5,5,5,9} by 3, the first page stops after
    // i0 because the run of 5s would not fit whole; the page from 5 then exceeds the limit to hold
    // all four, and the page from 9 ends with 0.
    int64_t since = 1;
    // Bounds the loop, so a cursor that stops advancing fails the test instead of hanging it.
    for (int guard = 0; guard < 20; ++guard) {
      auto page = stores_.posts->List(ch, since, c.limit);
      ASSERT_TRUE(page);
      pages.push_back(Ids(page->posts));
      if (page->next_since_ms == 0) break;
      EXPECT_GT(page->next_since_ms, since);
      since = page->next_since_ms;
    }
    EXPECT_EQ(pages, c.pages) << ch;
  }
}

TEST_F(PostStoreTest, AChannelWhoseIdExtendsAnotherTakesNothingOfIt) {
  // "chan/x" sorts inside "chan/"'s key range; none of its posts may count as chan's.
  CreateChannel("chan/x");
  // This ID looks like the key of a post "p" created at 5 in "chan". Its own keys continue with
  // "/", which no post ID may hold, and that tells them apart.
  CreateChannel("chan/00000000000000000005-p");
  ASSERT_TRUE(Put(Item("v1", 5), admin_));
  ASSERT_TRUE(Put(Item("v2", 6), admin_));
  // These keys lie on both sides of chan's posts: those starting "chan/0...05-p/" sort before v1,
  // those starting "chan/x/" after v2. Both ends of the range therefore hold entries that must be
  // skipped.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Put(Item("a" + std::to_string(i), 100 + i, "chan/x"), admin_));
    ASSERT_TRUE(Put(Item("b" + std::to_string(i), 100 + i, "chan/00000000000000000005-p"), admin_));
  }
  EXPECT_EQ(Ids(stores_.posts->ListLast("chan", 10).value()),
            (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(Ids(stores_.posts->List("chan", 1, 10).value().posts),
            (std::vector<std::string>{"v1", "v2"}));
  EXPECT_FALSE(stores_.posts->GetActive("chan", "a0").value().found);
  // Deleting by the bare prefix "chan/" would also take the neighbours' posts; the two counts of 3
  // below show that they stay.
  ASSERT_TRUE(stores_.posts->DeleteChannel("chan"));
  EXPECT_TRUE(stores_.posts->ListLast("chan", 10).value().empty());
  EXPECT_EQ(stores_.posts->ListLast("chan/x", 10).value().size(), 3u);
  EXPECT_EQ(stores_.posts->ListLast("chan/00000000000000000005-p", 10).value().size(), 3u);
}

// Same fixture with a limit of 3 posts per channel, small enough for a few puts to reach it.
class TrimmedPostStoreTest : public PostStoreTest {
 protected:
  TrimmedPostStoreTest() : PostStoreTest(3) {}
};

TEST_F(TrimmedPostStoreTest, NewPostsTrimTheOldestOfTheirOwnChannelOnly) {
  CreateChannel("chan/x");
  // Fills chan exactly to its limit, so one wrongly counted neighbour or edit would already push
  // p0 out.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Put(Item("p" + std::to_string(i), 10 + i), admin_));
  // A neighbour whose keys share chan's prefix fills up without touching chan.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Put(Item("x" + std::to_string(i), 1 + i, "chan/x"), admin_));
  }
  EXPECT_EQ(Ids(stores_.posts->ListLast("chan", 10).value()),
            (std::vector<std::string>{"p0", "p1", "p2"}));
  // An edit of the oldest trims nothing; a new post drops the oldest.
  ItemFields edit = Item("p0", 10);
  // p0 is the oldest post and would be the first to go if an edit counted as a new post.
  edit.version = 2;
  ASSERT_TRUE(Put(edit, admin_));
  EXPECT_EQ(stores_.posts->ListLast("chan", 10).value().size(), 3u);
  // A fourth post puts the channel one over its limit of 3, so p0 goes although it was edited
  // last: age is the creation time, not the time of the edit.
  ASSERT_TRUE(Put(Item("p3", 20), admin_));
  EXPECT_EQ(Ids(stores_.posts->ListLast("chan", 10).value()),
            (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(Ids(stores_.posts->ListLast("chan/x", 10).value()),
            (std::vector<std::string>{"x2", "x3", "x4"}));
}

}  // namespace
}  // namespace talvenor::channels
