/*
 * Exercises the WebSocket server end to end over loopback connections, from the HTTP upgrade
 * through the handshake, replay and dispatch to shutdown. The fixture wires a router, an on-disk
 * message store and two fakes into one server configuration, and the server then runs on a
 * two-context pool while the test body acts as the client from its own thread. Limits and
 * deadlines belong in the configuration before the server starts, whereas the fakes are shared by
 * pointer and can change while it runs. Timing tests shorten the deadline under test and usually
 * stretch the others to an hour, so that a closed connection has one possible cause.
 */
#include "internal/wsapi/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/homenode/store.h"
#include "internal/protocol/protocol.h"
#include "internal/router/router.h"
#include "internal/wsapi/detail/session.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "tests/support/client.h"

namespace talvenor::wsapi {
namespace {

using namespace std::chrono_literals;
using testsupport::Client;
using testsupport::Frame;
using testsupport::Identity;
namespace fs = std::filesystem;

// Bans at most one key. A set failure flag wins over the key comparison, so a check then returns
// an error instead of an answer.
class FakeBans : public BanChecker {
 public:
  Result<bool> IsBanned(std::string_view pubkey) override {
    if (fail) return platform::Error("ban db unavailable");
    const bool answer = pubkey == banned;
    // The answer is already fixed here, so whatever the hook changes shows up in a later check
    // only. Exchanging the member for null before calling it is what makes the hook fire once.
    if (after_check) std::exchange(after_check, nullptr)();
    return answer;
  }
  std::string banned;
  bool fail = false;
  // Runs once, right after a check has answered: a ban that lands just then.
  std::function<void()> after_check;
};

// Matches on the pair of key and device, so revoking one device leaves the user's other devices
// alone.
class FakeRevocations : public DeviceRevocations {
 public:
  Result<bool> IsRevoked(std::string_view pubkey, std::string_view device_id) override {
    return pubkey == revoked_pubkey && device_id == revoked_device;
  }
  std::string revoked_pubkey;
  std::string revoked_device;
};

// Log records, collected while a test runs.
class LogCapture {
 public:
  // The sink captures this object and may be called from pool threads, hence the mutex around the
  // records.
  LogCapture() {
    platform::log::SetStderrEnabled(false);
    platform::log::SetSink([this](std::string_view r) {
      std::lock_guard lock(mu_);
      records_.emplace_back(r);
    });
  }
  // The sink must be detached before the members go away, because it holds a pointer to this
  // object.
  ~LogCapture() {
    platform::log::SetSink(nullptr);
    platform::log::SetStderrEnabled(true);
  }
  bool Contains(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const auto& r : records_) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
};

// Sender and payload are fixed, since the replay tests tell envelopes apart by id, recipient,
// device and timestamp.
protocol::Envelope Env(std::string id, std::string to, std::string to_device, int64_t ts) {
  protocol::Envelope e;
  e.id = std::move(id);
  e.from = "sender-key";
  e.to = std::move(to);
  e.to_device = std::move(to_device);
  e.payload = "ciphertext";
  e.ts = ts;
  return e;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/wsapi_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto store = homenode::Store::NewStore(dir_ + "/messages.db");
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    router_ = std::make_shared<router::Router>();
    router_->SetStore(store_);
    bans_ = std::make_shared<FakeBans>();
    revocations_ = std::make_shared<FakeRevocations>();
    pool_.Start();
  }

