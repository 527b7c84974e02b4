// Deliver and the retry pass against stand-in finders and forwarders, with a real queue.
#include "internal/federation/federation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "platform/log/log.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::federation {
namespace {

namespace asio = platform::asio;
namespace kv = platform::kv;
using namespace std::chrono_literals;
using p2p::PeerId;

PeerId NewPeer() { return PeerId::FromPublicKey(p2p::PrivateKey::Generate()->Public()); }

template <class T>
T RunTask(Task<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

// What the other nodes do, and what was asked of them.
struct World {
  std::map<std::string, std::vector<PeerId>> hosts, homes;
  std::map<PeerId, int> live;      // the answer of a live-only try: 1, 2, 3, or 0 for a failure
  std::set<PeerId> store_ok;       // store-forwards that succeed
  std::set<PeerId> store_refused;  // store-forwards answered "refused: not authorized"
  // The accept receipt's signature each transfer carried ("" without one), in call order.
  std::vector<std::string> tokens;
  bool local_ok = true;
  std::vector<std::string> calls;
  std::map<PeerId, std::string> names;

  std::string Name(const PeerId& p) { return names.count(p) ? names[p] : "?"; }
};

class FederationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fedtest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto db = kv::Db::Open(dir_ + "/q.db", 0600, 2s, {});
    ASSERT_TRUE(db);
    queue_ = *Queue::New(std::shared_ptr<kv::Db>(std::move(*db)));
    for (const char* n : {"self", "b", "c", "d"}) {
      peers_[n] = NewPeer();
      world_.names[peers_[n]] = n;
    }
    platform::log::SetStderrEnabled(false);
    platform::log::SetSink([this](std::string_view line) { logs_.emplace_back(line); });
  }
  void TearDown() override {
    platform::log::SetSink(nullptr);
    platform::log::SetStderrEnabled(true);
    fed_.reset();
    queue_.reset();
    std::filesystem::remove_all(dir_);
  }

  static Task<std::vector<PeerId>> Find(World* w, bool homes, std::string key) {
    w->calls.push_back(std::string(homes ? "homes " : "hosts ") + key);
    co_return (homes ? w->homes : w->hosts)[key];
  }
  static std::string TokenOf(const sendauth::Authorization& auth) {
    return auth.accept_receipt ? auth.accept_receipt->sig : "";
  }
  static Task<Result<bool>> Live(World* w, PeerId peer, protocol::Envelope env,
                                 sendauth::Authorization auth) {
    w->calls.push_back("live " + w->Name(peer) + " " + env.id);
    w->tokens.push_back(TokenOf(auth));
    const int answer = w->live.count(peer) ? w->live[peer] : 0;
    if (answer == 0) co_return platform::Errorf("open stream: refused");
    if (answer == 3) co_return ErrRefused();
    co_return answer == 1;
  }
  static Task<Status> Store(World* w, PeerId peer, protocol::Envelope env, bool,
                            sendauth::Authorization auth) {
    w->calls.push_back("store " + w->Name(peer) + " " + env.id);
    w->tokens.push_back(TokenOf(auth));
    if (w->store_refused.count(peer)) co_return ErrRefused();
    if (w->store_ok.count(peer)) co_return platform::Ok();
    co_return platform::Errorf("open stream to %s: refused", w->Name(peer).c_str());
  }
  static Task<Status> Local(World* w, protocol::Envelope env, bool) {
    w->calls.push_back("local " + env.id);
    if (w->local_ok) co_return platform::Ok();
    co_return platform::Errorf("disk full");
  }

  void Build(bool with_hosts = true, bool with_homes = true) {
    FederationDeps d;
    d.queue = queue_;
    d.self_id = peers_["self"];
    d.now = [this] { return now_; };
    World* w = &world_;
    if (with_hosts) d.find_hosts = [w](std::string k) { return Find(w, false, std::move(k)); };
    if (with_homes) d.find_homes = [w](std::string k) { return Find(w, true, std::move(k)); };
    d.forward_live = [w](PeerId p, protocol::Envelope e, sendauth::Authorization a) {
      return Live(w, std::move(p), std::move(e), std::move(a));
    };
    d.forward_store = [w](PeerId p, protocol::Envelope e, bool r, sendauth::Authorization a) {
      return Store(w, std::move(p), std::move(e), r, std::move(a));
    };
    d.route_local = [w](protocol::Envelope e, bool r) { return Local(w, std::move(e), r); };
    fed_ = std::make_unique<Federation>(std::move(d));
  }

