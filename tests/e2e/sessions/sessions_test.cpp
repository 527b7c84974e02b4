// The real node binary driven by the test client: handshake, refusals, dispatch rules, replay of
// stored envelopes, the read limit and the HTTP routes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/banlist/banlist.h"
#include "internal/homenode/store.h"
#include "internal/protocol/protocol.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"
#include "platform/kv/kv.h"
#include "tests/support/client.h"
#include "tests/support/process/node.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
using testsupport::Client;
using testsupport::Identity;
namespace proc = tests::process;

// Compared as whole frames. The handshake cases all expect this same text, so the answer does not
// tell a client which check failed.
const char kAuthFailed[] = R"({"type":"error","payload":{"message":"auth failed"}})";
const char kBanned[] = R"({"type":"error","payload":{"message":"banned"}})";

// The sender is a throwaway identity and no token is needed, because these envelopes are put
// straight into the store without passing through the node.
protocol::Envelope Env(std::string id, std::string to, std::string to_device, int64_t ts) {
  protocol::Envelope e;
  e.id = std::move(id);
  e.from = Identity::Generate().pubkey;
  e.to = std::move(to);
  e.to_device = std::move(to_device);
  e.payload = "sealed";
  e.ts = ts;
  return e;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One node for the whole suite; its offline store and ban list are seeded before it starts.
class SessionsE2E : public ::testing::Test {
 protected:
  // Runs once before the first test. Both databases are written and closed before the node starts,
  // since it opens the same files. A fatal failure on the way leaves node_ null, which SetUp then
  // reports for each test.
  static void SetUpTestSuite() {
    dir_ = new proc::TempDir();
    replay_user_ = new Identity(Identity::Generate());
    banned_user_ = new Identity(Identity::Generate());
    {
      // The stores are opened before the node runs, so the directory must be made here, with
      // access for its owner only.
      std::filesystem::create_directories(dir_->Path("data"));
      std::filesystem::permissions(dir_->Path("data"), std::filesystem::perms::owner_all);
      auto store = homenode::Store::NewStore(dir_->Path("data") + "/messages.db");
      ASSERT_TRUE(store) << store.error().message();
      // Read once, so the ages of the three envelopes keep their exact distances: 300, 200 and 100
      // seconds.
      int64_t now = Now();
      // Stored out of the order they must arrive in.
      ASSERT_TRUE((*store)->Put(Env("any-device", replay_user_->pubkey, "", now - 300), false));
      ASSERT_TRUE(
          (*store)->Put(Env("this-device", replay_user_->pubkey, "tablet", now - 100), false));
      // Addressed to another device of the same user; a session of the tablet must not receive it.
      ASSERT_TRUE(
          (*store)->Put(Env("other-device", replay_user_->pubkey, "phone", now - 200), false));
      ASSERT_TRUE((*store)->Close());
    }
    {
      // The node's default ban-db path in its storage directory.
      auto db = platform::kv::Db::Open(dir_->Path("data") + "/relay_bans.db", 0600,
                                       std::chrono::seconds(2), {});
      ASSERT_TRUE(db) << db.error().message();
      // The ban store shares ownership of the database, and this handle remains so that it can be
      // closed explicitly before the node opens the file.
      std::shared_ptr<platform::kv::Db> shared = std::move(*db);
      auto bans = banlist::Store::NewStore(shared);
      ASSERT_TRUE(bans) << bans.error().message();
      ASSERT_TRUE((*bans)->Ban(banned_user_->pubkey, "spam"));
      shared->Close();
    }
    auto node = proc::StartNode(TALVENOR_NODE_BIN, dir_->path(),
                                {.env = {{"STORAGE_PATH", dir_->Path("data")}}});
    port_ = node.port;
    // Ownership passes to the static raw pointer; TearDownTestSuite deletes it.
    node_ = node.process.release();
    ASSERT_NE(node_, nullptr) << "node did not start: " << node.error;
  }

  static void TearDownTestSuite() {
    if (node_) {
      // The node must answer SIGTERM with exit status 0 within 20 seconds, after everything the
      // tests put it through, including the oversized message.
      node_->Signal(SIGTERM);
      EXPECT_EQ(node_->Wait(20s), 0) << node_->Stderr();
      delete node_;
      node_ = nullptr;
    }
    // Deleting a null pointer does nothing, so this also works when setup stopped early. The
    // directory goes last, after the process that used it.
    delete replay_user_;
    delete banned_user_;
    delete dir_;
  }

  // Makes each test fail with a clear message when the node did not start, instead of using a null
  // pointer.
  void SetUp() override { ASSERT_NE(node_, nullptr); }

