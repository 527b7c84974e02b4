// Three real nodes on loopback (A, B, C): a channel made on A and caught up by B, then deleted on
// A alone. A's provider record outlives the channel there, so a node meeting the channel later
// must still get it from B.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/channels/detail/testing.h"
#include "internal/tombstones/tombstones.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"
#include "tests/support/client.h"
#include "tests/support/multinode/suite.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;
using channels::testing::SnapshotFields;
using testsupport::Client;
using testsupport::Identity;

constexpr size_t kA = 0, kB = 1, kC = 2;

class StaleProvider : public tests::multinode::SharedNodes<3> {
 protected:
  std::unique_ptr<Client> At(size_t node, const Identity& id) {
    auto c = tests::multinode::ConnectReady(Port(node), id);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }
  // The reply's type, or the reason of a "channel_error".
  static std::string Ask(Client& c, const std::string& type, const std::string& payload) {
    static int n = 0;
    auto f = c.Request(type, payload, "s" + std::to_string(++n), 40s);
    if (!f) return "no reply: " + f.error().message();
    return f->type == "channel_error" ? f->PayloadString("reason") : f->type;
  }
  static std::string Channel(const std::string& id) {
    return json::Writer().String("channel_id", id).Text();
  }
};

TEST_F(StaleProvider, ACatchupGoesOnPastAProviderThatDeletedTheChannel) {
  const std::string ch = "stalechan";
  const Identity alice = Identity::Generate();
  auto admin = At(kA, alice);
  ASSERT_TRUE(admin);
  SnapshotFields f;
  f.channel_id = ch;
  f.created_by = alice.pubkey;
  f.admins = {alice.pubkey};
  f.name = "Stale";
  auto signed_state = channels::testing::SignSnapshot(f, alice);
  ASSERT_EQ(Ask(*admin, "channel_state_publish",
                json::Writer()
                    .String("channel_id", ch)
                    .String("snapshot_json", signed_state.snapshot_json)
                    .String("sig_b64", signed_state.sig_b64)
                    .Text()),
            "channel_state_publish_ack");

  // B fetches the channel from A (A's record may take a moment to be found) and provides it too.
  auto bob = At(kB, Identity::Generate());
  ASSERT_TRUE(bob);
  std::string subscribed;
  for (int attempt = 0; attempt < 8; ++attempt) {
    subscribed = Ask(*bob, "channel_subscribe", Channel(ch));
    if (subscribed != "not_found") break;
    std::this_thread::sleep_for(1s);
  }
  ASSERT_EQ(subscribed, "channel_subscribe_ack");

  // The creator deletes the channel on A; the deletion stays A's own.
  const int64_t at = 1700000000123;
  ASSERT_EQ(Ask(*admin, "channel_delete",
                json::Writer()
                    .String("id", ch)
                    .Int("deleted_at_ms", at)
                    .String("sig_b64", platform::encoding::RawUrlEncode(
                                           alice.Sign(tombstones::DeletionInput(ch, at))))
                    .Text()),
            "channel_delete_ack");

  // C has A's provider record first, from the channel's creation: the first subscription there
  // must not end at A's empty answer.
  auto carol = At(kC, Identity::Generate());
  ASSERT_TRUE(carol);
  EXPECT_EQ(Ask(*carol, "channel_subscribe", Channel(ch)), "channel_subscribe_ack")
      << net_->process(kC).Stderr();
  EXPECT_EQ(Ask(*carol, "channel_state_fetch", Channel(ch)), "channel_state_snapshot");
  // B still has it and A answers as a node that deleted it.
  EXPECT_EQ(Ask(*bob, "channel_state_fetch", Channel(ch)), "channel_state_snapshot");
  EXPECT_EQ(Ask(*admin, "channel_state_fetch", Channel(ch)), "channel_deleted");
}

}  // namespace
}  // namespace talvenor
