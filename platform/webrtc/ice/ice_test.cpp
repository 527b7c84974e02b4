/*
 * Tests the agent and the demultiplexer with STUN messages built in memory, so no socket is
 * opened. Check turns a CheckSpec into request bytes, Parsed reads them back, and the result goes
 * to an Agent directly or, in the Demux tests, as raw bytes through Dispatch to a FakeSession that
 * wraps an Agent. Consent and eviction tests pass invented times to Handle instead of waiting.
 * Replies are parsed again, so the tests judge what a peer would receive.
 */
#include "platform/webrtc/ice/ice.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/webrtc/ice/mux.h"

namespace talvenor::platform::webrtc::ice {
namespace {

using namespace std::chrono_literals;

// The lengths, 8 and 24 characters, match what NewCredentials produces. CheckSpec's defaults are
// built from these two constants.
const Credentials kLocal{"sfuUfrag", "sfupasswordsfupassword12"};
const std::string kRemoteUfrag = "peer";

Endpoint At(const char* ip, uint16_t port) { return {asio::ip::make_address(ip), port}; }

// The defaults describe a check that Agent accepts when it holds kLocal and kRemoteUfrag, so a
// test names only the fields it wants to differ. An extra of 0 means that no additional attribute
// is written.
struct CheckSpec {
  std::string username = kLocal.ufrag + ":" + kRemoteUfrag;
  std::string key = kLocal.pwd;
  bool username_present = true;
  bool integrity = true;
  bool fingerprint = true;
  bool priority = true;
  bool controlled = false;
  bool use_candidate = false;
  uint16_t extra = 0;
  stun::Class cls = stun::Class::kRequest;
};

// A connectivity check as a full agent in the controlling role sends it.
std::string Check(const CheckSpec& c) {
  std::string out;
  stun::Builder b(&out, stun::kBinding, c.cls, stun::NewTransactionId());
  if (c.username_present) b.Add(stun::attr::kUsername, c.username);
  if (c.priority) b.AddU32(stun::attr::kPriority, 0x6E001EFF);
  // The tie-breaker is a 64-bit value in ICE, hence a string of exactly eight characters. One of
  // the two role attributes is always present.
  b.Add(c.controlled ? stun::attr::kIceControlled : stun::attr::kIceControlling, "tiebreak");
  if (c.use_candidate) b.Add(stun::attr::kUseCandidate, "");
  // STUN treats attribute types below 0x8000 as mandatory to understand, so the type chosen here
  // decides whether the agent has to refuse the request.
  if (c.extra) b.Add(c.extra, "abcd");
  // Signing comes after the attributes it must cover, and the fingerprint closes the message.
  if (c.integrity) b.AddIntegrity(c.key);
  if (c.fingerprint) b.AddFingerprint();
  return out;
}

stun::Message Parsed(const std::string& bytes) {
  auto m = stun::Message::Parse(bytes);
  // The error text is evaluated only when the expectation fails, so error() is not called on a
  // good parse.
  EXPECT_TRUE(m) << m.error().message();
  return *m;
}

// Follows a plain check from request to signed reply. Without USE-CANDIDATE the source becomes
// known, but nothing is selected.
TEST(IceLiteTest, AnswersAnAuthenticatedCheck) {
  Agent agent(kLocal, kRemoteUfrag);
  const Endpoint from = At("127.0.0.1", 40001);
  std::string request = Check({});
  std::string reply;
  Outcome out = agent.Handle(Parsed(request), from, Clock::now(), &reply);
  EXPECT_TRUE(out.respond && out.valid);
  EXPECT_FALSE(out.nominated);
  EXPECT_TRUE(agent.Known(from));
  EXPECT_FALSE(agent.selected().has_value());
  stun::Message r = Parsed(reply);
  EXPECT_EQ(r.cls(), stun::Class::kSuccess);
  EXPECT_EQ(r.transaction_id(), Parsed(request).transaction_id());
  auto mapped = r.XorAddress(stun::attr::kXorMappedAddress);
  ASSERT_TRUE(mapped);
  // The reply tells the peer the address its request was seen to come from, which is how it learns
  // of a NAT in between.
  EXPECT_EQ(*mapped, from);
  EXPECT_TRUE(r.CheckIntegrity(kLocal.pwd));
  EXPECT_TRUE(r.HasFingerprint());
}

// Covers the error replies of Handle. The boolean column marks the point where authentication has
// passed: before it replies are unsigned, after it they are signed with the local password.
TEST(IceLiteTest, RefusesChecksThatAreNotInOrder) {
  const std::vector<std::tuple<std::string, CheckSpec, int, bool>> cases = {
      // name, check, error code, response carries integrity
      {"no username", {.username_present = false}, 400, false},
      {"no integrity", {.integrity = false}, 400, false},
      {"no fingerprint", {.fingerprint = false}, 400, false},
      {"wrong password", {.key = "not-the-password-at-all"}, 401, false},
      {"other ufrag", {.username = "someone:" + kRemoteUfrag}, 401, false},
      {"prefix of our ufrag", {.username = "sfuUfra:" + kRemoteUfrag}, 401, false},
      {"wrong remote ufrag", {.username = kLocal.ufrag + ":other"}, 401, false},
      {"no colon", {.username = kLocal.ufrag}, 401, false},
      {"unknown required attribute", {.extra = 0x0031}, 420, true},
      {"no priority", {.priority = false}, 400, true},
      {"both controlled", {.controlled = true, .use_candidate = true}, 487, true},
  };
  // A new agent per case keeps one case's state from hiding a failure in the next. The "both
  // controlled" case also carries USE-CANDIDATE, which shows that a role conflict is refused
  // before any nomination takes effect.
  for (const auto& [name, shape, code, integrity] : cases) {
    Agent agent(kLocal, kRemoteUfrag);
    const Endpoint from = At("127.0.0.1", 40002);
    std::string reply;
    Outcome out = agent.Handle(Parsed(Check(shape)), from, Clock::now(), &reply);
    EXPECT_TRUE(out.respond) << name;
    EXPECT_FALSE(out.valid || out.nominated) << name;
    // A refused check must leave no trace, or media from that address would be taken for the
    // peer's.
    EXPECT_FALSE(agent.Known(from)) << name;
    EXPECT_FALSE(agent.selected().has_value()) << name;
    stun::Message r = Parsed(reply);
    EXPECT_EQ(r.cls(), stun::Class::kError) << name;
    auto ec = r.GetErrorCode();
    ASSERT_TRUE(ec) << name;
    EXPECT_EQ(ec->code, code) << name;
    EXPECT_EQ(r.HasIntegrity(), integrity) << name;
    if (integrity) {
      EXPECT_TRUE(r.CheckIntegrity(kLocal.pwd)) << name;
    }
    EXPECT_TRUE(r.HasFingerprint()) << name;
  }
}

TEST(IceLiteTest, IgnoresWhatIsNotABindingRequest) {
  Agent agent(kLocal, kRemoteUfrag);
  // Starts non-empty to show that Handle clears the buffer even when it has nothing to answer.
  std::string reply = "stale";
  Outcome out = agent.Handle(Parsed(Check({.cls = stun::Class::kIndication})),
                             At("127.0.0.1", 40003), Clock::now(), &reply);
  EXPECT_FALSE(out.respond || out.valid);
  EXPECT_TRUE(reply.empty());
}

// With an empty remote ufrag only the local half of USERNAME is compared. The password must still
// match, as Check signs with kLocal.pwd by default.
TEST(IceLiteTest, AnyRemoteUfragWhileTheDescriptionGaveNone) {
  Agent agent(kLocal, "");
  std::string reply;
  EXPECT_TRUE(agent
                  .Handle(Parsed(Check({.username = kLocal.ufrag + ":whoever"})),
                          At("127.0.0.1", 40004), Clock::now(), &reply)
                  .valid);
}

// Walks one agent along an invented timeline. Address a is checked at t0 and again at 32s, and b
// at 20s and 40s, so each expectation depends on the last good check of whichever address is
// selected.
TEST(IceLiteTest, NominationAndConsentFreshness) {
  Agent agent(kLocal, kRemoteUfrag);
  const Endpoint a = At("127.0.0.1", 40010), b = At("127.0.0.1", 40011);
  const auto t0 = Clock::now();
  std::string reply;
  EXPECT_FALSE(agent.ConsentFresh(t0));
  EXPECT_TRUE(agent.Handle(Parsed(Check({.use_candidate = true})), a, t0, &reply).nominated);
  ASSERT_TRUE(agent.selected().has_value());
  EXPECT_EQ(*agent.selected(), a);
  // The same nomination again selects nothing new.
  EXPECT_FALSE(agent.Handle(Parsed(Check({.use_candidate = true})), a, t0, &reply).nominated);

  // Checks on another address keep only that address alive.
  EXPECT_TRUE(agent.Handle(Parsed(Check({})), b, t0 + 20s, &reply).valid);
  // The check on b at 20s does not count for a, whose last one was at t0: 29 seconds is inside the
  // limit, 30 is not.
  EXPECT_TRUE(agent.ConsentFresh(t0 + 29s));
  EXPECT_FALSE(agent.ConsentFresh(t0 + 30s));
  // A failed check does not renew consent.
  agent.Handle(Parsed(Check({.key = "wrong-password-wrong-pw"})), a, t0 + 31s, &reply);
  EXPECT_FALSE(agent.ConsentFresh(t0 + 31s));
  // An ordinary check without USE-CANDIDATE is enough to revive consent, because a stayed selected
  // while it was stale.
  agent.Handle(Parsed(Check({})), a, t0 + 32s, &reply);
  EXPECT_TRUE(agent.ConsentFresh(t0 + 33s));

  // The controlling side may nominate another pair later.
  EXPECT_TRUE(agent.Handle(Parsed(Check({.use_candidate = true})), b, t0 + 40s, &reply).nominated);
  EXPECT_EQ(*agent.selected(), b);
  // b was last checked at 40s, so at 69s it is 29 seconds old.
  EXPECT_TRUE(agent.ConsentFresh(t0 + 69s));
}

// Feeds 21 addresses into 16 places. The list fills at port 41015, after which each of the ports
// 41016 to 41020 pushes out the oldest unselected one, 41001 to 41005. The chosen address has the
// earliest check of all and stays only because it is selected.
TEST(IceLiteTest, RemembersABoundedNumberOfAddressesKeepingTheSelectedOne) {
  Agent agent(kLocal, kRemoteUfrag);
  const auto t0 = Clock::now();
  std::string reply;
  const Endpoint chosen = At("127.0.0.1", 41000);
  agent.Handle(Parsed(Check({.use_candidate = true})), chosen, t0, &reply);
  for (uint16_t i = 1; i <= kMaxAddresses + 4; ++i) {
    agent.Handle(Parsed(Check({})), At("127.0.0.1", 41000 + i), t0 + std::chrono::seconds(i),
                 &reply);
  }
  EXPECT_TRUE(agent.Known(chosen));
  EXPECT_TRUE(agent.Known(At("127.0.0.1", 41000 + kMaxAddresses + 4)));
  EXPECT_FALSE(agent.Known(At("127.0.0.1", 41001)));
}

TEST(IceLiteTest, CredentialsAndCandidates) {
  auto a = NewCredentials();
  auto b = NewCredentials();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ufrag.size(), 8u);
  EXPECT_EQ(a->pwd.size(), 24u);
  // Guards against a generator that returns the same characters on each call. Two random
  // 24-character passwords will in practice never be equal.
  EXPECT_NE(a->pwd, b->pwd);
  for (char c : a->ufrag + a->pwd) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') << c;
  }
  EXPECT_EQ(HostCandidate(At("127.0.0.1", 5000), 0), "1 1 udp 2130706431 127.0.0.1 5000 typ host");
  // Index 1 gives foundation 2 and a priority 256 below that of index 0.
  EXPECT_EQ(HostCandidate(At("10.0.0.2", 5000), 1), "2 1 udp 2130706175 10.0.0.2 5000 typ host");
}

