// The channel handle requests served by a real client service over real channel and handle
// stores, with the DHT and the home nodes played by fakes that keep what they were asked.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/channels/detail/testing.h"
#include "internal/channels/replication.h"
#include "internal/handles/handles.h"
#include "internal/handles/store.h"
#include "internal/handles/validator.h"
#include "internal/handles/values.h"
#include "internal/wsapi/server.h"
#include "platform/json/json.h"
#include "platform/runtime/runtime.h"
#include "tests/support/client.h"
#include "tests/support/directory/records.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::wsapi {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;
using channels::testing::ItemFields;
using handles::ChannelHandleRecord;
using handles::ChannelHandleRelease;
using handles::Clock;
using testsupport::Client;
using testsupport::HandleChannelState;
using testsupport::Identity;

// Given to the server as its own addresses. OnRegister writes them over the ones in the client's
// record, and the registration test looks for them in both the store and the DHT.
const std::vector<std::string> kOwnAddrs = {"/ip4/127.0.0.1/tcp/8766/p2p/12D3KooWOwn",
                                            "/ip4/10.1.2.3/tcp/8766/p2p/12D3KooWOwn"};

// Joins prefix and handle the same way LookupRecord and PutRecord do, so a planted value is found
// and a published one can be awaited under the same key.
std::string Key(std::string_view handle) {
  return std::string(handles::kChannelHandlePrefix) + std::string(handle);
}

