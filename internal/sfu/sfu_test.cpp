/*
 * Tests the renegotiation state machine, the rooms and the manager against a scripted media stack
 * that opens no sockets and starts no threads. Work the SFU posts or schedules waits in a queue
 * until a test calls Drain or Advance, so timeouts of many seconds are checked at exact instants.
 * The negotiator tests drive one fake connection and record when offers are sent. The manager
 * tests go through the steps of a real call (join, backfill, publish, answer, leave) over a group
 * store in a temporary directory, then read what the fakes recorded. A test must drain before it
 * looks at offers, since sending one is deferred work.
 */
#include "internal/sfu/sfu.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/groups/groups.h"
#include "internal/groups/groups_testing.h"
#include "platform/kv/kv.h"

namespace talvenor::sfu {
namespace {

using namespace std::chrono_literals;
using groups::testing::Identity;

// ---- a scripted stack: time moves only when the test says so ----

class FakeScheduler : public Scheduler {
 public:
  // Cancelling leaves the callback in place and sets a flag, so Advance can still choose to fire
  // it and play an expiry that lost the race with Cancel.
  struct FakeTimer : Timer {
    Clock::time_point at;
    std::function<void()> fn;
    bool cancelled = false;
    void Cancel() override { cancelled = true; }
  };

  Clock::time_point Now() const override { return now_; }
  void Post(std::function<void()> fn) override { posted_.push_back(std::move(fn)); }
  // Due times count from the scripted clock. Timers stay in the list after firing, and an empty fn
  // is what marks one as spent. Drain doesn't look at timers, so even one with no delay waits for
  // the next Advance.
  std::shared_ptr<Timer> After(Clock::duration delay, std::function<void()> fn) override {
    auto t = std::make_shared<FakeTimer>();
    t->at = now_ + delay;
    t->fn = std::move(fn);
    timers_.push_back(t);
    return t;
  }

  // Runs posted work until none is left.
  void Drain() {
    while (!posted_.empty()) {
      // The function is moved out and its slot erased before the call, because the call may post
      // more work and reallocate the vector under a reference into it.
      auto fn = std::move(posted_.front());
      posted_.erase(posted_.begin());
      fn();
    }
  }
  // Moves time on, firing due timers in order (and what they post). With `late`, a cancelled
  // timer fires too, as one whose expiry was already queued when it was cancelled would.
  void Advance(Clock::duration d, bool late = false) {
    const Clock::time_point until = now_ + d;
    while (true) {
      // Posted work runs before time moves, so a timer it arms counts from the current instant. An
      // offer requested at 0 and run here expires at 12 s, however far this Advance goes.
      Drain();
      std::shared_ptr<FakeTimer> next;
      for (const auto& t : timers_) {
        // The strict comparison lets the timer armed first win when two are due at the same
        // instant.
        if (t->fn && t->at <= until && (!next || t->at < next->at)) next = t;
      }
      if (!next) break;
      // The clock stands at the timer's own due time while its callback runs, so a re-send at 12 s
      // arms its next timer for 24 s and not for 12 s after the end of the whole step.
      now_ = next->at;
      auto fn = std::move(next->fn);
      // A moved-from std::function has no guaranteed state, so it is emptied explicitly. This also
      // retires a cancelled timer that isn't called; otherwise the loop would pick it again
      // without end.
      next->fn = nullptr;
      if (!next->cancelled || late) fn();
    }
    now_ = until;
    Drain();
  }

 private:
  Clock::time_point now_{};
  std::vector<std::function<void()>> posted_;
  std::vector<std::shared_ptr<FakeTimer>> timers_;
};

class FakeTrack : public LocalTrack {
 public:
  FakeTrack(std::string id, std::string stream, std::string kind)
      : id_(std::move(id)), stream_(std::move(stream)), kind_(std::move(kind)) {}
  const std::string& id() const override { return id_; }
  const std::string& stream_id() const override { return stream_; }
  const std::string& kind() const override { return kind_; }