  // The order matters. Shutdown waits for the sessions to end, and they need running contexts to
  // do so, so the pool stops afterwards. The server is destroyed once the pool threads have been
  // joined, and the directory goes last. The null check covers tests that never got a server.
  void TearDown() override {
    if (server_) server_->Shutdown();
    pool_.Stop();
    pool_.Join();
    server_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  // Starts the server; tests adjust config_ first.
  void Start() {
    config_.router = router_;
    config_.offline_store = store_;
    config_.ban_checker = bans_;
    config_.device_lists = revocations_;
    auto server = Server::NewServerWithConfig(config_);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    // Port 0 lets the system pick a free port, so test runs on one machine do not collide. The
    // chosen port is kept for the clients.
    auto ep = server_->Listen("127.0.0.1:0", pool_);
    ASSERT_TRUE(ep) << ep.error().message();
    port_ = ep->port();
  }

  // A fatal gtest assertion cannot be used in a function that returns a value, so a failure is
  // recorded here and null is returned. Callers must check the pointer before using it.
  std::unique_ptr<Client> Connect(const Identity& id, std::string device) {
    auto c = Client::Connect(port_, id, std::move(device));
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  // Runs a Router call on a pool context and waits for its result.
  bool WriteTo(const std::string& pubkey, std::string frame) {
    auto fut =
        asio::co_spawn(pool_.At(1), router_->WriteTo(pubkey, std::move(frame)), asio::use_future);
    return fut.get();
  }

  size_t OnlineDevices(const std::string& pubkey) {
    size_t n = 0;
    // The comparison adds 0 or 1, which gives the number of connections registered for this key.
    for (const auto& c : router_->OnlineClients()) n += c.pubkey == pubkey;
    return n;
  }

  // The user gets through the handshake, then is told "banned" and dropped, never registered.
  void ExpectRefusedAsBanned(const Identity& banned) {
    auto c = Client::Dial(port_);
    ASSERT_TRUE(c);
    auto answer = (*c)->Authenticate(banned, "d");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, "ack");
    auto refusal = (*c)->Next();
    ASSERT_TRUE(refusal) << refusal.error().message();
    EXPECT_EQ(refusal->text, R"({"type":"error","payload":{"message":"banned"}})");
    EXPECT_TRUE((*c)->WaitClosed());
    EXPECT_EQ(OnlineDevices(banned.pubkey), 0u);
  }

  std::string dir_;
  std::shared_ptr<homenode::Store> store_;
  std::shared_ptr<router::Router> router_;
  std::shared_ptr<FakeBans> bans_;
  std::shared_ptr<FakeRevocations> revocations_;
  platform::runtime::IoPool pool_{2};
  ServerConfig config_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

TEST(FrameFormTest, RepliesPushesAndErrors) {
  // The arguments are type, payload and request id. An empty payload or id leaves its key out of
  // the frame altogether, rather than writing an empty value.
  EXPECT_EQ(ReplyFrame("pong", "", "a1"), R"({"type":"pong","req_id":"a1"})");
  EXPECT_EQ(ReplyFrame("x", R"({"k":1})", ""), R"({"type":"x","payload":{"k":1}})");
  EXPECT_EQ(ErrorFrame("auth failed"), R"({"type":"error","payload":{"message":"auth failed"}})");
  EXPECT_EQ(
      ErrorReasonFrame("invalid_payload", "r"),
      R"({"type":"error","payload":{"message":"invalid_payload","reason":"invalid_payload"},"req_id":"r"})");
}

// An id is kept when it has 1 to 64 characters from the ASCII letters, digits, "-" and "_".
// Anything else becomes the empty string, which the frame builders treat as no id: 64 letters pass
// unchanged, 65 are dropped rather than cut short.
TEST(FrameFormTest, AcceptedRequestIds) {
  const std::string max(64, 'a');
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a1", "a1"}, {"A-z_09", "A-z_09"}, {max, max}, {max + "a", ""}, {"", ""},
      {"a.b", ""},  {"a b", ""},          {"ä", ""},  {"x/y", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptedRequestId(c.in), c.want) << c.in;
}

TEST(ServerConfigTest, ReadLimitDefaultsTo50MiB) {
  // Zero and negative limits both mean the default, 50 * 1024 * 1024 = 52428800 bytes. They do not
  // mean "unlimited" or "nothing allowed".
  for (int64_t given : {int64_t{0}, int64_t{-5}}) {
    ServerConfig cfg;
    cfg.read_limit = given;
    auto server = Server::NewServerWithConfig(cfg);
    ASSERT_TRUE(server);
    EXPECT_EQ((*server)->read_limit(), 52428800);
  }
  ServerConfig cfg;
  cfg.read_limit = 1234;
  EXPECT_EQ((*Server::NewServerWithConfig(cfg))->read_limit(), 1234);
}

TEST_F(ServerTest, GoodHandshakeRegistersTheDevice) {
  Start();
  Identity id = Identity::Generate();
  auto c = Client::Dial(port_);
  ASSERT_TRUE(c) << c.error().message();
  auto nonce = (*c)->ReadChallenge();
  ASSERT_TRUE(nonce) << nonce.error().message();
  // Unpadded base64 carries 6 bits per character, so 16 bytes, or 128 bits, need 22 characters.
  EXPECT_EQ(nonce->size(), 22u);
  auto decoded = platform::encoding::RawUrlDecode(*nonce);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 16u);
  // The signature covers the nonce as the text that was received, not the 16 bytes it decodes to.
  std::string auth = platform::json::Writer()
                         .String("pubkey", id.pubkey)
                         .String("device_id", "phone")
                         .String("nonce", *nonce)
                         .Bytes("sig", id.Sign(*nonce))
                         .Text();
  ASSERT_TRUE((*c)->Send("auth", auth));
  auto ack = (*c)->Next();
  ASSERT_TRUE(ack) << ack.error().message();
  EXPECT_EQ(ack->text, R"({"type":"ack"})");
  // Registration happens right after the ack; a round trip proves the session runs.
  ASSERT_TRUE((*c)->Request("ping", "", "p"));
  auto clients = router_->OnlineClients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].pubkey, id.pubkey);
  // A search that may match only at position 0 is a prefix test. The rest of the address is the
  // client's own port, which differs from run to run.
  EXPECT_EQ(clients[0].ip.rfind("127.0.0.1:", 0), 0u) << clients[0].ip;
}