// The interface list mixes a loopback, two private and one unspecified address, and the last must
// not show up in any result.
TEST(IceLiteTest, CandidateAddresses) {
  using asio::ip::make_address_v4;
  const std::vector<asio::ip::address_v4> ifs = {
      make_address_v4("127.0.0.1"), make_address_v4("10.1.2.3"), make_address_v4("192.168.7.7"),
      make_address_v4("0.0.0.0")};
  auto eps = [](std::initializer_list<const char*> ips) {
    std::vector<Endpoint> v;
    for (const char* ip : ips) v.push_back(At(ip, 3478));
    return v;
  };
  const auto nat = make_address_v4("203.0.113.5");
  EXPECT_EQ(CandidateAddresses(ifs, 3478, std::nullopt, false), eps({"10.1.2.3", "192.168.7.7"}));
  EXPECT_EQ(CandidateAddresses(ifs, 3478, std::nullopt, true),
            eps({"127.0.0.1", "10.1.2.3", "192.168.7.7"}));
  // Both private addresses turn into the advertised one, which is then listed once.
  EXPECT_EQ(CandidateAddresses(ifs, 3478, nat, false), eps({"203.0.113.5"}));
  EXPECT_EQ(CandidateAddresses(ifs, 3478, nat, true), eps({"127.0.0.1", "203.0.113.5"}));
  // With no interfaces at all the advertised address is still offered.
  EXPECT_EQ(CandidateAddresses({}, 3478, nat, false), eps({"203.0.113.5"}));
  const auto local = InterfaceAddresses();
  // Reads the real interfaces, so this needs a host whose loopback interface is up with 127.0.0.1.
  EXPECT_NE(std::find(local.begin(), local.end(), make_address_v4("127.0.0.1")), local.end());
}