// The DHT as the handlers see it: values by key, and every put announced to whoever waits.
class FakeDht : public handles::DhtValues {
 public:
  // Writes two maps: values_ answers lookups, while put_ holds only what the server published. The
  // copy into values_ must come first, because the next line moves key and value away. The inner
  // block releases the mutex before waiters are woken.
  Task<Status> PutValue(std::string key, std::string value, Clock::time_point) override {
    {
      std::lock_guard lock(mu_);
      values_[key] = value;
      put_.insert_or_assign(std::move(key), std::move(value));
    }
    cv_.notify_all();
    co_return platform::Ok();
  }
  // A missing key is an error, which LookupRecord turns into "no record". The lock is held to the
  // end, which is fine because the coroutine never suspends in between.
  Task<Result<std::string>> GetValue(std::string key, Clock::time_point) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) co_return platform::Error("routing: not found");
    co_return Result<std::string>(boost::system::in_place_value, it->second);
  }
  // Leaves put_ alone, so a value planted by a test cannot satisfy AwaitPut.
  void Set(const std::string& key, std::string value) {
    std::lock_guard lock(mu_);
    values_[key] = std::move(value);
  }
  // What was put under key, waiting a while for the put.
  std::optional<std::string> AwaitPut(const std::string& key) {
    // The predicate is tested under the lock before any waiting, so a put that has already
    // happened returns at once. The result of the wait is ignored: the lookup that follows tells a
    // put from a timeout, which gives nullopt after ten seconds.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return put_.count(key) > 0; });
    auto it = put_.find(key);
    if (it == put_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> values_;
  std::map<std::string, std::string> put_;
};

// The home nodes of a channel: reachable or not, answering a catch-up with what the test set.
class FakeHomes : public channels::Replication {
 public:
  Task<Status> Join(std::string channel_id) override {
    std::lock_guard lock(mu);
    joined.push_back(std::move(channel_id));
    co_return platform::Ok();
  }
  // The publishing methods and PickCatchupPeer are here to complete the interface: subscribing by
  // handle uses ConnectAndPickPeer, Catchup and Join.
  Task<Status> PublishState(std::string, std::string, std::string) override {
    co_return platform::Ok();
  }
  Task<Status> PublishPost(std::string, std::string) override { co_return platform::Ok(); }
  Task<Status> PublishComment(std::string, std::string) override { co_return platform::Ok(); }
  Task<Result<std::string>> PickCatchupPeer(std::string) override {
    co_return platform::Error("no peers available for catch-up");
  }
  // Notes the addresses before checking reachability, so dialed holds the latest attempt even when
  // it failed.
  Task<Result<std::string>> ConnectAndPickPeer(std::vector<std::string> multiaddrs) override {
    std::lock_guard lock(mu);
    dialed = std::move(multiaddrs);
    if (!reachable) co_return platform::Error("no reachable peers");
    co_return Result<std::string>(boost::system::in_place_value, "peer-a");
  }
  Task<Result<channels::CatchupResponse>> Catchup(std::string peer, std::string channel_id,
                                                  int64_t since_ms, int64_t limit) override {
    // Folds the four arguments into one string that a test can compare at once: "peer-a chan 0 50"
    // is the peer, the channel, posts since 0 and a limit of 50. The response is copied out, so it
    // serves repeated requests.
    std::lock_guard lock(mu);
    asked = peer + " " + channel_id + " " + std::to_string(since_ms) + " " + std::to_string(limit);
    co_return response;
  }

  // Public along with the fields it guards: the handlers run on pool threads while the test thread
  // changes and reads these, so tests take it themselves.
  std::mutex mu;
  bool reachable = true;
  channels::CatchupResponse response;
  std::vector<std::string> dialed;
  std::string asked;
  std::vector<std::string> joined;
};

// One reply reduced to the parts the tests compare. When no reply arrives, type carries the "no
// reply" text, so the failure shows up in the comparison with its cause.
struct Outcome {
  std::string type;
  std::string reason;  // of a "handle_error"
  std::string handle;
  std::string payload;
};

// Proofs of work are slow to mine: each record is mined once for the whole suite.
const Identity& Alice() {
  // Created on first use and kept for the whole process, so the records mined for this key can be
  // reused by later tests.
  static const Identity id = Identity::Generate();
  return id;
}
const Identity& Bob() {
  static const Identity id = Identity::Generate();
  return id;
}
const ChannelHandleRecord& Mined(const Identity& creator, const std::string& handle,
                                 const std::string& channel) {
  static std::mutex mu;
  static std::map<std::tuple<std::string, std::string, std::string>, ChannelHandleRecord> mined;
  std::lock_guard lock(mu);
  // Inserts an empty record and reports whether the key was new, so mining happens on the first
  // request only. The lock is held meanwhile, making a concurrent caller wait instead of mining
  // the same record again. Map nodes do not move, so references returned earlier survive later
  // insertions.
  auto [it, fresh] = mined.try_emplace({creator.pubkey, handle, channel});
  if (fresh) it->second = testsupport::ClientHandleRecord(creator, handle, channel);
  return it->second;
}
// alice_news names alice's "chan"; the same handle for her "chan2"; bob's record for alice's
// channel; alice's record for a channel no test stores.
const ChannelHandleRecord& AliceNews() { return Mined(Alice(), "alice_news", "chan"); }
// Shares creator and handle with AliceNews but names another channel. That makes it a genuine
// rival for the same handle, and a source of a nonce that does not fit AliceNews.
const ChannelHandleRecord& AliceNewsOfChan2() { return Mined(Alice(), "alice_news", "chan2"); }
const ChannelHandleRecord& BobsClaim() { return Mined(Bob(), "bob_news", "chan"); }
const ChannelHandleRecord& FarAway() { return Mined(Alice(), "alice_far", "far"); }

// {"record": text} padded with spaces to exactly size bytes (when size is larger).
std::string RecordPayload(const std::string& record_json, size_t size = 0) {
  std::string p = "{\"record\":" + record_json + "}";
  // The spaces go just before the closing brace, so the text stays valid JSON and only its length
  // changes. A 600-byte payload asked to be 4096 bytes gets 3496 spaces; with the default size of
  // 0 nothing is added.
  if (p.size() < size) p.insert(p.size() - 1, size - p.size(), ' ');
  return p;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each test gets its own stores, fakes and server, so what one test registers is unknown to the
// next; only the identities and mined records are shared. Tests act through a client connection,
// and check results in the replies and directly in the stores and fakes.
class HandleRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handle store opens the same database as the channel stores.
    auto store = handles::Store::NewStore(stores_.db);
    ASSERT_TRUE(store) << store.error().message();
    handle_store_ = *store;
    pool_.Start();
    ServerConfig config;
    config.channels = stores_.channels;
    config.posts = stores_.posts;
    config.channel_subs = stores_.subs;
    config.handles = handle_store_;
    config.dht = dht_;
    config.own_p2p_addrs = [] { return kOwnAddrs; };
    config.replication = homes_;
    // OnRegister starts its DHT put only when it has a task group; without one it would still
    // acknowledge, and AwaitPut would time out.
    config.background = &background_;
    auto server = Server::NewServerWithConfig(std::move(config));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    auto ep = server_->Listen("127.0.0.1:0", pool_);
    ASSERT_TRUE(ep) << ep.error().message();
    port_ = ep->port();
  }
  // Order matters: clients go first, then the server, then background puts get up to two seconds
  // to finish while the pool's threads can still run them. Stopping the pool earlier would leave
  // those coroutines with nothing to resume on. The server is tested for null because this also
  // runs when SetUp failed before creating it.
  void TearDown() override {
    clients_.clear();
    if (server_) server_->Shutdown();
    (void)background_.Shutdown(2s);
    pool_.Stop();
    pool_.Join();
  }

  Client& Connect(const Identity& id) {
    auto c = Client::Connect(port_, id, "dev1", 10s);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    // The vector owns clients through pointers, so the reference returned here stays valid when a
    // later Connect makes the vector grow.
    clients_.push_back(std::move(*c));
    return *clients_.back();
  }
  Outcome Ask(Client& c, const std::string& type, const std::string& payload) {
    // Each request carries a fresh ID: r1, r2 and so on. The 40 seconds exceed the 30 that
    // OnSubscribe allows itself, so a slow subscription is answered by the server before the
    // client gives up.
    auto f = c.Request(type, payload, "r" + std::to_string(++req_), 40s);
    if (!f) return {"no reply: " + f.error().message(), "", "", ""};
    return {f->type, f->PayloadString("reason"), f->PayloadString("handle"), f->payload};
  }
  // The reply type, or the reason of a "handle_error".
  std::string Said(const Outcome& o) { return o.type == "handle_error" ? o.reason : o.type; }

  void StoreChannel(const std::string& id, const Identity& creator, const std::string& handle,
                    int64_t version = 0) {
    // Signs the state as its creator and writes it straight to the store, past the server. To
    // replace a stored state, the tests pass a higher version, such as 5 over 4.
    auto s =
        channels::testing::SignSnapshot(HandleChannelState(id, creator, handle, version), creator);
    ASSERT_TRUE(stores_.channels->Put(s.snapshot_json, s.sig_b64));
  }
  bool ChannelStored(const std::string& id) {
    auto got = stores_.channels->Get(id);
    return got && got->has_value();
  }
  // Reads the store directly, so it still sees a registration that a lookup would hide because the
  // channel's state names another handle. A read error also gives nullopt.
  std::optional<ChannelHandleRecord> Registered(const std::string& handle) {
    auto got = handle_store_->Get(handle);
    if (!got || !got->has_value()) return std::nullopt;
    return **got;
  }

  channels::testing::Stores stores_;
  std::shared_ptr<handles::Store> handle_store_;
  std::shared_ptr<FakeDht> dht_ = std::make_shared<FakeDht>();
  std::shared_ptr<FakeHomes> homes_ = std::make_shared<FakeHomes>();
  platform::runtime::TaskGroup background_;
  platform::runtime::IoPool pool_{2};
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<Client>> clients_;
  int req_ = 0;
};

