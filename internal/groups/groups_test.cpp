/*
 * Drives the group store and the publish, fetch and delete rules against real databases in a
 * temporary directory, using snapshots signed by freshly generated keys. The fixture's helpers
 * reduce an outcome to a short string, so a test reads as a list of requests and expected reason
 * codes. Put goes straight to the store, while Publish, Fetch and Delete pass through the request
 * rules and the tombstone store. Within a test a step is judged against what earlier steps stored,
 * so reordering steps changes the expected codes. Between fixture tests nothing is shared, because
 * gtest builds a new fixture object, and with it new keys and databases, for each.
 */
#include "internal/groups/groups.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/groups/groups_testing.h"
#include "platform/encoding/encoding.h"

namespace talvenor::groups {
namespace {

using testing::Identity;
using testing::MakeSnapshot;
using testing::Sign;
using testing::SignedSnapshot;

// The reason code of an outcome, "ok" on success, "other: <text>" for a non-refusal error.
template <class T>
std::string Code(const Result<T>& r) {
  if (r) return "ok";
  // The list must name every refusal a test expects; one left out here would come back as "other:
  // ..." and fail the comparison.
  for (const platform::Error* e :
       {&ErrBadJson(), &ErrTooLarge(), &ErrTooManyMembers(), &ErrBadSig(), &ErrStaleVersion(),
        &ErrNotAdmin(), &ErrBadV0Creator(), &ErrNotCreator(), &ErrDeleted(), &ErrNotFound()}) {
    if (r.error().Is(*e)) return e->message();
  }
  return "other: " + r.error().message();
}

class GroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/groups_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto db = platform::kv::Db::Open(dir_ + "/groups.db", 0600, std::chrono::seconds(1), {});
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    auto s = Store::NewStore(db_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
    auto t = tombstones::Store::NewStore(dir_ + "/tombstones.db");
    ASSERT_TRUE(t) << t.error().message();
    tombs_ = *t;
  }
  void TearDown() override {
    // Both databases are closed before their directory is removed, so no open file is deleted
    // underneath them.
    tombs_->Close();
    db_->Close();
    std::filesystem::remove_all(dir_);
  }

  // The bound is a parameter so that a test can ask for a limit other than the one client requests
  // get.
  std::string Put(const SignedSnapshot& s, size_t max_members = kMaxMembers) {
    return Code(store_->Put(s.json, s.sig_b64, max_members));
  }
  std::string Publish(const std::string& gid, const SignedSnapshot& s) {
    // The namespace must be spelled out, because inside the class the plain name finds this helper
    // and hides the free function.
    return Code(groups::Publish(*store_, tombs_.get(), gid, s.json, s.sig_b64));
  }
  std::string Delete(const std::string& gid, const Identity& signer, int64_t at_ms = 5000) {
    // The signature is made for the same ID and time that the request carries; tests of a mismatch
    // call DeleteSigned themselves.
    return Code(
        DeleteSigned(*store_, tombs_.get(), gid, at_ms, testing::SignDeletion(gid, at_ms, signer)));
  }
  // What a fetch shows: "deleted by <key>", the stored snapshot text, or the refusal.
  std::string Fetch(const std::string& gid) {
    auto f = groups::Fetch(*store_, tombs_.get(), gid);
    if (!f) return Code(f);
    // The tombstone is looked at before the group, so an answer that carried both would show up as
    // a deletion.
    if (f->deleted) return "deleted by " + f->deleted->deleted_by_pub_key;
    return f->group ? f->group->snapshot_json : "nothing";
  }

