// The sender's token travels with every federated envelope and the receiving node checks it with
// its own stores, between three real nodes on loopback: a revocation published at the recipient's
// home stops envelopes sent through another node, stored or live, until it is lifted; a test peer
// that writes deliver frames straight to a home's libp2p port is held to the tokens it sends (and,
// under "require", to sending one); and an envelope that waited in the queue while its home was
// down is checked when the home comes back, and refused for good.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "internal/revocations/revocations.h"
#include "tests/e2e/federation/net.h"

namespace talvenor {
namespace {

using namespace tests::fednet;

const std::string kRefused(1, '\x03');
const std::string kTaken(1, '\x01');

// A proof of work of the default 18 bits for a first contact.
crypto::PowToken MinePow(const Identity& from, const Identity& to, int64_t ts = Now()) {
  crypto::PowToken pow{from.pubkey, to.pubkey, ts, std::string(16, '\0')};
  for (uint64_t n = 0;; ++n) {
    std::memcpy(pow.nonce.data(), &n, sizeof n);
    if (crypto::LeadingZeroBits(
            crypto::Sha256(*crypto::PowInput(pow.from, pow.to, pow.ts, pow.nonce))) >= 18) {
      return pow;
    }
  }
}

std::string Revocation(const Identity& revoker, const Identity& sender) {
  return json::Writer()
      .String("revoker", revoker.pubkey)
      .String("sender", sender.pubkey)
      .Int("revoked_at", Now())
      .Bytes("sig", revoker.Sign(*revocations::RevocationInput(sender.pubkey)))
      .Text();
}

std::string Pair(const Identity& revoker, const Identity& sender) {
  return json::Writer().String("revoker", revoker.pubkey).String("sender", sender.pubkey).Text();
}

size_t Count(const std::vector<std::string>& ids, const std::string& id) {
  return static_cast<size_t>(std::count(ids.begin(), ids.end(), id));
}

// A libp2p host of the test that speaks the deliver protocol by hand: one stream per frame, the
// frame's text and a newline, the half-close, then whatever byte comes back ("" for none).
class RawPeer {
 public:
  explicit RawPeer(const std::string& target) {
    pool_.Start();
    host_ = LoopbackHost(pool_);
    auto info = p2p::AddrInfoFromString(target);
    EXPECT_TRUE(info);
    target_ = info->id;
    host_->peerstore().AddAddrs(info->id, info->addrs, p2p::addr_ttl::kPermanent);
  }
  ~RawPeer() { host_->Shutdown(std::chrono::seconds(5)); }

  std::string Deliver(const std::string& frame) {
    return p2p::kad::testing::Await(pool_.At(0), Exchange(host_, target_, frame + "\n"));
  }

 private:
  static platform::Task<std::string> Exchange(std::shared_ptr<p2p::Host> host, p2p::PeerId to,
                                              std::string bytes) {
    std::vector<std::string> protocols{"/talvenor/deliver/1.0.0"};
    auto s = co_await host->NewStream(to, std::move(protocols), p2p::Clock::now() + 20s);
    if (!s) co_return "open failed: " + s.error().message();
    (*s)->SetDeadline(p2p::Clock::now() + 20s);
    platform::Status w = co_await (*s)->Write(std::move(bytes));
    if (w) w = co_await (*s)->CloseWrite();
    if (!w) co_return "write failed";
    auto ack = co_await (*s)->ReadFull(1);
    co_return ack ? *ack : std::string();
  }