  static protocol::Envelope Env(std::string id, std::string to = "bob") {
    protocol::Envelope e;
    e.id = std::move(id);
    e.from = "alice";
    e.to = std::move(to);
    e.payload = "cipher";
    e.ts = 1;
    return e;
  }
  Result<bool> Deliver(protocol::Envelope env, sendauth::Authorization auth = {}) {
    return RunTask(fed_->Deliver(std::move(env), false, std::move(auth)));
  }
  std::vector<std::string> Queued() {
    std::vector<std::string> out;
    for (const auto& p : *queue_->List()) {
      out.push_back(world_.Name(*PeerId::Parse(p.target)) + " " + p.envelope.id);
    }
    return out;
  }
  bool Logged(const std::string& text) const {
    for (const auto& l : logs_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string dir_;
  std::shared_ptr<Queue> queue_;
  std::map<std::string, PeerId> peers_;
  World world_;
  int64_t now_ = 1'700'000'000;
  std::unique_ptr<Federation> fed_;
  std::vector<std::string> logs_;
};

TEST_F(FederationTest, OnlineElsewhereGoesLiveAndNoHomeIsAsked) {
  Build();
  world_.hosts["bob"] = {peers_["b"], peers_["c"]};
  world_.live[peers_["b"]] = 2;  // left there; the next host has him
  world_.live[peers_["c"]] = 1;
  world_.homes["bob"] = {peers_["d"]};
  auto handled = Deliver(Env("e1"));
  ASSERT_TRUE(handled);
  EXPECT_TRUE(*handled);
  EXPECT_EQ(world_.calls, (std::vector<std::string>{"hosts bob", "live b e1", "live c e1"}));
}

TEST_F(FederationTest, TheNodeThatTookTheLastLiveEnvelopeIsAskedFirst) {
  Build();
  world_.hosts["bob"] = {peers_["b"], peers_["c"]};
  world_.homes["bob"] = {peers_["d"]};
  world_.store_ok = {peers_["d"]};
  struct Step {
    const char* what;
    int at_b, at_c;  // the live answers: 1 taken, 2 not there, 0 failure
    std::vector<std::string> calls;
  } steps[] = {
      {"found in the DHT", 2, 1, {"hosts bob", "live b e0", "live c e0"}},
      {"the remembered node, without the DHT", 2, 1, {"live c e1"}},
      {"moved back: asked again, the stale node not twice",
       1,
       2,
       {"live c e2", "hosts bob", "live b e2"}},
      {"the new answer is remembered", 1, 2, {"live b e3"}},
      {"a failing node is forgotten too", 0, 1, {"live b e4", "hosts bob", "live c e4"}},
      {"offline everywhere: the homes still get it",
       2,
       2,
       {"live c e5", "hosts bob", "live b e5", "homes bob", "store d e5"}},
      {"and nothing is remembered",
       2,
       2,
       {"hosts bob", "live b e6", "live c e6", "homes bob", "store d e6"}},
  };
  int n = 0;
  for (const Step& step : steps) {
    world_.live[peers_["b"]] = step.at_b;
    world_.live[peers_["c"]] = step.at_c;
    world_.calls.clear();
    auto handled = Deliver(Env("e" + std::to_string(n++)));
    ASSERT_TRUE(handled) << step.what;
    EXPECT_TRUE(*handled) << step.what;
    EXPECT_EQ(world_.calls, step.calls) << step.what;
  }
  EXPECT_TRUE(Queued().empty());
}

TEST_F(FederationTest, NobodyKnowsTheRecipient) {
  Build();
  auto handled = Deliver(Env("e1"));
  ASSERT_TRUE(handled);
  EXPECT_FALSE(*handled);
  EXPECT_TRUE(Queued().empty());
}

TEST_F(FederationTest, FanOutRoutesItsOwnHomeLocallyAndQueuesAnUnreachableOne) {
  Build();
  world_.hosts["bob"] = {peers_["b"]};  // a stale presence: the host fails
  world_.homes["bob"] = {peers_["self"], peers_["c"], peers_["d"]};
  world_.store_ok = {peers_["c"]};
  auto handled = Deliver(Env("e1"));
  ASSERT_TRUE(handled);
  EXPECT_TRUE(*handled);
  EXPECT_EQ(world_.calls, (std::vector<std::string>{"hosts bob", "live b e1", "homes bob",
                                                    "local e1", "store c e1", "store d e1"}));
  EXPECT_EQ(Queued(), std::vector<std::string>{"d e1"});
  EXPECT_TRUE(Logged("federation: fan-out store to " + peers_["d"].ToString() +
                     " failed, queued env e1: open stream to d: refused"));
}

TEST_F(FederationTest, AnEnvelopeWithNoPlaceIsNotReportedHandled) {
  Build();
  world_.homes["bob"] = {peers_["self"]};
  world_.local_ok = false;
  auto handled = Deliver(Env("e1"));
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error().message(), "disk full");
}

TEST_F(FederationTest, AnOversizedEnvelopeIsRefusedUnlessItsHomeIsHere) {
  Build();
  protocol::Envelope big = Env("big");
  big.payload.assign(kMaxFrameBytes * 3 / 4 + 1, 'x');  // base64 takes it past the bound
  world_.hosts["bob"] = {peers_["b"]};
  world_.live[peers_["b"]] = 1;
  world_.homes["bob"] = {peers_["c"]};
  auto refused = Deliver(big);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrTooLarge()));
  EXPECT_TRUE(Queued().empty());
  // Nothing was sent anywhere: no other node can decode it.
  EXPECT_EQ(world_.calls, (std::vector<std::string>{"homes bob"}));

  world_.calls.clear();
  world_.homes["bob"] = {peers_["self"], peers_["c"]};
  auto here = Deliver(big);
  ASSERT_TRUE(here);
  EXPECT_TRUE(*here);
  EXPECT_EQ(world_.calls, (std::vector<std::string>{"homes bob", "local big"}));

  // Just under the bound it travels as any other envelope.
  world_.calls.clear();
  protocol::Envelope fits = Env("fits");
  fits.payload.assign((kMaxFrameBytes - 200) / 4 * 3, 'x');
  auto sent = Deliver(fits);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);
  EXPECT_EQ(world_.calls[1], "live b fits");
}