  std::string dir_;
  std::shared_ptr<platform::kv::Db> db_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<tombstones::Store> tombs_;
  // Keys are generated per fixture object, so expected texts must be built from these members and
  // cannot be written as constants.
  Identity creator_ = Identity::Generate(), admin_ = Identity::Generate(),
           member_ = Identity::Generate(), outsider_ = Identity::Generate();
};

TEST_F(GroupsTest, VersionAndSignerRules) {
  const std::string m = member_.pubkey;
  // Names admin_ as creator, while the stored group "g" was created by creator_. Its version 2 and
  // its signer are both acceptable, so the changed creator is what is left to refuse.
  auto moved_creator = MakeSnapshot("g", 2, admin_, admin_, {&admin_});
  // The steps form one history of group "g". Accepted versions are 0, 1 and 5: version 5 may
  // follow 1 because a version must be higher, not the next number. Version 5 lists nobody, so
  // admin_, an admin in version 1, can no longer sign version 6, even though version 6 lists
  // admin_ itself.
  struct Step {
    const char* what;
    SignedSnapshot snapshot;
    std::string want;
  } steps[] = {
      {"first version must be 0", Sign(MakeSnapshot("g", 1, creator_, creator_, {}), creator_),
       "stale_version"},
      {"version 0 only from its creator",
       Sign(MakeSnapshot("g", 0, creator_, admin_, {&admin_}), admin_), "bad_v0_creator"},
      {"the creator need not be a member",
       Sign(MakeSnapshot("g", 0, creator_, creator_, {&admin_}, {m}), creator_), "ok"},
      {"same version again", Sign(MakeSnapshot("g", 0, creator_, creator_, {}), creator_),
       "stale_version"},
      {"an unlisted creator is no admin",
       Sign(MakeSnapshot("g", 1, creator_, creator_, {&creator_}), creator_), "not_admin"},
      {"a plain member is no admin", Sign(MakeSnapshot("g", 1, creator_, member_, {}), member_),
       "not_admin"},
      {"an outsider is no admin", Sign(MakeSnapshot("g", 1, creator_, outsider_, {}), outsider_),
       "not_admin"},
      {"version 1 by a listed admin, adding the creator",
       Sign(MakeSnapshot("g", 1, creator_, admin_, {&admin_, &creator_}), admin_), "ok"},
      {"the creator stays", Sign(moved_creator, admin_), "not_creator"},
      {"an admin added by the replaced version signs",
       Sign(MakeSnapshot("g", 5, creator_, creator_, {}), creator_), "ok"},
      {"the next version is judged by the members of version 5",
       Sign(MakeSnapshot("g", 6, creator_, admin_, {&admin_}), admin_), "not_admin"},
  };
  for (const auto& s : steps) EXPECT_EQ(Put(s.snapshot), s.want) << s.what;

  // The role is matched exactly: someone listed as "admin" signs nothing.
  auto h0 = MakeSnapshot("h", 0, creator_, creator_, {});
  // Added by hand because MakeSnapshot writes just the roles "ADMIN" and "MEMBER".
  h0.members.push_back({admin_.pubkey, "admin", 1, creator_.pubkey});
  ASSERT_EQ(Put(Sign(h0, creator_)), "ok");
  EXPECT_EQ(Put(Sign(MakeSnapshot("h", 1, creator_, admin_, {&admin_}), admin_)), "not_admin");

  // The refused version 6 must have left version 5 in place. The expected text can be rebuilt
  // because MakeSnapshot uses fixed times, so equal arguments give equal JSON.
  auto stored = store_->Get("g");
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->snapshot_json,
            Sign(MakeSnapshot("g", 5, creator_, creator_, {}), creator_).json);
  // The two groups are "g" and "h"; further versions replace the stored entry and do not add to
  // the count.
  EXPECT_EQ(*store_->Count(), 2u);
}

TEST_F(GroupsTest, MemberBoundComesBeforeTheSignature) {
  auto at_bound = MakeSnapshot("big", 0, creator_, creator_, {}, testing::MemberKeys(200));
  auto over = MakeSnapshot("big", 0, creator_, creator_, {}, testing::MemberKeys(201));
  SignedSnapshot unsigned_over = Sign(over, creator_);
  // The signature belongs to another text, so the snapshot breaks two rules at once and the code
  // returned shows which is checked first.
  unsigned_over.sig_b64 = testing::SignText("something else", creator_);
  EXPECT_EQ(Put(unsigned_over), "too_many_members");
  EXPECT_EQ(Put(Sign(over, creator_)), "too_many_members");
  EXPECT_EQ(Put(Sign(at_bound, creator_)), "ok");
  // With a bound of 0 a single member is already too many, which shows that the argument decides
  // and not kMaxMembers.
  EXPECT_EQ(Put(Sign(MakeSnapshot("small", 0, creator_, creator_, {&admin_}), creator_), 0),
            "too_many_members");
}

