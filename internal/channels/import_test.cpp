// What other nodes send: channels and posts that were edited before this node saw them, and the
// rules that still hold for them.
#include <gtest/gtest.h>

#include "internal/channels/detail/testing.h"
#include "internal/channels/requests.h"

namespace talvenor::channels {
namespace {

using testing::Identity;
using testing::ItemFields;
using testing::SignPost;
using testing::SnapshotFields;

// Gives each test empty stores and three identities. StateFields lists creator_ and admin_ as
// admins; stranger_ has no rights unless a test grants them.
class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tombstones get a database of their own in the same temporary directory. A failed open ends
    // the set-up here, before tombs_ would be used as null.
    auto t = tombstones::Store::NewStore(stores_.dir.path() + "/tombstones.db");
    ASSERT_TRUE(t) << t.error().message();
    tombs_ = *t;
  }
  SnapshotFields StateFields(std::string id, int64_t version) {
    SnapshotFields s;
    s.channel_id = std::move(id);
    s.version = version;
    s.created_by = creator_.pubkey;
    s.admins = {creator_.pubkey, admin_.pubkey};
    return s;
  }
  // The ID asked for is passed apart from the one in the snapshot, so a test can play a node that
  // answers with another channel.
  Status State(const std::string& asked, const SnapshotFields& fields, const Identity& signer) {
    auto s = testing::SignSnapshot(fields, signer);
    auto r = ImportState(*stores_.channels, tombs_.get(), asked, s.snapshot_json, s.sig_b64);
    if (!r) return r.error();
    return platform::Ok();
  }
  Status Post(const ItemFields& fields, const Identity& signer) {
    auto r = ImportPost(*stores_.channels, *stores_.posts, tombs_.get(), SignPost(fields, signer));
    if (!r) return r.error();
    return platform::Ok();
  }
  // A null want means success. The assertion leaves only this function, so the cases after a
  // failed one still run, and the name tells which one failed.
  static void Expect(const Status& st, const Error* want, const char* name) {
    if (want == nullptr) {
      EXPECT_TRUE(st) << name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << name;
      EXPECT_TRUE(st.error().Is(*want)) << name << ": " << st.error().message();
    }
  }

  testing::Stores stores_;
  std::shared_ptr<tombstones::Store> tombs_;
  Identity creator_ = Identity::Generate();
  Identity admin_ = Identity::Generate();
  Identity stranger_ = Identity::Generate();
};

TEST_F(ImportTest, AnEditedChannelIsTakenFromItsCurrentSnapshot) {
  // The stranger is creator, only admin and signer at once, so the snapshot is consistent in
  // itself although creator_ and admin_ have no part in it.
  SnapshotFields self_admin = StateFields("c3", 4);
  self_admin.created_by = stranger_.pubkey;
  self_admin.admins = {stranger_.pubkey};
  struct Case {
    const char* name;
    std::string asked;
    SnapshotFields fields;
    const Identity* signer;
    const Error* want;
  };
  // The cases share one store and depend on their order. The first two must store nothing, then c1
  // goes to version 5, refuses 3 and moves on to 6.
  const Case cases[] = {
      {"signer outside its admins", "c1", StateFields("c1", 5), &stranger_, &ErrNotAdmin()},
      {"another channel than asked", "c2", StateFields("c1", 5), &admin_, &ErrBadJson()},
      {"version 5 by an admin", "c1", StateFields("c1", 5), &admin_, nullptr},
      {"then an older one", "c1", StateFields("c1", 3), &admin_, &ErrStaleVersion()},
      {"then a newer one", "c1", StateFields("c1", 6), &creator_, nullptr},
      {"version 0 keeps the creator rule", "c2", StateFields("c2", 0), &admin_, &ErrBadV0Creator()},
      // Its own admins vouch for it, as for a version 0 from its creator.
      {"a stranger's own channel", "c3", self_admin, &stranger_, nullptr},
  };
  for (const auto& c : cases) Expect(State(c.asked, c.fields, *c.signer), c.want, c.name);
  // Version 6 shows that the newer snapshot replaced version 5.
  EXPECT_EQ(stores_.channels->GetSnapshot("c1").value()->version, 6);
  // A client still cannot start a channel past version 0.
  auto s = testing::SignSnapshot(StateFields("c4", 2), admin_);
  // The signer is a listed admin and c4 is not stored yet, so the version is what gets this
  // refused.
  EXPECT_TRUE(stores_.channels->Put(s.snapshot_json, s.sig_b64).error().Is(ErrStaleVersion()));
}

