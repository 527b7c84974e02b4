// Envelopes between three real nodes on loopback (A, B, C chained by their bootstrap peers): live
// delivery to the node where the recipient is online, storage at the recipient's home, the queue
// for a home that is down, its durability across a crash of the sender, and the refusal of an
// envelope too large for any other node.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>

#include "tests/e2e/federation/net.h"

namespace talvenor {
namespace {

using namespace tests::fednet;

TEST_F(FederationNet, LiveWhereOnlineStoredAtTheHomeAndTooLargeRefused) {
  const Identity alice = Identity::Generate(), bob = Identity::Generate(),
                 carol = Identity::Generate();
  RegisterAt(Port(kC), bob, "bob");
  RegisterAt(Port(kC), carol, "carol");
  auto a = Connect(Port(kA), alice, "phone");
  auto b = Connect(Port(kB), bob, "phone");
  ASSERT_TRUE(a && b);
  Lookout lookout(net_.member(kA).p2p_addr);
  ASSERT_TRUE(lookout.OnlineAt(bob.pubkey, Id(kB)));
  ASSERT_TRUE(lookout.HomedAt(carol.pubkey, Id(kC)));

  // Bob is online at B: the envelope goes there live, and his home C is not contacted.
  ASSERT_EQ(SendTo(*a, alice, bob, "live-1"), "send_ack");
  EXPECT_TRUE(AwaitDelivery(*b, "live-1", 20s));
  auto at_home = Connect(Port(kC), bob, "laptop");
  ASSERT_TRUE(at_home);
  EXPECT_TRUE(DeliveredIds(*at_home, 1s).empty());
  EXPECT_TRUE(net_.process(kA).StderrLines("fan-out store").empty()) << net_.process(kA).Stderr();

  // Carol is online nowhere: her home C stores it and replays it when she connects there.
  ASSERT_EQ(SendTo(*a, alice, carol, "stored-1"), "send_ack");
  auto c = Connect(Port(kC), carol, "phone");
  ASSERT_TRUE(c);
  EXPECT_TRUE(AwaitDelivery(*c, "stored-1", 20s)) << net_.process(kA).Stderr() << "\n---- C\n"
                                                  << net_.process(kC).Stderr();
  c.reset();

  // Over 16 MiB as a deliver frame, no other node could take it: the sender hears so.
  EXPECT_EQ(SendTo(*a, alice, carol, "huge", std::string(13 << 20, 'x')), "error too_large");
  auto again = Connect(Port(kC), carol, "phone");
  ASSERT_TRUE(again);
  const auto replayed = DeliveredIds(*again, 1s);
  EXPECT_EQ(std::count(replayed.begin(), replayed.end(), "huge"), 0);
}

TEST_F(FederationNet, AnUnreachableHomeIsRetriedFromTheQueueAcrossACrash) {
  const Identity alice = Identity::Generate(), dave = Identity::Generate(),
                 erin = Identity::Generate();
  RegisterAt(Port(kC), dave, "dave");
  RegisterAt(Port(kC), erin, "erin");
  {
    Lookout lookout(net_.member(kA).p2p_addr);
    ASSERT_TRUE(lookout.HomedAt(dave.pubkey, Id(kC)));
    ASSERT_TRUE(lookout.HomedAt(erin.pubkey, Id(kC)));
  }
  ASSERT_EQ(net_.process(kC).Stop(30s), 0);

  auto a = Connect(Port(kA), alice, "phone");
  ASSERT_TRUE(a);
  ASSERT_EQ(SendTo(*a, alice, dave, "queued-dave"), "send_ack");
  ASSERT_EQ(SendTo(*a, alice, erin, "queued-erin"), "send_ack");
  EXPECT_TRUE(net_.process(kA).WaitForLine(
      "federation: fan-out store to " + Id(kC) + " failed, queued env queued-dave", 5s))
      << net_.process(kA).Stderr();
  EXPECT_TRUE(net_.process(kA).WaitForLine("queued env queued-erin", 5s));

  // The sender dies at once; its queue is on disk.
  a.reset();
  net_.process(kA).Signal(SIGKILL);
  net_.process(kA).Wait(10s);
  Restart(kA, kB);

  // Erin comes online at B: the retrier delivers her envelope live, once, and drops every copy.
  auto e = Connect(Port(kB), erin, "phone");
  ASSERT_TRUE(e);
  Restart(kC, kB);
  EXPECT_TRUE(AwaitDelivery(*e, "queued-erin", 90s));

  // Dave's home is back: a pass hands his envelope over and C replays it to him.
  bool got = false;
  auto d = ConnectUntilDelivered(Port(kC), dave, "queued-dave", 90s, &got);
  ASSERT_TRUE(d);
  EXPECT_TRUE(got) << net_.process(kA).Stderr();

  // One more pass later, erin has still had hers once, and C never got a copy of it.
  auto more = DeliveredIds(*e, 35s);
  EXPECT_EQ(std::count(more.begin(), more.end(), "queued-erin"), 0);
  auto erin_at_home = Connect(Port(kC), erin, "laptop");
  ASSERT_TRUE(erin_at_home);
  EXPECT_TRUE(DeliveredIds(*erin_at_home, 1s).empty());
}

}  // namespace
}  // namespace talvenor
