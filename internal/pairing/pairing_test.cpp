/*
 * Exercises the pairing store and the per-connection list of owned sessions without a network or
 * real waiting. The fixture gives the store a clock that reads now_, so a test moves time by
 * adding to that field and steps just before or just past a limit. Three fake connections take the
 * parts of initiator, target and outsider, and only their identity matters. Within one test,
 * sessions and join attempts pile up in the same store, so the order of the calls and the host
 * each join names are part of the setup.
 */
#include "internal/pairing/pairing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace talvenor::pairing {
namespace {

using namespace std::chrono_literals;

// Writes succeed at once and Close does nothing; the store only compares connections and watches
// whether they still exist.
class FakeConn : public Conn {
 public:
  Task<Status> WriteMessage(std::string frame) override {
    (void)frame;
    co_return platform::Ok();
  }
  void Close() override {}
};

const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kOtherId = "fedcba9876543210fedcba9876543210";

class PairingStoreTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1h;
  // The clock captures the fixture and not a copy of the time, so each call sees the current now_.
  Store store_{kSessionTtl, [this] { return now_; }};
  std::shared_ptr<Conn> a_ = std::make_shared<FakeConn>();
  std::shared_ptr<Conn> b_ = std::make_shared<FakeConn>();
  std::shared_ptr<Conn> c_ = std::make_shared<FakeConn>();
};

TEST(PairingIdsTest, SessionIdsAndHosts) {
  struct {
    std::string id;
    bool valid;
  } ids[] = {
      {kId, true},        {"0123456789ABCDEF0123456789abcdef", false}, {kId.substr(1), false},
      {kId + "0", false}, {"0123456789abcdeg0123456789abcdef", false}, {"", false}};
  // Besides the good id, the table covers upper case, 31 and 33 characters, a single 'g' among
  // valid digits, and the empty text.
  for (const auto& c : ids) EXPECT_EQ(ValidSessionId(c.id), c.valid) << c.id;

  struct {
    std::string address, host;
  } hosts[] = {{"1.2.3.4:5678", "1.2.3.4"},
               {"[::1]:80", "::1"},
               {"[2001:db8::1]:443", "2001:db8::1"},
               {"1.2.3.4", "1.2.3.4"},
               {"2001:db8::1", "2001:db8::1"}};
  for (const auto& c : hosts) EXPECT_EQ(HostOf(c.address), c.host) << c.address;
}

TEST_F(PairingStoreTest, CreateRefusesAnIdUntilItIsCollected) {
  ASSERT_TRUE(store_.Create(kId, a_));
  auto again = store_.Create(kId, b_);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrAlreadyExists()));

  // One second past the ttl, since a session exactly that old still counts as live.
  now_ += kSessionTtl + 1s;
  // Expired but not yet collected: still present for Create.
  EXPECT_FALSE(store_.Create(kId, b_));
  store_.GC();
  EXPECT_EQ(store_.SessionCount(), 0u);
  EXPECT_TRUE(store_.Create(kId, b_));
}

TEST_F(PairingStoreTest, JoinsAreLimitedPerHostAndRefusalsAreNotCounted) {
  ASSERT_TRUE(store_.Create(kId, a_));
  // Failed guesses count: four misses and one hit use up the window.
  for (int i = 0; i < 4; ++i) {
    // The port changes with every try, so these add up only if they are counted by host alone.
    auto miss = store_.Join(kOtherId, "10.0.0.1:" + std::to_string(4000 + i), b_);
    ASSERT_FALSE(miss);
    EXPECT_TRUE(miss.error().Is(ErrNotFound()));
  }
  auto hit = store_.Join(kId, "10.0.0.1:5000", b_);
  ASSERT_TRUE(hit);
  // Join hands the target the connection of the other side, the initiator.
  EXPECT_EQ(*hit, a_);
  // The sixth attempt from the same host, from yet another port, is refused for a valid session.
  auto sixth = store_.Join(kId, "10.0.0.1:5001", b_);
  ASSERT_FALSE(sixth);
  EXPECT_TRUE(sixth.error().Is(ErrRateLimited()));
  EXPECT_TRUE(store_.Join(kId, "10.0.0.2:5000", b_)) << "another host has its own window";

  // Refused attempts left the window as it was: it opens 60 s after the first attempt.
  now_ += 59s;
  // The attempts are now 59 s old and still fill the window. If these three refusals were
  // recorded, they would still be there two seconds later, when the original five are 61 s old and
  // drop out.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(store_.Join(kId, "10.0.0.1:1", b_));
  now_ += 2s;
  EXPECT_TRUE(store_.Join(kId, "10.0.0.1:1", b_));
}