  static uint16_t port() { return static_cast<uint16_t>(port_); }

  std::unique_ptr<Client> Connect(const Identity& id, std::string device = "d1") {
    auto c = Client::Connect(port(), id, std::move(device));
    // The text after << is evaluated only when the check fails, so error() is not called on a good
    // result. Callers still have to check for null.
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  // Static because the suite hooks are static and each test runs in a fixture object of its own.
  static proc::TempDir* dir_;
  static proc::Process* node_;
  static Identity* replay_user_;
  static Identity* banned_user_;
  static int port_;
};

proc::TempDir* SessionsE2E::dir_ = nullptr;
proc::Process* SessionsE2E::node_ = nullptr;
Identity* SessionsE2E::replay_user_ = nullptr;
Identity* SessionsE2E::banned_user_ = nullptr;
int SessionsE2E::port_ = 0;

TEST_F(SessionsE2E, GoodHandshakeIsAcked) {
  Identity id = Identity::Generate();
  auto c = Client::Dial(port());
  ASSERT_TRUE(c) << c.error().message();
  // Dials and authenticates by hand instead of using Connect, so that the exact text of the answer
  // can be compared. The ping then shows that the session really serves requests.
  auto answer = (*c)->Authenticate(id, "laptop");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->text, R"({"type":"ack"})");
  EXPECT_TRUE((*c)->Request("ping", "", "after-ack"));
}

TEST_F(SessionsE2E, HandshakeRefusals) {
  Identity id = Identity::Generate();
  // Builds an auth frame from separate parts, so that a case can spoil one of them and keep the
  // rest in order.
  auto auth = [](std::string_view pubkey, std::string_view device, std::string_view nonce,
                 std::string_view sig) {
    return R"({"type":"auth","payload":)" +
           platform::json::Writer()
               .String("pubkey", pubkey)
               .String("device_id", device)
               .String("nonce", nonce)
               .Bytes("sig", sig)
               .Text() +
           "}";
  };
  // The answer is a function of the nonce, because the nonce is known only once the node has sent
  // its challenge.
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> answer;
  } cases[] = {
      {"not a frame", [](const std::string&) { return std::string("[1,2]"); }},
      {"wrong type", [](const std::string&) { return std::string(R"({"type":"ping"})"); }},
      {"empty device id", [&](const std::string& n) { return auth(id.pubkey, "", n, id.Sign(n)); }},
      {"padded key",
       [&](const std::string& n) { return auth(id.pubkey + "=", "d", n, id.Sign(n)); }},
      {"signature over the nonce bytes",
       [&](const std::string& n) {
         // Signs the decoded bytes where the other cases sign the nonce text as received; the node
         // must not accept one for the other.
         return auth(id.pubkey, "d", n, id.Sign(*platform::encoding::RawUrlDecode(n)));
       }},
      {"nonce of another challenge",
       [&](const std::string& n) {
         std::string other = n;
         // Changes the last character, whatever it is: A becomes Q, anything else becomes A. In
         // Base64 these are 0 and 16, with the four low bits zero, so the changed text still
         // decodes under strict rules. The signature matches the changed nonce, leaving the wrong
         // challenge as the only fault.
         other.back() = other.back() == 'A' ? 'Q' : 'A';
         return auth(id.pubkey, "d", other, id.Sign(other));
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case needs a new connection, since the refusal closes the old one.
    auto c = Client::Dial(port());
    ASSERT_TRUE(c);
    auto nonce = (*c)->ReadChallenge();
    ASSERT_TRUE(nonce);
    ASSERT_TRUE((*c)->SendText(k.answer(*nonce)));
    auto reply = (*c)->Next();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->text, kAuthFailed);
    EXPECT_TRUE((*c)->WaitClosed());
  }
}

TEST_F(SessionsE2E, BannedUserIsRefusedAndOthersAreAdmitted) {
  // The banned user passes the handshake and is then refused, on every device and every try.
  for (const char* device : {"phone", "laptop"}) {
    SCOPED_TRACE(device);
    auto c = Client::Dial(port());
    ASSERT_TRUE(c) << c.error().message();
    auto answer = (*c)->Authenticate(*banned_user_, device);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->text, R"({"type":"ack"})");
    auto refusal = (*c)->Next();
    ASSERT_TRUE(refusal) << refusal.error().message();
    EXPECT_EQ(refusal->text, kBanned) << node_->Stderr();
    EXPECT_TRUE((*c)->WaitClosed());
    // The connection is already closed, so a zero wait is enough to see whether another frame had
    // come in.
    EXPECT_TRUE((*c)->Drain(0ms).empty()) << "nothing follows the refusal";
  }
  // Anyone else gets a session that answers.
  auto c = Connect(Identity::Generate(), "phone");
  ASSERT_TRUE(c);
  auto pong = c->Request("ping", "", "admitted");
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_EQ(pong->text, R"({"type":"pong","req_id":"admitted"})");
}