// Whatever is wrong with the answer, the client sees the same "auth failed" text and then a close,
// so the reply does not tell the cases apart. A new check in the handshake should keep to that and
// gain a case here.
TEST_F(ServerTest, BadAnswersGetAuthFailedAndAreClosed) {
  Start();
  Identity id = Identity::Generate();
  Identity other = Identity::Generate();
  // A key whose text has a URL-safe character, so its standard-alphabet form differs.
  Identity urlsafe = Identity::Generate();
  while (urlsafe.pubkey.find_first_of("-_") == std::string::npos) urlsafe = Identity::Generate();
  std::string std_alphabet = urlsafe.pubkey;
  // Maps "-" to "+" and "_" to "/", giving the same key bytes in the other base64 alphabet.
  // Without the search above, a key that has neither character would come out unchanged and would
  // authenticate.
  for (char& ch : std_alphabet) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;

  // Builds a well-formed payload around the given fields, so that a case can spoil one of them and
  // keep the rest valid.
  auto payload = [](std::string_view pubkey, std::string_view device, std::string_view nonce,
                    std::string_view sig) {
    return platform::json::Writer()
        .String("pubkey", pubkey)
        .String("device_id", device)
        .String("nonce", nonce)
        .Bytes("sig", sig)
        .Text();
  };
  using Build = std::function<std::string(const std::string& nonce)>;
  struct Case {
    const char* name;
    Build frame;
  } cases[] = {
      {"not json", [](const std::string&) { return std::string("hello"); }},
      {"wrong type",
       [&](const std::string& n) {
         return R"({"type":"ping","payload":)" + payload(id.pubkey, "d", n, id.Sign(n)) + "}";
       }},
      {"payload not an object",
       [](const std::string&) { return std::string(R"({"type":"auth","payload":"x"})"); }},
      {"sig not base64",
       [&](const std::string& n) {
         return R"({"type":"auth","payload":{"pubkey":")" + id.pubkey +
                R"(","device_id":"d","nonce":")" + n + R"(","sig":"***"}})";
       }},
      {"empty device id",
       [&](const std::string& n) {
         return R"({"type":"auth","payload":)" + payload(id.pubkey, "", n, id.Sign(n)) + "}";
       }},
      {"device id over its bound",
       [&](const std::string& n) {
         // One character past the bound. An id of exactly the maximum length is accepted, as the
         // test for large messages shows.
         return R"({"type":"auth","payload":)" +
                payload(id.pubkey, std::string(kMaxDeviceIdLen + 1, 'd'), n, id.Sign(n)) + "}";
       }},
      {"padded public key",
       [&](const std::string& n) {
         return R"({"type":"auth","payload":)" + payload(id.pubkey + "=", "d", n, id.Sign(n)) + "}";
       }},
      {"standard alphabet public key",
       [&](const std::string& n) {
         // Signed with the matching private key, so the spelling of the public key is the only
         // thing wrong.
         return R"({"type":"auth","payload":)" + payload(std_alphabet, "d", n, urlsafe.Sign(n)) +
                "}";
       }},
      {"other nonce",
       [&](const std::string& n) {
         std::string wrong = n;
         // Picks a replacement that is sure to differ from the first character. The altered nonce
         // is also what gets signed, so the signature itself is valid and the refusal must come
         // from comparing the nonce with the one issued.
         wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
         return R"({"type":"auth","payload":)" + payload(id.pubkey, "d", wrong, id.Sign(wrong)) +
                "}";
       }},
      {"signature over the nonce bytes",
       [&](const std::string& n) {
         std::string bytes = *platform::encoding::RawUrlDecode(n);
         return R"({"type":"auth","payload":)" + payload(id.pubkey, "d", n, id.Sign(bytes)) + "}";
       }},
      {"signature by another key",
       [&](const std::string& n) {
         return R"({"type":"auth","payload":)" + payload(id.pubkey, "d", n, other.Sign(n)) + "}";
       }},
  };
  // A refused answer ends the connection, so each case dials again and builds its frame from the
  // new nonce.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::Dial(port_);
    ASSERT_TRUE(client);
    auto nonce = (*client)->ReadChallenge();
    ASSERT_TRUE(nonce);
    ASSERT_TRUE((*client)->SendText(c.frame(*nonce)));
    auto reply = (*client)->Next();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->text, R"({"type":"error","payload":{"message":"auth failed"}})");
    EXPECT_TRUE((*client)->WaitClosed());
  }
  EXPECT_TRUE(router_->OnlineClients().empty());
}