TEST_F(GroupsTest, SignedTextIsDecodedStrictly) {
  const std::string k = creator_.pubkey;
  // The tail starts with a comma, so the body given to doc must hold at least one member. It is
  // shared by the cases so that the signer is present and a refusal comes from the body.
  const std::string tail = R"(,"signed_by_admin_pub_key":")" + k + R"(","signed_at_ms":1})";
  auto doc = [&](const std::string& body) { return "{" + body + tail; };
  // Name, creation time and members are left out, and the "plain" case is still accepted: absent
  // fields are no decoding error here.
  const std::string base = R"("group_id":"s","created_by_pub_key":")" + k + R"(","version":0)";
  const std::string member = R"({"pub_key":")" + k + R"(","role":"ADMIN"})";
  struct Case {
    const char* what;
    std::string json;
    std::string want;
  } cases[] = {
      {"plain", doc(base), "ok"},
      {"repeated field", doc(base + R"(,"version":3)"), "bad_json"},
      {"repeated unknown member", doc(base + R"(,"x":1,"x":2)"), "bad_json"},
      {"field name in another case", doc(base + R"(,"Version":3)"), "bad_json"},
      {"only a case variant",
       doc(R"("group_id":"s","created_by_pub_key":")" + k + R"(","VERSION":0)"), "bad_json"},
      {"fractional integer", doc(base + R"(,"created_at_ms":1.5)"), "bad_json"},
      {"integer with exponent",
       doc(R"("group_id":"s","created_by_pub_key":")" + k + R"(","version":0e0)"), "bad_json"},
      {"integer as text",
       doc(R"("group_id":"s","created_by_pub_key":")" + k + R"(","version":"0")"), "bad_json"},
      {"repeated field in a member", doc(base + R"(,"members":[{"pub_key":"a","pub_key":"b"}])"),
       "bad_json"},
      {"null member", doc(base + R"(,"members":[null])"), "bad_json"},
      {"member not an object", doc(base + R"(,"members":["x"])"), "bad_json"},
      {"members an object", doc(base + R"(,"members":{})"), "bad_json"},
      {"a well-formed member", doc(base + ",\"members\":[" + member + "]"), "ok"},
      {"not an object", "[1]", "bad_json"},
      {"null", "null", "bad_json"},
      {"trailing text", doc(base) + "x", "bad_json"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each accepted case gets its own group so that version 0 is always new.
    std::string json = c.json;
    // The number advances for refused cases too, so the first case uses "s1" and the second "s2".
    const std::string gid = "s" + std::to_string(++n);
    if (auto at = json.find(R"("group_id":"s")"); at != std::string::npos) {
      // 14 is the length of the text being replaced: 10 for the quoted name, 1 for the colon and 3
      // for the quoted "s". Cases without that text, such as "[1]", stay as they are.
      json.replace(at, 14, R"("group_id":")" + gid + R"(")");
    }
    // The text is signed after the ID was replaced, so the signature fits the final bytes and
    // "bad_json" can be due to the decoding alone.
    EXPECT_EQ(Put({json, testing::SignText(json, creator_)}), c.want) << c.what;
  }

  // The signature covers the bytes received: any re-formatting breaks it.
  auto snap = Sign(MakeSnapshot("f", 0, creator_, creator_, {}), creator_);
  // The added space leaves the JSON valid, hence "bad_sig" and not "bad_json".
  EXPECT_EQ(Put({snap.json + " ", snap.sig_b64}), "bad_sig");
  // The signature bytes are right, but they are written with UrlEncode where SignText uses
  // RawUrlEncode; that spelling is refused as a bad signature.
  EXPECT_EQ(Put({snap.json, platform::encoding::UrlEncode(creator_.Sign(snap.json))}), "bad_sig");
  EXPECT_EQ(Put({snap.json, snap.sig_b64 + "A"}), "bad_sig");
  auto bad_key = MakeSnapshot("f", 0, creator_, creator_, {});
  // Creator and signer are changed together, so they still match as version 0 demands and the
  // malformed key is the one thing wrong.
  bad_key.signed_by_admin_pub_key = bad_key.created_by_pub_key = creator_.pubkey + "=";
  EXPECT_EQ(Put(Sign(bad_key, creator_)), "bad_sig");

  // The name alone fills kMaxSnapshotBytes, so the members around it push the text over the bound.
  const std::string huge = doc(base + R"(,"name":")" + std::string(kMaxSnapshotBytes, 'n') + "\"");
  EXPECT_EQ(Put({huge, testing::SignText(huge, creator_)}), "too_large");
  // Version 0 of "f" is still new, which proves that none of the refused attempts above stored
  // anything.
  EXPECT_EQ(Put(snap), "ok");
}