  platform::runtime::IoPool pool_{1};
  std::shared_ptr<p2p::Host> host_;
  p2p::PeerId target_;
};

// {"envelope":..,"is_request":..} and the token member, if any, as another node writes it.
std::string Frame(const json::Writer& envelope, bool is_request, const std::string& member = "",
                  const std::string& token = "") {
  json::Writer w;
  w.Object("envelope", envelope);
  w.Bool("is_request", is_request);
  if (!member.empty()) w.Raw(member, token);
  return w.Text();
}

TEST_F(FederationNet, ARevocationAtTheHomeStopsTheSenderEverywhereUntilLifted) {
  const Identity alice = Identity::Generate(), bob = Identity::Generate();
  RegisterAt(Port(kC), bob, "bob");
  const std::string receipt = crypto::Write(ReceiptFor(bob, alice)).Text();  // given earlier
  {
    auto home = Connect(Port(kC), bob, "laptop");
    ASSERT_TRUE(home);
    ASSERT_EQ(Ask(*home, "publish_revocation", Revocation(bob, alice)), "revocation_ack");
  }
  Lookout lookout(net_.member(kA).p2p_addr);
  ASSERT_TRUE(lookout.HomedAt(bob.pubkey, Id(kC)));
  auto a = Connect(Port(kA), alice, "phone");
  ASSERT_TRUE(a);

  // Bob is offline: A (which knows nothing of the revocation) hands the envelope to his home,
  // which refuses it; A drops it at once instead of queueing it, and says so once.
  ASSERT_EQ(SendWith(*a, EnvelopeOf(alice, bob, "r1"), "accept_receipt", receipt), "send_ack");
  EXPECT_TRUE(net_.process(kA).WaitForLine(
      "federation: env r1 refused by " + Id(kC) + ": not authorized", 20s))
      << net_.process(kA).Stderr();
  // Each node's stderr is read on its own, so the refusing node's line may show a moment later.
  EXPECT_TRUE(net_.process(kC).WaitForLine("federation deliver: refused env r1 from", 10s));
  EXPECT_EQ(net_.process(kC).StderrLines("federation deliver: refused env r1 from").size(), 1u);
  EXPECT_TRUE(net_.process(kA).StderrLines("queued env r1").empty());
  {
    auto home = Connect(Port(kC), bob, "laptop");
    ASSERT_TRUE(home);
    EXPECT_EQ(Count(DeliveredIds(*home, 1s), "r1"), 0u);
  }

  // Bob is online at B, which is not his home: B asks C and refuses the live-only frame too.
  auto b = Connect(Port(kB), bob, "phone");
  ASSERT_TRUE(b);
  ASSERT_TRUE(lookout.OnlineAt(bob.pubkey, Id(kB)));
  ASSERT_EQ(SendWith(*a, EnvelopeOf(alice, bob, "r2"), "accept_receipt", receipt), "send_ack");
  EXPECT_TRUE(net_.process(kA).WaitForLine("federation: env r2 refused by " + Id(kB), 20s))
      << net_.process(kA).Stderr() << "\n---- B\n"
      << net_.process(kB).Stderr();
  EXPECT_TRUE(net_.process(kB).WaitForLine("federation deliver: refused env r2 from", 10s));
  EXPECT_EQ(net_.process(kB).StderrLines("federation deliver: refused env r2 from").size(), 1u);
  EXPECT_EQ(Count(DeliveredIds(*b, 1s), "r2"), 0u);

  // Lifted at the home, the same receipt passes again, at once and everywhere.
  {
    auto home = Connect(Port(kC), bob, "laptop");
    ASSERT_TRUE(home);
    ASSERT_EQ(Ask(*home, "unpublish_revocation", Pair(bob, alice)), "unrevocation_ack");
  }
  ASSERT_EQ(SendWith(*a, EnvelopeOf(alice, bob, "r3"), "accept_receipt", receipt), "send_ack");
  EXPECT_TRUE(AwaitDelivery(*b, "r3", 20s)) << net_.process(kB).Stderr();
  EXPECT_EQ(net_.process(kA).StderrLines("refused by " + Id(kB)).size(), 1u);
}

TEST_F(FederationNet, ARawPeerOnTheLibp2pPortIsHeldToItsTokens) {
  const Identity alice = Identity::Generate(), carol = Identity::Generate(),
                 mallory = Identity::Generate();
  RegisterAt(Port(kC), carol, "carol");
  RawPeer peer(net_.member(kC).p2p_addr);

  // A receipt that carol never signed.
  crypto::AcceptReceipt forged{carol.pubkey, alice.pubkey, Now(), ""};
  forged.sig = mallory.Sign(*crypto::AcceptInput(alice.pubkey, forged.issued_at));
  EXPECT_EQ(peer.Deliver(Frame(EnvelopeOf(alice, carol, "forged"), false, "accept_receipt",
                               crypto::Write(forged).Text())),
            kRefused);
  // Without a token, "check" takes the frame as a node that sends none would mean it.
  EXPECT_EQ(peer.Deliver(Frame(EnvelopeOf(alice, carol, "plain"), false)), kTaken);
  // A first contact that the frame calls an ordinary message: the token says what it is.
  const int64_t earlier = Now() - 60;
  EXPECT_EQ(peer.Deliver(Frame(EnvelopeOf(mallory, carol, "first", "hello", earlier), false, "pow",
                               crypto::Write(MinePow(mallory, carol)).Text())),
            kTaken);
  {
    auto c = Connect(Port(kC), carol, "phone");
    ASSERT_TRUE(c);
    // Contact requests come after the ordinary envelopes, however old they are.
    EXPECT_EQ(DeliveredIds(*c, 2s), (std::vector<std::string>{"plain", "first"}));
  }

  // Under "require" a frame without a token is refused; the node's own notices pass in their
  // exact shape.
  ASSERT_EQ(net_.process(kC).Stop(30s), 0);
  Restart(kC, kB, {"--federation-auth", "require"});
  ASSERT_TRUE(net_.process(kC).WaitForLine("federation_auth: require", 5s));
  EXPECT_EQ(peer.Deliver(Frame(EnvelopeOf(alice, carol, "plain-2"), false)), kRefused);
  json::Writer notice;
  notice.String("from", alice.pubkey)
      .String("to", carol.pubkey)
      .Bytes("payload",
             json::Writer().String("envelope_id", "m-1").String("to", alice.pubkey).Text())
      .Int("ts", Now())
      .String("kind", "delivered_notify");
  EXPECT_EQ(peer.Deliver(Frame(notice, false)), kTaken);
  auto c = Connect(Port(kC), carol, "phone");
  ASSERT_TRUE(c);
  auto frames = c->Drain(2s);
  size_t notices = 0;
  for (const auto& f : frames) {
    notices += f.type == "deliver_message" &&
               f.payload.find("\"kind\":\"delivered_notify\"") != std::string::npos;
    EXPECT_EQ(f.payload.find("plain-2"), std::string::npos);
  }
  EXPECT_EQ(notices, 1u);
}

TEST_F(FederationNet, AQueuedEnvelopeIsCheckedWhenItsHomeComesBack) {
  const Identity alice = Identity::Generate(), dave = Identity::Generate();
  RegisterAt(Port(kC), dave, "dave");
  {
    auto home = Connect(Port(kC), dave, "laptop");
    ASSERT_TRUE(home);
    ASSERT_EQ(Ask(*home, "publish_revocation", Revocation(dave, alice)), "revocation_ack");
  }
  {
    Lookout lookout(net_.member(kA).p2p_addr);
    ASSERT_TRUE(lookout.HomedAt(dave.pubkey, Id(kC)));
  }
  ASSERT_EQ(net_.process(kC).Stop(30s), 0);

  auto a = Connect(Port(kA), alice, "phone");
  ASSERT_TRUE(a);
  ASSERT_EQ(SendTo(*a, alice, dave, "q-revoked"), "send_ack");
  ASSERT_EQ(SendWith(*a, EnvelopeOf(alice, dave, "q-pow"), "pow",
                     crypto::Write(MinePow(alice, dave)).Text()),
            "send_ack");
  EXPECT_TRUE(net_.process(kA).WaitForLine("queued env q-revoked", 10s));
  EXPECT_TRUE(net_.process(kA).WaitForLine("queued env q-pow", 10s));

  Restart(kC, kB);
  EXPECT_TRUE(net_.process(kA).WaitForLine("federation: env q-revoked refused by " + Id(kC), 90s))
      << net_.process(kA).Stderr();
  bool got = false;
  auto d = ConnectUntilDelivered(Port(kC), dave, "q-pow", 90s, &got);
  ASSERT_TRUE(d);
  EXPECT_TRUE(got) << net_.process(kA).Stderr();

  // A later pass does not try the refused envelope again.
  EXPECT_EQ(Count(DeliveredIds(*d, 35s), "q-revoked"), 0u);
  EXPECT_EQ(net_.process(kC).StderrLines("refused env q-revoked").size(), 1u);
  EXPECT_EQ(net_.process(kA).StderrLines("env q-revoked refused by").size(), 1u);
}

}  // namespace
}  // namespace talvenor
