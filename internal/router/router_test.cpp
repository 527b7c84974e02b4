/*
 * Exercises how the router gets an envelope to its recipient: written to live connections, offered
 * to federation, or kept in the offline store and followed by a push wake. Fakes stand in for
 * connections, presence, federation, push tokens and the notifier, and record what they were asked
 * to do, so a test compares those records with the router's metrics, the stored messages and the
 * captured log lines. The fixture's own io_context drives the coroutines on the test's thread,
 * except in the test that spreads routing over a pool of contexts. A test attaches the store and
 * push parts it needs before it routes. The last tests drive Fanout, which routes one notice to
 * many recipients with a bound on how many routes run at once.
 */
#include "internal/router/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/homenode/store.h"
#include "internal/protocol/protocol.h"
#include "internal/router/fanout.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace talvenor::router {

namespace asio = platform::asio;
namespace {

// A spawned test task that throws fails the test instead of ending unseen.
void RethrowFailure(std::exception_ptr e) {
  // Used as a co_spawn completion handler, so the rethrown exception leaves through the run or
  // poll call that was driving the task.
  if (e) std::rethrow_exception(e);
}

using protocol::Envelope;

// A connection that records what it was sent and can be told to fail every write.
class FakeConn : public Conn {
 public:
  // A failed write records nothing, so frames holds only what was written successfully, in order.
  Task<Status> WriteMessage(std::string frame) override {
    if (fail) co_return platform::Errorf("broken pipe");
    frames.push_back(std::move(frame));
    co_return platform::Ok();
  }
  // Counts the call but does not unregister the session, so a test that needs the session's own
  // clean-up calls Unregister itself.
  void Close() override { ++closed; }

  bool fail = false;
  int closed = 0;
  std::vector<std::string> frames;
};

// A connection whose write waits until the test opens the gate, then fails (or succeeds).
class GatedConn : public Conn {
 public:
  // The timer is set to the end of time and never fires by itself; a test opens the gate with
  // gate.cancel(). Cancelling wakes only waits already pending, so a test must first let the write
  // reach the gate.
  explicit GatedConn(asio::io_context& ctx) : gate(ctx, asio::steady_timer::time_point::max()) {}
  Task<Status> WriteMessage(std::string frame) override {
    // Counted before the coroutine suspends, which lets a test see that a write is parked at the
    // gate.
    ++started;
    // The cancelled wait comes back as a value instead of an exception, so the code after the gate
    // still runs.
    co_await gate.async_wait(platform::kUseTuple);
    // Read only after the gate opens, so the outcome can still be changed while the write is
    // parked.
    if (fail) co_return platform::Errorf("write deadline exceeded");
    frames.push_back(std::move(frame));
    co_return platform::Ok();
  }
  void Close() override {}

  asio::steady_timer gate;
  bool fail = true;
  int started = 0;
  std::vector<std::string> frames;
};

// Keeps both kinds of event in one list, so tests check their order as well as their number.
class FakePresence : public Presence {
 public:
  void Online(std::string pubkey) override { events.push_back("online " + pubkey); }
  void Offline(std::string pubkey) override { events.push_back("offline " + pubkey); }
  std::vector<std::string> events;
};

// Has three outcomes: a non-empty error fails the call, otherwise delivered tells whether the
// envelope was taken. The call is recorded before the outcome is chosen, so failed attempts show
// up in calls too.
class FakeFederation : public Federation {
 public:
  Task<Result<bool>> Deliver(Envelope env, bool is_request, sendauth::Authorization) override {
    calls.push_back(env.id + (is_request ? " request" : " message"));
    if (!error.empty()) co_return platform::Error(error);
    co_return delivered;
  }
  bool delivered = false;
  std::string error;
  std::vector<std::string> calls;
};

// Push tokens of several users; one token may be registered under more than one user.
class FakePushTokens : public PushTokens {
 public:
  // A set list_error wins over the table. A user without an entry gets an empty list, not an
  // error, so the router meets "no tokens" and "listing failed" as separate cases.
  Result<std::vector<PushTokenRecord>> ListByPubkey(std::string_view pubkey) override {
    if (!list_error.empty()) return platform::Error(list_error);
    auto it = tokens.find(std::string(pubkey));
    if (it == tokens.end()) return std::vector<PushTokenRecord>{};
    return it->second;
  }
  // Searches the records of every user and erases each match, so a token registered twice
  // disappears from both. An unknown token still gives success.
  Status DeleteToken(std::string_view token) override {
    for (auto& [user, records] : tokens) {
      std::erase_if(records, [&](const PushTokenRecord& r) { return r.token == token; });
    }
    return platform::Ok();
  }
  std::map<std::string, std::vector<PushTokenRecord>> tokens;
  std::string list_error;
};

// Answers each token with a scripted outcome (success when none is given); the token "tok-hang"
// never gets an answer until the request is cancelled.
class FakeNotifier : public WakeNotifier {
 public:
  // The attempt is recorded before its outcome is known, so wakes counts tries and not successes.
  Task<Status> Wake(router::Wake wake) override {
    wakes.push_back(wake.token + " " + wake.platform + " " + wake.kind);
    if (wake.token == "tok-hang") {
      // The timer runs on this coroutine's own executor and never expires. Only cancellation ends
      // the wait, and because the error arrives as a value, the count below is reached and proves
      // that the cancellation got here.
      asio::steady_timer never(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
      auto [ec] = co_await never.async_wait(platform::kUseTuple);
      ++cancelled;
      co_return platform::Errorf("cancelled: %s", ec.message().c_str());
    }
    auto it = outcomes.find(wake.token);
    if (it == outcomes.end()) co_return platform::Ok();
    co_return it->second;
  }
  std::map<std::string, Status> outcomes;
  std::vector<std::string> wakes;
  int cancelled = 0;
};

// Sender, payload and timestamp are fixed so tests can compare whole envelopes. With to_device
// left empty the envelope is meant for the user and not for one device.
Envelope Env(std::string id, std::string to, std::string to_device = "") {
  Envelope e;
  e.id = std::move(id);
  e.from = "sender-key";
  e.to = std::move(to);
  e.to_device = std::move(to_device);
  e.payload = "ciphertext";
  e.ts = 1700000000;
  return e;
}

// Holds one router with its fakes and runs everything on ctx_. Only presence is attached from the
// start; a test calls UseStore and UsePush for the rest, because the missing store or push path is
// itself a tested case.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::log::SetStderrEnabled(false);
    platform::log::SetSink([this](std::string_view r) { logs_.emplace_back(r); });
    router_.SetPresence(presence_);
  }
  // The log sink captures this fixture, so it is removed before logs_ is destroyed. The directory
  // exists only if UseStore ran, hence the check for an empty path.
  void TearDown() override {
    platform::log::SetSink(nullptr);
    platform::log::SetStderrEnabled(true);
    store_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Gives the router a real offline store in a fresh directory.
  void UseStore() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/router_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto s = homenode::Store::NewStore(dir_ + "/messages.db");
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
    router_.SetStore(store_);
  }
  void UsePush() { router_.SetPush(tokens_, notifier_); }