 private:
  std::string id_, stream_, kind_;
};

// Stands for one forwarded track at a subscriber. A test calls on_keyframe_request to act as that
// subscriber asking for a keyframe, and clears negotiated to say that the last answer didn't cover
// the track yet.
struct FakeSender : Sender {
  bool Negotiated() const override { return negotiated; }
  bool negotiated = true;
  std::shared_ptr<LocalTrack> track;
  std::function<void()> on_keyframe_request;
};

// Keeps just enough signaling state for the negotiator to tell an offer that still waits for its
// answer from one that is gone, and records what the SFU asks of the connection.
class FakePc : public PeerConnection {
 public:
  Result<std::string> Answer(std::string_view offer) override {
    if (fail_answer) return platform::Error("answer refused");
    return Result<std::string>(boost::system::in_place_value, "answer-to-" + std::string(offer));
  }
  Result<std::string> CreateOffer() override {
    signaling_ = Signaling::kHaveLocalOffer;
    // The text carries a running number per connection and the track ids in the order they were
    // added. An equal string therefore means a re-send, and a higher number a newly made offer.
    std::string offer = "offer-" + std::to_string(++offers_created);
    for (const auto& s : senders) offer += " " + s->track->id();
    return Result<std::string>(boost::system::in_place_value, offer);
  }
  Status SetRemoteAnswer(std::string_view answer) override {
    // Signaling stays at kHaveLocalOffer here, so the connection still expects an answer to the
    // same offer.
    if (answer == "bad") return platform::Error("unparsable");
    if (answer == "wrong-state") {
      // Returning to stable before failing means the old offer can no longer be answered, so
      // re-sending it would be useless and a new one has to be made.
      signaling_ = Signaling::kStable;
      return platform::Error("no offer to answer");
    }
    signaling_ = Signaling::kStable;
    return platform::Ok();
  }
  Signaling signaling() const override { return signaling_; }
  Result<std::shared_ptr<Sender>> AddTrack(std::shared_ptr<LocalTrack> track,
                                           std::function<void()> on_kf) override {
    auto s = std::make_shared<FakeSender>();
    s->track = std::move(track);
    s->on_keyframe_request = std::move(on_kf);
    senders.push_back(s);
    return std::shared_ptr<Sender>(s);
  }
  void RemoveTrack(const std::shared_ptr<Sender>& sender) override {
    // Senders are matched by pointer identity, which works because AddTrack stores the same object
    // that it hands out.
    std::erase_if(senders, [&](const auto& s) { return s == sender; });
    ++removed;
  }
  void Forward(const RemoteTrack& remote, std::shared_ptr<LocalTrack> local) override {
    forwarding[remote.kind] = std::move(local);
  }
  void WritePli(uint32_t media_ssrc) override { plis.push_back(media_ssrc); }
  Status AddIceCandidate(const IceCandidate&) override { return platform::Ok(); }
  void Close() override {
    closed = true;
    signaling_ = Signaling::kClosed;
  }

  // Sorted, so that expectations don't depend on the order in which a room hands its tracks to a
  // newcomer.
  std::vector<std::string> TrackIds() const {
    std::vector<std::string> ids;
    for (const auto& s : senders) ids.push_back(s->track->id());
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  bool fail_answer = false;
  int offers_created = 0;
  int removed = 0;
  bool closed = false;
  std::vector<std::shared_ptr<FakeSender>> senders;
  std::map<std::string, std::shared_ptr<LocalTrack>> forwarding;
  std::vector<uint32_t> plis;
  // The handler the SFU gave when it asked for this connection. Calling it plays the arrival of a
  // track from the client.
  std::function<void(RemoteTrack)> on_track;

 private:
  Signaling signaling_ = Signaling::kStable;
};

// Makes fake connections and keeps them in order of creation, also after they are closed. Tests
// can thus inspect the connection of a participant that has left or was refused.
class FakeStack : public Stack {
 public:
  Result<std::shared_ptr<PeerConnection>> NewPeerConnection(
      std::function<void(RemoteTrack)> on_track) override {
    // Runs while a join has already taken its room but isn't a member yet, which lets a test slip
    // another operation into that gap.
    if (before_connection) before_connection();
    if (fail_connections) return platform::Error("no connection");
    auto pc = std::make_shared<FakePc>();
    // Copied at creation, so changing the flag later affects new connections and leaves existing
    // ones as they are.
    pc->fail_answer = fail_answers;
    pc->on_track = std::move(on_track);
    pcs.push_back(pc);
    return std::shared_ptr<PeerConnection>(pc);
  }
  Result<std::shared_ptr<LocalTrack>> NewLocalTrack(const RemoteTrack& remote, std::string id,
                                                    std::string stream_id) override {
    return std::shared_ptr<LocalTrack>(
        std::make_shared<FakeTrack>(std::move(id), std::move(stream_id), remote.kind));
  }
  Scheduler& scheduler() override { return scheduler_; }

  FakeScheduler scheduler_;
  std::vector<std::shared_ptr<FakePc>> pcs;
  std::function<void()> before_connection;
  bool fail_connections = false;
  bool fail_answers = false;
};

// ---- the negotiator alone ----

class NegotiatorTest : public ::testing::Test {
 protected:
  // The negotiator keeps references to the connection and the scheduler. Both are declared before
  // it, so they are built first and destroyed last.
  NegotiatorTest() : neg_(pc_, sched_, kOfferTimeout) {}

  Negotiator::Send Send() {
    // Stores the scripted time of the send, so a test can check when an offer went out as well as
    // what it said.
    return [this](const std::string& sdp) { sent_.push_back({sched_.Now() - start_, sdp}); };
  }
  // Offsets of each send from the start, in seconds.
  std::vector<int64_t> SendTimes() const {
    std::vector<int64_t> out;
    for (const auto& [at, sdp] : sent_) {
      out.push_back(std::chrono::duration_cast<std::chrono::seconds>(at).count());
    }
    return out;
  }

