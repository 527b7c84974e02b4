/*
 * Exercises the channel store with signed snapshots: who may publish a first version, who may
 * replace it, which text a signature covers and how strictly that text is read. The fixture holds
 * the stores and two generated identities, and builds and signs snapshots that go in through Put.
 * Within a test the store keeps its state from step to step, so the order of the publishes decides
 * which error is expected. Reads through Get, IsAdmin and Count then show what was kept.
 */
#include "internal/channels/channels.h"

#include <gtest/gtest.h>

#include "internal/channels/detail/testing.h"
#include "platform/encoding/encoding.h"

namespace talvenor::channels {
namespace {

using testing::Identity;
using testing::SignSnapshot;
using testing::SnapshotFields;

class ChannelStateTest : public ::testing::Test {
 protected:
  // Drops the snapshot that Put returns and keeps only its error, so tests can compare refusals by
  // kind.
  Status Publish(const SnapshotFields& fields, const Identity& signer) {
    auto s = SignSnapshot(fields, signer);
    auto put = stores_.channels->Put(s.snapshot_json, s.sig_b64);
    if (!put) return put.error();
    return platform::Ok();
  }
  // Leaves channel_id at the default of SnapshotFields, which the tests read back as "chan".
  SnapshotFields StateFields(int64_t version, std::vector<std::string> admins) {
    SnapshotFields fields;
    fields.version = version;
    fields.created_by = creator_.pubkey;
    fields.admins = std::move(admins);
    return fields;
  }

  testing::Stores stores_;
  Identity creator_ = Identity::Generate();
  Identity other_ = Identity::Generate();
};

TEST_F(ChannelStateTest, FirstVersionComesFromItsCreatorAmongItsAdmins) {
  struct Case {
    const char* name;
    int64_t version;
    std::vector<std::string> admins;
    bool signed_by_creator;
    const Error* want;  // nullptr: accepted
  };
  // The cases run in order against one store: the first three must leave nothing behind for
  // "accepted" to be a first version, and "same version again" is stale only because "accepted"
  // went in before it.
  const std::vector<Case> cases = {
      {"version 1 first", 1, {creator_.pubkey}, true, &ErrStaleVersion()},
      {"creator not an admin", 0, {other_.pubkey}, true, &ErrBadV0Creator()},
      {"signed by someone else", 0, {creator_.pubkey, other_.pubkey}, false, &ErrBadV0Creator()},
      {"accepted", 0, {creator_.pubkey}, true, nullptr},
      {"same version again", 0, {creator_.pubkey}, true, &ErrStaleVersion()},
  };
  for (const Case& c : cases) {
    Status st = Publish(StateFields(c.version, c.admins), c.signed_by_creator ? creator_ : other_);
    if (c.want == nullptr) {
      // The streamed part is evaluated only when the expectation fails, so a successful status is
      // not asked for its error.
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().Is(*c.want)) << c.name << ": " << st.error().message();
    }
  }
}

TEST_F(ChannelStateTest, RightsComeFromTheVersionBeingReplaced) {
  ASSERT_TRUE(Publish(StateFields(0, {creator_.pubkey}), creator_));
  // The creator hands the channel to `other` in one step.
  ASSERT_TRUE(Publish(StateFields(1, {other_.pubkey}), creator_));
  // Granting itself rights does not help a newcomer...
  Identity third = Identity::Generate();
  // The stored version 1 lists only `other_`, and that list decides; the admins named inside the
  // offered version 2 do not count.
  Status st = Publish(StateFields(2, {third.pubkey}), third);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotAdmin()));
  // ...and the creator, no longer an admin, is refused too.
  st = Publish(StateFields(2, {creator_.pubkey}), creator_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotAdmin()));
  // The two refused attempts did not use up number 2.
  EXPECT_TRUE(Publish(StateFields(2, {other_.pubkey}), other_));
  // A lower version is stale even from an admin.
  st = Publish(StateFields(1, {other_.pubkey}), other_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrStaleVersion()));

  // The result has two levels: the outer one tells whether the lookup worked, the inner optional
  // is empty for a channel that is not stored.
  auto admin = stores_.channels->IsAdmin("chan", other_.pubkey);
  ASSERT_TRUE(admin);
  EXPECT_EQ(*admin, std::optional<bool>(true));
  auto unknown = stores_.channels->IsAdmin("nope", other_.pubkey);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
}