  // Runs one coroutine, and everything it started, to the end.
  template <class T>
  T Run(Task<T> task) {
    // run() returns once no work is left, which includes tasks the coroutine started. It leaves
    // the context stopped, so restart() is needed before the next Run. A write parked at a gate
    // counts as work and would block here forever, which is why tests with a GatedConn drive the
    // context in steps. get() passes on an exception thrown by the task.
    auto fut = asio::co_spawn(ctx_, std::move(task), asio::use_future);
    ctx_.run();
    ctx_.restart();
    return fut.get();
  }

  // Registers a fresh connection for the device. The returned pointer lets the test inspect the
  // frames or make later writes fail.
  std::shared_ptr<FakeConn> Connect(const std::string& pubkey, const std::string& device) {
    auto conn = std::make_shared<FakeConn>();
    router_.Register(pubkey, device, conn, "127.0.0.1:5000");
    return conn;
  }

  // Needs UseStore first. An empty dev counts the messages stored for the user without a device;
  // those stored for a named device are listed only under that name. A failed listing marks the
  // test failed and counts as 0.
  size_t Stored(std::string_view to, std::string_view dev) {
    auto l = store_->List(to, dev);
    EXPECT_TRUE(l) << l.error().message();
    return l ? l->size() : 0;
  }

  // Looks for a substring in the lines captured since the test began or last cleared logs_.
  bool Logged(std::string_view text) const {
    for (const auto& l : logs_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Declared first so that it is destroyed last: the timers inside gated connections, some of them
  // held by the router, need their context alive when they are destroyed.
  asio::io_context ctx_;
  Router router_;
  std::shared_ptr<FakePresence> presence_ = std::make_shared<FakePresence>();
  std::shared_ptr<FakePushTokens> tokens_ = std::make_shared<FakePushTokens>();
  std::shared_ptr<FakeNotifier> notifier_ = std::make_shared<FakeNotifier>();
  std::shared_ptr<homenode::Store> store_;
  std::string dir_;
  std::vector<std::string> logs_;
};

// Two devices receive the identical frame, yet delivered_live rises by 1, because it counts
// envelopes and not writes.
TEST_F(RouterTest, LiveDeliveryFrameToEveryDevice) {
  UseStore();
  auto phone = Connect("alice", "phone");
  auto laptop = Connect("alice", "laptop");
  auto env = Env("m1", "alice");
  ASSERT_TRUE(Run(router_.RouteTagged(env, false)));

  ASSERT_EQ(phone->frames.size(), 1u);
  EXPECT_EQ(laptop->frames, phone->frames);
  auto frame = protocol::DecodeWireFrame(phone->frames[0]);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, "deliver_message");
  EXPECT_TRUE(frame->req_id.empty());
  // The raw text is searched as well, because the decoded field would look the same whether the
  // key was absent or present but empty.
  EXPECT_EQ(phone->frames[0].find("req_id"), std::string::npos);
  auto got = protocol::DecodeEnvelope(frame->payload);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, env);

  EXPECT_EQ(router_.Metrics().delivered_live, 1u);
  EXPECT_EQ(router_.Metrics().queued_offline, 0u);
  EXPECT_EQ(Stored("alice", ""), 0u);
}

// One successful write out of two is enough: the envelope counts as live, and nothing is stored or
// woken. The failing laptop is still dropped from the table, leaving one client.
TEST_F(RouterTest, OneFailingWriteOfTwoDevices) {
  UseStore();
  UsePush();
  auto good = Connect("alice", "phone");
  auto bad = Connect("alice", "laptop");
  bad->fail = true;

  ASSERT_TRUE(Run(router_.RouteLocal(Env("m1", "alice"), false)));
  EXPECT_EQ(good->frames.size(), 1u);
  EXPECT_EQ(router_.OnlineClients().size(), 1u);
  EXPECT_TRUE(Logged("route: alice/laptop disconnected mid-send: broken pipe"));
  EXPECT_EQ(router_.Metrics().delivered_live, 1u);
  EXPECT_EQ(router_.Metrics().queued_offline, 0u);
  EXPECT_EQ(Stored("alice", ""), 0u);
  EXPECT_TRUE(notifier_->wakes.empty());
  // The user stays online through its other device.
  EXPECT_EQ(presence_->events, std::vector<std::string>{"online alice"});
}

