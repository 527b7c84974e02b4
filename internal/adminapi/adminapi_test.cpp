/*
 * Drives the admin server in process, without a socket: each request goes straight into Serve, and
 * the tests compare the reply, the operations asked of the node and the audit entries with what
 * they expect. The fixture's Call builds the request, FakeDeps notes the operations and MemAudit
 * keeps the entries. Both records grow for the length of one test, so a test that checks several
 * requests one by one clears them in between. Time is a plain field moved by hand, which makes
 * lock-out times exact.
 */
#include "internal/adminapi/adminapi.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/verb.hpp>
#include <mutex>

#include "platform/json/json.h"
#include "platform/log/log.h"

namespace talvenor::adminapi {
namespace {

namespace http = platform::http;
namespace asio = platform::asio;
using platform::Error;

constexpr std::string_view kToken = "s3cret-admin-token";

// Plays the node behind the API. Methods that change something append one line of text to calls,
// so a test can compare arguments and order at once; the reads leave no trace there.
class FakeDeps : public Deps {
 public:
  Task<Status> AddNeighbor(std::string multiaddr, std::string label) override {
    calls.push_back("add_neighbor " + multiaddr + " " + label);
    if (fail) co_return *fail;
    co_return platform::Ok();
  }
  Status Ban(std::string_view pubkey, std::string_view reason) override {
    return Op("ban " + std::string(pubkey) + " " + std::string(reason));
  }
  Result<std::vector<BanView>> Bans() override {
    if (fail) return *fail;
    return std::vector<BanView>{{.pubkey = "pk1", .reason = "spam", .banned_at_ms = 5}};
  }
  std::vector<ClientView> Clients() override { return {}; }
  Status DeleteChannel(std::string_view id) override { return Op("delete_channel " + S(id)); }
  Status DeleteHandle(std::string_view u) override { return Op("delete_handle " + S(u)); }
  Status DismissReports(std::string_view k, std::string_view c, std::string_view t) override {
    return Op("dismiss " + S(k) + " " + S(c) + " " + S(t));
  }
  Status HideReported(std::string_view c, std::string_view t) override {
    return Op("hide " + S(c) + " " + S(t));
  }
  // Takes no notice of fail: the answer depends on online alone, and the call is recorded either
  // way.
  bool Kick(std::string_view pubkey) override {
    calls.push_back("kick " + S(pubkey));
    return online;
  }
  std::vector<std::string> Logs() override { return {"one", "two <b>"}; }
  Result<std::vector<std::string>> NeighborSuggestions() override {
    // Fails whether or not fail is set, which gives the route table its 503 case and the text
    // "unavailable: neighbors".
    return Error::Detail(ErrUnavailable(), "neighbors");
  }
  Result<NeighborsResponse> Neighbors() override { return NeighborsResponse{.self_peer_id = "me"}; }
  std::vector<QueueEntry> Queue() override { return {}; }
  // Does not consult fail, so a removal succeeds even while other operations are set to fail.
  Task<Status> RemoveNeighbor(std::string peer) override {
    calls.push_back("remove_neighbor " + peer);
    co_return platform::Ok();
  }
  Result<std::vector<ReportView>> Reports() override { return std::vector<ReportView>{}; }
  Snapshot Stats() override { return Snapshot{.version = "dev"}; }
  Status Unban(std::string_view pubkey) override { return Op("unban " + S(pubkey)); }
  std::vector<UserEntry> Users() override { return {}; }
  std::vector<Metric> Metrics() override {
    return {{"talvenor_sessions_online", "Connected devices.", "gauge", {}, 3}};
  }

  static std::string S(std::string_view s) { return std::string(s); }
  // Records the call before looking at fail, so an operation that was tried and failed still shows
  // up in calls.
  Status Op(std::string call) {
    calls.push_back(std::move(call));
    if (fail) return *fail;
    return platform::Ok();
  }

