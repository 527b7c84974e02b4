/*
 * Sends call requests over a loopback connection to a running server and checks the type and
 * reason of what comes back. The fixture builds the group store, the manager, the I/O pool and the
 * server in that order, and shuts the server down before stopping the pool. The test walks a table
 * of cases on one connection and follows each request with a ping, so a request that gets no
 * answer shows up as an early pong instead of a timeout.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/groups/groups.h"
#include "internal/router/router.h"
#include "internal/sfu/sfu.h"
#include "internal/wsapi/server.h"
#include "platform/json/json.h"
#include "platform/kv/kv.h"
#include "platform/runtime/runtime.h"
#include "tests/support/client.h"

namespace talvenor::wsapi {
namespace {

using namespace std::chrono_literals;
using testsupport::Client;
using testsupport::Identity;
namespace json = platform::json;

// A node with group calls over an empty group store: every request that gets past its decoding
// meets an unknown group or an unknown call, so what a reply says shows where it was refused.
class CallRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/wsapi_calls_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto db = platform::kv::Db::Open(dir_ + "/groups.db", 0600, 1s, {std::string(groups::kBucket)});
    ASSERT_TRUE(db);
    auto groups = groups::Store::NewStore(std::shared_ptr<platform::kv::Db>(std::move(*db)));
    ASSERT_TRUE(groups);
    // The stack is never reached: nobody here is a member of any group.
    sfu::ManagerDeps deps;
    // The manager and the server's config below share this one store, so both see the same empty
    // set of groups.
    deps.groups = *groups;
    manager_ = std::make_shared<sfu::Manager>(std::move(deps));
    pool_.Start();
    ServerConfig config;
    config.router = std::make_shared<router::Router>();
    config.groups = *groups;
    config.sfu = manager_;
    auto server = Server::NewServerWithConfig(config);
    ASSERT_TRUE(server);
    server_ = std::move(*server);
    // Port 0 lets the system pick a free port, which is read back from the endpoint, so parallel
    // runs do not collide.
    auto ep = server_->Listen("127.0.0.1:0", pool_);
    ASSERT_TRUE(ep);
    port_ = ep->port();
  }
  void TearDown() override {
    // gtest calls TearDown even after a failed ASSERT in SetUp, so the server may still be null
    // here.
    if (server_) server_->Shutdown();
    pool_.Stop();
    pool_.Join();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  // Members are destroyed in reverse order, so the pool outlives the manager and the server
  // declared after it.
  platform::runtime::IoPool pool_{2};
  std::shared_ptr<sfu::Manager> manager_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

std::string Join(const std::string& call_id, const std::string& group_id) {
  return json::Writer()
      .String("callId", call_id)
      .String("groupId", group_id)
      .String("sdp", "v=0")
      .Text();
}
std::string Answer(const std::string& call_id) {
  return json::Writer().String("callId", call_id).String("sdp", "v=0").Text();
}
// The index is an int64_t so that the cases can send -1 and 65536, which a uint16_t could not
// hold.
std::string Candidate(const std::string& call_id, int64_t mline_index) {
  return json::Writer()
      .String("callId", call_id)
      .String("sdpMid", "0")
      .Int("sdpMLineIndex", mline_index)
      .String("candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host")
      .Text();
}

TEST_F(CallRequestsTest, ClientGivenIdsAndIndexesAreBoundedBeforeTheSfuSeesThem) {
  const std::string longest(sfu::kMaxCallIdBytes, 'c');
  // Doubles as the group id longer than any key, which works only while kMaxCallIdBytes is at
  // least platform::kv::MaxKeySize().
  const std::string too_long(sfu::kMaxCallIdBytes + 1, 'c');
  const std::string huge(64 * 1024, 'c');
  struct Case {
    const char* name;
    std::string type, payload;
    std::string reply;   // the reply's type; empty: the request is answered by nothing
    std::string reason;  // its "reason"
  };
  // "invalid_payload" means ReadCallRequest refused the request; an "sfu_error" means it reached
  // the manager. The last case is silent because 65535 equals UINT16_MAX and so passes, and
  // OnSfuCandidate then discards the manager's result.
  const std::vector<Case> cases = {
      {"join, empty call id", "sfu_join", Join("", "g1"), "error", "invalid_payload"},
      {"join, call id one past the bound", "sfu_join", Join(too_long, "g1"), "error",
       "invalid_payload"},
      {"join, 64 KiB call id", "sfu_join", Join(huge, "g1"), "error", "invalid_payload"},
      {"join, call id at the bound", "sfu_join", Join(longest, "g1"), "sfu_error", "not_in_group"},
      {"join, group id longer than any key", "sfu_join", Join("call", too_long), "error",
       "invalid_payload"},
      {"answer, call id one past the bound", "sfu_answer", Answer(too_long), "error",
       "invalid_payload"},
      {"answer, empty call id", "sfu_answer", Answer(""), "error", "invalid_payload"},
      {"answer, call id at the bound", "sfu_answer", Answer(longest), "sfu_error", "unknown_call"},
      {"candidate, call id one past the bound", "sfu_candidate", Candidate(too_long, 0), "error",
       "invalid_payload"},
      {"candidate, m-line index past 16 bits", "sfu_candidate", Candidate("call", 65536), "error",
       "invalid_payload"},
      {"candidate, negative m-line index", "sfu_candidate", Candidate("call", -1), "error",
       "invalid_payload"},
      {"candidate, highest m-line index", "sfu_candidate", Candidate("call", 65535), "", ""},
  };
  auto c = Client::Connect(port_, Identity::Generate(), "phone");
  ASSERT_TRUE(c) << c.error().message();
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The first case sends its request as "r1" and its ping as "r1p", so no two replies share an
    // id.
    const std::string id = "r" + std::to_string(++n);
    ASSERT_TRUE((*c)->Send(tc.type, tc.payload, id));
    // The ping after it is answered after whatever the request caused, so the first reply is the
    // request's own, or the pong when it had none.
    const std::string ping = id + "p";
    ASSERT_TRUE((*c)->Send("ping", "{}", ping));
    auto first = (*c)->Next(10s);
    ASSERT_TRUE(first) << first.error().message();
    // The pong has already been read by Next here, so there is nothing left to await.
    if (tc.reply.empty()) {
      EXPECT_EQ(first->type, "pong") << first->text;
      continue;
    }
    EXPECT_EQ(first->req_id.value_or(""), id) << first->text;
    EXPECT_EQ(first->type, tc.reply) << first->text;
    EXPECT_EQ(first->PayloadString("reason"), tc.reason) << first->text;
    // Takes the pong off the connection; otherwise the next case would read it as its own first
    // reply.
    auto pong = (*c)->AwaitReply(ping, 10s);
    ASSERT_TRUE(pong) << pong.error().message();
  }
  // Even the joins whose ids passed the bounds must leave no room behind.
  EXPECT_EQ(manager_->Counts().rooms, 0u);
}

}  // namespace
}  // namespace talvenor::wsapi