TEST_F(ServerTest, SilentClientIsClosedWithoutAFrame) {
  config_.timing.auth_read = 300ms;
  Start();
  auto client = Client::Dial(port_);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->ReadChallenge());
  EXPECT_TRUE((*client)->WaitClosed(3s));
  // Running out of time differs from a wrong answer: the connection closes with no "auth failed"
  // frame before it.
  EXPECT_TRUE((*client)->Drain(0ms).empty());
}

TEST_F(ServerTest, BanCheck) {
  Start();
  Identity banned = Identity::Generate();
  bans_->banned = banned.pubkey;
  ExpectRefusedAsBanned(banned);
  // A failing ban store admits the user and says so in the log.
  LogCapture logs;
  bans_->fail = true;
  auto c = Connect(banned, "d");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Request("ping", "", "p"));
  // The expected line joins the key with the text of the error that the fake returned, so the log
  // must carry both.
  EXPECT_TRUE(logs.Contains("banlist check failed for " + banned.pubkey + ": ban db unavailable"));
}

TEST_F(ServerTest, BanLandingBetweenTheCheckAndTheRegistrationStillRefuses) {
  Start();
  Identity late = Identity::Generate();
  // The first check still answers "not banned", and the hook then bans the key. The refusal
  // expected below can therefore come only from the server asking again before the session counts
  // as registered.
  bans_->after_check = [this, pubkey = late.pubkey] { bans_->banned = pubkey; };
  ExpectRefusedAsBanned(late);
}

TEST_F(ServerTest, RevokedDeviceIsRefusedBeforeReplay) {
  Start();
  Identity id = Identity::Generate();
  revocations_->revoked_pubkey = id.pubkey;
  revocations_->revoked_device = "old-phone";
  // Leaves a message waiting for the revoked device. Had replay run first, it would arrive ahead
  // of the refusal, which has to be the next frame the client reads.
  ASSERT_TRUE(store_->Put(Env("e1", id.pubkey, "old-phone", 100), false));
  auto c = Connect(id, "old-phone");
  ASSERT_TRUE(c);
  auto refusal = c->Next();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->text, R"({"type":"error","payload":{"message":"device_revoked"}})");
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_TRUE(c->Drain(0ms).empty());
  EXPECT_EQ(OnlineDevices(id.pubkey), 0u);
  // Another device of the same user is served.
  auto other = Connect(id, "new-phone");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->Request("ping", "", "p"));
}

// Timestamps do not decide the order across queues: "shared-old" at 100 is older than "mine-new"
// at 200 and still comes after it. The message for "phone" must not reach "laptop" at all.
TEST_F(ServerTest, ReplayPutsTheDeviceQueueFirstAndKeepsEverything) {
  Start();
  Identity id = Identity::Generate();
  ASSERT_TRUE(store_->Put(Env("shared-old", id.pubkey, "", 100), false));
  ASSERT_TRUE(store_->Put(Env("mine-new", id.pubkey, "laptop", 200), false));
  ASSERT_TRUE(store_->Put(Env("mine-request", id.pubkey, "laptop", 50), true));
  ASSERT_TRUE(store_->Put(Env("for-other-device", id.pubkey, "phone", 10), false));
  // The second connection must get the same three messages again, because delivering a message
  // does not remove it from the store.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto c = Connect(id, "laptop");
    ASSERT_TRUE(c);
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
      auto f = c->AwaitPush("deliver_message");
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_FALSE(f->has_req_id_key);
      auto env = protocol::DecodeEnvelope(f->payload);
      ASSERT_TRUE(env);
      ids.push_back(env->id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"mine-new", "mine-request", "shared-old"}));
    // Gives a fourth push, such as the one meant for the other device, time to show up.
    EXPECT_TRUE(c->Drain(200ms).empty());
  }
  // All four envelopes are still stored after two replays.
  EXPECT_EQ(*store_->Count(), 4u);
}