TEST_F(SessionsE2E, SilentClientIsClosedWithoutAnErrorFrame) {
  auto c = Client::Dial(port());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->ReadChallenge());
  // The client reads the challenge and never answers; the node has to give up on its own within 15
  // seconds.
  EXPECT_TRUE((*c)->WaitClosed(15s));
  EXPECT_TRUE((*c)->Drain(0ms).empty());
}

TEST_F(SessionsE2E, OtherPathsGet404) {
  for (const char* path : {"/", "/ws/x", "/health"}) {
    auto res = testsupport::HttpGet(port(), path);
    ASSERT_TRUE(res) << path << ": " << res.error().message();
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "404 page not found\n") << path;
  }
}

TEST_F(SessionsE2E, PingAndRequestIds) {
  auto c = Connect(Identity::Generate());
  ASSERT_TRUE(c);
  // An id of 65 characters, one with a dot and a numeric one are dropped from the answer, but the
  // ping itself is still answered.
  const std::string long_id(65, 'r');
  struct Case {
    std::string frame;
    std::string want;
  } cases[] = {
      {R"({"type":"ping","req_id":"a1"})", R"({"type":"pong","req_id":"a1"})"},
      {R"({"type":"ping","req_id":")" + long_id + R"("})", R"({"type":"pong"})"},
      {R"({"type":"ping","req_id":"a.1"})", R"({"type":"pong"})"},
      {R"({"type":"ping","req_id":42})", R"({"type":"pong"})"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c->SendText(k.frame));
    // Takes the next frame as it comes, because a pong without an id could not be matched to its
    // request.
    auto reply = c->Next();
    ASSERT_TRUE(reply) << k.frame;
    EXPECT_EQ(reply->text, k.want) << k.frame;
  }
}

TEST_F(SessionsE2E, UnknownTypeGetsNoAnswerAndTheSessionStaysOpen) {
  auto c = Connect(Identity::Generate());
  ASSERT_TRUE(c);
  // A req_id is sent along to show that even a request that could be answered stays without a
  // reply.
  ASSERT_TRUE(c->Send("teleport", R"({"to":"mars"})", "t1"));
  EXPECT_TRUE(c->Drain(500ms).empty());
  EXPECT_FALSE(c->closed());
  auto pong = c->Request("ping", "", "still-open");
  EXPECT_TRUE(pong) << pong.error().message();
}

TEST_F(SessionsE2E, ReplayAfterReconnectPutsTheDeviceFirstAndKeepsBoth) {
  // Neither round acknowledges anything, so the second one must see the same two envelopes in the
  // same order.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto c = Connect(*replay_user_, "tablet");
    ASSERT_TRUE(c);
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
      auto f = c->AwaitPush("deliver_message");
      ASSERT_TRUE(f) << f.error().message();
      auto env = protocol::DecodeEnvelope(f->payload);
      ASSERT_TRUE(env) << f->text;
      ids.push_back(env->id);
    }
    // The tablet's own envelope comes first although it is the newer one, 100 seconds old against
    // 300, so device match outranks age.
    EXPECT_EQ(ids, (std::vector<std::string>{"this-device", "any-device"}));
    // The phone's envelope is not this device's.
    EXPECT_TRUE(c->Drain(300ms).empty());
  }
}

TEST_F(SessionsE2E, MessageOverTheReadLimitClosesOnlyThatConnection) {
  Identity big = Identity::Generate(), bystander = Identity::Generate();
  auto b = Connect(big);
  auto other = Connect(bystander);
  ASSERT_TRUE(b && other);
  // The filler alone is 50 * 1024 * 1024 = 52428800 bytes, and the JSON around it takes the
  // message past that size.
  std::string oversized = R"({"type":"ping","payload":")" + std::string(52428800, 'x') + R"("})";
  (void)b->SendText(oversized, 20s);
  // The result of the send is ignored because the node may close while the message is still going
  // out; what counts is that it closes.
  EXPECT_TRUE(b->WaitClosed(10s));
  // The bystander connected before the oversized message was sent, so this shows that an existing
  // session survives it.
  auto pong = other->Request("ping", "", "unaffected");
  EXPECT_TRUE(pong) << pong.error().message();
  // A new session of the same user is served.
  auto again = Connect(big);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Request("ping", "", "again"));
}

}  // namespace
}  // namespace talvenor