  FakePc pc_;
  FakeScheduler sched_;
  Negotiator neg_;
  Clock::time_point start_ = sched_.Now();
  std::vector<std::pair<Clock::duration, std::string>> sent_;
};

TEST_F(NegotiatorTest, UnansweredOfferIsResentTwiceThenLeftUntilTheNextRequest) {
  neg_.MarkReady();
  neg_.RequestNegotiation(Send());
  // One second short of the 12 s timeout: the first offer has gone out at 0 and nothing may follow
  // yet.
  sched_.Advance(11s);
  EXPECT_EQ(SendTimes(), (std::vector<int64_t>{0}));
  sched_.Advance(100s);
  // The timeouts at 12 s and 24 s are failures one and two, and both re-send. The third reaches
  // kFailureLimit and sends nothing, so the list stays at three although the clock now stands at
  // 111 s.
  EXPECT_EQ(SendTimes(), (std::vector<int64_t>{0, 12, 24}));
  for (const auto& [at, sdp] : sent_) EXPECT_EQ(sdp, "offer-1");  // the same offer each time
  Negotiator::State s = neg_.state();
  EXPECT_TRUE(s.awaiting);
  EXPECT_TRUE(s.pending);
  EXPECT_EQ(s.failures, kFailureLimit);

  // A new request after the give-up re-sends the pending offer once; no new cycle starts.
  neg_.RequestNegotiation(Send());
  sched_.Advance(100s);
  // The request at 111 s sends at once. The failure count is still at the limit, so the next 100 s
  // bring no further re-send.
  EXPECT_EQ(SendTimes(), (std::vector<int64_t>{0, 12, 24, 111}));
  EXPECT_EQ(pc_.offers_created, 1);

  // Its answer is still taken, and the request that came meanwhile gets its own cycle.
  EXPECT_TRUE(neg_.ApplyAnswer("good", Send()));
  sched_.Drain();
  EXPECT_EQ(neg_.state().failures, 0);
  // Four sends of offer-1, at 0, 12, 24 and 111 s, and then offer-2 for the request that was
  // folded in while the answer was outstanding.
  ASSERT_EQ(sent_.size(), 5u);
  EXPECT_EQ(sent_.back().second, "offer-2");
}

TEST_F(NegotiatorTest, NothingIsSentBeforeReadyAndEarlyRequestsFoldIntoOne) {
  neg_.RequestNegotiation(Send());
  neg_.RequestNegotiation(Send());
  sched_.Advance(60s);
  EXPECT_TRUE(sent_.empty());
  // The first call reports the two early requests and clears their mark, so the second call
  // reports none. MarkReady is given no send function, so its caller has to act on the result and
  // request the negotiation itself.
  EXPECT_TRUE(neg_.MarkReady());
  EXPECT_FALSE(neg_.state().need_again);
  EXPECT_FALSE(neg_.MarkReady());
}

TEST_F(NegotiatorTest, RequestsWhileAwaitingFoldIntoOneFollowUp) {
  neg_.MarkReady();
  neg_.RequestNegotiation(Send());
  sched_.Drain();
  neg_.RequestNegotiation(Send());
  neg_.RequestNegotiation(Send());
  sched_.Drain();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_TRUE(neg_.ApplyAnswer("good", Send()));
  sched_.Drain();
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].second, "offer-2");
  EXPECT_TRUE(neg_.ApplyAnswer("good", Send()));
  // Long enough for several timeouts, so a timer still armed after the last answer would show up
  // as a third send.
  sched_.Advance(60s);
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_FALSE(neg_.state().awaiting);
}

// An accepted answer uses up the pending offer, so repeating the same answer is refused just like
// one that comes before any offer.
TEST_F(NegotiatorTest, AnswerWithoutPendingOfferIsRefused) {
  neg_.MarkReady();
  EXPECT_TRUE(neg_.ApplyAnswer("good", Send()).error().Is(ErrNoPendingOffer()));
  neg_.RequestNegotiation(Send());
  sched_.Drain();
  EXPECT_TRUE(neg_.ApplyAnswer("good", Send()));
  EXPECT_TRUE(neg_.ApplyAnswer("good", Send()).error().Is(ErrNoPendingOffer()));
}

TEST_F(NegotiatorTest, RejectedAnswers) {
  struct Case {
    std::string name;
    std::string answer;
    // After the refusal: offers sent in all, whether an offer is pending, the failure count.
    size_t sent;
    bool pending;
    // Both cases end with two sends and a pending offer. The text of the last offer is what tells
    // a re-send from a new cycle.
    std::string last_sent;
  };
  const std::vector<Case> cases = {
      // Still waiting on the offer: the same offer goes out again and stays pending.
      {"unparsable answer", "bad", 2, true, "offer-1"},
      // The offer is gone from the connection: a new cycle makes a fresh one.
      {"answer the connection no longer waits for", "wrong-state", 2, true, "offer-2"},
  };
  for (const Case& c : cases) {
    // Local fakes instead of the fixture's, so that every case starts at offer-1 with no failures.
    SCOPED_TRACE(c.name);
    FakePc pc;
    FakeScheduler sched;
    Negotiator neg(pc, sched, kOfferTimeout);
    std::vector<std::string> sent;
    Negotiator::Send send = [&](const std::string& sdp) { sent.push_back(sdp); };
    neg.MarkReady();
    neg.RequestNegotiation(send);
    sched.Drain();
    Status st = neg.ApplyAnswer(c.answer, send);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrBadAnswer()));
    sched.Drain();
    EXPECT_EQ(sent.size(), c.sent);
    EXPECT_EQ(neg.state().pending, c.pending);
    // A refused answer counts as one failure, and the count carries over into the fresh offer's
    // cycle instead of starting again at zero.
    EXPECT_EQ(neg.state().failures, 1);
    EXPECT_EQ(sent.back(), c.last_sent);
  }
}