TEST_F(GroupsTest, DeletionLeavesTheCreatorsTombstone) {
  const auto v0 = Sign(MakeSnapshot("d", 0, creator_, creator_, {&admin_}), creator_);
  EXPECT_EQ(Delete("d", creator_), "not_found");
  ASSERT_EQ(Publish("d", v0), "ok");
  EXPECT_EQ(Fetch("d"), v0.json);
  // The snapshot itself would be a valid version 1 of "d"; the request's differing ID is what
  // refuses it.
  EXPECT_EQ(Publish("other", Sign(MakeSnapshot("d", 1, creator_, admin_, {&admin_}), admin_)),
            "bad_json");

  EXPECT_EQ(Delete("d", admin_), "not_creator");
  // The creator signed the time 5001 but the request says 5000, so the signature does not cover
  // this deletion.
  EXPECT_EQ(Code(DeleteSigned(*store_, tombs_.get(), "d", 5000,
                              testing::SignDeletion("d", 5001, creator_))),
            "not_creator");
  // rfind with position 0 tests for a prefix: 0 means the code starts with "other: ", so the
  // failure is not one of the listed refusals.
  EXPECT_EQ(
      Code(DeleteSigned(*store_, nullptr, "d", 5000, testing::SignDeletion("d", 5000, creator_)))
          .rfind("other: ", 0),
      0u)
      << "without a tombstone store a deletion cannot be kept";
  // None of the failed deletions may have removed the group.
  EXPECT_EQ(Fetch("d"), v0.json);

  EXPECT_EQ(Delete("d", creator_, 5000), "ok");
  EXPECT_EQ(Fetch("d"), "deleted by " + creator_.pubkey);
  EXPECT_EQ(Publish("d", v0), "deleted") << "a replayed version 0 must not bring it back";
  // The group is gone by now, so the creator is taken from the snapshot; a higher version does not
  // get past the tombstone.
  EXPECT_EQ(Publish("d", Sign(MakeSnapshot("d", 7, creator_, admin_, {&admin_}), admin_)),
            "deleted");
  EXPECT_EQ(Delete("d", creator_, 6000), "ok") << "a repeated deletion is acknowledged";
  // The repeated deletion at 6000 must not replace the tombstone of 5000. Comparing signatures
  // works because signing the same text twice gives the same signature.
  auto tomb = tombs_->Get("d");
  ASSERT_TRUE(tomb && tomb->has_value());
  EXPECT_EQ((*tomb)->deleted_at_ms, 5000);
  EXPECT_EQ((*tomb)->sig_b64, testing::SignDeletion("d", 5000, creator_));
  EXPECT_EQ(*store_->Count(), 0u);
  EXPECT_EQ(Fetch("never"), "not_found");
}

TEST_F(GroupsTest, AStrangersTombstoneBarsOnlyTheStrangersGroup) {
  // The stranger publishes a look-alike under the victim's ID and deletes it at once.
  const Identity& stranger = outsider_;
  ASSERT_EQ(Publish("x", Sign(MakeSnapshot("x", 0, stranger, stranger, {}), stranger)), "ok");
  ASSERT_EQ(Delete("x", stranger), "ok");
  EXPECT_EQ(Publish("x", Sign(MakeSnapshot("x", 0, stranger, stranger, {}), stranger)), "deleted");

  // No group is stored under "x" at this point, so the creator named in this snapshot is compared
  // with the stranger's tombstone, and they differ.
  const auto v0 = Sign(MakeSnapshot("x", 0, creator_, creator_, {&admin_}), creator_);
  EXPECT_EQ(Publish("x", v0), "ok");
  EXPECT_EQ(Fetch("x"), v0.json);
  const auto v1 = Sign(MakeSnapshot("x", 1, creator_, admin_, {&admin_}), admin_);
  EXPECT_EQ(Publish("x", v1), "ok");

  // The creator's own deletion still counts, although the stranger's tombstone came first.
  EXPECT_EQ(Delete("x", creator_), "ok");
  // This needs the creator's tombstone to be found beside the earlier one of the stranger, so one
  // ID must be able to hold both.
  EXPECT_EQ(Publish("x", v0), "deleted");
  EXPECT_EQ(Publish("x", Sign(MakeSnapshot("x", 2, creator_, admin_, {&admin_}), admin_)),
            "deleted");

  // A tombstone someone else left for a stored group (a channel's creator, say) hides nothing.
  ASSERT_EQ(Publish("y", Sign(MakeSnapshot("y", 0, creator_, creator_, {}), creator_)), "ok");
  // Written straight into the tombstone store, since DeleteSigned would refuse a deletion that the
  // group's creator did not sign.
  ASSERT_TRUE(tombs_->Put("y", {stranger.pubkey, 1, testing::SignDeletion("y", 1, stranger)}));
  EXPECT_NE(Fetch("y").rfind("deleted", 0), 0u);
  // The creator is not listed in version 0 and so cannot sign version 1. Getting "not_admin" and
  // not "deleted" shows that the request got past the tombstone check.
  EXPECT_EQ(Publish("y", Sign(MakeSnapshot("y", 1, creator_, creator_, {}), creator_)),
            "not_admin");
}

TEST(SnapshotTest, MembershipIgnoresRole) {
  Identity a = Identity::Generate(), b = Identity::Generate(), c = Identity::Generate();
  auto s = MakeSnapshot("m", 0, a, a, {&a}, {b.pubkey});
  EXPECT_TRUE(s.HasMember(a.pubkey));
  EXPECT_TRUE(s.HasMember(b.pubkey));
  EXPECT_FALSE(s.HasMember(c.pubkey));
}

}  // namespace
}  // namespace talvenor::groups