// Covers two rules: writes to a user's devices run side by side, and a late failure removes a
// session only if it is still the registered one.
TEST_F(RouterTest, StalledDeviceHoldsUpNoOtherAndSparesItsNewerSession) {
  UseStore();
  auto stalled = std::make_shared<GatedConn>(ctx_);
  auto phone = std::make_shared<GatedConn>(ctx_);
  phone->fail = false;
  router_.Register("alice", "laptop", stalled, "127.0.0.1:1");
  router_.Register("alice", "phone", phone, "127.0.0.1:2");

  // Spawned by hand because Run would block on the two closed gates.
  auto done = asio::co_spawn(ctx_, router_.RouteLocal(Env("m1", "alice"), false), asio::use_future);
  auto run_until = [&](const std::function<bool()>& cond) {
    // Gives up after 100 steps of at most 10 ms, about one second, so a condition that never holds
    // fails the checks below instead of hanging the test.
    for (int i = 0; i < 100 && !cond(); ++i) ctx_.run_one_for(std::chrono::milliseconds(10));
  };
  // Both writes are under way at once; neither waits for the other.
  run_until([&] { return stalled->started == 1 && phone->started == 1; });
  EXPECT_EQ(stalled->started, 1);
  EXPECT_EQ(phone->started, 1);

  phone->gate.cancel();
  run_until([&] { return !phone->frames.empty(); });
  EXPECT_EQ(phone->frames.size(), 1u);
  // A zero wait only polls the future. The route is still unfinished because it waits for the
  // laptop's write, although the phone already has its frame.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The laptop reconnects before its old write fails: the failure must not drop the new session.
  auto newer = Connect("alice", "laptop");
  stalled->gate.cancel();
  ctx_.run();
  ctx_.restart();
  EXPECT_TRUE(done.get());
  // The two clients are the phone and the newer laptop session. Had the old failure removed
  // whatever was registered as alice/laptop, only the phone would remain.
  EXPECT_EQ(router_.OnlineClients().size(), 2u);
  EXPECT_TRUE(Logged("route: alice/laptop disconnected mid-send: write deadline exceeded"));
  ASSERT_TRUE(Run(router_.WriteToDevice("alice", "laptop", "x")));
  EXPECT_EQ(newer->frames, std::vector<std::string>{"x"});
  EXPECT_EQ(Stored("alice", ""), 0u);
  EXPECT_EQ(router_.Metrics().delivered_live, 1u);
}

// With no successful write the envelope takes the offline path: stored once, counted as queued and
// followed by a wake. Dropping the last device also announces the user offline. The true flag
// passed to RouteLocal is what makes the wake kind "request".
TEST_F(RouterTest, EveryWriteFailingStoresAndWakes) {
  UseStore();
  UsePush();
  tokens_->tokens["alice"] = {{"tok-a", "fcm-android", 1}};
  auto bad = Connect("alice", "phone");
  bad->fail = true;

  ASSERT_TRUE(Run(router_.RouteLocal(Env("m1", "alice"), true)));
  EXPECT_TRUE(router_.OnlineClients().empty());
  EXPECT_EQ(Stored("alice", ""), 1u);
  EXPECT_EQ(router_.Metrics().delivered_live, 0u);
  EXPECT_EQ(router_.Metrics().queued_offline, 1u);
  EXPECT_EQ(notifier_->wakes, std::vector<std::string>{"tok-a fcm-android request"});
  EXPECT_EQ(presence_->events, (std::vector<std::string>{"online alice", "offline alice"}));
}

// One live device is enough to make the user local, so federation is not asked even though the
// addressed tablet is absent. The envelope is stored under "tablet" and is not diverted to the
// phone.
TEST_F(RouterTest, AbsentDeviceOfOnlineUserIsStoredAndWokenWithoutFederation) {
  UseStore();
  UsePush();
  auto federation = std::make_shared<FakeFederation>();
  router_.SetFederation(federation);
  tokens_->tokens["alice"] = {{"tok-a", "apns-ios", 1}};
  auto phone = Connect("alice", "phone");

  ASSERT_TRUE(Run(router_.RouteTagged(Env("m1", "alice", "tablet"), false)));
  EXPECT_TRUE(federation->calls.empty());
  EXPECT_TRUE(phone->frames.empty());
  EXPECT_EQ(Stored("alice", "tablet"), 1u);
  EXPECT_EQ(Stored("alice", ""), 0u);
  EXPECT_EQ(router_.Metrics().queued_offline, 1u);
  EXPECT_EQ(notifier_->wakes, std::vector<std::string>{"tok-a apns-ios message"});
  EXPECT_TRUE(Logged("push: wake sent for alice"));
}