TEST_F(ServerTest, DispatchRules) {
  LogCapture logs;
  Start();
  Identity id = Identity::Generate();
  auto c = Connect(id, "d");
  ASSERT_TRUE(c);
  const std::string max(64, 'x');
  struct Case {
    std::string frame;
    std::string want;
  } cases[] = {
      {R"({"type":"ping","req_id":"a1"})", R"({"type":"pong","req_id":"a1"})"},
      {R"({"type":"ping","req_id":")" + max + R"("})",
       R"({"type":"pong","req_id":")" + max + R"("})"},
      {R"({"type":"ping","req_id":")" + max + R"(y"})", R"({"type":"pong"})"},
      {R"({"type":"ping","req_id":"a.b"})", R"({"type":"pong"})"},
      {R"({"type":"ping","req_id":7})", R"({"type":"pong"})"},
      {R"({"type":"ping","payload":{"x":1}})", R"({"type":"pong"})"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c->SendText(k.frame));
    auto reply = c->Next();
    ASSERT_TRUE(reply) << k.frame;
    EXPECT_EQ(reply->text, k.want) << k.frame;
  }
  // Unknown types and undecodable frames get no answer; the session goes on.
  ASSERT_TRUE(c->Send("no_such_type", R"({"a":1})", "u1"));
  ASSERT_TRUE(c->SendText("{not json"));
  ASSERT_TRUE(c->SendText(R"({"type":5})"));
  ASSERT_TRUE(c->Send("ping", "", "after"));
  auto reply = c->Next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, R"({"type":"pong","req_id":"after"})");
  EXPECT_TRUE(logs.Contains("dispatch: unmarshal error: "));
}

// The payload alone is 5000 bytes against a limit of 4096. The result of the send is ignored, as
// the server may close the connection while the client is still writing.
TEST_F(ServerTest, OversizedMessageClosesOnlyThatConnection) {
  config_.read_limit = 4096;
  Start();
  Identity a = Identity::Generate(), b = Identity::Generate();
  auto big = Connect(a, "d");
  auto fine = Connect(b, "d");
  ASSERT_TRUE(big && fine);
  (void)big->SendText(R"({"type":"ping","payload":")" + std::string(5000, 'x') + R"("})");
  EXPECT_TRUE(big->WaitClosed());
  EXPECT_TRUE(fine->Request("ping", "", "still-here"));
  EXPECT_EQ(OnlineDevices(a.pubkey), 0u);
  EXPECT_EQ(OnlineDevices(b.pubkey), 1u);
}

TEST_F(ServerTest, OnlyAnAuthenticatedClientMaySendLargeMessages) {
  Start();
  Identity id = Identity::Generate();
  // The padding alone is as long as the small-message limit, so the JSON around it pushes the
  // frame past that limit.
  const std::string big =
      R"({"type":"ping","req_id":"big","payload":")" + std::string(kSmallMessage, 'x') + R"("})";
  {
    // The answer to the challenge is tiny; a larger one is not even read.
    auto c = Client::Dial(port_);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->ReadChallenge());
    (void)(*c)->SendText(big);
    EXPECT_TRUE((*c)->WaitClosed());
  }
  // Uses a device id of exactly the maximum length, which covers the accepting side of that bound
  // as well.
  auto c = Connect(id, std::string(kMaxDeviceIdLen, 'd'));
  ASSERT_TRUE(c);
  // Twice the small-message limit goes through after the handshake, so the tight limit applies to
  // unauthenticated connections only.
  auto pong = c->Request("ping", R"({"pad":")" + std::string(2 * kSmallMessage, 'y') + R"("})",
                         "after-auth");
  EXPECT_TRUE(pong) << pong.error().message();
}