  std::vector<std::string> calls;
  // While set, this error is what Op, AddNeighbor and Bans return; methods that use none of these
  // ignore it.
  std::optional<Error> fail;
  bool online = false;
};

// Holds the ledger in memory. List returns everything and merely notes the limit it was given, so
// a test can check the limit the server passed without filling the ledger.
class MemAudit : public audit::AuditStore {
 public:
  Result<std::vector<audit::Entry>> List(int limit) override {
    last_limit = limit;
    return entries;
  }
  Status Record(audit::Entry e) override {
    entries.push_back(std::move(e));
    return platform::Ok();
  }
  std::vector<audit::Entry> entries;
  int last_limit = 0;
};

// The parts of a reply the tests look at; retry_after stays empty when the reply has no such
// header.
struct Answer {
  int status = 0;
  std::string body;
  std::string retry_after;
};

class AdminApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::log::SetStderrEnabled(false);
    // The sink collects log text so that a test can search it for the token. Appends take log_mu_,
    // and a reader of log_ has to take it too.
    platform::log::SetSink([this](std::string_view rec) {
      std::lock_guard lock(log_mu_);
      log_ += rec;
    });
    Build();
  }
  void TearDown() override {
    // The sink captures this, so it must be gone before the fixture is destroyed; a later log line
    // would otherwise write into a dead object.
    platform::log::SetSink({});
    platform::log::SetStderrEnabled(true);
  }

  // Makes a server from the present values of deps_ and audit_. A test that replaces one of these
  // pointers has to call Build again for the change to count, whereas now_ is read through the
  // lambda at each clock reading and can be moved at any time.
  void Build() {
    ServerConfig config{.addr = "127.0.0.1:8768",
                        .token = std::string(kToken),
                        .deps = deps_,
                        .audit = audit_,
                        .now = [this] { return now_; }};
    config.files["/index.html"] = StaticFile{"text/html; charset=utf-8", "<html>admin</html>"};
    server_ = std::make_shared<Server>(std::move(config));
  }

  // Sends one request and waits for its reply. An empty auth means the correct token, "-" means no
  // Authorization header at all, and other text is sent as it stands. An empty host leaves the
  // Host header out.
  Answer Call(std::string_view method, std::string_view target, std::string_view body = "",
              std::string_view auth = "", std::string_view host = "127.0.0.1:8768") {
    http::Message msg;
    msg.method_string(boost::beast::string_view(method.data(), method.size()));
    msg.target(boost::beast::string_view(target.data(), target.size()));
    std::string bearer = auth.empty() ? "Bearer " + std::string(kToken) : std::string(auth);
    if (bearer != "-") msg.set("Authorization", bearer);
    if (!host.empty()) msg.set("Host", std::string(host));
    msg.body() = std::string(body);
    asio::ip::tcp::endpoint remote(asio::ip::make_address("127.0.0.1"), 40000);
    // The request is given pointers to msg and remote, so both locals have to stay alive until the
    // coroutine has finished.
    http::ServerRequest req(&msg, nullptr, &remote, nullptr, nullptr);
    asio::io_context io;
    // co_spawn only queues the coroutine; io.run() then drives it on this thread and returns once
    // no work is left. The future is therefore ready at get(), which also rethrows an exception
    // that left Serve.
    auto fut = asio::co_spawn(io, server_->Serve(req), asio::use_future);
    io.run();
    http::Outcome outcome = fut.get();
    // Throws if the outcome is something other than a plain reply, which fails the test.
    auto& reply = std::get<http::Reply>(outcome);
    Answer a{reply.status, reply.body, ""};
    for (auto& [k, v] : reply.headers) {
      if (k == "Retry-After") a.retry_after = v;
    }
    return a;
  }

  std::vector<std::string> AuditActions() const {
    std::vector<std::string> out;
    for (const auto& e : audit_->entries) out.push_back(e.action);
    return out;
  }

  std::shared_ptr<FakeDeps> deps_ = std::make_shared<FakeDeps>();
  std::shared_ptr<MemAudit> audit_ = std::make_shared<MemAudit>();
  std::shared_ptr<Server> server_;
  // A fixed reading of the clock that moves only when a test adds to it, so real time spent in a
  // test cannot end a lock.
  std::chrono::steady_clock::time_point now_ =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::mutex log_mu_;
  std::string log_;
};