// Only a result of true from federation keeps the envelope out of the local store. A refusal and
// an error both fall back to storing it, and the error is logged as well.
TEST_F(RouterTest, FederationForUsersWithoutDeviceHere) {
  struct Case {
    const char* name;
    bool delivered;
    std::string error;
    size_t stored;
  } cases[] = {
      {"delivered elsewhere", true, "", 0},
      {"not taken", false, "", 1},
      {"failed", false, "dial failed", 1},
  };
  UseStore();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto federation = std::make_shared<FakeFederation>();
    federation->delivered = c.delivered;
    federation->error = c.error;
    router_.SetFederation(federation);
    // Each case has its own recipient, such as "bob-failed", so the stored counts do not add up
    // across the loop.
    std::string to = std::string("bob-") + c.name;

    ASSERT_TRUE(Run(router_.RouteTagged(Env("m1", to), true)));
    EXPECT_EQ(federation->calls, std::vector<std::string>{"m1 request"});
    EXPECT_EQ(Stored(to, ""), c.stored);
    if (!c.error.empty()) {
      EXPECT_TRUE(Logged("route: federation deliver " + to + ": dial failed"));
    }
  }
  // RouteLocal never asks federation.
  auto federation = std::make_shared<FakeFederation>();
  router_.SetFederation(federation);
  ASSERT_TRUE(Run(router_.RouteLocal(Env("m2", "carol"), false)));
  EXPECT_TRUE(federation->calls.empty());
  EXPECT_EQ(Stored("carol", ""), 1u);
}

