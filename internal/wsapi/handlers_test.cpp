/*
 * Checks which request types RegisterHandlers puts in the table for a given ServerConfig. The
 * stores are opened once in a temporary directory and shared by the cases. Each case builds its
 * own config from some of them, and Served turns the resulting table into a set of type names to
 * compare with the expected set.
 */
#include "internal/wsapi/detail/handlers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>

#include "internal/crypto/crypto.h"
#include "internal/groups/groups.h"
#include "internal/invites/invites.h"
#include "internal/revocations/revocations.h"
#include "internal/wsapi/detail/core.h"

namespace talvenor::wsapi {
namespace {

// Also fails the test, naming the type, when an entry holds an empty handler.
std::set<std::string> Served(const ServerConfig& config) {
  HandlerTable table;
  RegisterHandlers(config, table);
  std::set<std::string> types;
  for (const auto& [type, handler] : table) {
    EXPECT_TRUE(handler) << type;
    types.insert(type);
  }
  return types;
}

TEST(RegisterHandlersTest, FamiliesWithAStoreAreServedOnlyWithIt) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a
  // literal.
  char tmpl[] = "/tmp/wsapi_handlers_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  crypto::PublicKey node_pub;
  crypto::PrivateKey node_priv;
  crypto::GenerateKeyPair(node_pub, node_priv);
  auto invite_store = invites::Store::NewStore(dir + "/invites.db", node_priv);
  ASSERT_TRUE(invite_store) << invite_store.error().message();
  auto revocation_store = revocations::Store::NewStore(dir + "/revocations.db");
  ASSERT_TRUE(revocation_store) << revocation_store.error().message();
  auto group_db = platform::kv::Db::Open(dir + "/groups.db", 0600, std::chrono::seconds(1), {});
  ASSERT_TRUE(group_db) << group_db.error().message();
  // Shared because the test keeps its own reference, through which it closes the file at the end.
  std::shared_ptr<platform::kv::Db> group_file = std::move(*group_db);
  auto group_store = groups::Store::NewStore(group_file);
  ASSERT_TRUE(group_store) << group_store.error().message();

  using Types = std::set<std::string>;
  // Expected even from a default config: no case sets anything for the push or user types.
  const Types always = {"ping",
                        "send_message",
                        "envelope_ack",
                        "register_push_token",
                        "unregister_push_token",
                        "register_user",
                        "lookup_user",
                        "lookup_by_pubkey",
                        "delete_account"};
  const Types invite_types = {"publish_invite", "claim_invite", "cancel_invite"};
  const Types revocation_types = {"publish_revocation", "unpublish_revocation"};
  const Types group_types = {"group_state_publish", "group_state_fetch", "group_delete"};
  // Takes its first set by value, so the union leaves the shared base set unchanged for the later
  // cases.
  auto with = [](Types a, const Types& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    bool invites, revocations;
    Types want;
    // Defaulted and placed last, so the rows that do not use these two flags can leave them out.
    bool groups = false;
    bool turn_secret = false;
  } cases[] = {
      {"no stores", false, false, always},
      {"invites", true, false, with(always, invite_types)},
      {"revocations", false, true, with(always, revocation_types)},
      {"both", true, true, with(with(always, invite_types), revocation_types)},
      {"groups", false, false, with(always, group_types), true},
      // Served with the secret even while the relay is down: the answer then has empty fields.
      {"turn secret", false, false, with(always, {"get_turn_credentials"}), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig config;
    if (c.invites) config.invites = *invite_store;
    if (c.revocations) config.revocations = *revocation_store;
    if (c.groups) config.groups = *group_store;
    if (c.turn_secret) config.turn.secret = std::string(32, 's');
    // Whole sets are compared, so a type served without its store fails just as a missing one
    // does.
    EXPECT_EQ(Served(config), c.want);
  }

  (*invite_store)->Close();
  (*revocation_store)->Close();
  // Closed, like the two stores above, before the directory with their files is removed.
  group_file->Close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace talvenor::wsapi