// The keep-alive timers are an hour long, which leaves the 500 ms message deadline as the only
// thing that can close the stalled session.
TEST_F(ServerTest, PongsDoNotKeepAnUnfinishedMessageAlive) {
  config_.timing.message_grace = 500ms;
  config_.timing.ping_interval = 1h;
  config_.timing.pong_window = 1h;
  Start();
  Identity stalled = Identity::Generate(), other = Identity::Generate();
  auto s = Connect(stalled, "d");
  auto o = Connect(other, "d");
  ASSERT_TRUE(s && o);
  // The false flag marks the fragment as not final, so the server has an open message that never
  // completes.
  ASSERT_TRUE(s->SendFragment(R"({"type":"ping","payload":")" + std::string(1000, 'x'), false));
  bool closed = false;
  // Tries for about 4 seconds at most, 40 rounds of 100 ms. A pong that can no longer be sent
  // counts as closed too.
  for (int i = 0; i < 40 && !closed; ++i) {
    closed = !s->SendPong() || s->WaitClosed(100ms);
  }
  EXPECT_TRUE(closed) << "an unfinished message was held past its deadline";
  EXPECT_TRUE(o->Request("ping", "", "beside"));
  // Pongs alone, between messages, keep a session open as they always did.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(o->SendPong());
  EXPECT_FALSE(o->WaitClosed(1s));
}

// The long grace keeps the message deadline out of the way, so that the second client can wait for
// room without being dropped.
TEST_F(ServerTest, LargeMessagesWaitForRoomInTheReceiveBudget) {
  config_.receive_budget = 256 << 10;
  config_.timing.message_grace = 20s;
  Start();
  Identity a = Identity::Generate(), b = Identity::Generate(), c = Identity::Generate();
  auto first = Connect(a, "d");
  auto second = Connect(b, "d");
  auto small = Connect(c, "d");
  ASSERT_TRUE(first && second && small);
  // The first message takes the whole budget before it is complete...
  const std::string head = R"({"type":"ping","req_id":"first","payload":")";
  // 300 KiB exceeds the 256 KiB budget, so this message can hold all of it and no more. It must
  // still be able to finish, or a message larger than the budget would block the others for good.
  ASSERT_TRUE(first->SendFragment(head + std::string(300 << 10, 'a'), false));
  // The server reads in its own time, so poll for up to 5 seconds (500 rounds of 10 ms) until the
  // budget is fully taken.
  for (int i = 0; i < 500 && server_->receive_budget_used() < server_->receive_budget(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(server_->receive_budget_used(), server_->receive_budget());
  // ...so the second large one waits for room, while small messages need none.
  ASSERT_TRUE(
      second->Send("ping", R"({"pad":")" + std::string(200 << 10, 'b') + R"("})", "second"));
  EXPECT_TRUE(small->Request("ping", "", "small"));
  EXPECT_FALSE(second->AwaitReply("second", 500ms)) << "the budget was overdrawn";
  EXPECT_LE(server_->receive_budget_used(), server_->receive_budget());
  // The first message completes; once it is handled its room passes on.
  ASSERT_TRUE(first->SendFragment(R"("})", true));
  EXPECT_TRUE(first->AwaitReply("first", 10s));
  EXPECT_TRUE(second->AwaitReply("second", 10s));
}

// Both messages are 100 KiB against a 64 KiB budget and neither is ever finished. Waiting for room
// must not suspend the deadline, or a waiter could be held for as long as the holder stays.
TEST_F(ServerTest, AWaitForRoomEndsAtTheMessageDeadline) {
  config_.receive_budget = 64 << 10;
  config_.timing.message_grace = 500ms;
  config_.timing.message_min_rate = 1 << 30;
  config_.timing.ping_interval = 1h;
  config_.timing.pong_window = 1h;
  Start();
  Identity a = Identity::Generate(), b = Identity::Generate();
  auto holder = Connect(a, "d");
  auto waiter = Connect(b, "d");
  ASSERT_TRUE(holder && waiter);
  ASSERT_TRUE(holder->SendFragment(std::string(100 << 10, 'a'), false));
  // The waiter is stuck behind the holder's room until its own deadline closes it.
  (void)waiter->SendFragment(std::string(100 << 10, 'b'), false, 200ms);
  EXPECT_TRUE(waiter->WaitClosed(5s));
  EXPECT_TRUE(holder->WaitClosed(5s));
  // Closing must give back whatever an unfinished message had reserved. Room lost here would
  // shrink the budget for later connections.
  EXPECT_EQ(server_->receive_budget_used(), 0);
}

TEST_F(ServerTest, OneAddressHoldsOnlyItsShareOfUnauthenticatedConnections) {
  config_.max_unauthenticated_per_address = 2;
  Start();
  // Holding the clients keeps their connections open and counted. The nonces are stored under the
  // same index because an answer must use the nonce of its own connection.
  std::vector<std::unique_ptr<Client>> pending;
  std::vector<std::string> nonces;
  for (int i = 0; i < 2; ++i) {
    auto c = Client::Dial(port_);
    ASSERT_TRUE(c) << c.error().message();
    auto nonce = (*c)->ReadChallenge();
    ASSERT_TRUE(nonce);
    nonces.push_back(*nonce);
    pending.push_back(std::move(*c));
  }
  // With two handshakes pending, a third connection from the same address does not get through.
  EXPECT_FALSE(Client::Dial(port_, "/ws", "127.0.0.1", 2000ms));
  // Once one of them has authenticated, it no longer counts, and another may start.
  Identity id = Identity::Generate();
  ASSERT_TRUE(pending[0]->Send("auth", platform::json::Writer()
                                           .String("pubkey", id.pubkey)
                                           .String("device_id", "d")
                                           .String("nonce", nonces[0])
                                           .Bytes("sig", id.Sign(nonces[0]))
                                           .Text()));
  auto ack = pending[0]->Next();
  ASSERT_TRUE(ack && ack->type == "ack");
  // One connection is still pending, so this one makes two again, which is within the limit.
  auto next = Client::Dial(port_);
  EXPECT_TRUE(next) << "an authenticated connection still counted against its address";
  EXPECT_TRUE(pending[0]->Request("ping", "", "p"));
}

TEST_F(ServerTest, KeepAliveDropsOnlyClientsThatDoNotAnswerPings) {
  config_.timing.ping_interval = 100ms;
  config_.timing.pong_window = 1s;
  Start();
  Identity quiet = Identity::Generate(), live = Identity::Generate();
  auto q = Connect(quiet, "d");
  auto l = Connect(live, "d");
  ASSERT_TRUE(q && l);
  // The quiet client keeps sending frames but never reads, so it never answers a ping; frames
  // alone must not keep it alive.
  q->StopReading();
  auto until = std::chrono::steady_clock::now() + 2500ms;
  // Runs for 2.5 seconds, well past the 1 second pong window. Draining makes the live client read,
  // and so answer, the pings sent every 100 ms.
  while (std::chrono::steady_clock::now() < until) {
    (void)q->Send("no_such_type", "", "", 200ms);
    l->Drain(100ms);
  }
  EXPECT_EQ(OnlineDevices(quiet.pubkey), 0u);
  EXPECT_EQ(OnlineDevices(live.pubkey), 1u);
  EXPECT_TRUE(l->Request("ping", "", "alive"));
}

// With the keep-alive timers at an hour, the 1 second write deadline is what has to drop the stuck
// client.
TEST_F(ServerTest, ClientThatStopsReadingIsDroppedWithoutStallingOthers) {
  config_.timing.write = 1s;
  config_.timing.ping_interval = 1h;
  config_.timing.pong_window = 1h;
  Start();
  Identity stuck = Identity::Generate(), other = Identity::Generate();
  auto s = Connect(stuck, "d");
  auto o = Connect(other, "d");
  ASSERT_TRUE(s && o);
  s->StopReading();
  const std::string frame = ReplyFrame("bulk", "\"" + std::string(1 << 20, 'z') + "\"", "");
  // Writes to the stuck client succeed until the socket buffers are full, then one hits the
  // write deadline and the client is dropped.
  auto flood = std::async(std::launch::async, [&] {
    for (int i = 0; i < 512; ++i) {
      if (!WriteTo(stuck.pubkey, frame)) return i;
    }
    return -1;
  });
  // While the flood is stuck, another client's frames go out.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WriteTo(other.pubkey, ReplyFrame("note", "", std::to_string(i))));
    ASSERT_TRUE(o->AwaitReply(std::to_string(i)));
  }
  int failed_at = flood.get();
  // More than zero means that early writes succeeded and a later one failed. Both -1, for no
  // failure, and 0, for a failure on the very first write, are rejected.
  EXPECT_GT(failed_at, 0);
  EXPECT_EQ(OnlineDevices(stuck.pubkey), 0u);
  EXPECT_TRUE(o->Request("ping", "", "p"));
}

// The frames are checked by content, not by order of arrival, which is left open between writers.
TEST_F(ServerTest, ConcurrentWritersNeverInterleaveFrames) {
  Start();
  Identity id = Identity::Generate();
  auto c = Connect(id, "d");
  ASSERT_TRUE(c);
  // The session joins the Router after its "ack"; an answered ping shows it has joined.
  ASSERT_TRUE(c->Request("ping", "", "p"));
  constexpr int kWriters = 4, kEach = 100;
  std::vector<std::future<bool>> writes;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) {
      // Sizes vary so that a write split across another one would corrupt the stream.
      std::string body(100 + (i * 997) % 20000, static_cast<char>('a' + w));
      std::string frame = ReplyFrame("n", "\"" + body + "\"", std::to_string(w * kEach + i));
      writes.push_back(
          asio::co_spawn(pool_.At(w % 2), router_->WriteTo(id.pubkey, frame), asio::use_future));
    }
  }
  std::set<std::string> seen;
  for (int i = 0; i < kWriters * kEach; ++i) {
    auto f = c->Next();
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->req_id) << f->text.substr(0, 80);
    std::string body = f->payload.substr(1, f->payload.size() - 2);
    int n = std::stoi(*f->req_id);
    // Recomputes the body from the id alone: 221 % 100 = 21 gives the length 1037 and 221 / 100 =
    // 2 gives "c". A foreign or missing byte makes the comparison fail.
    EXPECT_EQ(body,
              std::string(100 + (n % kEach * 997) % 20000, static_cast<char>('a' + n / kEach)));
    seen.insert(*f->req_id);
  }
  // The set drops repeated ids, so reaching 400 shows that each frame arrived once.
  EXPECT_EQ(seen.size(), size_t{kWriters * kEach});
  for (auto& w : writes) EXPECT_TRUE(w.get());
}

