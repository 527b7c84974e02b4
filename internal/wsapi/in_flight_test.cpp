// Sends that wait on another node run beside the session's later frames: the InFlight bound on its
// own, then a real server whose Router hands envelopes to a federation that holds each one until
// the test lets it go. Sends to a recipient here are answered once placed: written to a
// connection that holds each write the same way, or stored when that write fails.
#include "internal/wsapi/detail/in_flight.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/homenode/store.h"
#include "internal/router/router.h"
#include "internal/wsapi/detail/send_auth_fixture.h"
#include "internal/wsapi/server.h"
#include "platform/log/log.h"
#include "tests/support/client.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::wsapi {
namespace {

// A spawned test task that throws fails the test instead of ending unseen.
void RethrowFailure(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

namespace asio = platform::asio;
using namespace std::chrono_literals;
using platform::kUseTuple;
using testsupport::Client;
using testsupport::Frame;

Task<void> Throws() {
  throw std::runtime_error("handler fault");
  co_return;
}

Task<void> Mark(std::vector<std::string>* events, std::string what) {
  events->push_back(std::move(what));
  co_return;
}

// Starts a task that throws and then one more, with room for one at a time: the second starts
// only when the failed one gave its place back.
Task<void> ThrowThenStart(InFlight* in_flight, platform::runtime::TaskGroup* group,
                          std::vector<std::string>* events) {
  bool started = co_await in_flight->Start(*group, Throws(), "thrower");
  events->push_back(started ? "first started" : "first refused");
  started = co_await in_flight->Start(*group, Mark(events, "second ran"), "second");
  events->push_back(started ? "second started" : "second refused");
  co_await in_flight->Drain();
  events->push_back("drained");
}

TEST(InFlightTest, AFailedTaskGivesItsPlaceBack) {
  platform::log::SetStderrEnabled(false);
  asio::io_context io;
  platform::runtime::TaskGroup group;
  InFlight in_flight(1);
  std::vector<std::string> events;
  asio::co_spawn(io, ThrowThenStart(&in_flight, &group, &events), RethrowFailure);
  io.run();
  platform::log::SetStderrEnabled(true);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events.front(), "first started");
  EXPECT_EQ(events.back(), "drained");
  EXPECT_EQ(std::set<std::string>(events.begin() + 1, events.end() - 1),
            (std::set<std::string>{"second started", "second ran"}));
  EXPECT_EQ(in_flight.running(), 0u);
}

TEST(InFlightTest, NothingStartsOnceTheGroupStopped) {
  asio::io_context io;
  platform::runtime::TaskGroup group;
  group.Cancel();
  InFlight in_flight(2);
  std::vector<std::string> events;
  auto start = [](InFlight* f, platform::runtime::TaskGroup* g,
                  std::vector<std::string>* ev) -> Task<void> {
    const bool started = co_await f->Start(*g, Mark(ev, "ran"), "late");
    ev->push_back(started ? "started" : "refused");
  };
  asio::co_spawn(io, start(&in_flight, &group, &events), RethrowFailure);
  io.run();
  EXPECT_EQ(events, std::vector<std::string>{"refused"});
  EXPECT_EQ(in_flight.running(), 0u);
}

// Holds every envelope until the test releases its ID; then it counts as taken by another node.
class GatedFederation : public router::Federation {
 public:
  Task<Result<bool>> Deliver(protocol::Envelope env, bool, sendauth::Authorization) override {
    auto ex = co_await asio::this_coro::executor;
    auto gate = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mu_);
      started_.push_back(env.id);
      max_running_ = std::max(max_running_, ++running_);
      if (released_.count(env.id)) gate->expires_at(asio::steady_timer::time_point::min());
      gates_[env.id] = gate;
    }
    changed_.notify_all();
    auto [ec] = co_await gate->async_wait(kUseTuple);
    (void)ec;
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    co_return true;
  }
  void Release(const std::string& id) {
    std::lock_guard lock(mu_);
    released_.insert(id);
    auto it = gates_.find(id);
    if (it != gates_.end()) {
      asio::post(it->second->get_executor(), [gate = it->second] { gate->cancel(); });
    }
  }
  // Waits until n envelopes have reached Deliver.
  bool WaitStarted(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return started_.size() >= n; });
  }
  size_t started() {
    std::lock_guard lock(mu_);
    return started_.size();
  }
  size_t max_running() {
    std::lock_guard lock(mu_);
    return max_running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  std::set<std::string> released_;
  std::map<std::string, std::shared_ptr<asio::steady_timer>> gates_;
  size_t running_ = 0, max_running_ = 0;
};