TEST_F(NegotiatorTest, RejectedAnswersCountTowardsTheLimit) {
  neg_.MarkReady();
  neg_.RequestNegotiation(Send());
  sched_.Drain();
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(neg_.ApplyAnswer("bad", Send()));
    sched_.Drain();
  }
  EXPECT_EQ(sent_.size(), 3u);  // the first send and two re-sends
  // The third refusal reaches the limit of 3, so it triggers no re-send. The offer stays pending
  // all the same, and a later valid answer could still complete it.
  EXPECT_FALSE(neg_.ApplyAnswer("bad", Send()));
  sched_.Advance(100s);
  EXPECT_EQ(sent_.size(), 3u);
  EXPECT_TRUE(neg_.state().pending);
}

TEST_F(NegotiatorTest, TimerOfAnOlderGenerationDoesNothing) {
  neg_.MarkReady();
  neg_.RequestNegotiation(Send());
  sched_.Drain();
  EXPECT_TRUE(neg_.ApplyAnswer("good", Send()));
  neg_.RequestNegotiation(Send());
  sched_.Drain();
  ASSERT_EQ(sent_.size(), 2u);
  // The first offer's timer fires although it was cancelled: the sequence guard drops it, and
  // only the second offer's own timer re-sends, 12 s after that offer.
  sched_.Advance(12s, /*late=*/true);
  EXPECT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_.back().second, "offer-2");
  EXPECT_EQ(neg_.state().failures, 1);
}

// Nothing is drained between the request and Stop, so the queued work first runs on a stopped
// negotiator. Firing cancelled timers as well covers an expiry that was already on its way.
TEST_F(NegotiatorTest, StoppedNegotiatorSendsNothingMore) {
  neg_.MarkReady();
  neg_.RequestNegotiation(Send());
  // Stopped while the offer is being made: it is dropped, and so is everything after.
  neg_.Stop();
  sched_.Advance(100s, /*late=*/true);
  neg_.RequestNegotiation(Send());
  sched_.Advance(100s, /*late=*/true);
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(neg_.ApplyAnswer("good", Send()).error().Is(ErrNoPendingOffer()));
}