TEST_F(ImportTest, EditedPostsAreTakenFromAdminsOfAKnownLiveChannel) {
  ASSERT_TRUE(State("chan", StateFields("chan", 0), creator_));
  // The author is creator_ unless a case changes it, so signing with admin_ gives an edit by
  // someone other than the author.
  auto item = [&](std::string id, int64_t version, std::string channel = "chan") {
    ItemFields s;
    s.id = std::move(id);
    s.channel_id = std::move(channel);
    s.author = creator_.pubkey;
    s.version = version;
    return s;
  };
  // Both stranger posts are signed by their own author but fail at different checks. Version 1
  // passes the author check and stops at the admin check, while version 3 needs an admin signer
  // from the start.
  ItemFields strangers = item("p4", 1);
  strangers.author = stranger_.pubkey;
  ItemFields strangers_edit = item("p5", 3);
  strangers_edit.author = stranger_.pubkey;
  struct Case {
    const char* name;
    ItemFields fields;
    const Identity* signer;
    const Error* want;
  };
  // Version 3 of p1 has to come before version 2, which is stale only because 3 is already stored.
  const Case cases[] = {
      {"version 3 by its author", item("p1", 3), &creator_, nullptr},
      {"version 2 by another admin", item("p2", 2), &admin_, nullptr},
      {"older than the stored one", item("p1", 2), &creator_, &ErrStaleVersion()},
      {"version 2 by a stranger", item("p3", 2), &stranger_, &ErrNotAuthorOrAdmin()},
      {"version 1 of a non-admin", strangers, &stranger_, &ErrNotAdmin()},
      {"a non-admin's own later version", strangers_edit, &stranger_, &ErrNotAuthorOrAdmin()},
      {"unknown channel", item("p6", 2, "nowhere"), &creator_, &ErrUnknownChannel()},
  };
  for (const auto& c : cases) Expect(Post(c.fields, *c.signer), c.want, c.name);
  // Only p1 and p2 were accepted; the second try at p1 added nothing.
  EXPECT_EQ(stores_.posts->Count().value(), 2u);
  // A client's first post is still version 1.
  EXPECT_TRUE(stores_.posts->Put(SignPost(item("p7", 2), creator_)).error().Is(ErrStaleVersion()));
}

TEST_F(ImportTest, TheCreatorsTombstoneBarsStateAndPosts) {
  // The channel is stored before its tombstone exists, since afterwards its state would be
  // refused.
  ASSERT_TRUE(State("chan", StateFields("chan", 0), creator_));
  ASSERT_TRUE(tombs_->Put("chan", tombstones::Record{creator_.pubkey, 1, "sig"}));
  // The defaults make this version 1 of p1 in "chan", signed by an author who is an admin, so
  // without the tombstone it would be accepted.
  ItemFields p;
  p.author = creator_.pubkey;
  Expect(Post(p, creator_), &ErrDeleted(), "post of a deleted channel");
  // Version 1 is newer than the stored 0, so the refusal cannot come from a stale version.
  Expect(State("chan", StateFields("chan", 1), creator_), &ErrDeleted(),
         "state of a deleted channel");
  // A channel not stored here is barred by its snapshot's creator's tombstone too.
  ASSERT_TRUE(tombs_->Put("gone", tombstones::Record{creator_.pubkey, 1, "sig"}));
  Expect(State("gone", StateFields("gone", 3), admin_), &ErrDeleted(), "unknown deleted channel");
  // A stranger's tombstone of the same ID bars nothing.
  ASSERT_TRUE(tombs_->Put("other", tombstones::Record{stranger_.pubkey, 1, "sig"}));
  Expect(State("other", StateFields("other", 2), admin_), nullptr, "stranger's tombstone");
}

}  // namespace
}  // namespace talvenor::channels