// Requests turned away by method, body or path must answer the exact error and touch nothing. An
// empty body counts as bad JSON, as does a pubkey given as a number, and a path that ends at the
// slash lacks its parameter.
TEST_F(AdminApiTest, RoutesRefuseWrongMethodsBadBodiesAndMissingParameters) {
  struct Case {
    std::string_view method, target, body;
    int status;
    std::string_view reply;
  };
  const Case cases[] = {
      {"POST", "/api/audit", "", 405, R"({"error":"method"})"},
      {"GET", "/api/moderation/ban", "", 405, R"({"error":"method"})"},
      {"GET", "/api/moderation/kick", "", 405, R"({"error":"method"})"},
      {"PUT", "/api/neighbors", "", 405, R"({"error":"method"})"},
      {"GET", "/api/channels/abc", "", 405, R"({"error":"method"})"},
      {"POST", "/api/moderation/ban", "{not json", 400, R"({"error":"bad json"})"},
      {"POST", "/api/moderation/ban", "", 400, R"({"error":"bad json"})"},
      {"POST", "/api/moderation/kick", R"({"pubkey":5})", 400, R"({"error":"bad json"})"},
      {"DELETE", "/api/moderation/ban/", "", 400, R"({"error":"missing pubkey"})"},
      {"DELETE", "/api/handles/", "", 400, R"({"error":"missing handle"})"},
      {"DELETE", "/api/channels/", "", 400, R"({"error":"missing channel id"})"},
      {"DELETE", "/api/neighbors/", "", 400, R"({"error":"missing peer id"})"},
      {"GET", "/api/nothing-here", "", 404, R"({"error":"not found"})"},
      {"GET", "/api/neighbors/suggestions", "", 503, R"({"error":"unavailable: neighbors"})"},
  };
  for (const Case& c : cases) {
    Answer a = Call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, std::string(c.reply) + "\n") << c.method << " " << c.target;
  }
  // The suggestions route does reach the fake, but that method records nothing, so calls stays
  // empty for the whole table.
  EXPECT_TRUE(deps_->calls.empty());
  EXPECT_TRUE(audit_->entries.empty());
}

// Each mutation must call its operation with the right arguments, answer ok and leave exactly one
// audit entry. The spellings "PUBKEY", "channelid" and "targetID" pin that body keys match without
// regard to case, and "pk%2F1" shows that the path parameter is passed on without
// percent-decoding. A ban is followed by a kick of the same key, yet the pair makes a single
// entry.
TEST_F(AdminApiTest, MutationsRunTheirOperationAndAreAudited) {
  struct Case {
    std::string_view method, target, body;
    std::vector<std::string> calls;
    std::string_view action, audit_target, detail;
  };
  const Case cases[] = {
      {"POST",
       "/api/moderation/ban",
       R"({"PUBKEY":"pk1","reason":"spam"})",
       {"ban pk1 spam", "kick pk1"},
       "ban",
       "pk1",
       "spam"},
      {"DELETE", "/api/moderation/ban/pk%2F1", "", {"unban pk%2F1"}, "unban", "pk%2F1", ""},
      {"POST",
       "/api/moderation/reports/hide",
       R"({"ChannelID":"c1","TargetID":"p1"})",
       {"hide c1 p1"},
       "hide_reported",
       "p1",
       "c1"},
      {"POST",
       "/api/moderation/reports/dismiss",
       R"({"kind":"post","channelid":"c1","targetID":"p1"})",
       {"dismiss post c1 p1"},
       "dismiss_reports",
       "p1",
       "c1"},
      {"DELETE", "/api/handles/alice", "", {"delete_handle alice"}, "delete_handle", "alice", ""},
      {"DELETE", "/api/channels/c9", "", {"delete_channel c9"}, "delete_channel", "c9", ""},
      {"POST",
       "/api/neighbors",
       R"({"multiaddr":"/ip4/127.0.0.1/tcp/1","label":"n"})",
       {"add_neighbor /ip4/127.0.0.1/tcp/1 n"},
       "add_neighbor",
       "/ip4/127.0.0.1/tcp/1",
       "n"},
      {"DELETE",
       "/api/neighbors/12D3",
       "",
       {"remove_neighbor 12D3"},
       "remove_neighbor",
       "12D3",
       ""},
  };
  for (const Case& c : cases) {
    // Both records are emptied per case, since the size check below expects one entry and not a
    // running total.
    deps_->calls.clear();
    audit_->entries.clear();
    Answer a = Call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, 200) << c.target;
    EXPECT_EQ(a.body, "{\"ok\":true}\n") << c.target;
    EXPECT_EQ(deps_->calls, c.calls) << c.target;
    // ASSERT stops the test here if the ledger is empty, because the next line indexes its first
    // element.
    ASSERT_EQ(audit_->entries.size(), 1u) << c.target;
    const audit::Entry& e = audit_->entries[0];
    EXPECT_EQ(e.kind, "action");
    EXPECT_EQ(e.action, c.action);
    EXPECT_EQ(e.target, c.audit_target);
    EXPECT_EQ(e.detail, c.detail);
    EXPECT_EQ(e.result, "ok");
    EXPECT_EQ(e.remote, "127.0.0.1:40000");
  }
}

