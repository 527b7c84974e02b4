// Groups through the real node: members publishing signed snapshots, the member bound, the
// creator's signed deletion with its tombstone and "group_deleted", across a restart, and a
// stranger's deletion of a look-alike that must not freeze another creator's group.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/groups/groups_testing.h"
#include "platform/json/json.h"
#include "tests/support/client.h"
#include "tests/support/process/node.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;
namespace proc = tests::process;
using groups::testing::Identity;
using groups::testing::MakeSnapshot;
using groups::testing::Sign;
using groups::testing::SignedSnapshot;
using testsupport::Client;
using testsupport::Frame;

// The group ID goes in beside the snapshot, which carries an ID of its own, so a test can make the
// two disagree: the "snapshot of another group" row below sends "team-2" with a snapshot made for
// "team-1".
std::string PublishPayload(const std::string& gid, const SignedSnapshot& s) {
  return json::Writer()
      .String("group_id", gid)
      .String("snapshot_json", s.json)
      .String("sig_b64", s.sig_b64)
      .Text();
}

std::string GroupIdPayload(const std::string& gid) {
  return json::Writer().String("group_id", gid).Text();
}

// The signature covers the ID and the time and comes from signer, who need not be the user whose
// session sends the request. That lets a test send the creator's deletion through the admin's
// session.
std::string DeletePayload(const std::string& gid, int64_t at_ms, const Identity& signer) {
  return json::Writer()
      .String("id", gid)
      .Int("deleted_at_ms", at_ms)
      .String("sig_b64", groups::testing::SignDeletion(gid, at_ms, signer))
      .Text();
}

// Starts from -1 rather than 0, because 0 is a real version that a test expects: a payload that
// does not parse then gives -1 and fails the comparison.
int64_t PayloadInt(const Frame& f, std::string_view key) {
  int64_t v = -1;
  auto r = json::Reader::Parse(f.payload);
  if (r) r->Int64(key, &v);
  return v;
}

class GroupsE2E : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  // Clients are closed before the node is stopped. node_ is null when Start failed, so it is
  // checked first.
  void TearDown() override {
    clients_.clear();
    if (node_) node_->Stop(30s);
  }

  // The data directory lies under dir_, which lasts for the whole test, so a second Start finds
  // the databases of the first. The port is stored anew each time, and later connections must use
  // that one.
  void Start() {
    auto node = proc::StartNode(TALVENOR_NODE_BIN, dir_.path(),
                                {.env = {{"STORAGE_PATH", dir_.Path("data")}}});
    // A failed assertion returns from Start alone and leaves node_ null; Restart and TearDown do
    // not stop the test body by themselves.
    ASSERT_NE(node.process, nullptr) << node.error;
    node_ = std::move(node.process);
    port_ = node.port;
  }
  // Ends every client first, so references that Connect returned earlier must not be used after
  // this call; a test connects again instead.
  void Restart() {
    clients_.clear();
    // The node must end with status 0 before the next one opens the same data directory; otherwise
    // the old process stays in node_ and its stderr is printed.
    ASSERT_EQ(node_->Stop(30s), std::optional<int>(0)) << node_->Stderr();
    node_.reset();
    Start();
  }

  // The client is owned by clients_ through a unique_ptr, so the returned reference stays valid
  // while the vector grows and ends when the vector is cleared.
  Client& Connect(const Identity& id) {
    auto c = Client::Connect(static_cast<uint16_t>(port_), id, "phone", 10s);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    // A reference cannot stand for "no client", so a failed connection ends the test by an
    // exception.
    if (!c) throw std::runtime_error("connect failed");
    clients_.push_back(std::move(*c));
    return *clients_.back();
  }

  // The reply to one request; "no reply" when none came.
  Frame Ask(Client& c, const std::string& type, const std::string& payload) {
    // One counter serves all clients of a test, so request IDs run g1, g2, g3 in the order of the
    // calls, whichever session sends them.
    const std::string req = "g" + std::to_string(++req_);
    auto f = c.Request(type, payload, req, 10s);
    // A missing reply becomes a frame whose type matches no expected name, so the caller's
    // comparison fails and prints the cause.
    if (!f) return Frame{.type = "no reply: " + f.error().message()};
    return *f;
  }
  // The reply's type, or "group_error <reason>" for a refusal.
  std::string Outcome(const Frame& f) {
    if (f.type != "group_error") return f.type;
    return "group_error " + f.PayloadString("reason");
  }
  std::string Publish(Client& c, const std::string& gid, const SignedSnapshot& s) {
    return Outcome(Ask(c, "group_state_publish", PublishPayload(gid, s)));
  }
  std::string Delete(Client& c, const std::string& gid, int64_t at_ms, const Identity& signer) {
    return Outcome(Ask(c, "group_delete", DeletePayload(gid, at_ms, signer)));
  }

  // Members are destroyed in reverse order: clients_, then node_, then dir_. Keep dir_ first, so
  // that the directory outlives the process using it.
  proc::TempDir dir_;
  std::unique_ptr<proc::Process> node_;
  int port_ = 0;
  int req_ = 0;
  std::vector<std::unique_ptr<Client>> clients_;
  Identity creator_ = Identity::Generate(), admin_ = Identity::Generate(),
           stranger_ = Identity::Generate();
};