// The cases share one server and must run in this order. The refusals leave alice_news free, the
// 4096-byte case then takes it for "chan", and only after that can the record for "chan2" be
// refused as taken.
TEST_F(HandleRequestsTest, RegistrationRefusalsInOrderThenThisNodesAddressesArePublished) {
  StoreChannel("chan", Alice(), "alice_news");
  // The empty handle is no obstacle: registering checks who created the channel, not which handle
  // its state names. The record for "chan2" therefore passes the owner check and reaches the
  // store.
  StoreChannel("chan2", Alice(), "");
  Client& c = Connect(Alice());
  const std::string good = handles::EncodeHandleRecord(AliceNews());
  // Applies one change to a valid record and encodes it without mining or signing again.
  auto changed = [](auto change) {
    ChannelHandleRecord rec = AliceNews();
    change(rec);
    return RecordPayload(handles::EncodeHandleRecord(rec));
  };
  // The expected handle is empty when the record was never decoded. That includes the 4097-byte
  // case, whose JSON is valid, because CheckSigned tests the size before parsing. Later refusals
  // echo the handle of the decoded record, even one in upper case.
  struct Case {
    const char* name;
    std::string payload;
    std::string want;
    std::string handle;  // of the refusal
  } cases[] = {
      {"4097 bytes", RecordPayload(good, 4097), "too_large", ""},
      {"not an object", "[1]", "bad_format", ""},
      {"record of the wrong type", R"({"record":"alice_news"})", "bad_format", ""},
      {"upper-case handle", changed([](auto& r) { r.handle = "Alice_News"; }), "bad_format",
       "Alice_News"},
      {"no home addresses", changed([](auto& r) { r.hn_multiaddrs.clear(); }), "bad_format",
       "alice_news"},
      {"difficulty below 22", changed([](auto& r) { r.pow_difficulty = 21; }), "bad_pow",
       "alice_news"},
      {"nonce of another record",
       changed([](auto& r) { r.pow_nonce = AliceNewsOfChan2().pow_nonce; }), "bad_pow",
       "alice_news"},
      {"signature of another record", changed([](auto& r) { r.sig_b64 = FarAway().sig_b64; }),
       "bad_sig", "alice_news"},
      {"channel not stored here", RecordPayload(handles::EncodeHandleRecord(FarAway())),
       "not_owner", "alice_far"},
      {"channel of another creator", RecordPayload(handles::EncodeHandleRecord(BobsClaim())),
       "not_owner", "bob_news"},
      {"exactly 4096 bytes", RecordPayload(good, 4096), "register_channel_handle_ack",
       "alice_news"},
      {"handle held by another channel",
       RecordPayload(handles::EncodeHandleRecord(AliceNewsOfChan2())), "taken", "alice_news"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Outcome o = Ask(c, "register_channel_handle", tc.payload);
    EXPECT_EQ(Said(o), tc.want) << o.payload;
    EXPECT_EQ(o.handle, tc.handle);
  }

  // Stored and published with this node's addresses: the client's are not what others dial.
  auto stored = Registered("alice_news");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->channel_id, "chan");
  EXPECT_EQ(stored->hn_multiaddrs, kOwnAddrs);
  // The acknowledgement is sent before the background put starts, so the value may not be there
  // yet when the reply arrives.
  auto put = dht_->AwaitPut(Key("alice_news"));
  ASSERT_TRUE(put) << "the record was not put into the DHT";
  auto published = handles::DecodeHandleRecord(*put);
  ASSERT_TRUE(published);
  EXPECT_EQ(published->hn_multiaddrs, kOwnAddrs);
  // Still verifies although the server replaced the addresses, since the signature does not cover
  // them.
  EXPECT_TRUE(published->Verify());
  // Both were refused by the owner check, which comes before the store is written.
  EXPECT_FALSE(Registered("bob_news") || Registered("alice_far"));
}