// With fail set, a mutation answers the error text and is still audited, with result "error". The
// status depends on the route: the same error gives 500 for a ban or a channel but 400 for adding
// a neighbor.
TEST_F(AdminApiTest, FailedMutationAnswersItsStatusAndAuditsTheError) {
  deps_->fail = Error("store down");
  struct Case {
    std::string_view method, target, body;
    int status;
  };
  const Case cases[] = {
      {"POST", "/api/moderation/ban", R"({"pubkey":"pk1"})", 500},
      {"DELETE", "/api/channels/c1", "", 500},
      {"POST", "/api/neighbors", R"({"multiaddr":"bad"})", 400},
  };
  for (const Case& c : cases) {
    deps_->calls.clear();
    audit_->entries.clear();
    Answer a = Call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, "{\"error\":\"store down\"}\n") << c.target;
    ASSERT_EQ(audit_->entries.size(), 1u);
    EXPECT_EQ(audit_->entries[0].result, "error");
    EXPECT_EQ(audit_->entries[0].err, "store down");
  }
  // A ban that did not land kicks nobody.
  deps_->calls.clear();
  Call("POST", "/api/moderation/ban", R"({"pubkey":"pk1"})");
  // The body had no reason, so the recorded text ends in a space after the key. A "kick pk1" would
  // appear as a second element.
  EXPECT_EQ(deps_->calls, (std::vector<std::string>{"ban pk1 "}));
  EXPECT_EQ(Call("GET", "/api/moderation/bans").status, 500);
}

// A kick of someone who is offline is no error: it answers false and is audited with detail
// "offline". Both requests stay in the ledger, in order, for the checks at the end.
TEST_F(AdminApiTest, KickAnswersWhetherTheUserWasOnline) {
  EXPECT_EQ(Call("POST", "/api/moderation/kick", R"({"pubkey":"pk1"})").body,
            "{\"kicked\":false}\n");
  deps_->online = true;
  EXPECT_EQ(Call("POST", "/api/moderation/kick", R"({"Pubkey":"pk1"})").body,
            "{\"kicked\":true}\n");
  ASSERT_EQ(audit_->entries.size(), 2u);
  EXPECT_EQ(audit_->entries[0].detail, "offline");
  EXPECT_EQ(audit_->entries[1].detail, "online");
}

TEST_F(AdminApiTest, ReadRoutesAnswerJson) {
  EXPECT_EQ(Call("GET", "/api/queue").body, "[]\n");
  EXPECT_EQ(Call("GET", "/api/logs").body, "{\"lines\":[\"one\",\"two \\u003cb\\u003e\"]}\n");
  EXPECT_EQ(Call("GET", "/api/moderation/bans").body,
            R"([{"pubkey":"pk1","reason":"spam","bannedAt":5}])"
            "\n");
  // Lists without elements must be written as [] and not dropped or null.
  EXPECT_EQ(Call("GET", "/api/neighbors").body,
            R"({"self":{"peerID":"me","multiaddrs":[]},"neighbors":[]})"
            "\n");
  // A Basic header and a missing header both count as no credential. Together they make the 2 read
  // below, and neither leaves an audit entry.
  Call("GET", "/api/stats", "", "Basic YWRtaW46eA==");
  Call("GET", "/api/stats", "", "-");
  const std::string body = Call("GET", "/api/stats").body;
  // Parsed rather than compared as text, since just one number of this large reply matters here.
  auto stats = platform::json::Reader::Parse(body);
  ASSERT_TRUE(stats);
  uint64_t rejects = 0;
  stats->Object("auth",
                [&](platform::json::Reader& r) { r.Uint64("noCredentialRejects", &rejects); });
  EXPECT_EQ(rejects, 2u);
  EXPECT_TRUE(audit_->entries.empty());
}

// The refused first request is what the counter in the second reply reports. The newline in front
// of each searched line makes the match start at a sample and not inside a HELP or TYPE line.
TEST_F(AdminApiTest, MetricsNeedTheTokenAndCarryTheGuardsCounter) {
  EXPECT_EQ(Call("GET", "/api/metrics", "", "-").status, 401);
  Answer a = Call("GET", "/api/metrics");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("\ntalvenor_sessions_online 3\n"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("\ntalvenor_admin_no_credential_rejects_total 1\n"), std::string::npos)
      << a.body;
}