TEST_F(ServerTest, WritersPilingUpOnAStuckClientDropItBeforeTheDeadline) {
  config_.timing.write = 60s;
  // With a 60 second write deadline, the limit of 4 queued writes is what must end the connection
  // here.
  config_.timing.max_queued_writes = 4;
  config_.timing.ping_interval = 1h;
  config_.timing.pong_window = 1h;
  Start();
  Identity stuck = Identity::Generate();
  auto s = Connect(stuck, "d");
  ASSERT_TRUE(s);
  s->StopReading();
  const std::string frame = ReplyFrame("bulk", "\"" + std::string(1 << 20, 'z') + "\"", "");
  std::vector<std::future<bool>> writes;
  for (int i = 0; i < 64; ++i) {
    writes.push_back(
        asio::co_spawn(pool_.At(i % 2), router_->WriteTo(stuck.pubkey, frame), asio::use_future));
  }
  // Far sooner than the write deadline, the overflow closes the connection and every write ends.
  size_t failed = 0;
  for (auto& w : writes) {
    // Waits 20 seconds at most, far below the write deadline, so a write that was merely sitting
    // out the deadline fails the test.
    ASSERT_EQ(w.wait_for(20s), std::future_status::ready);
    failed += !w.get();
  }
  // Early writes may still fit into the socket buffers and succeed, so the exact number of
  // failures is not fixed.
  EXPECT_GT(failed, 0u);
  EXPECT_EQ(OnlineDevices(stuck.pubkey), 0u);
}