class SendsBesideTest : public ValidateTest {
 protected:
  void SetUp() override {
    ValidateTest::SetUp();
    router_ = std::make_shared<router::Router>();
    federation_ = std::make_shared<GatedFederation>();
    router_->SetFederation(federation_);
    pool_.Start();
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    (void)group_.Shutdown(2s);
    pool_.Stop();
    pool_.Join();
    server_.reset();
    // The federation's gates are timers of the pool's contexts: they go before the contexts do.
    router_.reset();
    federation_.reset();
    ValidateTest::TearDown();
  }
  void Start() {
    ServerConfig config;
    config.router = router_;
    config.send_auth = std::make_shared<const ValidatorDeps>(deps_);
    config.background = &group_;
    auto server = Server::NewServerWithConfig(config);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    auto ep = server_->Listen("127.0.0.1:0", pool_);
    ASSERT_TRUE(ep) << ep.error().message();
    server_port_ = ep->port();
    auto c = Client::Connect(
        ep->port(), testsupport::Identity{alice_.pub, alice_.priv, alice_.pubkey}, "laptop");
    ASSERT_TRUE(c) << c.error().message();
    alice_client_ = std::move(*c);
  }
  // A send from alice to bob, who has no device here.
  void SendToBob(const std::string& id) {
    auto m = Msg(alice_, bob_);
    m.envelope.id = id;
    m.accept_receipt = Accept(bob_, alice_);
    ASSERT_TRUE(alice_client_->Send("send_message", EncodeSendMessage(m), "r-" + id));
  }
  // The next frame, as "<type> <req_id> <envelope_id or refusal>".
  std::string Next() {
    auto f = alice_client_->Next();
    if (!f) return "nothing: " + f.error().message();
    return f->type + " " + f->req_id.value_or("-") + " " + f->PayloadString("envelope_id") +
           f->PayloadString("reason");
  }

  std::shared_ptr<router::Router> router_;
  std::shared_ptr<GatedFederation> federation_;
  platform::runtime::TaskGroup group_;
  platform::runtime::IoPool pool_{2};
  std::unique_ptr<Server> server_;
  std::unique_ptr<Client> alice_client_;
  uint16_t server_port_ = 0;
};

TEST_F(SendsBesideTest, EachSendIsAnsweredWhenItsDeliveryEnds) {
  Start();
  for (const char* id : {"m1", "m2", "m3"}) SendToBob(id);
  ASSERT_TRUE(federation_->WaitStarted(3)) << "all three are in flight at once";
  ASSERT_TRUE(alice_client_->Send("ping", "", "p1"));
  EXPECT_EQ(Next(), "pong p1 ") << "the session reads on while the sends wait";
  federation_->Release("m3");
  EXPECT_EQ(Next(), "send_ack r-m3 m3");
  federation_->Release("m1");
  EXPECT_EQ(Next(), "send_ack r-m1 m1");
  federation_->Release("m2");
  EXPECT_EQ(Next(), "send_ack r-m2 m2");
}

TEST_F(SendsBesideTest, ASessionHoldsAtMostItsBoundAndThenWaits) {
  Start();
  const size_t bound = InFlight::kDefaultLimit;
  for (size_t i = 0; i <= bound; ++i) SendToBob("m" + std::to_string(i));
  ASSERT_TRUE(alice_client_->Send("ping", "", "p1"));
  ASSERT_TRUE(federation_->WaitStarted(bound));
  // The send past the bound, and the ping behind it, wait for a place.
  federation_->Release("m0");
  EXPECT_EQ(Next(), "send_ack r-m0 m0");
  EXPECT_EQ(Next(), "pong p1 ");
  ASSERT_TRUE(federation_->WaitStarted(bound + 1));
  std::set<std::string> acked;
  for (size_t i = 1; i <= bound; ++i) federation_->Release("m" + std::to_string(i));
  for (size_t i = 1; i <= bound; ++i) acked.insert(Next());
  EXPECT_EQ(acked.size(), bound);
  for (size_t i = 1; i <= bound; ++i) {
    const std::string id = "m" + std::to_string(i);
    EXPECT_TRUE(acked.count("send_ack r-" + id + " " + id)) << id;
  }
  EXPECT_EQ(federation_->max_running(), bound);
}

TEST_F(SendsBesideTest, ASendRefusedAtShutdownIsNotAcknowledged) {
  Start();
  group_.Cancel();
  SendToBob("late");
  EXPECT_EQ(Next(), "error r-late internal_error");
  EXPECT_EQ(federation_->started(), 0u) << "the refused send went nowhere";
}