// ---- rooms through the manager ----

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/sfu_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto db = platform::kv::Db::Open(dir_ + "/groups.db", 0600, std::chrono::seconds(1), {});
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    auto s = groups::Store::NewStore(db_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
    // Users 0 to 8 are in g1, one more than a room holds, so the ninth is refused for lack of
    // space and not for missing membership. User 9 is only in g2 and serves the refusals by group.
    for (int i = 0; i < 10; ++i) users_.push_back(Identity::Generate());
    PutGroup("g1", {0, 1, 2, 3, 4, 5, 6, 7, 8});
    PutGroup("g2", {9});

    stack_ = std::make_shared<FakeStack>();
    manager_ = std::make_unique<Manager>(ManagerDeps{.groups = store_, .stack = stack_});
    Callbacks cb;
    cb.on_participant_joined = [this](const std::string& call, const std::string& pk, uint32_t a,
                                      uint32_t v) {
      // Both SSRCs are expected to be 0, so the event text ends in "0"; any other sum would break
      // the comparison.
      events_.push_back("joined " + call + " " + Name(pk) + " " + std::to_string(a + v));
    };
    cb.on_participant_left = [this](const std::string& call, const std::string& pk) {
      events_.push_back("left " + call + " " + Name(pk));
    };
    cb.on_offer = [this](const std::string&, const std::string& pk, const std::string& sdp) {
      offers_[Name(pk)].push_back(sdp);
    };
    manager_->SetCallbacks(std::move(cb));
  }
  void TearDown() override {
    // The manager goes before the database its group store reads, and the database is closed
    // before its directory is deleted.
    manager_.reset();
    db_->Close();
    std::filesystem::remove_all(dir_);
  }

  // Stores a snapshot signed by a newly made admin, with the chosen users as its member list.
  // Joins are checked against that list.
  void PutGroup(const std::string& id, const std::vector<int>& members) {
    std::vector<std::string> keys;
    for (int i : members) keys.push_back(users_[i].pubkey);
    Identity admin = Identity::Generate();
    auto snap = groups::testing::MakeSnapshot(id, 0, admin, admin, {&admin}, keys);
    auto signed_snap = groups::testing::Sign(snap, admin);
    ASSERT_TRUE(store_->Put(signed_snap.json, signed_snap.sig_b64, 64));
  }
  std::string Name(const std::string& pubkey) const {
    for (size_t i = 0; i < users_.size(); ++i) {
      if (users_[i].pubkey == pubkey) return "u" + std::to_string(i);
    }
    return "?";
  }
  const std::string& Key(int i) const { return users_[i].pubkey; }
  // The address of the user's entry serves as the connection's identity. users_ must not grow
  // after SetUp, or the same user would get a different owner.
  Owner OwnerOf(int i) const { return &users_[i]; }

  // Joins and backfills as the call requests do; the reason word or "ok".
  std::string Join(int user, const std::string& call = "c1", const std::string& group = "g1") {
    auto joined = manager_->Join(call, group, Key(user), "offer", OwnerOf(user));
    if (!joined) return joined.error().message();
    // No offer may go out before the participant is ready, so without this step a joined user
    // would receive none. The drain then delivers the first offer, which is in offers_ when Join
    // returns.
    manager_->Backfill(call, Key(user));
    stack_->scheduler_.Drain();
    return "ok";
  }
  // Finds the fake behind a participant by comparing addresses. It returns null once the user has
  // left, so a test that needs the connection afterwards takes the pointer beforehand.
  std::shared_ptr<FakePc> PcOf(int user, const std::string& call = "c1") const {
    auto room = manager_->FindRoom(call);
    if (!room) return nullptr;
    auto p = room->Find(Key(user));
    if (!p) return nullptr;
    for (const auto& pc : stack_->pcs) {
      if (pc.get() == &p->PC()) return pc;
    }
    return nullptr;
  }
  void Publish(int user, const std::string& kind, uint32_t ssrc) {
    auto pc = PcOf(user);
    // A fatal assertion returns from this helper alone, not from the test that called it.
    ASSERT_TRUE(pc);
    pc->on_track(RemoteTrack{.kind = kind, .ssrc = ssrc});
    stack_->scheduler_.Drain();
  }
  // Sends one answer for each user in offers_, taking the index from the name ("u1" gives 1).
  // Users with nothing pending or no longer in the call are refused, and that is ignored on
  // purpose. A follow-up offer caused by an answer goes out in the final drain and needs another
  // call to be answered.
  void AnswerAll() {
    for (auto& [name, list] : offers_) {
      int user = std::stoi(name.substr(1));
      (void)manager_->AnswerOffer("c1", Key(user), "good");
    }
    stack_->scheduler_.Drain();
  }

  std::string dir_;
  std::shared_ptr<platform::kv::Db> db_;
  std::shared_ptr<groups::Store> store_;
  std::vector<Identity> users_;
  std::shared_ptr<FakeStack> stack_;
  std::unique_ptr<Manager> manager_;
  std::vector<std::string> events_;
  std::map<std::string, std::vector<std::string>> offers_;
};

TEST_F(ManagerTest, JoinRefusals) {
  ASSERT_EQ(Join(0), "ok");
  struct Case {
    std::string name;
    int user;
    std::string call;
    std::string group;
    std::string want;
  };
  // The last case uses a user who does belong to g2. The refusal comes from c1 being a call of g1,
  // so membership in one group can't open another group's call.
  const std::vector<Case> cases = {
      {"second join of the same user", 0, "c1", "g1", "already_in_room"},
      {"user outside the group", 9, "c2", "g1", "not_in_group"},
      {"unknown group", 1, "c3", "nope", "unknown_group"},
      {"existing call of another group", 9, "c1", "g2", "not_in_group"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Join(c.user, c.call, c.group), c.want) << c.name;
  }
  // Refused joins leave no room behind.
  EXPECT_EQ(manager_->Counts().rooms, 1u);
  EXPECT_EQ(manager_->Counts().participants, 1u);
}

// User 8 passes the group check and gets a connection before the room turns out to be full. The
// refused join must therefore close that connection itself.
TEST_F(ManagerTest, NinthParticipantIsRefused) {
  for (int i = 0; i < 8; ++i) ASSERT_EQ(Join(i), "ok") << i;
  EXPECT_EQ(Join(8), "room_full");
  EXPECT_EQ(manager_->RoomMembers("c1").size(), 8u);
  EXPECT_TRUE(stack_->pcs.back()->closed);  // the refused joiner's connection
}