// Without a store the envelope cannot be kept, so the caller gets an error it can recognise with
// Is, and the queued counter stays at 0.
TEST_F(RouterTest, OfflineWithoutStore) {
  auto st = Run(router_.Route(Env("m1", "bob")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "recipient offline and no store configured");
  EXPECT_TRUE(st.error().Is(ErrOfflineNoStore()));
  EXPECT_EQ(router_.Metrics().queued_offline, 0u);
}

// Closing the store makes the save fail. The counter and the wake must depend on a successful
// save; otherwise a device would be woken for a message that was never kept.
TEST_F(RouterTest, StoreFailureIsReturnedAndNotCounted) {
  UseStore();
  UsePush();
  ASSERT_TRUE(store_->Close());
  auto st = Run(router_.RouteLocal(Env("m1", "bob"), false));
  ASSERT_FALSE(st);
  EXPECT_EQ(router_.Metrics().queued_offline, 0u);
  EXPECT_TRUE(notifier_->wakes.empty());
}

// Four tokens give four outcomes, tried in list order, and no failure stops the next try. Only the
// invalid token is deleted, which takes alice from 4 tokens to 3; missing credentials or a refused
// connection say nothing against the token itself.
TEST_F(RouterTest, WakeOutcomes) {
  UseStore();
  UsePush();
  tokens_->tokens["alice"] = {{"tok-ok", "fcm-android", 1},
                              {"tok-gone", "apns-ios", 1},
                              {"tok-nocreds", "apns-ios-sandbox", 1},
                              {"tok-err", "fcm-android", 1}};
  // The same token registered by another user goes too.
  tokens_->tokens["dave"] = {{"tok-gone", "apns-ios", 1}, {"tok-dave", "fcm-android", 1}};
  // The error is wrapped on purpose: the router must recognise the cause through the wrapper and
  // not by comparing the outer error.
  notifier_->outcomes.emplace("tok-gone", Error::Wrap("wakegate", ErrTokenInvalid()));
  notifier_->outcomes.emplace("tok-nocreds", ErrPlatformUnavailable());
  notifier_->outcomes.emplace("tok-err", platform::Errorf("connection refused"));

  ASSERT_TRUE(Run(router_.Route(Env("m1", "alice"))));
  EXPECT_EQ(notifier_->wakes,
            (std::vector<std::string>{"tok-ok fcm-android message", "tok-gone apns-ios message",
                                      "tok-nocreds apns-ios-sandbox message",
                                      "tok-err fcm-android message"}));
  EXPECT_TRUE(Logged("push: wake sent for alice"));
  EXPECT_TRUE(Logged("push: token invalid for alice — removing"));
  EXPECT_TRUE(Logged("push: no apns-ios-sandbox credentials on the wakegate — alice not woken"));
  EXPECT_TRUE(Logged("push: wake FAILED for alice: connection refused"));
  EXPECT_EQ(tokens_->tokens["alice"].size(), 3u);
  ASSERT_EQ(tokens_->tokens["dave"].size(), 1u);
  EXPECT_EQ(tokens_->tokens["dave"][0].token, "tok-dave");
}

// The hung wake is cancelled after 30 ms and logged as a missed deadline, not with the notifier's
// own "cancelled" text.
TEST_F(RouterTest, HungWakeIsCancelledAtTheDeadline) {
  UseStore();
  UsePush();
  router_.SetWakeDeadline(std::chrono::milliseconds(30));
  tokens_->tokens["alice"] = {{"tok-hang", "fcm-android", 1}, {"tok-ok", "fcm-android", 1}};
  ASSERT_TRUE(Run(router_.Route(Env("m1", "alice"))));
  EXPECT_EQ(notifier_->cancelled, 1);
  EXPECT_TRUE(Logged("push: wake FAILED for alice: wake deadline exceeded"));
  // The next token is still tried.
  EXPECT_EQ(notifier_->wakes.size(), 2u);
  EXPECT_TRUE(Logged("push: wake sent for alice"));
}

// Wakes are tied to the task group, so cancelling it ends the hung one. The second token must not
// be tried, which keeps wakes at 1.
TEST_F(RouterTest, ShutdownCancelsRunningWakes) {
  UseStore();
  UsePush();
  platform::runtime::TaskGroup group;
  router_.SetTaskGroup(&group);
  tokens_->tokens["alice"] = {{"tok-hang", "fcm-android", 1}, {"tok-ok", "fcm-android", 1}};
  auto done = asio::co_spawn(ctx_, router_.Route(Env("m1", "alice")), asio::use_future);
  // Steps the context until the first wake is hanging, because cancelling earlier would not test a
  // running wake.
  for (int i = 0; i < 100 && notifier_->wakes.empty(); ++i) {
    ctx_.run_one_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(notifier_->wakes.size(), 1u);
  EXPECT_EQ(group.Active(), 1u);

  group.Cancel();
  const auto start = std::chrono::steady_clock::now();
  ctx_.run();
  // The measured time shows that run() returned because of the cancellation, and not after some
  // long wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The route still reports success although its wake was cancelled.
  EXPECT_TRUE(done.get());
  EXPECT_EQ(group.Active(), 0u);
  EXPECT_EQ(notifier_->cancelled, 1);
  // Nothing more is attempted or reported once shutdown began.
  EXPECT_EQ(notifier_->wakes.size(), 1u);
  EXPECT_FALSE(Logged("push: wake"));
}

// A missing token or a failed listing is only logged; the route succeeds because the message is
// stored. The three routes leave three messages, whichever way the wake part went.
TEST_F(RouterTest, WakeWithoutTokensOrListing) {
  UseStore();
  UsePush();
  ASSERT_TRUE(Run(router_.Route(Env("m1", "alice"))));
  EXPECT_TRUE(Logged("push: no tokens for offline recipient alice — no wake sent"));

  tokens_->list_error = "db closed";
  ASSERT_TRUE(Run(router_.Route(Env("m2", "alice"))));
  EXPECT_TRUE(Logged("push: list tokens for alice: db closed"));
  EXPECT_TRUE(notifier_->wakes.empty());

  // Without a notifier there is no wake path at all.
  tokens_->list_error.clear();
  tokens_->tokens["alice"] = {{"tok-a", "fcm-android", 1}};
  router_.SetPush(tokens_, nullptr);
  // Cleared so that the check below sees only what the route without a notifier logs, which is
  // nothing.
  logs_.clear();
  ASSERT_TRUE(Run(router_.Route(Env("m3", "alice"))));
  EXPECT_TRUE(logs_.empty());
  EXPECT_EQ(Stored("alice", ""), 3u);
}

// A second registration for the same device replaces the first without closing it. Unregister also
// compares the connection, so the old session's late clean-up leaves the new one in place. The
// user was online throughout, so there is only one online event.
TEST_F(RouterTest, NewerRegistrationSurvivesOldCleanUp) {
  auto first = Connect("alice", "phone");
  auto second = Connect("alice", "phone");
  ASSERT_EQ(router_.OnlineClients().size(), 1u);

  router_.Unregister("alice", "phone", first);
  EXPECT_EQ(router_.OnlineClients().size(), 1u);
  EXPECT_EQ(first->closed, 0);
  ASSERT_TRUE(Run(router_.WriteTo("alice", "frame")));
  EXPECT_TRUE(first->frames.empty());
  EXPECT_EQ(second->frames, std::vector<std::string>{"frame"});
  EXPECT_EQ(presence_->events, std::vector<std::string>{"online alice"});

  router_.Unregister("alice", "phone", second);
  EXPECT_TRUE(router_.OnlineClients().empty());
  EXPECT_EQ(presence_->events, (std::vector<std::string>{"online alice", "offline alice"}));
  // A second clean-up of the same session changes nothing.
  router_.Unregister("alice", "phone", second);
  EXPECT_EQ(presence_->events.size(), 2u);
}

// A false result leaves the envelope with the caller: nothing is stored, counted or woken. The
// failed write to the laptop still drops that device, but without the "disconnected mid-send" log
// line of the routing calls.
TEST_F(RouterTest, DeliverIfOnlineNeverStoresOrCounts) {
  UseStore();
  UsePush();
  tokens_->tokens["alice"] = {{"tok-a", "fcm-android", 1}};
  EXPECT_FALSE(Run(router_.DeliverIfOnline(Env("m1", "alice"))));

  auto phone = Connect("alice", "phone");
  auto bad = Connect("alice", "laptop");
  bad->fail = true;
  EXPECT_FALSE(Run(router_.DeliverIfOnline(Env("m2", "alice", "laptop"))));
  EXPECT_EQ(router_.OnlineClients().size(), 1u);
  EXPECT_TRUE(Run(router_.DeliverIfOnline(Env("m3", "alice", "phone"))));
  EXPECT_EQ(phone->frames.size(), 1u);

  EXPECT_EQ(Stored("alice", ""), 0u);
  EXPECT_EQ(Stored("alice", "laptop"), 0u);
  EXPECT_EQ(router_.Metrics().delivered_live, 0u);
  EXPECT_EQ(router_.Metrics().queued_offline, 0u);
  EXPECT_TRUE(notifier_->wakes.empty());
  EXPECT_FALSE(Logged("disconnected mid-send"));
}

TEST_F(RouterTest, WriteToAndWriteToDevice) {
  auto phone = Connect("alice", "phone");
  auto laptop = Connect("alice", "laptop");
  // The frame counts are running totals over the cases: after the write to all devices (1, 1) and
  // the one to the phone (2, 1), the last two cases must leave them unchanged. The empty device
  // name matches no device and does not mean all of them.
  struct Case {
    const char* device;  // nullptr: every device
    bool want;
    size_t phone_frames, laptop_frames;
  } cases[] = {
      {nullptr, true, 1, 1},
      {"phone", true, 2, 1},
      {"tablet", false, 2, 1},
      {"", false, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device ? c.device : "(all)");
    bool ok = c.device ? Run(router_.WriteToDevice("alice", c.device, "{\"type\":\"x\"}"))
                       : Run(router_.WriteTo("alice", "{\"type\":\"x\"}"));
    EXPECT_EQ(ok, c.want);
    EXPECT_EQ(phone->frames.size(), c.phone_frames);
    EXPECT_EQ(laptop->frames.size(), c.laptop_frames);
  }
  EXPECT_EQ(phone->frames[0], "{\"type\":\"x\"}");
  EXPECT_FALSE(Run(router_.WriteTo("nobody", "x")));

  // A failed direct write drops the device as well, so only the phone remains. Direct writes do
  // not touch delivered_live, whether they succeed or fail.
  laptop->fail = true;
  EXPECT_FALSE(Run(router_.WriteToDevice("alice", "laptop", "x")));
  EXPECT_EQ(router_.OnlineClients().size(), 1u);
  EXPECT_EQ(router_.Metrics().delivered_live, 0u);
}

// Kicking closes the connection and removes it from the table at once. Offline is announced only
// with the user's last device: alice keeps her phone after KickDevice, so her event comes with
// Kick. Unknown users and devices give false and change nothing.
TEST_F(RouterTest, KickAndKickDevice) {
  auto phone = Connect("alice", "phone");
  auto laptop = Connect("alice", "laptop");
  auto bob = Connect("bob", "phone");

  EXPECT_FALSE(router_.Kick("carol"));
  EXPECT_FALSE(router_.KickDevice("alice", "tablet"));
  EXPECT_FALSE(router_.KickDevice("carol", "phone"));
  EXPECT_EQ(router_.OnlineClients().size(), 3u);

  EXPECT_TRUE(router_.KickDevice("alice", "laptop"));
  EXPECT_EQ(laptop->closed, 1);
  EXPECT_EQ(phone->closed, 0);
  EXPECT_EQ(presence_->events, (std::vector<std::string>{"online alice", "online bob"}));

  EXPECT_TRUE(router_.Kick("alice"));
  EXPECT_EQ(phone->closed, 1);
  EXPECT_EQ(presence_->events.back(), "offline alice");
  // The kicked sessions' own clean-up finds nothing left to remove.
  router_.Unregister("alice", "phone", phone);
  router_.Unregister("alice", "laptop", laptop);
  // The three events are online alice, online bob and offline alice; the late clean-up added none.
  EXPECT_EQ(presence_->events.size(), 3u);
  EXPECT_FALSE(router_.Kick("alice"));

  EXPECT_TRUE(router_.KickDevice("bob", "phone"));
  EXPECT_EQ(presence_->events.back(), "offline bob");
  EXPECT_TRUE(router_.OnlineClients().empty());
}

// Callbacks run with the table unlocked, so each of them may call the Router again.
TEST_F(RouterTest, CallbacksMayReenterTheRouter) {
  // Records how many clients are listed at the moment of each event, which shows whether the table
  // was already updated when the callback ran.
  struct ReentrantPresence : Presence {
    Router* r;
    std::vector<size_t> seen;
    void Online(std::string) override { seen.push_back(r->OnlineClients().size()); }
    void Offline(std::string) override { seen.push_back(r->OnlineClients().size()); }
  };
  struct ClosingConn : Conn {
    Router* r;
    std::string pubkey, device;
    // Unregister needs the shared pointer that was registered. Pointing at the test's variable
    // provides it without the connection owning itself, but that variable must outlive any call to
    // Close.
    std::shared_ptr<Conn>* self;
    Task<Status> WriteMessage(std::string) override {
      // Gives alice a second device in the middle of the write, so when the phone is dropped for
      // the failure she stays online and no offline event follows.
      r->Register("alice", "other", std::make_shared<FakeConn>(), "ip");
      co_return platform::Errorf("gone");
    }
    // A session that unregisters itself as soon as its connection closes.
    void Close() override { r->Unregister(pubkey, device, *self); }
  };
  auto presence = std::make_shared<ReentrantPresence>();
  presence->r = &router_;
  router_.SetPresence(presence);
  UseStore();

  std::shared_ptr<Conn> conn;
  auto closing = std::make_shared<ClosingConn>();
  closing->r = &router_;
  closing->pubkey = "alice";
  closing->device = "phone";
  closing->self = &conn;
  conn = closing;
  router_.Register("alice", "phone", conn, "ip");
  ASSERT_TRUE(Run(router_.RouteLocal(Env("m1", "alice", "phone"), false)));
  EXPECT_EQ(Stored("alice", "phone"), 1u);
  EXPECT_TRUE(router_.KickDevice("alice", "other"));
  router_.Register("alice", "phone", conn, "ip");
  EXPECT_TRUE(router_.Kick("alice"));
  EXPECT_TRUE(router_.OnlineClients().empty());
  // Registering the phone shows 1. The failed write brings no event because "other" is registered
  // by then; kicking "other" shows 0. The second registration shows 1 and the final Kick 0.
  EXPECT_EQ(presence->seen, (std::vector<size_t>{1, 0, 1, 0}));
  conn.reset();
}

// A connection living on its own context, as real ones do: writes hop there.
class HoppingConn : public Conn {
 public:
  explicit HoppingConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Task<Status> WriteMessage(std::string frame) override {
    // Runs the write on the connection's executor while the caller is suspended; the caller then
    // resumes on its own executor with the status.
    Status st = co_await asio::co_spawn(ex_, Write(this, std::move(frame)), asio::use_awaitable);
    co_return st;
  }
  void Close() override {}
  std::atomic<int> written{0};

 private:
  static Task<Status> Write(HoppingConn* self, std::string) {
    self->written.fetch_add(1);
    co_return platform::Ok();
  }
  asio::any_io_executor ex_;
};

// Each pool context runs one task that registers, routes to and unregisters its own "churn" user,
// while also routing to users who stay connected. The checks use totals that hold for any
// interleaving of the threads.
TEST_F(RouterTest, ConcurrentRoutingAndChurnAcrossThreads) {
  struct CountingPresence : Presence {
    std::atomic<int> online{0}, offline{0};
    void Online(std::string) override { online.fetch_add(1); }
    void Offline(std::string) override { offline.fetch_add(1); }
  };
  auto presence = std::make_shared<CountingPresence>();
  router_.SetPresence(presence);
  UseStore();
  constexpr int kUsers = 6, kRoutesPerThread = 300;
  platform::runtime::IoPool pool(4);
  std::vector<std::shared_ptr<HoppingConn>> steady;
  // Registers user0, user2 and user4. The tasks pick a shared user only when i is even, and i % 6
  // is then 0, 2 or 4, so those routes always find a device.
  for (int u = 0; u < kUsers; u += 2) {
    auto c = std::make_shared<HoppingConn>(pool.At(u % pool.size()).get_executor());
    router_.Register("user" + std::to_string(u), "d", c, "ip");
    steady.push_back(c);
  }
  std::atomic<int> finished{0};
  std::atomic<int> failures{0};
  pool.Start();
  for (size_t t = 0; t < pool.size(); ++t) {
    // The lambda captures nothing and takes what it needs as parameters. Parameters are kept in
    // the coroutine's own state, while captures would be lost with the temporary lambda at the
    // first suspension.
    asio::co_spawn(
        pool.At(t),
        [](Router* r, size_t t, asio::any_io_executor ex, std::atomic<int>* finished,
           std::atomic<int>* failures) -> Task<void> {
          auto mine = std::make_shared<HoppingConn>(ex);
          const std::string me = "churn" + std::to_string(t);
          for (int i = 0; i < kRoutesPerThread; ++i) {
            // The task's user is registered when i % 3 is 0 and removed after the route when it is
            // 1. Of the odd steps, which go to that user, those with i % 6 equal to 5 find nobody:
            // 50 of 300 per task are stored and 250 go live.
            if (i % 3 == 0) r->Register(me, "d", mine, "ip");
            Envelope env;
            env.id = std::to_string(t) + "-" + std::to_string(i);
            env.to = (i % 2) ? me : "user" + std::to_string(i % kUsers);
            env.ts = i;
            Status st = co_await r->RouteLocal(std::move(env), false);
            if (!st) failures->fetch_add(1);
            if (i % 3 == 1) r->Unregister(me, "d", mine);
            if (i % 50 == 0) (void)r->OnlineClients();
          }
          r->Unregister(me, "d", mine);
          finished->fetch_add(1);
        }(&router_, t, pool.At(t).get_executor(), &finished, &failures),
        RethrowFailure);
  }
  // The limit turns a deadlock into a failed check on finished instead of an endless wait.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (finished.load() < static_cast<int>(pool.size()) &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pool.Stop();
  // Joined before the counters are read and before the locals the tasks point to go out of scope.
  pool.Join();
  ASSERT_EQ(finished.load(), static_cast<int>(pool.size()));
  EXPECT_EQ(failures.load(), 0);
  // Every envelope went exactly one way: live or into the store.
  auto m = router_.Metrics();
  EXPECT_EQ(m.delivered_live + m.queued_offline, pool.size() * kRoutesPerThread);
  auto stored = store_->Count();
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, m.queued_offline);
  EXPECT_EQ(router_.OnlineClients().size(), steady.size());
  // Each user's first device and last departure were announced exactly once per change.
  EXPECT_EQ(presence->online.load() - presence->offline.load(), static_cast<int>(steady.size()));
  // Guards against an empty success: without any departure the difference above would hold even if
  // nothing had churned.
  EXPECT_GT(presence->offline.load(), 0);
}

// The entries are compared as a set because the order of the list is not part of what is tested.
// Two devices of one user give two entries, each with its own address.
TEST_F(RouterTest, OnlineClientsListsEveryDevice) {
  router_.Register("alice", "phone", std::make_shared<FakeConn>(), "10.0.0.1:1");
  router_.Register("alice", "laptop", std::make_shared<FakeConn>(), "10.0.0.2:2");
  router_.Register("bob", "phone", std::make_shared<FakeConn>(), "10.0.0.3:3");
  auto clients = router_.OnlineClients();
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& c : clients) {
    got.emplace(c.pubkey, c.ip);
    EXPECT_GT(c.connected_at_ms, 1600000000000);
  }
  ASSERT_EQ(clients.size(), 3u);
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{
                     {"alice", "10.0.0.1:1"}, {"alice", "10.0.0.2:2"}, {"bob", "10.0.0.3:3"}}));
}