TEST_F(ServerTest, OtherPathsGet404) {
  Start();
  // The path must match exactly: a longer name or a trailing slash is a different path.
  for (const char* path : {"/", "/wss", "/ws/", "/admin"}) {
    auto res = testsupport::HttpGet(port_, path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "404 page not found\n");
  }
  // The right path without a WebSocket upgrade is a bad request, not an unknown page.
  auto plain = testsupport::HttpGet(port_, "/ws");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);
  EXPECT_FALSE(Client::Dial(port_, "/other"));
}

TEST_F(ServerTest, UnfinishedHttpRequestIsClosedAfterTheRequestDeadline) {
  config_.timing.request_header = 300ms;
  Start();
  // The partial request lacks the blank line that ends HTTP headers, so the server can only wait
  // for more. A raw socket is used because a real client would complete the request.
  for (std::string sent : {std::string(), std::string("GET /ws HTTP/1.1\r\nHost: x\r\n")}) {
    SCOPED_TRACE(sent.empty() ? "nothing sent" : "partial request");
    asio::io_context ctx;
    asio::ip::tcp::socket sock(ctx);
    sock.connect({asio::ip::make_address("127.0.0.1"), port_});
    if (!sent.empty()) asio::write(sock, asio::buffer(sent));
    char byte;
    boost::system::error_code read_ec;
    bool done = false;
    // An asynchronous read lets the loop below give up after 5 seconds, where a blocking read
    // would hang if the server never closed.
    sock.async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code ec, size_t) {
      read_ec = ec;
      done = true;
    });
    ctx.run_for(5s);
    ASSERT_TRUE(done) << "the node kept the connection open";
    // End of file means the server closed without sending anything. A single byte of an HTTP
    // answer would have completed the read without an error.
    EXPECT_EQ(read_ec, asio::error::eof);
  }
  // A client that does send its request in time is served.
  Identity id = Identity::Generate();
  auto c = Connect(id, "d");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Request("ping", "", "p"));
}

TEST_F(ServerTest, ShutdownClosesSessionsAndStopsAccepting) {
  Start();
  Identity id = Identity::Generate();
  auto c = Connect(id, "d");
  ASSERT_TRUE(c);
  // The fixture calls Shutdown again during teardown, so a repeated call has to be harmless.
  server_->Shutdown();
  // Shutdown returns once the sessions ended, so nothing uses the stores after it.
  EXPECT_TRUE(router_->OnlineClients().empty());
  EXPECT_TRUE(c->WaitClosed());
  // Give the acceptor's close a moment to run on its context.
  std::this_thread::sleep_for(100ms);
  // Calls the client directly, because the fixture's own helper would record the expected failure
  // as a test failure.
  EXPECT_FALSE(Client::Connect(port_, id, "d", 1000ms));
}

}  // namespace
}  // namespace talvenor::wsapi