TEST_F(PairingStoreTest, OnlyTwoConnectionsShareASession) {
  ASSERT_TRUE(store_.Create(kId, a_));
  // This test makes five joins from host "h" at one instant, just what the window allows; another
  // one would be refused for its rate and not for its connection.
  auto self = store_.Join(kId, "h:1", a_);
  ASSERT_FALSE(self);
  EXPECT_TRUE(self.error().Is(ErrAlreadyJoined()));

  ASSERT_TRUE(store_.Join(kId, "h:1", b_));
  EXPECT_TRUE(store_.Join(kId, "h:1", b_)) << "the target may join again";
  auto third = store_.Join(kId, "h:1", c_);
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().Is(ErrAlreadyJoined()));

  auto s = store_.Lookup(kId);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->IsInitiator(a_));
  EXPECT_TRUE(s->IsTarget(b_));
  EXPECT_FALSE(s->IsTarget(c_));
  EXPECT_FALSE(s->IsInitiator(c_));

  // A target whose connection is gone may be replaced.
  b_.reset();
  // b_ was the only strong reference, so the reset really ended the connection: the Session copy
  // in s holds weak pointers only.
  EXPECT_TRUE(store_.Join(kId, "h:1", c_));
  EXPECT_TRUE(store_.Lookup(kId)->IsTarget(c_));
}

TEST_F(PairingStoreTest, SessionsEndAtTheirTtlWhateverTheActivity) {
  ASSERT_TRUE(store_.Create(kId, a_));
  // At 299 s the join succeeds, and 2 s later the session is 301 s old and gone, so joining did
  // not extend its life.
  now_ += kSessionTtl - 1s;
  ASSERT_TRUE(store_.Join(kId, "h:1", b_));
  ASSERT_TRUE(store_.Lookup(kId));
  now_ += 2s;
  EXPECT_FALSE(store_.Lookup(kId));
  EXPECT_EQ(store_.SessionCount(), 0u) << "an expired session is removed when seen";

  ASSERT_TRUE(store_.Create(kOtherId, a_));
  now_ += kSessionTtl + 1s;
  // Here Join is the one to meet the expired session: it reports it as not found and removes it,
  // just as Lookup did above.
  auto late = store_.Join(kOtherId, "h:2", b_);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrNotFound()));
  EXPECT_EQ(store_.SessionCount(), 0u);
}

// No session exists, so both joins fail, yet each leaves an attempt behind for its host.
TEST_F(PairingStoreTest, GcDropsOldJoinAttempts) {
  (void)store_.Join(kId, "h1:1", b_);
  now_ += 30s;
  (void)store_.Join(kId, "h2:1", b_);
  now_ += 31s;
  // At 61 s the attempt from h1 is past the window while the one from h2 is 31 s old. After 30 s
  // more that one is 61 s old too.
  store_.GC();
  EXPECT_EQ(store_.TrackedHosts(), 1u);
  now_ += 30s;
  store_.GC();
  EXPECT_EQ(store_.TrackedHosts(), 0u);
}

TEST_F(PairingStoreTest, OwnedSessionsAreBoundedAndForgetEndedOnes) {
  OwnedSessions owned;
  // Pads the number with 'a' to 32 characters, so id(0) is 31 times 'a' and then "0", which is a
  // valid session id.
  auto id = [](size_t i) {
    std::string s = std::to_string(i);
    return std::string(32 - s.size(), 'a') + s;
  };
  for (size_t i = 0; i < kMaxOwnedSessions; ++i) {
    ASSERT_TRUE(owned.HasRoom(store_, a_));
    ASSERT_TRUE(store_.Create(id(i), a_));
    owned.Add(id(i));
  }
  // The list is full and all eight sessions are live and belong to a_, so the check frees nothing.
  EXPECT_FALSE(owned.HasRoom(store_, a_));

  // id(0) ended and another connection opened it again: it no longer counts for a_.
  store_.Delete(id(0));
  ASSERT_TRUE(store_.Create(id(0), b_));
  EXPECT_TRUE(owned.HasRoom(store_, a_));
  EXPECT_EQ(owned.size(), kMaxOwnedSessions - 1);
  now_ += 1s;
  ASSERT_TRUE(store_.Create(kId, a_));
  owned.Add(kId);
  EXPECT_FALSE(owned.HasRoom(store_, a_));

  // The first ones expire; kId, opened a second later, is still live.
  now_ += kSessionTtl - 500ms;
  // The first sessions are now 1 s + 299.5 s = 300.5 s old and expired, while kId is 299.5 s old.
  EXPECT_TRUE(owned.HasRoom(store_, a_));
  EXPECT_EQ(owned.size(), 1u);
  EXPECT_TRUE(owned.Contains(kId));

  // The disconnect deletes a_'s own sessions only, even for an id it holds by mistake.
  ASSERT_TRUE(store_.Create(kOtherId, b_));
  owned.Add(kOtherId);
  owned.DeleteAll(store_, a_);
  EXPECT_EQ(owned.size(), 0u);
  // kId was still live, so only DeleteAll can have removed it; the session b_ opened survives
  // although its id was in the list.
  EXPECT_FALSE(store_.Lookup(kId));
  auto other = store_.Lookup(kOtherId);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->IsInitiator(b_));
}

}  // namespace
}  // namespace talvenor::pairing