// A recipient's connection that holds each write until the test ends it, as written or failed.
// It keeps the frames in the order their writes were queued.
class GatedConn : public router::Conn {
 public:
  Task<Status> WriteMessage(std::string frame) override {
    auto ex = co_await asio::this_coro::executor;
    auto gate = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    std::string id;
    if (auto f = protocol::DecodeWireFrame(frame)) {
      if (auto env = protocol::DecodeEnvelope(f->payload)) id = env->id;
    }
    {
      std::lock_guard lock(mu_);
      queued_.push_back(id);
      if (ended_.count(id)) gate->expires_at(asio::steady_timer::time_point::min());
      gates_[id] = gate;
    }
    changed_.notify_all();
    auto [ec] = co_await gate->async_wait(kUseTuple);
    (void)ec;
    std::lock_guard lock(mu_);
    if (failed_.count(id)) co_return platform::Errorf("connection reset");
    co_return platform::Ok();
  }
  void Close() override {}
  // Ends the write of that envelope, or the write still to come.
  void End(const std::string& id, bool fail) {
    std::lock_guard lock(mu_);
    ended_.insert(id);
    if (fail) failed_.insert(id);
    auto it = gates_.find(id);
    if (it != gates_.end()) {
      asio::post(it->second->get_executor(), [gate = it->second] { gate->cancel(); });
    }
  }
  // The envelope IDs of the writes queued so far, once there are n of them.
  std::vector<std::string> WaitQueued(size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 5s, [&] { return queued_.size() >= n; });
    return queued_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> queued_;
  std::set<std::string> failed_, ended_;
  std::map<std::string, std::shared_ptr<asio::steady_timer>> gates_;
};

// Bob has a device here: nothing is offered to the federation, and a failed live write falls back
// to the offline store.
class LocalSendsTest : public SendsBesideTest {
 protected:
  void SetUp() override {
    SendsBesideTest::SetUp();
    auto store = homenode::Store::NewStore(dir_ + "/messages.db");
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    router_->SetStore(store_);
  }
  void TearDown() override {
    // The router lets its own reference go before the base removes the store's folder.
    store_.reset();
    SendsBesideTest::TearDown();
  }
  std::vector<std::string> StoredForBob() {
    std::vector<std::string> ids;
    auto queued = store_->List(bob_.pubkey, "");
    EXPECT_TRUE(queued) << queued.error().message();
    if (queued) {
      for (const auto& env : *queued) ids.push_back(env.id);
    }
    return ids;
  }
  std::shared_ptr<homenode::Store> store_;
};

TEST_F(LocalSendsTest, EachSendIsAckedOnlyOnceItsEnvelopeIsPlaced) {
  struct Case {
    const char* id;
    bool fail;
  };
  const Case cases[] = {{"live", false}, {"failed", true}};
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A fresh device each time: a failed write drops the device it went to.
    auto bob_phone = std::make_shared<GatedConn>();
    router_->Register(bob_.pubkey, "phone", bob_phone, "127.0.0.1:1");
    SendToBob(c.id);
    EXPECT_EQ(bob_phone->WaitQueued(1), std::vector<std::string>{c.id});
    EXPECT_FALSE(alice_client_->Next(testsupport::Millis(200))) << "no ack while the write waits";
    bob_phone->End(c.id, c.fail);
    EXPECT_EQ(Next(), std::string("send_ack r-") + c.id + " " + c.id);
    // A failed write is answered only once the envelope is stored; a written one is not stored.
    const auto stored = StoredForBob();
    EXPECT_EQ(std::count(stored.begin(), stored.end(), std::string(c.id)), c.fail ? 1 : 0);
    router_->Unregister(bob_.pubkey, "phone", bob_phone);
  }
  EXPECT_EQ(federation_->started(), 0u) << "bob had a device here";
}

TEST_F(LocalSendsTest, SendsToAConnectedRecipientArriveInOrderAndAreAllAcked) {
  Start();
  auto bob = Client::Connect(server_port_, testsupport::Identity{bob_.pub, bob_.priv, bob_.pubkey},
                             "phone");
  ASSERT_TRUE(bob) << bob.error().message();
  ASSERT_TRUE((*bob)->Send("ping", "", "ready"));
  ASSERT_TRUE((*bob)->Next()) << "bob is registered once his session answers";
  constexpr int kSends = 40;
  std::vector<std::string> sent, delivered;
  std::set<std::string> acked;
  for (int i = 0; i < kSends; ++i) {
    sent.push_back("m" + std::to_string(i));
    SendToBob(sent.back());
  }
  for (int i = 0; i < kSends; ++i) {
    auto f = (*bob)->Next();
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(f->type, "deliver_message");
    delivered.push_back(f->PayloadString("id"));
    acked.insert(Next());
  }
  EXPECT_EQ(delivered, sent);
  for (const std::string& id : sent) EXPECT_TRUE(acked.count("send_ack r-" + id + " " + id)) << id;
  EXPECT_TRUE(StoredForBob().empty());
}

}  // namespace
}  // namespace talvenor::wsapi