TEST_F(ManagerTest, JoinAnnouncesAndLastLeaveRemovesTheRoom) {
  ASSERT_EQ(Join(0), "ok");
  ASSERT_EQ(Join(1), "ok");
  manager_->Leave("c1", Key(0));
  manager_->Leave("c1", Key(1));
  // Leave reports before it returns, so no drain is needed before reading the events.
  EXPECT_EQ(events_, (std::vector<std::string>{"joined c1 u0 0", "joined c1 u1 0", "left c1 u0",
                                               "left c1 u1"}));
  EXPECT_EQ(manager_->FindRoom("c1"), nullptr);
  EXPECT_TRUE(manager_->RoomMembers("c1").empty());
  // Leaving what was never joined does nothing.
  manager_->Leave("c1", Key(1));
  manager_->Leave("nope", Key(1));
  EXPECT_EQ(events_.size(), 4u);
}

TEST_F(ManagerTest, FailedJoinsLeaveNothingBehind) {
  stack_->fail_answers = true;
  EXPECT_EQ(Join(0), "answer refused");
  EXPECT_EQ(manager_->FindRoom("c1"), nullptr);
  // The answer failed after the participant had been added and announced, so the join has to take
  // it back with a matching "left". Listeners would otherwise keep a member who isn't there.
  EXPECT_EQ(events_, (std::vector<std::string>{"joined c1 u0 0", "left c1 u0"}));
  stack_->fail_answers = false;
  stack_->fail_connections = true;
  // This failure comes before there is a participant whose removal could close the room, so the
  // join must drop the empty room it created.
  EXPECT_EQ(Join(0), "no connection");
  EXPECT_EQ(manager_->FindRoom("c1"), nullptr);
  stack_->fail_connections = false;
  EXPECT_EQ(Join(0), "ok");
}

TEST_F(ManagerTest, JoinRacingTheLastLeaveEndsInAReachableRoom) {
  ASSERT_EQ(Join(0), "ok");
  // Holding the first room keeps its address in use, so the later comparison can't mistake a new
  // room at the same address for the old one.
  std::shared_ptr<Room> first = manager_->FindRoom("c1");
  // The last member leaves after the joiner took the room and before it is added to it.
  stack_->before_connection = [this] {
    stack_->before_connection = nullptr;
    manager_->Leave("c1", Key(0));
  };
  ASSERT_EQ(Join(1), "ok");
  // The joiner held a room that closed under it. Being added there would have left it in a room no
  // lookup by call id can find, so the join starts over with a fresh one.
  EXPECT_TRUE(first->closed());
  std::shared_ptr<Room> now = manager_->FindRoom("c1");
  ASSERT_NE(now, nullptr);
  EXPECT_NE(now, first);
  EXPECT_NE(now->Find(Key(1)), nullptr);
  EXPECT_EQ(manager_->Counts().rooms, 1u);
  // Its answer requests reach it.
  EXPECT_TRUE(manager_->AnswerOffer("c1", Key(1), "good").error().Is(ErrNoPendingOffer()));
}

TEST_F(ManagerTest, CleanUpRemovesOnlyTheParticipantItsConnectionMade) {
  ASSERT_EQ(Join(0), "ok");
  ASSERT_EQ(Join(1), "ok");
  JoinedCalls old_conn;
  old_conn.Add("c1");
  // User 0's participant came from OwnerOf(0); an older connection's clean-up leaves it alone.
  int other_connection = 0;
  old_conn.LeaveAll(*manager_, Key(0), &other_connection);
  // The set is emptied even though the manager removed nobody for this owner.
  EXPECT_EQ(old_conn.size(), 0u);
  EXPECT_EQ(manager_->RoomMembers("c1").size(), 2u);
  JoinedCalls own;
  // Adding the same call twice must not disturb the clean-up.
  own.Add("c1");
  own.Add("c1");
  own.LeaveAll(*manager_, Key(0), OwnerOf(0));
  EXPECT_EQ(manager_->RoomMembers("c1"), (std::vector<std::string>{Key(1)}));
}

TEST_F(ManagerTest, RequestsForUnknownCallsOrMembers) {
  ASSERT_EQ(Join(0), "ok");
  EXPECT_TRUE(manager_->AnswerOffer("nope", Key(0), "good").error().Is(ErrUnknownCall()));
  EXPECT_TRUE(manager_->AnswerOffer("c1", Key(1), "good").error().Is(ErrNotInCall()));
  EXPECT_TRUE(manager_->AddICECandidate("nope", Key(0), {}).error().Is(ErrUnknownCall()));
  EXPECT_TRUE(manager_->AddICECandidate("c1", Key(1), {}).error().Is(ErrNotInCall()));
  EXPECT_TRUE(manager_->AddICECandidate("c1", Key(0), {}));
}