TEST_F(FederationTest, RetryDeliversLiveOnceAndDropsEveryCopy) {
  Build();
  world_.homes["bob"] = {peers_["c"], peers_["d"]};
  world_.homes["carol"] = {peers_["c"]};
  ASSERT_TRUE(*Deliver(Env("e1")));
  // Carol's envelope has the same ID: it is another envelope.
  ASSERT_TRUE(*Deliver(Env("e1", "carol")));
  ASSERT_EQ(Queued().size(), 3u);

  world_.calls.clear();
  world_.hosts["bob"] = {peers_["b"]};
  world_.live[peers_["b"]] = 1;
  RunTask(fed_->RetryPass(kRetryExpiry));
  int live_tries = 0;
  for (const auto& c : world_.calls) live_tries += c == "live b e1";
  EXPECT_EQ(live_tries, 1);
  EXPECT_EQ(Queued(), std::vector<std::string>{"c e1"});  // carol's, still unreachable

  // The home comes back: the next pass hands it over and the entry goes.
  world_.store_ok = {peers_["c"]};
  RunTask(fed_->RetryPass(kRetryExpiry));
  EXPECT_TRUE(Queued().empty());
}

TEST_F(FederationTest, RetryPurgesBeforeTrying) {
  Build();
  world_.homes["bob"] = {peers_["c"]};
  ASSERT_TRUE(*Deliver(Env("old")));
  now_ += 10;
  ASSERT_TRUE(*Deliver(Env("new")));
  now_ += kRetryExpiry.count() - 9;  // "old" is now 7 days and 1 second old
  world_.calls.clear();
  RunTask(fed_->RetryPass(kRetryExpiry));
  // The failed hand-off asks for the homes once, to learn where they are now, and tries again.
  EXPECT_EQ(world_.calls,
            (std::vector<std::string>{"hosts bob", "store c new", "homes bob", "store c new"}));
  EXPECT_EQ(Queued(), std::vector<std::string>{"c new"});
}

sendauth::Authorization Receipt(std::string sig) {
  sendauth::Authorization auth;
  auth.accept_receipt = crypto::AcceptReceipt{"bob", "alice", 1, std::move(sig)};
  return auth;
}

TEST_F(FederationTest, TheTokenTravelsWithEveryCopyQueuedOnesIncluded) {
  Build();
  world_.hosts["bob"] = {peers_["b"]};
  world_.homes["bob"] = {peers_["c"]};
  ASSERT_TRUE(*Deliver(Env("e1"), Receipt("sig-1")));
  EXPECT_EQ(world_.tokens, (std::vector<std::string>{"sig-1", "sig-1"}));
  auto queued = queue_->List();
  ASSERT_EQ(queued->size(), 1u);
  ASSERT_TRUE((*queued)[0].auth.accept_receipt);
  EXPECT_EQ((*queued)[0].auth.accept_receipt->sig, "sig-1");

  world_.tokens.clear();
  world_.store_ok = {peers_["c"]};
  RunTask(fed_->RetryPass(kRetryExpiry));
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(world_.tokens, (std::vector<std::string>{"sig-1", "sig-1"}));  // live try, store
}