// A missing, negative or non-numeric limit becomes 200 and a large one is cut to 1000, so 5000
// arrives at the store as 1000. The case with x=1 puts the limit second in the query.
TEST_F(AdminApiTest, AuditLimitIsClampedAndNeedsAStore) {
  struct Case {
    std::string_view target;
    int limit;
  };
  for (const Case& c : {Case{"/api/audit", 200}, Case{"/api/audit?limit=10", 10},
                        Case{"/api/audit?x=1&limit=5000", 1000}, Case{"/api/audit?limit=-3", 200},
                        Case{"/api/audit?limit=ten", 200}}) {
    EXPECT_EQ(Call("GET", c.target).status, 200);
    EXPECT_EQ(audit_->last_limit, c.limit) << c.target;
  }
  // Without a store the route answers an error body. The server has to be built again, as it was
  // set up with the earlier pointer.
  audit_.reset();
  Build();
  EXPECT_EQ(Call("GET", "/api/audit").body, "{\"error\":\"audit unavailable\"}\n");
}

TEST_F(AdminApiTest, WrongTokensLockTheApiOutAndTheTokenIsNeverEchoed) {
  // The wrong token contains the correct one as its beginning, so an echo of the sent header in
  // the ledger or the log would also be caught by the searches at the end.
  const std::string wrong = "Bearer " + std::string(kToken) + "x";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Call("GET", "/api/stats", "", wrong).status, 401);
  EXPECT_EQ(Call("GET", "/api/stats").status, 200);
  // The success is audited because failures came before it. It does not reset the series, so the
  // next wrong token is the fifth and starts a lock.
  EXPECT_EQ(AuditActions(), (std::vector<std::string>{"auth_failed", "auth_failed", "auth_failed",
                                                      "auth_failed", "auth_ok"}));
  audit_->entries.clear();
  // The request that triggers the lock still gets the ordinary unauthorized reply; the 429 begins
  // with the one after it.
  Answer fifth = Call("GET", "/api/stats", "", wrong);
  EXPECT_EQ(fifth.body, "{\"error\":\"unauthorized\"}\n");
  EXPECT_EQ(AuditActions(), (std::vector<std::string>{"auth_failed", "auth_lockout"}));
  EXPECT_EQ(audit_->entries[1].detail, "1s");
  // Even the correct token is refused while the lock runs. Exactly one second is left, and
  // Retry-After says 2, so a client that waits that long comes back after the end.
  Answer locked = Call("GET", "/api/stats");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, "{\"error\":\"too many attempts\"}\n");
  EXPECT_EQ(locked.retry_after, "2");
  // The lock ends at the very instant it names, so moving the clock by exactly one second is
  // enough.
  now_ += std::chrono::seconds(1);
  EXPECT_EQ(Call("GET", "/api/stats").status, 200);
  EXPECT_EQ(AuditActions().back(), "auth_ok");
  for (const auto& e : audit_->entries) {
    EXPECT_EQ(audit::Encode(e).find(kToken), std::string::npos);
  }
  // The sink writes log_ under this mutex, so the search holds it as well.
  std::lock_guard lock(log_mu_);
  EXPECT_EQ(log_.find(kToken), std::string::npos);
}

// The Host check covers static files as well as the API, and the port plays no part in it. Files
// need no token, "/" serves the index page, and none of these requests raises the no-credential
// counter.
TEST_F(AdminApiTest, HostGuardAndStaticFiles) {
  EXPECT_EQ(Call("GET", "/api/stats", "", "", "evil.example").body, "{\"error\":\"bad host\"}\n");
  EXPECT_EQ(Call("GET", "/", "", "-", "evil.example").status, 403);
  Answer index = Call("GET", "/", "", "-", "localhost:1");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<html>admin</html>");
  EXPECT_EQ(Call("GET", "/missing.js", "", "-").status, 404);
  // "/api" itself is no API path: it is looked up among the files.
  EXPECT_EQ(Call("GET", "/api", "", "-").status, 404);
  EXPECT_EQ(server_->limiter().no_credential(), 0u);
}

}  // namespace
}  // namespace talvenor::adminapi