// The recipients of fan-out routes that failed, in the order they failed.
std::vector<std::string>& FailedRoutes() {
  // Static because the failure callback is a plain function with no state of its own. The list
  // therefore outlives each test, and SetUp has to clear it.
  static std::vector<std::string> failed;
  return failed;
}
void RecordFailedRoute(const std::string& to, const Error& err) {
  FailedRoutes().push_back(to + ": " + err.message());
}

// Adds gated recipients and a Fanout to the router fixture. Tests move time on with Settle instead
// of Run, because some routes are meant to stay parked.
class FanoutTest : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    FailedRoutes().clear();
  }
  void TearDown() override {
    // Every gate opens, so no route is left parked.
    for (auto& c : gated_) c->gate.cancel();
    // Lets the released routes finish while the store and the log sink are still there; the base
    // TearDown removes both.
    Settle();
    RouterTest::TearDown();
  }
  // bound is the number of routes that may be in flight together.
  std::shared_ptr<Fanout> NewFanout(size_t bound) {
    // The fixture owns the router.
    return Fanout::New(std::shared_ptr<Router>(&router_, [](Router*) {}), nullptr, bound);
  }
  // The connection keeps fail at true, so opening its gate makes the write fail. The returned
  // reference stays valid when gated_ grows, because the vector moves only the pointers.
  GatedConn& Stalled(const std::string& pubkey) {
    gated_.push_back(std::make_shared<GatedConn>(ctx_));
    router_.Register(pubkey, "dev", gated_.back(), "127.0.0.1:1");
    return *gated_.back();
  }
  // The counter is not reset between tests, so no ID repeats within the process. It is not
  // synchronised, which is enough here because these tests route on one thread.
  static std::string NextId() {
    static int n = 0;
    return "n" + std::to_string(++n);
  }
  // Routes one notice to each recipient; *started is set once every route has started.
  static Task<void> RouteEach(std::shared_ptr<Fanout> fanout, std::vector<std::string> to,
                              bool* started) {
    *started = co_await fanout->RouteEach(std::move(to), Env("", ""), &NextId, &RecordFailedRoute);
  }
  // Runs every handler that is ready; routes parked at a gate stay parked.
  void Settle() {
    while (ctx_.poll() > 0) {
    }
    // poll() stops the context when it runs out of work, and without the restart a later Settle
    // would run nothing.
    ctx_.restart();
  }
  std::vector<std::shared_ptr<GatedConn>> gated_;
};