TEST_F(ChannelStateTest, SignatureCoversTheExactTextAndTheTextIsKept) {
  auto s = SignSnapshot(StateFields(0, {creator_.pubkey}), creator_);
  std::string spaced = s.snapshot_json;
  // The space lands right after the opening brace: the JSON means the same, but its bytes are no
  // longer the signed ones.
  spaced.insert(1, " ");
  auto refused = stores_.channels->Put(spaced, s.sig_b64);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrBadSig()));
  // A key in padded standard base64 names no key of this system.
  auto padded = stores_.channels->Put(s.snapshot_json, s.sig_b64 + "==");
  ASSERT_FALSE(padded);
  EXPECT_TRUE(padded.error().Is(ErrBadSig()));

  ASSERT_TRUE(stores_.channels->Put(s.snapshot_json, s.sig_b64));
  auto got = stores_.channels->Get("chan");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->snapshot_json, s.snapshot_json);
  EXPECT_EQ((*got)->sig_b64, s.sig_b64);
  // Neither refused Put left an entry of its own.
  EXPECT_EQ(stores_.channels->Count().value(), 1u);
}

TEST_F(ChannelStateTest, SignedTextsAreReadStrictly) {
  // Each text is signed correctly; a lenient reader would take a version out of each.
  const std::vector<std::string> texts = {
      R"({"channel_id":"c","version":0,"version":5,"created_by_pub_key":"K","admins":["K"],)"
      R"("signed_by_admin_pub_key":"K"})",
      R"({"channel_id":"c","Version":1,"version":0.0,"created_by_pub_key":"K","admins":["K"],)"
      R"("signed_by_admin_pub_key":"K"})",
  };
  for (std::string text : texts) {
    // Each K stands in for the creator's key. The position moves past the inserted key, because a
    // key may itself contain a "K" that must not be replaced again.
    for (size_t at = text.find('K'); at != std::string::npos; at = text.find('K', at)) {
      text.replace(at, 1, creator_.pubkey);
      at += creator_.pubkey.size();
    }
    auto sig = platform::encoding::RawUrlEncode(creator_.Sign(text));
    auto put = stores_.channels->Put(text, sig);
    ASSERT_FALSE(put) << text;
    // The signature matches the text, so the refusal has to come from the reading: a repeated
    // "version" in the first text, 0.0 instead of an integer in the second.
    EXPECT_TRUE(put.error().Is(ErrBadJson())) << put.error().message();
  }
  // Keys are exact: "Version" is another member, and version 0 stands.
  std::string text = R"({"channel_id":"c","Version":7,"version":0,"created_by_pub_key":")" +
                     creator_.pubkey + R"(","admins":[")" + creator_.pubkey +
                     R"("],"signed_by_admin_pub_key":")" + creator_.pubkey + R"("})";
  auto put = stores_.channels->Put(text, platform::encoding::RawUrlEncode(creator_.Sign(text)));
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(put->version, 0);
}

TEST_F(ChannelStateTest, EmptyChannelIdIsRefusedByTheDatabase) {
  SnapshotFields fields = StateFields(0, {creator_.pubkey});
  fields.channel_id = "";
  Status st = Publish(fields, creator_);
  ASSERT_FALSE(st);
  // The JSON and the signature are in order here, so the error that comes back is the one of the
  // key-value layer.
  EXPECT_TRUE(st.error().Is(platform::kv::ErrKeyRefused())) << st.error().message();
}

}  // namespace
}  // namespace talvenor::channels