TEST_F(GroupsE2E, MembersPublishAndFetchWithinTheMemberBound) {
  Client& creator = Connect(creator_);
  Client& admin = Connect(admin_);

  const auto v0 = Sign(
      MakeSnapshot("team-1", 0, creator_, creator_, {&admin_}, groups::testing::MemberKeys(199)),
      creator_);
  Frame ack = Ask(creator, "group_state_publish", PublishPayload("team-1", v0));
  ASSERT_EQ(ack.type, "group_state_publish_ack") << ack.text;
  // This is the first Ask of the test, hence "g1"; a request put before it would change the
  // number.
  EXPECT_EQ(ack.req_id, std::optional<std::string>("g1"));
  EXPECT_EQ(ack.PayloadString("group_id"), "team-1");
  EXPECT_EQ(PayloadInt(ack, "version"), 0);
  const std::string logged =
      "group_state_publish: gid=team-1 v=0 from=" + creator_.pubkey.substr(0, 8);
  EXPECT_TRUE(node_->WaitForLine(logged, 5s)) << node_->Stderr();

  // 200 members (the admin and 199 others, then 200 plain ones) pass; 201 do not.
  const auto v1 = Sign(
      MakeSnapshot("team-1", 1, creator_, admin_, {}, groups::testing::MemberKeys(200)), admin_);
  // The right to sign comes from the stored version, not from the new one: v0 lists admin_ as an
  // admin, so v1 is accepted although it lists none itself.
  EXPECT_EQ(Publish(admin, "team-1", v1), "group_state_publish_ack");
  auto big = MakeSnapshot("team-1", 2, creator_, admin_, {}, groups::testing::MemberKeys(201));
  // The stored v1 has no admins by now, yet the answer is about size, so the member bound is
  // applied before the signer's right is looked at.
  EXPECT_EQ(Publish(admin, "team-1", Sign(big, admin_)), "group_error too_many_members");

  // Anyone may fetch; the texts come back exactly as the last accepted publish sent them.
  Frame snap = Ask(Connect(stranger_), "group_state_fetch", GroupIdPayload("team-1"));
  ASSERT_EQ(snap.type, "group_state_snapshot") << snap.text;
  EXPECT_EQ(snap.PayloadString("group_id"), "team-1");
  // Comparing with v1 also shows that the refused version 2 left nothing behind.
  EXPECT_EQ(snap.PayloadString("snapshot_json"), v1.json);
  EXPECT_EQ(snap.PayloadString("sig_b64"), v1.sig_b64);

  // v1 lists no admins, so nobody can sign version 2.
  EXPECT_EQ(Publish(admin, "team-1",
                    Sign(MakeSnapshot("team-1", 2, creator_, admin_, {&admin_}), admin_)),
            "group_error not_admin");

  // group_id is what the refusal must echo. It is empty for a payload that is no object and for
  // the oversized one, although that one does name a group. The stale row repeats v1, so an equal
  // version already counts as stale.
  struct Case {
    const char* what;
    std::string type, payload, want, group_id;
  } cases[] = {
      {"payload not an object", "group_state_publish", "[1]", "group_error bad_json", ""},
      {"snapshot of another group", "group_state_publish", PublishPayload("team-2", v0),
       "group_error bad_json", "team-2"},
      {"stale version", "group_state_publish", PublishPayload("team-1", v1),
       "group_error stale_version", "team-1"},
      {"unknown group", "group_state_fetch", GroupIdPayload("nobody"), "group_error not_found",
       "nobody"},
      {"oversized payload", "group_state_fetch", GroupIdPayload(std::string(5000, 'z')),
       "group_error too_large", ""},
  };
  // All rows share the creator's session, so each refusal must also leave that session able to
  // serve the next request.
  for (const auto& c : cases) {
    Frame f = Ask(creator, c.type, c.payload);
    EXPECT_EQ(Outcome(f), c.want) << c.what;
    EXPECT_EQ(f.PayloadString("group_id"), c.group_id) << c.what;
  }
}