// A session of the shared socket that checks with an agent and records what reaches it.
struct FakeSession : MuxSession {
  // The empty remote ufrag lets any peer name pass, so only the local ufrag and the password
  // decide.
  explicit FakeSession(Credentials c) : agent(std::move(c), "") {}
  bool OnCheck(const stun::Message& m, const Endpoint& from) override {
    // Counted before the agent judges the check, so checks tells how many were routed here, not
    // how many passed.
    ++checks;
    return agent.Handle(m, from, Clock::now(), &reply).valid;
  }
  void OnDatagram(std::string_view d, const Endpoint& from) override {
    // Copies the bytes, because the view is only lent for the length of the call.
    datagrams.emplace_back(d);
    last_from = from;
  }
  Agent agent;
  std::string reply;
  int checks = 0;
  std::vector<std::string> datagrams;
  Endpoint last_from;
};

// With good false the ufrag still leads to the right session, but the signature does not verify,
// which separates routing from authentication.
std::string CheckFor(const Credentials& c, bool good = true) {
  return Check({.username = c.ufrag + ":" + kRemoteUfrag, .key = good ? c.pwd : "nope-nope-nope"});
}

// Two sessions share one Demux. The steps build on each other: addresses start unbound, are bound
// by good checks, change hands, and are dropped with their session.
TEST(DemuxTest, RoutesChecksByUfragAndMediaByProvenAddress) {
  const Credentials ca{"aaaa", "passwordofsessionaaaaaaa"}, cb{"bbbb", "passwordofsessionbbbbbbb"};
  FakeSession a(ca), b(cb);
  Demux mux;
  ASSERT_TRUE(mux.Add(ca.ufrag, &a));
  ASSERT_TRUE(mux.Add(cb.ufrag, &b));
  EXPECT_FALSE(mux.Add(ca.ufrag, &b)) << "a ufrag names one session";
  const Endpoint pa = At("127.0.0.1", 42001), pb = At("127.0.0.1", 42002);
  // The first bytes, 0x16 here and 0x80 below, lie outside the range 0 to 3 that STUN messages
  // start with, so both count as media.
  const std::string dtls = "\x16\xfe\xfd rest of a record";
  const std::string rtp = "\x80\x60 an rtp packet";

  // Before any check, media from the address reaches nobody.
  mux.Dispatch(dtls, pa);
  // A check that fails authentication does not bind its address.
  mux.Dispatch(CheckFor(ca, false), pa);
  mux.Dispatch(rtp, pa);
  // A check naming nobody's ufrag reaches nobody.
  mux.Dispatch(CheckFor(Credentials{"zzzz", "whatever"}), pa);
  EXPECT_TRUE(a.datagrams.empty());
  // The one check counted is the badly signed one: it reached session a by its ufrag but did not
  // bind pa.
  EXPECT_EQ(a.checks, 1);

  mux.Dispatch(CheckFor(ca), pa);
  mux.Dispatch(CheckFor(cb), pb);
  mux.Dispatch(dtls, pa);
  mux.Dispatch(rtp, pb);
  // A STUN header whose length runs past the datagram is nobody's.
  mux.Dispatch(std::string("\x00\x01\x00\x08\x21\x12\xA4\x42"
                           "123456789012",
                           20),
               pa);
  mux.Dispatch("", pa);
  EXPECT_EQ(a.datagrams, (std::vector<std::string>{dtls}));
  EXPECT_EQ(b.datagrams, (std::vector<std::string>{rtp}));
  EXPECT_EQ(a.last_from, pa);

  // The peer of b moves to a's old address with b's password: the address follows the proof.
  mux.Dispatch(CheckFor(cb), pa);
  mux.Dispatch(rtp, pa);
  // The second datagram is the one just sent from pa, while a's count stays at one.
  EXPECT_EQ(b.datagrams.size(), 2u);
  EXPECT_EQ(a.datagrams.size(), 1u);

  mux.Remove(&b);
  mux.Dispatch(rtp, pb);
  mux.Dispatch(CheckFor(cb), pb);
  EXPECT_EQ(b.datagrams.size(), 2u);
  EXPECT_EQ(mux.sessions(), 1u);
  // b held both pb and the pa it took over from a, so removing it empties the address map although
  // a is still registered.
  EXPECT_EQ(mux.addresses(), 0u);
  // The freed ufrag may be taken again.
  EXPECT_TRUE(mux.Add(cb.ufrag, &b));
}

// Binds three addresses more than a session may hold. The first three, ports 43000 to 43002, are
// dropped in the order they were bound.
TEST(DemuxTest, BoundsTheAddressesOfOneSession) {
  const Credentials c{"cccc", "passwordofsessioncccccccc"};
  FakeSession s(c);
  Demux mux;
  ASSERT_TRUE(mux.Add(c.ufrag, &s));
  for (uint16_t i = 0; i < Demux::kMaxAddressesPerSession + 3; ++i) {
    mux.Dispatch(CheckFor(c), At("127.0.0.1", 43000 + i));
  }
  EXPECT_EQ(mux.addresses(), Demux::kMaxAddressesPerSession);
  mux.Dispatch("\x80\x60", At("127.0.0.1", 43000));
  EXPECT_TRUE(s.datagrams.empty()) << "the oldest address was forgotten";
  // This is the last port bound in the loop, so it must still lead to the session.
  mux.Dispatch("\x80\x60", At("127.0.0.1", 43000 + Demux::kMaxAddressesPerSession + 2));
  EXPECT_EQ(s.datagrams.size(), 1u);
}

}  // namespace
}  // namespace talvenor::platform::webrtc::ice