// A refusal ends delivery wherever it comes from: nothing further is tried, nothing queued, every
// copy already queued goes, the envelope is reported handled (so it is not stored here) and the
// refusal is logged once with the envelope's ID.
TEST_F(FederationTest, ARefusalIsFinal) {
  struct Case {
    const char* name;
    bool live_refuses;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"live host refuses", true, {"hosts bob", "live b e1"}},
      {"home refuses", false, {"hosts bob", "live b e1", "homes bob", "store c e1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    world_ = World();
    logs_.clear();
    SetUp();
    Build();
    world_.hosts["bob"] = {peers_["b"]};
    world_.live[peers_["b"]] = c.live_refuses ? 3 : 2;
    world_.homes["bob"] = {peers_["c"], peers_["d"]};
    world_.store_refused = {peers_["c"]};
    // An earlier hand-off of the same envelope waits for d.
    ASSERT_TRUE(queue_->Put(Pending{peers_["d"].ToString(), Env("e1"), false, now_, {}}));
    auto handled = Deliver(Env("e1"), Receipt("sig"));
    ASSERT_TRUE(handled);
    EXPECT_TRUE(*handled);
    EXPECT_EQ(world_.calls, c.calls);
    EXPECT_TRUE(Queued().empty());
    int lines = 0;
    for (const auto& l : logs_) lines += l.find("env e1 refused by") != std::string::npos;
    EXPECT_EQ(lines, 1);
    EXPECT_TRUE(Logged("federation: env e1 refused by " +
                       (c.live_refuses ? peers_["b"] : peers_["c"]).ToString() +
                       ": not authorized"));
  }
}

TEST_F(FederationTest, ARefusalOnRetryDropsEveryQueuedCopy) {
  Build();
  world_.homes["bob"] = {peers_["c"], peers_["d"]};
  ASSERT_TRUE(*Deliver(Env("e1"), Receipt("sig")));
  ASSERT_EQ(Queued().size(), 2u);
  // c is back and refuses it: the copy for d (still down) goes too, and is never tried again.
  world_.store_refused = {peers_["c"]};
  RunTask(fed_->RetryPass(kRetryExpiry));
  EXPECT_TRUE(Queued().empty());
  EXPECT_TRUE(Logged("federation: env e1 refused by " + peers_["c"].ToString()));
  world_.calls.clear();
  RunTask(fed_->RetryPass(kRetryExpiry));
  EXPECT_TRUE(world_.calls.empty());
}

TEST_F(FederationTest, WithoutHomeFinderTheRecordsAddressIsUsed) {
  FederationDeps d;
  d.queue = queue_;
  d.self = "/ip4/127.0.0.1/tcp/1/p2p/self";
  d.now = [this] { return now_; };
  std::vector<std::string> forwarded;
  bool forward_ok = false;
  d.resolve = [](std::string key) -> Task<Result<protocol::UserRecord>> {
    return [](std::string k) -> Task<Result<protocol::UserRecord>> {
      if (k != "bob") co_return platform::Errorf("not found: no value");
      protocol::UserRecord rec;
      rec.home_nodes = {"", "/ip4/127.0.0.1/tcp/1/p2p/self", "/ip4/127.0.0.1/tcp/2/p2p/other"};
      co_return rec;
    }(std::move(key));
  };
  d.forward = [&](std::string addr, protocol::Envelope, bool,
                  sendauth::Authorization) -> Task<Status> {
    forwarded.push_back(addr);
    return [](bool ok) -> Task<Status> {
      if (ok) co_return platform::Ok();
      co_return platform::Errorf("dial refused");
    }(forward_ok);
  };
  fed_ = std::make_unique<Federation>(std::move(d));
  EXPECT_FALSE(Deliver(Env("e1", "nobody")));
  ASSERT_TRUE(*Deliver(Env("e1")));
  EXPECT_EQ(forwarded, std::vector<std::string>{"/ip4/127.0.0.1/tcp/2/p2p/other"});
  auto queued = queue_->List();
  ASSERT_EQ(queued->size(), 1u);
  EXPECT_EQ((*queued)[0].target, "/ip4/127.0.0.1/tcp/2/p2p/other");
  EXPECT_TRUE(
      Logged("federation: forward to /ip4/127.0.0.1/tcp/2/p2p/other failed, queued env "
             "e1: dial refused"));
  forward_ok = true;
  RunTask(fed_->RetryPass(kRetryExpiry));
  EXPECT_TRUE(queue_->List()->empty());
}

}  // namespace
}  // namespace talvenor::federation