// The 20 stalled recipients come first in the list, so the 3 readers get their notices only if the
// fan-out does not wait for earlier routes. All 23 fit under the bound of 64, so the caller is not
// held up either.
TEST_F(FanoutTest, StalledRecipientsHoldOnlyTheirOwnRoutes) {
  UseStore();
  std::vector<std::string> to;
  for (int i = 0; i < 20; ++i) {
    to.push_back("stalled" + std::to_string(i));
    Stalled(to.back());
  }
  std::vector<std::shared_ptr<FakeConn>> readers;
  for (const char* r : {"amy", "ben", "cas"}) {
    to.push_back(r);
    readers.push_back(Connect(r, "dev"));
  }
  auto fanout = NewFanout(64);
  bool started = false;
  asio::co_spawn(ctx_, RouteEach(fanout, to, &started), RethrowFailure);
  Settle();

  EXPECT_TRUE(started);
  std::set<std::string> ids;
  for (size_t i = 0; i < readers.size(); ++i) {
    ASSERT_EQ(readers[i]->frames.size(), 1u);
    auto frame = protocol::DecodeWireFrame(readers[i]->frames[0]);
    auto env = protocol::DecodeEnvelope(frame ? frame->payload : "");
    ASSERT_TRUE(env);
    // The readers follow the 20 stalled names in the list, so reader i is at index 20 + i.
    EXPECT_EQ(env->to, to[20 + i]);
    EXPECT_EQ(env->payload, "ciphertext");
    ids.insert(env->id);
  }
  EXPECT_EQ(ids.size(), readers.size()) << "each notice has an ID of its own";
  for (auto& g : gated_) EXPECT_EQ(g->started, 1);
  EXPECT_EQ(fanout->InFlight(), 20u);

  // Their writes fail at last: each notification is kept offline, nothing is lost.
  for (auto& g : gated_) g->gate.cancel();
  Settle();
  EXPECT_EQ(fanout->InFlight(), 0u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Stored("stalled" + std::to_string(i), ""), 1u);
  EXPECT_EQ(router_.Metrics().delivered_live, 3u);
  EXPECT_TRUE(FailedRoutes().empty());
}