TEST_F(HandleRequestsTest, LookupTakesTheStoreThenOnlyVerifiedDhtValuesTheStateAgreesWith) {
  StoreChannel("chan", Alice(), "alice_news");
  // Registered in the store but never planted in the DHT, so finding alice_news later shows that
  // the store answered.
  ASSERT_TRUE(handle_store_->Register(AliceNews()));
  // Decodes and names the right handle, which leaves the signature check as the one that must
  // reject it.
  ChannelHandleRecord forged = FarAway();
  forged.sig_b64 = AliceNews().sig_b64;
  Client& c = Connect(Bob());
  struct Case {
    const char* name;
    std::string handle;
    std::optional<std::string> dht_value;  // put under the handle's key first
    std::string want_channel;              // empty: not found
  } cases[] = {
      {"nobody has it", "nobody_here", std::nullopt, ""},
      {"DHT value with a bad signature", "alice_far", handles::EncodeHandleRecord(forged), ""},
      {"DHT value naming another handle", "alice_far", handles::EncodeHandleRecord(BobsClaim()),
       ""},
      {"DHT value that does not decode", "alice_far", "{\"handle\":7}", ""},
      {"verified DHT value", "alice_far", handles::EncodeHandleRecord(FarAway()), "far"},
      {"registered here", "alice_news", std::nullopt, "chan"},
      // Registered here for chan, whose state names alice_news, not bob_news.
      {"state names another handle", "bob_news", handles::EncodeHandleRecord(BobsClaim()), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each value for alice_far replaces the one before, so a case sees only its own. The verified
    // one is found although "far" is not stored here, because StateClaims lets an unknown channel
    // pass. Bob's record verifies too, but "chan" is stored with a state naming alice_news, so it
    // is reported as not found.
    if (tc.dht_value) dht_->Set(Key(tc.handle), *tc.dht_value);
    Outcome o = Ask(c, "lookup_channel_handle", json::Writer().String("handle", tc.handle).Text());
    ASSERT_EQ(o.type, "lookup_channel_handle_result") << o.payload;
    auto r = json::Reader::Parse(o.payload);
    ASSERT_TRUE(r);
    bool found = false;
    std::string handle, record;
    r->Bool("found", &found);
    r->String("handle", &handle);
    r->Raw("record", &record);
    EXPECT_EQ(handle, tc.handle);
    EXPECT_EQ(found, !tc.want_channel.empty());
    if (tc.want_channel.empty()) {
      EXPECT_EQ(record, "") << "a record that is not found is left out";
      continue;
    }
    auto rec = handles::DecodeHandleRecord(record);
    ASSERT_TRUE(rec) << record;
    EXPECT_EQ(rec->channel_id, tc.want_channel);
    EXPECT_TRUE(rec->Verify());
  }

  // Once the channel's state names another handle, its own registration is hidden too.
  StoreChannel("chan", Alice(), "renamed", 1);
  // The registration is still in the store; StateClaims compares "renamed" with the handle asked
  // for, and OnLookup drops the record.
  Outcome hidden = Ask(c, "lookup_channel_handle", R"({"handle":"alice_news"})");
  EXPECT_NE(hidden.payload.find("\"found\":false"), std::string::npos) << hidden.payload;
  EXPECT_EQ(Said(Ask(c, "lookup_channel_handle", R"({"handle":["alice_news"]})")), "bad_format");
}

// The failures come before the success on purpose: once a fetch succeeds the channel is stored,
// and later subscriptions no longer ask a home node, so the failing answers would never be read.
TEST_F(HandleRequestsTest, SubscribeFetchesTheCreatorsChannelFromItsHomeNode) {
  dht_->Set(Key("alice_news"), handles::EncodeHandleRecord(AliceNews()));
  // Version 4 leaves room for the rename to version 5 at the end of the test.
  auto state = channels::testing::SignSnapshot(HandleChannelState("chan", Alice(), "alice_news", 4),
                                               Alice());
  // Same channel ID, handle and version, but created and properly signed by Bob. Only comparing
  // the creator with the one in the handle record exposes it. Its signature also serves as a wrong
  // one for Alice's state.
  auto usurper =
      channels::testing::SignSnapshot(HandleChannelState("chan", Bob(), "alice_news", 4), Bob());
  std::vector<std::string> posts;
  for (const char* id : {"p1", "p2"}) {
    ItemFields post;
    post.id = id;
    post.author = Alice().pubkey;
    posts.push_back(channels::testing::SignPost(post, Alice()));
  }
  Client& c = Connect(Bob());
  EXPECT_EQ(Said(Ask(c, "subscribe_by_handle", R"({"handle":"nobody_here"})")), "not_found");
  EXPECT_EQ(Said(Ask(c, "subscribe_by_handle", R"({"handle":7})")), "bad_format");

  // The cases stop FetchFromHome at successive steps: no peer, then an empty state or signature,
  // then a signature that ImportState refuses after the creator matched, and last a creator that
  // does not match. Each answer carries valid posts, which must not be imported without their
  // channel.
  struct Failure {
    const char* name;
    bool reachable;
    channels::CatchupResponse response;
  } failures[] = {
      {"no home node reachable", false, {state.snapshot_json, state.sig_b64, posts, 0}},
      {"answer without state", true, {"", "", posts, 0}},
      {"answer without signature", true, {state.snapshot_json, "", posts, 0}},
      {"state signed over other bytes", true, {state.snapshot_json, usurper.sig_b64, posts, 0}},
      // A channel of the same ID made by someone else than the record's creator.
      {"another creator's channel", true, {usurper.snapshot_json, usurper.sig_b64, posts, 0}},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    {
      // The lock must be released before asking: the handler takes the same mutex on a pool thread
      // and would otherwise block until the request timed out.
      std::lock_guard lock(homes_->mu);
      homes_->reachable = f.reachable;
      homes_->response = f.response;
    }
    Outcome o = Ask(c, "subscribe_by_handle", R"({"handle":"alice_news"})");
    EXPECT_EQ(Said(o), "catchup_failed");
    EXPECT_EQ(o.handle, "alice_news");
    // Nothing may remain of a failed attempt; a stored channel would make the next case skip the
    // fetch.
    EXPECT_FALSE(ChannelStored("chan"));
    auto subs = stores_.subs->CountChannel("chan");
    EXPECT_TRUE(subs && *subs == 0);
  }

  {
    std::lock_guard lock(homes_->mu);
    homes_->reachable = true;
    homes_->response = {state.snapshot_json, state.sig_b64, posts, 0};
  }
  Outcome o = Ask(c, "subscribe_by_handle", R"({"handle":"alice_news"})");
  ASSERT_EQ(o.type, "channel_subscribe_ack") << o.payload;
  EXPECT_EQ(o.payload, R"({"channel_id":"chan","subscriber_count":1})");
  {
    std::lock_guard lock(homes_->mu);
    // These are the addresses in the DHT record, which was planted directly and never passed
    // through OnRegister.
    EXPECT_EQ(homes_->dialed, testsupport::ClientHandleAddrs());
    EXPECT_EQ(homes_->asked, "peer-a chan 0 50");
    // A single entry although seven attempts were made for this handle: the six...
    EXPECT_EQ(homes_->joined, std::vector<std::string>{"chan"});
  }
  auto stored = stores_.channels->Get("chan");
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->snapshot_json, state.snapshot_json);
  auto fetched_posts = stores_.posts->ListLast("chan", 10);
  ASSERT_TRUE(fetched_posts);
  EXPECT_EQ(fetched_posts->size(), 2u);

  // Known here now: a second subscriber needs no home node, and a state that names another
  // handle turns the handle away.
  {
    std::lock_guard lock(homes_->mu);
    // From here a fetch would end in "catchup_failed", so the acknowledgement with two subscribers
    // shows that the stored channel was used.
    homes_->reachable = false;
  }
  Client& alice = Connect(Alice());
  EXPECT_EQ(Ask(alice, "subscribe_by_handle", R"({"handle":"alice_news"})").payload,
            R"({"channel_id":"chan","subscriber_count":2})");
  StoreChannel("chan", Alice(), "renamed", 5);
  // Alice is subscribed already and is still turned away, since the state's handle is checked
  // before subscribing.
  EXPECT_EQ(Said(Ask(alice, "subscribe_by_handle", R"({"handle":"alice_news"})")), "not_found");
}