TEST_F(ManagerTest, TracksFanOutBackfillAndGoWithTheirPublisher) {
  ASSERT_EQ(Join(0), "ok");
  Publish(0, "video", 1111);
  Publish(0, "audio", 2222);
  EXPECT_TRUE(offers_.empty());  // nobody to send to yet
  // Local tracks are set up even with no subscriber in the room; they are what a later newcomer is
  // given.
  ASSERT_EQ(PcOf(0)->forwarding.size(), 2u);

  // A newcomer gets one offer with both existing tracks.
  ASSERT_EQ(Join(1), "ok");
  ASSERT_EQ(offers_["u1"].size(), 1u);
  EXPECT_EQ(PcOf(1)->TrackIds(), (std::vector<std::string>{Key(0) + "-audio", Key(0) + "-video"}));
  // The stream id is built from the publisher's key alone, without the kind.
  EXPECT_EQ(PcOf(1)->senders[0]->track->stream_id(), "stream-" + Key(0));

  // The newcomer's own track while its offer is unanswered folds into one follow-up.
  Publish(1, "video", 3333);
  Publish(1, "audio", 4444);
  // The video made the first offer and the audio arrived while that was unanswered. Both tracks
  // are already attached, but the audio has to wait for the follow-up.
  ASSERT_EQ(offers_["u0"].size(), 1u);
  EXPECT_EQ(PcOf(0)->TrackIds(), (std::vector<std::string>{Key(1) + "-audio", Key(1) + "-video"}));
  AnswerAll();
  ASSERT_EQ(offers_["u0"].size(), 2u);
  // The ids stand in publishing order here, video first, unlike the sorted lists above.
  EXPECT_EQ(offers_["u0"][1], "offer-2 " + Key(1) + "-video " + Key(1) + "-audio");
  AnswerAll();
  // The second round of answers leaves nothing folded in, so the exchange ends. User 1 stays at
  // one offer because a publisher isn't sent its own tracks.
  EXPECT_EQ(offers_["u0"].size(), 2u);
  EXPECT_EQ(offers_["u1"].size(), 1u);

  // A third joiner gets both publishers' tracks, each publisher one offer with the newcomer's.
  ASSERT_EQ(Join(2), "ok");
  EXPECT_EQ(PcOf(2)->TrackIds().size(), 4u);
  Publish(2, "video", 5555);
  EXPECT_EQ(offers_["u0"].size(), 3u);
  EXPECT_EQ(offers_["u1"].size(), 2u);
  AnswerAll();

  // The publisher leaves: each remaining member loses its tracks and gets one offer.
  manager_->Leave("c1", Key(0));
  stack_->scheduler_.Drain();
  // Read by index, since PcOf finds nothing for a user who has left.
  EXPECT_TRUE(stack_->pcs[0]->closed);
  EXPECT_EQ(PcOf(1)->TrackIds(), (std::vector<std::string>{Key(2) + "-video"}));
  EXPECT_EQ(PcOf(2)->TrackIds(), (std::vector<std::string>{Key(1) + "-audio", Key(1) + "-video"}));
  EXPECT_EQ(offers_["u1"].size(), 3u);
  // Two tracks were removed from user 2 at once, yet they cost one offer: its first came with the
  // join and this is the second.
  EXPECT_EQ(offers_["u2"].size(), 2u);
  stack_->scheduler_.Advance(100s);
  EXPECT_EQ(offers_["u0"].size(), 3u);  // nothing after leaving, not even re-sends
}

TEST_F(ManagerTest, KeyframeRequestsAreLimitedPerPublisherAndKind) {
  ASSERT_EQ(Join(0), "ok");
  ASSERT_EQ(Join(1), "ok");
  ASSERT_EQ(Join(2), "ok");
  Publish(0, "video", 1111);
  Publish(0, "audio", 2222);
  AnswerAll();  // an applied answer asks for a keyframe of every video it carries
  auto publisher = PcOf(0);
  // Both subscribers' answers ask at 0 ms. The first request goes out and the second is held until
  // the window opens.
  EXPECT_EQ(publisher->plis, (std::vector<uint32_t>{1111}));

  auto ask = [&](int subscriber, const std::string& kind) {
    for (const auto& s : PcOf(subscriber)->senders) {
      if (s->track->kind() == kind) s->on_keyframe_request();
    }
  };
  // At 500 ms the held request goes out as the second 1111 and starts a new window, so the two
  // asks below are held until 1000 ms. The last step reaches that instant and sends the fourth
  // entry, and the final ask falls into yet another window.
  stack_->scheduler_.Advance(500ms);
  ask(1, "video");
  ask(2, "video");  // the same publisher and kind within 500 ms: no second request
  stack_->scheduler_.Advance(499ms);
  ask(1, "video");
  ask(1, "audio");  // another kind has its own limit
  EXPECT_EQ(publisher->plis, (std::vector<uint32_t>{1111, 1111, 2222}));
  stack_->scheduler_.Advance(1ms);
  ask(2, "video");
  EXPECT_EQ(publisher->plis, (std::vector<uint32_t>{1111, 1111, 2222, 1111}));
}