// With a bound of 2, s1 and s2 fill the places and the caller waits before s3, so its write has
// not begun.
TEST_F(FanoutTest, ACallerPastTheBoundWaitsForRoom) {
  for (const char* r : {"s1", "s2", "s3"}) Stalled(r);
  auto fanout = NewFanout(2);
  bool started = false;
  asio::co_spawn(ctx_, RouteEach(fanout, {"s1", "s2", "s3", "gone"}, &started), RethrowFailure);
  Settle();
  EXPECT_FALSE(started);
  EXPECT_EQ(gated_[2]->started, 0);
  EXPECT_EQ(fanout->InFlight(), 2u);

  // One route ends (its write failed and there is no offline store): the next route takes the
  // freed place.
  gated_[0]->gate.cancel();
  Settle();
  // s3 has taken the place of s1, so the caller now waits with "gone" and has still not started
  // every route.
  EXPECT_FALSE(started);
  EXPECT_EQ(gated_[2]->started, 1);
  EXPECT_EQ(fanout->InFlight(), 2u);
  EXPECT_EQ(FailedRoutes(), std::vector<std::string>{"s1: " + ErrOfflineNoStore().message()});

  gated_[1]->gate.cancel();
  Settle();
  EXPECT_TRUE(started);
  EXPECT_EQ(FailedRoutes().size(), 3u);  // s2, and "gone", who has no device and no store
  // When s2 ends, "gone" gets its place and fails at once, which lets the caller finish. Only s3
  // is still parked, and TearDown releases it.
  EXPECT_EQ(fanout->InFlight(), 1u);
}

}  // namespace
}  // namespace talvenor::router
