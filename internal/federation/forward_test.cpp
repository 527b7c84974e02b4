// Transfers between two real hosts on loopback, the receiver routing into a real Router with an
// offline store.
#include "internal/federation/forward.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "internal/crypto/crypto.h"
#include "internal/federation/gate.h"
#include "internal/homenode/store.h"
#include "internal/revocations/revocations.h"
#include "internal/router/router.h"
#include "platform/log/log.h"
#include "platform/p2p/host/host_testing.h"
#include "tests/support/client.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::federation {
namespace {

namespace asio = platform::asio;
namespace hosttest = p2p::hosttest;
using namespace std::chrono_literals;

// A connection that reports success for each write and keeps the frames in order, so a test can
// count and read what the router sent to one device.
class RecordingConn : public router::Conn {
 public:
  Task<Status> WriteMessage(std::string frame) override {
    frames.push_back(std::move(frame));
    co_return platform::Ok();
  }
  void Close() override {}
  std::vector<std::string> frames;
};

// The sender, payload and time are fixed because no ForwardTest case depends on them. The envelope
// carries no token, which is enough while the handler is registered without a gate.
protocol::Envelope Env(std::string id, std::string to) {
  protocol::Envelope e;
  e.id = std::move(id);
  e.from = "alice";
  e.to = std::move(to);
  e.payload = "cipher";
  e.ts = 1700000000;
  return e;
}

class ForwardTest : public ::testing::Test {
 public:
  // Only the "b" side serves deliver streams. Bob is the one recipient with a device there, so
  // "bob" stands for a connected recipient and "carol" for one who can only be reached through the
  // store.
  void SetUp() override {
    char tmpl[] = "/tmp/fedfwd.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto store = homenode::Store::NewStore(dir_ + "/messages.db");
    ASSERT_TRUE(store);
    store_ = *store;
    router_ = std::make_shared<router::Router>();
    router_->SetStore(store_);
    bob_ = std::make_shared<RecordingConn>();
    router_->Register("bob", "phone", bob_, "127.0.0.1");
    a_ = hosttest::NewHost(io_);
    b_ = hosttest::NewHost(io_);
    RegisterDeliverHandler(*b_, router_);
    // ForwardToPeer is given a peer ID and no address, so the sender must already hold the
    // receiver's addresses in its peer store.
    a_->peerstore().AddAddrs(b_->ID(), b_->Addrs(), p2p::addr_ttl::kOneHour);
    // The counters are process-wide and outlive a fixture. Without this, peers from an earlier
    // test would still be in the map and spoil a check on its size.
    PruneForwardStats({});
    platform::log::SetStderrEnabled(false);
    // The sink captures this fixture, so TearDown has to take it away before the fixture goes.
    platform::log::SetSink([this](std::string_view line) { logs_.emplace_back(line); });
  }
  // The order matters: the sink goes first because it points into this object, the hosts close
  // before the router and store they deliver into are released, and the directory is removed last,
  // once the fixture has let go of the store.
  void TearDown() override {
    platform::log::SetSink(nullptr);
    platform::log::SetStderrEnabled(true);
    hosttest::CloseAll(io_, {a_, b_});
    router_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  // A listing that fails also reads as 0.
  size_t Stored(const std::string& to) {
    auto list = store_->List(to, "");
    return list ? list->size() : 0;
  }
  // Searches for a substring in the lines kept since SetUp, so a text logged by an earlier step of
  // the same test also matches.
  bool Logged(const std::string& text) const {
    for (const auto& l : logs_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Sends raw bytes on a deliver stream and returns the acknowledgement ("" for none). With
  // fin_on_data, as the federation's own sender does: the proposal, the bytes and the half-close
  // in one frame; else negotiated first, the half-close a frame of its own.
  static Task<std::string> Raw(std::shared_ptr<p2p::Host> from, p2p::PeerId to, std::string bytes,
                               bool fin_on_data = false) {
    // Both branches overwrite this; it only gives the result something to hold until then.
    Result<p2p::StreamPtr> s = platform::Error("not opened");
    if (fin_on_data) {
      s = co_await from->NewStreamOptimistic(to, std::string(kDeliverProtocol),
                                             p2p::Clock::now() + 20s);
    } else {
      std::vector<std::string> protocols{std::string(kDeliverProtocol)};
      s = co_await from->NewStream(to, std::move(protocols), p2p::Clock::now() + 20s);
    }
    // This differs from the "" of a missing acknowledgement, so a test that expects no byte cannot
    // pass on a stream that was never opened.
    if (!s) co_return "open failed";
    (*s)->SetDeadline(p2p::Clock::now() + 20s);
    Status w = platform::Ok();
    if (fin_on_data) {
      w = co_await (*s)->WriteAndClose(std::move(bytes));
    } else {
      w = co_await (*s)->Write(std::move(bytes));
      if (w) w = co_await (*s)->CloseWrite();
    }
    // ReadJsonLine gives up as soon as a frame passes the bound, possibly while the sender is
    // still writing. A failed write therefore counts as no acknowledgement.
    if (!w) co_return "";
    // If the stream ends or fails before one byte arrives, the read is an error and becomes "".
    auto ack = co_await (*s)->ReadFull(1);
    co_return ack ? *ack : std::string();
  }

  // Declared first and so destroyed last: the hosts that run on it go before it does.
  asio::io_context io_;
  std::string dir_;
  std::shared_ptr<homenode::Store> store_;
  std::shared_ptr<router::Router> router_;
  std::shared_ptr<RecordingConn> bob_;
  std::shared_ptr<p2p::Host> a_, b_;
  std::vector<std::string> logs_;
};

TEST_F(ForwardTest, LiveOnlyReachesOnlyAConnectedRecipient) {
  // The fixture is passed as a parameter, not captured. A coroutine copies its parameters into its
  // own frame, while captures stay in the lambda object, a temporary that may be gone when the
  // coroutine resumes.
  hosttest::RunBody(io_, [](ForwardTest* t) -> Task<void> {
    auto to_bob = co_await ForwardLive(t->a_, t->b_->ID(), Env("e1", "bob"));
    EXPECT_TRUE(to_bob && *to_bob);
    // Carol has no device, so the peer answers 2: the transfer itself succeeds and holds false.
    // That is why both the result and its value are checked.
    auto to_carol = co_await ForwardLive(t->a_, t->b_->ID(), Env("e2", "carol"));
    EXPECT_TRUE(to_carol && !*to_carol);
  }(this));
  ASSERT_EQ(bob_->frames.size(), 1u);
  EXPECT_NE(bob_->frames[0].find(R"("type":"deliver_message")"), std::string::npos);
  EXPECT_NE(bob_->frames[0].find(R"("id":"e1")"), std::string::npos);
  // A live-only frame is never stored.
  EXPECT_EQ(Stored("carol"), 0u);
  // Both transfers count as sent, the one answered 1 and the one answered 2, which makes 2 sent
  // and 0 failed.
  auto stats = ForwardStats();
  EXPECT_EQ(stats[b_->ID().ToString()].sent, 2);
  EXPECT_EQ(stats[b_->ID().ToString()].failed, 0);
}

TEST_F(ForwardTest, StoreForwardKeepsARepeatOnce) {
  hosttest::RunBody(io_, [](ForwardTest* t) -> Task<void> {
    for (int i = 0; i < 2; ++i) {
      Status st = co_await ForwardStore(t->a_, t->b_->ID(), Env("e1", "carol"), true);
      EXPECT_TRUE(st) << st.error().message();
    }
    // Builds the home address form that Forward takes: a transport address of the receiver
    // followed by "/p2p/" and its ID.
    const std::string addr = t->b_->Addrs()[0].ToString() + "/p2p/" + t->b_->ID().ToString();
    Status by_addr = co_await Forward(t->a_, addr, Env("e2", "carol"), false);
    EXPECT_TRUE(by_addr) << by_addr.error().message();
    // An address that cannot be parsed comes back as an error status, and e3 must then be absent
    // from the IDs listed below.
    Status bad = co_await Forward(t->a_, "not an address", Env("e3", "carol"), false);
    EXPECT_FALSE(bad);
  }(this));
  // The repeat of e1 (a retry after a lost acknowledgement, say) overwrote the first copy.
  auto stored = store_->List("carol", "");
  ASSERT_TRUE(stored);
  std::vector<std::string> ids;
  for (const auto& e : *stored) ids.push_back(e.id);
  // Sorted because e1 was sent as a request and e2 was not, and this test is about which envelopes
  // are kept, not their order.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(ForwardStats()[b_->ID().ToString()].sent, 2);  // Forward does not count
}

TEST_F(ForwardTest, AFrameOverTheBoundOrGarbageGetsNoAcknowledgement) {
  // A frame of exactly the bound is taken; one byte more is not.
  protocol::Envelope env = Env("", "carol");
  // The size reckons with 4 written characters for every 3 payload bytes. With a bound of 1000 it
  // would be (1000 - 300) / 4 * 3 = 525 bytes, written as 700 characters, which leaves 300 for the
  // other members.
  env.payload.assign((kMaxFrameBytes - 300) / 4 * 3, 'x');
  const size_t base = EncodeDeliverFrame(env, false, false).size();
  // The ID fills the rest exactly, since an 'i' needs no escaping in JSON and adds one byte. The
  // subtraction is unsigned, so the frame measured with an empty ID must not already be over the
  // bound.
  env.id.assign(kMaxFrameBytes - base, 'i');
  std::string exact = EncodeDeliverFrame(env, false, false);
  ASSERT_EQ(exact.size(), kMaxFrameBytes);
  // The envelope keeps this longer ID, so the ForwardToPeer call below gets one that encodes to
  // one byte over the bound.
  env.id.push_back('j');
  std::string over = EncodeDeliverFrame(env, false, false);
  ASSERT_EQ(over.size(), kMaxFrameBytes + 1);

  hosttest::RunBody(
      io_,
      [](ForwardTest* t, std::string exact, std::string over,
         protocol::Envelope env) -> Task<void> {
        for (bool fin_on_data : {false, true}) {
          SCOPED_TRACE(fin_on_data ? "FIN on the data frame" : "FIN on its own");
          // ReadJsonLine does not count the newline, so the text it measures is kMaxFrameBytes +
          // 1, the smallest size that is too large.
          std::string ack = co_await Raw(t->a_, t->b_->ID(), over + "\n", fin_on_data);
          EXPECT_EQ(ack, "");
          // There is no newline here, so the half-close ends the frame and the incomplete JSON
          // reaches the decoder, which rejects it.
          ack = co_await Raw(t->a_, t->b_->ID(), "{\"envelope\":",
                             fin_on_data);  // cut off mid-frame
          EXPECT_EQ(ack, "");
          ack = co_await Raw(t->a_, t->b_->ID(), "garbage\n", fin_on_data);
          EXPECT_EQ(ack, "");
          // The sender refuses to send what the receiver would not decode.
          auto refused = co_await ForwardToPeer(t->a_, t->b_->ID(), env, false, false);
          // Checking for this very error separates the sender's own size check from a transfer
          // that was made and then rejected.
          EXPECT_TRUE(!refused && refused.error().Is(ErrTooLarge()));
          // Each of those cost its own stream only.
          ack = co_await Raw(t->a_, t->b_->ID(), exact + "\n", fin_on_data);
          // Without its newline the text is exactly kMaxFrameBytes, and the reader rejects only
          // what is larger, so the answer is byte 1.
          EXPECT_EQ(ack, std::string(1, '\x01'));
        }
      }(this, std::move(exact), std::move(over), env));
  // The exact frame, once per way of sending it, under one envelope ID.
  EXPECT_EQ(Stored("carol"), 1u);
  // The sender gets no byte for these frames, so the receiver's log is where the cause and the
  // peer can be found.
  EXPECT_TRUE(Logged("federation deliver: decode from " + a_->ID().ToString()));
}

TEST_F(ForwardTest, FailuresAreCountedAndPruned) {
  // A host that is created and closed on its own context leaves a well-formed peer ID that nobody
  // answers for.
  asio::io_context other;
  auto c = hosttest::NewHost(other);
  const p2p::PeerId gone = c->ID();
  hosttest::CloseAll(other, {c});
  hosttest::RunBody(io_, [](ForwardTest* t, p2p::PeerId gone) -> Task<void> {
    auto r = co_await ForwardLive(t->a_, gone, Env("e1", "bob"));
    EXPECT_FALSE(r);
    if (!r) {
      // rfind with position 0 matches only at the start, so this checks the beginning of the
      // message and leaves the cause that follows it open.
      EXPECT_EQ(r.error().message().rfind("open stream to " + gone.ToString(), 0), 0u);
    }
    Status st = co_await ForwardStore(t->a_, t->b_->ID(), Env("e2", "bob"), false);
    EXPECT_TRUE(st);
  }(this, gone));
  auto stats = ForwardStats();
  EXPECT_EQ(stats[gone.ToString()].failed, 1);
  EXPECT_EQ(stats[b_->ID().ToString()].sent, 1);
  PruneForwardStats({b_->ID().ToString()});
  // ForwardStats returns a copy, so the pruning shows only in a fresh one. The index lookups above
  // may add entries to the old copy but never to the real counters.
  stats = ForwardStats();
  EXPECT_EQ(stats.size(), 1u);
  EXPECT_TRUE(stats.contains(b_->ID().ToString()));
}

using Party = testsupport::Identity;

// The receiving side behind its gate: what each setting takes, what it refuses with the byte, and
// that the sender counts a refusal apart from failures.
class GateTest : public ForwardTest {
 public:
  // The base fixture comes first because the directory, router and hosts are needed here. Its
  // handler without a gate stays in effect until a test registers one.
  void SetUp() override {
    ForwardTest::SetUp();
    auto rev = revocations::Store::NewStore(dir_ + "/revocations.db");
    ASSERT_TRUE(rev);
    revocations_ = *rev;
    auto deps = std::make_shared<sendauth::ValidatorDeps>();
    crypto::GenerateKeyPair(deps->node_pub, deps->node_priv);
    deps->token_cache = std::make_shared<sendauth::UsedTokenCache>();
    deps->revocations = revocations_;
    // Must match the number of zero bits that Pow searches for. Four bits take about 16 tries on
    // average, which keeps the tests quick.
    deps->required_pow_bits = 4;
    // From here on the validator is shared as const. Every gate a test builds uses this same one,
    // so its token cache and revocation store carry over from gate to gate.
    validator_ = deps;
    dana_conn_ = std::make_shared<RecordingConn>();
    // Registered under her public key, because the envelopes made by From name both parties by
    // their keys.
    router_->Register(dana_.pubkey, "phone", dana_conn_, "127.0.0.1");
  }
  // Registering again for the same protocol puts the new gate in effect, which lets one test step
  // through several settings on the same host.
  void Gated(AuthMode mode, AskHomesFn ask_homes = nullptr) {
    GateDeps g;
    g.mode = mode;
    g.validator = validator_;
    g.ask_homes = std::move(ask_homes);
    RegisterDeliverHandler(*b_, router_, std::make_shared<Gate>(std::move(g)));
  }
  protocol::Envelope From(const Party& from, const Party& to, std::string id, int64_t ts = 100) {
    protocol::Envelope e;
    e.id = std::move(id);
    e.from = from.pubkey;
    e.to = to.pubkey;
    e.payload = "cipher";
    e.ts = ts;
    return e;
  }
  // Finds a proof of work by counting: each number is copied into the first 4 bytes of the 16-byte
  // nonce until the SHA-256 of the token's input starts with at least 4 zero bits. The byte order
  // of the counter does not matter, since any nonce that meets the bits will do.
  sendauth::Authorization Pow(const Party& from, const Party& to) const {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    crypto::PowToken pow{from.pubkey, to.pubkey, now, std::string(16, '\0')};
    for (uint32_t n = 0;; ++n) {
      std::memcpy(pow.nonce.data(), &n, sizeof n);
      if (crypto::LeadingZeroBits(
              crypto::Sha256(*crypto::PowInput(pow.from, pow.to, pow.ts, pow.nonce))) >= 4) {
        break;
      }
    }
    sendauth::Authorization auth;
    auth.pow = pow;
    return auth;
  }
  // The receiver signs the sender's key together with the number 5, and the same 5 stands in the
  // receipt, so the two must be changed together. Passing another signer gives a receipt that
  // names the receiver but whose signature does not fit that key.
  sendauth::Authorization Receipt(const Party& receiver, const Party& sender,
                                  const crypto::PrivateKey* signer = nullptr) const {
    sendauth::Authorization auth;
    auth.accept_receipt = crypto::AcceptReceipt{receiver.pubkey, sender.pubkey, 5, ""};
    auth.accept_receipt->sig =
        crypto::Sign(signer ? *signer : receiver.priv, *crypto::AcceptInput(sender.pubkey, 5));
    return auth;
  }
  // Dana revokes alice in this node's store, or lifts it.
  void DanaRevokes(bool revoked) {
    // Publishing needs Dana's signature over Alice's key, while lifting takes the two keys alone.
    // Lifting must also succeed when nothing was revoked, since tests call it on a fresh store.
    Status st = revoked
                    ? revocations_->Publish(
                          dana_.pubkey, alice_.pubkey,
                          crypto::Sign(dana_.priv, *revocations::RevocationInput(alice_.pubkey)))
                    : revocations_->Unblock(dana_.pubkey, alice_.pubkey);
    ASSERT_TRUE(st) << st.error().message();
  }
  // What each transfer came to: "taken", "not here", "refused" or the error.
  static std::string Outcome(const Result<bool>& r) {
    if (r) return *r ? "taken" : "not here";
    return r.error().Is(ErrRefused()) ? "refused" : r.error().message();
  }
  // The IDs stay in the order the store lists them; the test on requests relies on that order.
  std::vector<std::string> StoredIds(const Party& to) {
    std::vector<std::string> ids;
    auto list = store_->List(to.pubkey, "");
    if (list) {
      for (const auto& e : *list) ids.push_back(e.id);
    }
    return ids;
  }

  std::shared_ptr<revocations::Store> revocations_;
  std::shared_ptr<const sendauth::ValidatorDeps> validator_;
  std::shared_ptr<RecordingConn> dana_conn_;
  Party alice_ = Party::Generate(), carol_ = Party::Generate(),
        dana_ = Party::Generate();  // dana is connected to the receiver
};

TEST_F(GateTest, EachSettingTakesWhatItShould) {
  // A notice goes from the recipient of the original message back to its sender, here from Carol
  // to Alice, and the "to" in its payload repeats the key of the notice's own sender.
  protocol::Envelope notify = From(carol_, alice_, "");
  notify.kind = "delivered_notify";
  notify.payload = R"({"envelope_id":"m1","to":")" + carol_.pubkey + R"("})";
  protocol::Envelope padded = notify;
  padded.ts = 101;
  padded.payload = R"({"envelope_id":"m1","to":")" + carol_.pubkey + R"(","extra":1})";
  // Names Carol as the receiver but is signed with Dana's key.
  sendauth::Authorization forged = Receipt(carol_, alice_, &dana_.priv);
  struct Case {
    const char* name;
    AuthMode mode;
    protocol::Envelope env;
    sendauth::Authorization auth;
    const char* outcome;
  };
  // The check setting lets a missing token pass (c1) but refuses a bad one (c4), require refuses
  // both, and off looks at neither. The receipt for c6 is correctly signed, yet by Dana for an
  // envelope to Carol. Each message has its own ID, so a taken one adds exactly one to the store.
  const Case cases[] = {
      {"no token, check", AuthMode::kCheck, From(alice_, carol_, "c1"), {}, "taken"},
      {"no token, require", AuthMode::kRequire, From(alice_, carol_, "c2"), {}, "refused"},
      {"no token, off", AuthMode::kOff, From(alice_, carol_, "c3"), {}, "taken"},
      {"forged receipt, check", AuthMode::kCheck, From(alice_, carol_, "c4"), forged, "refused"},
      {"forged receipt, off", AuthMode::kOff, From(alice_, carol_, "c5"), forged, "taken"},
      {"receipt of another recipient", AuthMode::kCheck, From(alice_, carol_, "c6"),
       Receipt(dana_, alice_), "refused"},
      {"valid receipt, require", AuthMode::kRequire, From(alice_, carol_, "c7"),
       Receipt(carol_, alice_), "taken"},
      {"node-made notice, require", AuthMode::kRequire, notify, {}, "taken"},
      {"notice of another shape, require", AuthMode::kRequire, padded, {}, "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gated(c.mode);
    // Cleared for each case, so the counters below are those of a single transfer.
    PruneForwardStats({});
    const Party& to = c.env.to == alice_.pubkey ? alice_ : carol_;
    // The store is not emptied between cases, so the check is on its growth.
    const size_t before = StoredIds(to).size();
    std::string outcome;
    hosttest::RunBody(io_,
                      [](GateTest* t, protocol::Envelope env, sendauth::Authorization auth,
                         std::string* out) -> Task<void> {
                        auto r = co_await ForwardToPeer(t->a_, t->b_->ID(), std::move(env), false,
                                                        false, std::move(auth));
                        *out = Outcome(r);
                      }(this, c.env, c.auth, &outcome));
    EXPECT_EQ(outcome, c.outcome);
    // Held by value because the map is a temporary that ends with this statement. A peer without
    // counters would read as all zeros.
    const ForwardStat stat = ForwardStats()[b_->ID().ToString()];
    const bool refused = std::string(c.outcome) == "refused";
    EXPECT_EQ(stat.refused, refused ? 1 : 0);
    EXPECT_EQ(stat.failed, 0);
    EXPECT_EQ(StoredIds(to).size(), before + (refused ? 0 : 1));
    if (refused) {
      // The log also holds the lines of earlier cases, and the envelope ID tells them apart. For
      // the padded notice the ID is empty, so the text searched for has two spaces after "env".
      EXPECT_TRUE(Logged("federation deliver: refused env " + c.env.id + " from "));
    }
  }
}

TEST_F(GateTest, TheTokenNotTheFrameSaysWhetherItIsARequest) {
  // Both frames say is_request false, so the difference must come from the tokens. "pow" has time
  // 1 and "msg" time 2: age alone would put "pow" first, and it comes second only if the gate
  // marked it as a request.
  Gated(AuthMode::kCheck);
  hosttest::RunBody(io_, [](GateTest* t) -> Task<void> {
    // An older first contact, claimed an ordinary message by the frame, and a newer message.
    auto first = co_await ForwardToPeer(t->a_, t->b_->ID(), t->From(t->alice_, t->carol_, "pow", 1),
                                        false, false, t->Pow(t->alice_, t->carol_));
    EXPECT_EQ(Outcome(first), "taken");
    auto later = co_await ForwardToPeer(t->a_, t->b_->ID(), t->From(t->alice_, t->carol_, "msg", 2),
                                        false, false, t->Receipt(t->carol_, t->alice_));
    EXPECT_EQ(Outcome(later), "taken");
  }(this));
  // Requests are queued behind ordinary envelopes, whatever their age.
  EXPECT_EQ(StoredIds(carol_), (std::vector<std::string>{"msg", "pow"}));
}

TEST_F(GateTest, ALiveOnlyReceiptIsAskedOfTheRecipientsHomes) {
  struct Case {
    const char* name;
    HomeRevocation answer;
    bool revoked_here;
    const char* outcome;
    size_t delivered;
  };
  // When no home answers, the gate neither delivers nor refuses: the sender gets the 2 of a
  // recipient who is not connected, and no final refusal.
  const Case cases[] = {
      {"not revoked at the home", HomeRevocation::kNotRevoked, false, "taken", 1},
      {"revoked at the home", HomeRevocation::kRevoked, false, "refused", 0},
      {"no home answered", HomeRevocation::kUnknown, false, "not here", 0},
      {"this node is a home and holds it", HomeRevocation::kNotAsked, true, "refused", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing lifts this revocation afterwards, so it would also hold for later cases. The case
    // that sets it has to stay the last.
    if (c.revoked_here) DanaRevokes(true);
    std::vector<std::string> asked;
    // Each case gets a new gate, so an answer kept by the one before cannot decide it. The list is
    // captured by reference and lives for one round only, as long as this gate is in use.
    Gated(AuthMode::kCheck, [&asked, answer = c.answer](std::string revoker, std::string sender) {
      asked.push_back(revoker + "/" + sender);
      // The answer is handed to the inner coroutine as a parameter, so the coroutine owns a copy
      // and does not depend on the lambda that made it.
      return [](HomeRevocation a) -> Task<HomeRevocation> { co_return a; }(answer);
    });
    dana_conn_->frames.clear();
    std::string outcome;
    hosttest::RunBody(io_, [](GateTest* t, std::string* out) -> Task<void> {
      auto r = co_await ForwardLive(t->a_, t->b_->ID(), t->From(t->alice_, t->dana_, "live"),
                                    t->Receipt(t->dana_, t->alice_));
      *out = Outcome(r);
    }(this, &outcome));
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(dana_conn_->frames.size(), c.delivered);
    // This node's own store speaks first; the homes are asked only when it has nothing.
    EXPECT_EQ(asked.size(), c.revoked_here ? 0u : 1u);
    if (!asked.empty()) {
      // The recipient is asked about as the revoker and the envelope's sender as the one revoked,
      // in that order.
      EXPECT_EQ(asked[0], dana_.pubkey + "/" + alice_.pubkey);
    }
  }
}

TEST_F(GateTest, AnAnswerThatLetsThroughIsKeptForAWhile) {
  for (const HomeRevocation answer : {HomeRevocation::kNotRevoked, HomeRevocation::kRevoked}) {
    SCOPED_TRACE(static_cast<int>(answer));
    int asked = 0;
    // The gate reads this variable as its clock, so the test can pass the kept time without
    // waiting.
    auto now = std::chrono::steady_clock::now();
    GateDeps g;
    g.mode = AuthMode::kCheck;
    g.validator = validator_;
    g.now = [&now] { return now; };
    g.ask_homes = [&asked, answer](std::string, std::string) {
      ++asked;
      return [](HomeRevocation a) -> Task<HomeRevocation> { co_return a; }(answer);
    };
    RegisterDeliverHandler(*b_, router_, std::make_shared<Gate>(std::move(g)));
    // The outcome is dropped on purpose: the test only counts how often the homes were asked.
    auto send = [this] {
      hosttest::RunBody(io_, [](GateTest* t) -> Task<void> {
        (void)co_await ForwardLive(t->a_, t->b_->ID(), t->From(t->alice_, t->dana_, "live"),
                                   t->Receipt(t->dana_, t->alice_));
      }(this));
    };
    send();
    send();
    // A refusal is asked again every time; a pass is kept until kAnswerTtl has gone by.
    EXPECT_EQ(asked, answer == HomeRevocation::kRevoked ? 2 : 1);
    // Moves the clock by exactly kAnswerTtl, at which age a kept pass no longer counts. The third
    // send therefore asks again: 1 becomes 2 for a pass, and 2 becomes 3 for a refusal.
    now += kAnswerTtl;
    send();
    EXPECT_EQ(asked, answer == HomeRevocation::kRevoked ? 3 : 2);
  }
}

// The revoked protocol between two real hosts: the home answers from its store, and the asking
// side makes of its homes what the gate needs.
TEST_F(GateTest, TheHomesAnswerFromTheirStore) {
  RegisterRevokedHandler(*b_, revocations_);
  asio::io_context other;
  auto c = hosttest::NewHost(other);
  const p2p::PeerId gone = c->ID();
  hosttest::CloseAll(other, {c});
  struct Case {
    const char* name;
    std::vector<p2p::PeerId> homes;
    bool revoked;
    HomeRevocation want;
  };
  // When the asking node is itself among the homes, nobody is asked, even though the other home
  // holds the revocation. A home that cannot be reached does not end the search; the answer is
  // unknown only if none replies.
  const Case cases[] = {
      {"no home known", {}, false, HomeRevocation::kNotAsked},
      {"this node is a home", {b_->ID(), a_->ID()}, true, HomeRevocation::kNotAsked},
      {"the home holds none", {b_->ID()}, false, HomeRevocation::kNotRevoked},
      {"the home holds it", {b_->ID()}, true, HomeRevocation::kRevoked},
      {"an unreachable home, then one that holds it",
       {gone, b_->ID()},
       true,
       HomeRevocation::kRevoked},
      {"no home answers", {gone}, true, HomeRevocation::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set either way in every case, because the cases share one store and the state of the last
    // would otherwise remain.
    DanaRevokes(c.revoked);
    HomeRevocation got = HomeRevocation::kUnknown;
    hosttest::RunBody(
        io_, [](GateTest* t, std::vector<p2p::PeerId> homes, HomeRevocation* out) -> Task<void> {
          auto find = [homes](std::string) {
            return [](std::vector<p2p::PeerId> h) -> Task<std::vector<p2p::PeerId>> {
              co_return h;
            }(homes);
          };
          *out = co_await AskHomes(t->a_, find, t->dana_.pubkey, t->alice_.pubkey);
        }(this, c.homes, &got));
    // Compared as integers so that a mismatch prints readable numbers.
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.want));
  }
  // A question that is not one gets no answer at all.
  std::string answer;
  hosttest::RunBody(io_, [](GateTest* t, std::string* out) -> Task<void> {
    std::vector<std::string> protocols{std::string(kRevokedProtocol)};
    auto s = co_await t->a_->NewStream(t->b_->ID(), std::move(protocols), p2p::Clock::now() + 20s);
    // Leaves the answer empty, which is not "none", so a stream that fails to open fails the test.
    if (!s) co_return;
    (*s)->SetDeadline(p2p::Clock::now() + 20s);
    // This is well-formed JSON with a number where the key text belongs, so it has to be turned
    // down for the member's type and not for its syntax.
    Status w = co_await (*s)->Write("{\"revoker\":7}\n");
    if (w) w = co_await (*s)->CloseWrite();
    auto ack = co_await (*s)->ReadFull(1);
    *out = ack ? *ack : "none";
  }(this, &answer));
  EXPECT_EQ(answer, "none");
}

}  // namespace
}  // namespace talvenor::federation