// A subscriber whose forwarding starts just after another's took the window's one request still
// gets its keyframe: the refused request waits for the window, and every request made meanwhile
// rides on that one.
TEST_F(ManagerTest, RefusedKeyframeRequestGoesOutOnceWhenTheWindowOpens) {
  ASSERT_EQ(Join(0), "ok");
  ASSERT_EQ(Join(1), "ok");
  ASSERT_EQ(Join(2), "ok");
  Publish(0, "video", 1111);
  auto publisher = PcOf(0);
  auto asker = [&](int subscriber) {
    for (const auto& s : PcOf(subscriber)->senders) {
      // Returns a copy of the callback, so the loop below can call it without searching the
      // senders again.
      if (s->track->kind() == "video") return s->on_keyframe_request;
    }
    return std::function<void()>();
  };
  const std::function<void()> ask[] = {asker(1), asker(2)};
  ASSERT_TRUE(ask[0] && ask[1]);

  struct Case {
    const char* name;
    std::vector<int> asked_ms;  // alternately by subscriber 1 and 2
    std::vector<int> sent_ms;
  };
  // With a window of 500 ms, asks at 0, 100 and 600 go out at 0, 500 and 1000: the deferred
  // request at 500 opens a window of its own, which holds the third. An ask exactly 500 ms after
  // the last send is no longer limited.
  const Case cases[] = {
      {"alone, at once", {0}, {0}},
      {"inside the window, when it opens", {0, 100}, {0, 500}},
      {"many inside the window, one when it opens", {0, 100, 200, 499}, {0, 500}},
      {"after the deferred one, at the next window", {0, 100, 600}, {0, 500, 1000}},
      {"once the window is open, at once", {0, 700}, {0, 700}},
      {"at the window's edge, at once", {0, 500}, {0, 500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stack_->scheduler_.Advance(10s);  // nothing of the case before is left in the window
    std::vector<int> sent;
    size_t next = 0;
    // Steps of 1 ms date each request exactly. Going on to 3000, well past the last expected send
    // at 1000, would reveal a surplus one.
    for (int t = 0; t <= 3000; ++t) {
      const size_t before = publisher->plis.size();
      while (next < c.asked_ms.size() && c.asked_ms[next] == t) ask[next++ % 2]();
      stack_->scheduler_.Drain();
      for (size_t i = before; i < publisher->plis.size(); ++i) {
        EXPECT_EQ(publisher->plis[i], 1111u);
        sent.push_back(t);
      }
      // Separates requests made at t from those a timer sends during the next step. A request
      // deferred to 500 fires while the clock moves on from 499 and is recorded as 500.
      const size_t now = publisher->plis.size();
      stack_->scheduler_.Advance(1ms);
      // What a timer sent while time moved went out at the new millisecond.
      for (size_t i = now; i < publisher->plis.size(); ++i) sent.push_back(t + 1);
    }
    EXPECT_EQ(sent, c.sent_ms);
  }
}

TEST_F(ManagerTest, DeferredKeyframeRequestIsDroppedWhenThePublisherLeaves) {
  ASSERT_EQ(Join(0), "ok");
  ASSERT_EQ(Join(1), "ok");
  Publish(0, "video", 1111);
  auto publisher = PcOf(0);
  // The callback and the publisher's connection are taken before the leave, because the room gives
  // access to neither afterwards.
  auto ask = PcOf(1)->senders.at(0)->on_keyframe_request;
  ask();
  ask();  // waits for the window
  EXPECT_EQ(publisher->plis.size(), 1u);
  manager_->Leave("c1", Key(0));
  // Well past the 500 ms window, so the waiting request would have gone out by now if leaving
  // didn't cancel its effect.
  stack_->scheduler_.Advance(2s);
  EXPECT_EQ(publisher->plis.size(), 1u);
}

TEST_F(ManagerTest, AnswersAskForKeyframesOnlyOfNegotiatedVideo) {
  ASSERT_EQ(Join(0), "ok");
  ASSERT_EQ(Join(1), "ok");
  Publish(0, "video", 1111);
  // The answer covers an offer made before the video was added: asking now would spend the
  // publisher's one keyframe of the window before the subscriber can receive it.
  PcOf(1)->senders[0]->negotiated = false;
  AnswerAll();
  EXPECT_TRUE(PcOf(0)->plis.empty());
  // The first offer has been answered, so a second track is needed to bring about another offer
  // and answer.
  Publish(0, "audio", 2222);
  PcOf(1)->senders[0]->negotiated = true;
  AnswerAll();
  // The audio is negotiated as well, but an applied answer asks for keyframes of video only, so
  // 2222 doesn't appear.
  EXPECT_EQ(PcOf(0)->plis, (std::vector<uint32_t>{1111}));
}

}  // namespace
}  // namespace talvenor::sfu