TEST_F(GroupsE2E, CreatorsDeletionLeavesATombstoneThatOutlivesARestart) {
  Client& creator = Connect(creator_);
  Client& admin = Connect(admin_);
  const auto v0 = Sign(MakeSnapshot("club", 0, creator_, creator_, {&admin_}), creator_);
  ASSERT_EQ(Publish(creator, "club", v0), "group_state_publish_ack");

  // Being listed as an admin is enough to publish but not to delete. For an unknown group the
  // answer is "not_found", since there is no creator to compare the signer with.
  EXPECT_EQ(Delete(admin, "club", 1000, admin_), "group_error not_creator");
  EXPECT_EQ(Delete(admin, "nothing-here", 1000, admin_), "group_error not_found");
  // Any session may hand in the creator's signed deletion.
  Frame ack = Ask(admin, "group_delete", DeletePayload("club", 1700000000123, creator_));
  ASSERT_EQ(ack.type, "group_delete_ack") << ack.text;
  EXPECT_EQ(ack.PayloadString("id"), "club");
  // The log names the signer of the deletion, not the admin whose session handed it in.
  EXPECT_TRUE(node_->WaitForLine("group_delete: gid=club by=" + creator_.pubkey.substr(0, 8), 5s));

  // Run before and after the restart with the same expectations, so whatever it checks must come
  // from disk the second time.
  auto check_deleted = [&](Client& c) {
    Frame f = Ask(c, "group_state_fetch", GroupIdPayload("club"));
    ASSERT_EQ(f.type, "group_deleted") << f.text;
    EXPECT_EQ(f.PayloadString("id"), "club");
    EXPECT_EQ(f.PayloadString("deleted_by_pub_key"), creator_.pubkey);
    EXPECT_EQ(PayloadInt(f, "deleted_at_ms"), 1700000000123);
    EXPECT_EQ(f.PayloadString("sig_b64"),
              groups::testing::SignDeletion("club", 1700000000123, creator_));
    EXPECT_EQ(Publish(c, "club", v0), "group_error deleted");
    // Version 3 is newer than the stored 0 and signed by the group's admin, so neither staleness
    // nor a missing right explains the refusal: the tombstone does.
    EXPECT_EQ(Publish(c, "club", Sign(MakeSnapshot("club", 3, creator_, admin_, {}), admin_)),
              "group_error deleted");
    // A repeated deletion is acknowledged but replaces nothing: the check after the restart still
    // expects 1700000000123 and its signature, not 2000.
    EXPECT_EQ(Delete(c, "club", 2000, creator_), "group_delete_ack");
  };
  check_deleted(creator);

  Restart();
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("data") + "/tombstones.db"));
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("data") + "/groups.db"));
  check_deleted(Connect(admin_));
}

TEST_F(GroupsE2E, AStrangersSelfSignedDeletionFreezesNothingElse) {
  Client& stranger = Connect(stranger_);
  Client& creator = Connect(creator_);

  // Another creator's group is stored: the stranger can neither replace nor delete it.
  const auto owned = Sign(MakeSnapshot("owned", 0, creator_, creator_, {&creator_}), creator_);
  ASSERT_EQ(Publish(creator, "owned", owned), "group_state_publish_ack");
  // The stranger's snapshot is valid by itself, but its version 0 does not exceed the stored 0, so
  // a different creator gains no way in.
  EXPECT_EQ(Publish(stranger, "owned",
                    Sign(MakeSnapshot("owned", 0, stranger_, stranger_, {}), stranger_)),
            "group_error stale_version");
  EXPECT_EQ(Delete(stranger, "owned", 1, stranger_), "group_error not_creator");

  // The stranger squats an ID, deletes the squat, and so leaves a tombstone under it.
  const auto squat = Sign(MakeSnapshot("future", 0, stranger_, stranger_, {}), stranger_);
  ASSERT_EQ(Publish(stranger, "future", squat), "group_state_publish_ack");
  ASSERT_EQ(Delete(stranger, "future", 1, stranger_), "group_delete_ack");
  EXPECT_EQ(Publish(stranger, "future", squat), "group_error deleted");

  // That tombstone bars only the stranger's own group: the real creator's group lives on it.
  const auto v0 = Sign(MakeSnapshot("future", 0, creator_, creator_, {&creator_}), creator_);
  EXPECT_EQ(Publish(creator, "future", v0), "group_state_publish_ack");
  // Fetched by the owner of the tombstone, and still the live group comes back: a stored group
  // goes before another creator's tombstone.
  Frame f = Ask(stranger, "group_state_fetch", GroupIdPayload("future"));
  EXPECT_EQ(f.type, "group_state_snapshot") << f.text;
  EXPECT_EQ(f.PayloadString("snapshot_json"), v0.json);
  // A later version passes as well, so the tombstone does not catch up with the group after its
  // first publish.
  EXPECT_EQ(Publish(creator, "future",
                    Sign(MakeSnapshot("future", 1, creator_, creator_, {&creator_}), creator_)),
            "group_state_publish_ack");

  // And the creator's own deletion still holds, though the stranger's tombstone came first.
  ASSERT_EQ(Delete(creator, "future", 9, creator_), "group_delete_ack");
  // v0 carries the creator's signature, so this is a replay of the creator's own snapshot through
  // another session, and the creator's tombstone stops it.
  EXPECT_EQ(Publish(stranger, "future", v0), "group_error deleted");
}

}  // namespace
}  // namespace talvenor