// Here the fetch itself succeeds: the state has the right creator and a good signature. The
// refusal comes from StateClaims, run after the import, which is why the reply is "not_found" and
// not "catchup_failed".
TEST_F(HandleRequestsTest, AFetchedStateNamingAnotherHandleIsNotSubscribed) {
  dht_->Set(Key("alice_news"), handles::EncodeHandleRecord(AliceNews()));
  auto state =
      channels::testing::SignSnapshot(HandleChannelState("chan", Alice(), "other_name"), Alice());
  // Set without the lock because no client is connected yet, so no handler can be reading it.
  homes_->response = {state.snapshot_json, state.sig_b64, {}, 0};
  Client& c = Connect(Bob());
  EXPECT_EQ(Said(Ask(c, "subscribe_by_handle", R"({"handle":"alice_news"})")), "not_found");
  auto subs = stores_.subs->CountChannel("chan");
  EXPECT_TRUE(subs && *subs == 0);
}

// The cases again depend on their order: the refusals must leave alice_news registered for the
// valid release, and sending that same release once more then finds nothing to release.
TEST_F(HandleRequestsTest, ReleaseRefusalsInOrderThenTheHandleIsGone) {
  StoreChannel("chan", Alice(), "alice_news");
  // Stored so that the release naming "chan2" passes the owner check and is refused by the handle
  // store, which holds alice_news for "chan".
  StoreChannel("chan2", Alice(), "");
  ASSERT_TRUE(handle_store_->Register(AliceNews()));
  const int64_t now = NowMs();
  auto payload = [](const ChannelHandleRelease& rel, size_t size = 0) {
    return RecordPayload(handles::EncodeHandleRelease(rel), size);
  };
  ChannelHandleRelease valid = testsupport::SignedRelease(Alice(), "alice_news", "chan", now);
  ChannelHandleRelease resigned_elsewhere = valid;
  // One millisecond keeps the release fresh, so it passes the time check and fails on the
  // signature. The release dated 660,000 ms back is stale instead, which VerifyReason reports as
  // "bad_format".
  resigned_elsewhere.ts += 1;  // the signature no longer covers it
  struct Case {
    const char* name;
    std::string payload;
    std::string want;
  } cases[] = {
      {"4097 bytes", payload(valid, 4097), "too_large"},
      {"not an object", "\"alice_news\"", "bad_format"},
      {"eleven minutes old",
       payload(testsupport::SignedRelease(Alice(), "alice_news", "chan", now - 11 * 60 * 1000)),
       "bad_format"},
      {"signature over another time", payload(resigned_elsewhere), "bad_sig"},
      {"not the creator", payload(testsupport::SignedRelease(Bob(), "alice_news", "chan", now)),
       "not_owner"},
      {"channel not stored here",
       payload(testsupport::SignedRelease(Alice(), "alice_news", "far", now)), "not_owner"},
      {"registered to another channel",
       payload(testsupport::SignedRelease(Alice(), "alice_news", "chan2", now)), "not_found"},
      {"by the creator, 4096 bytes", payload(valid, 4096), "release_channel_handle_ack"},
      {"released already", payload(valid), "not_found"},
  };
  Client& c = Connect(Alice());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Outcome o = Ask(c, "release_channel_handle", tc.payload);
    EXPECT_EQ(Said(o), tc.want) << o.payload;
  }
  // With the entry gone, the record refused as taken in the registration test is accepted.
  EXPECT_FALSE(Registered("alice_news"));
  // Free again: the same creator's other channel may take it.
  EXPECT_EQ(Said(Ask(c, "register_channel_handle",
                     RecordPayload(handles::EncodeHandleRecord(AliceNewsOfChan2())))),
            "register_channel_handle_ack");
}

}  // namespace
}  // namespace talvenor::wsapi
