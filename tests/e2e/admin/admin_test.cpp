// The admin API of the real node: the guards, every route, the ban reaching a connected client,
// and the audit ledger's cap and fair listing.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <filesystem>
#include <map>
#include <thread>

#include "internal/audit/audit.h"
#include "platform/asio/asio.h"
#include "platform/json/json.h"
#include "platform/kv/kv.h"
#include "tests/support/client.h"
#include "tests/support/process/node.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
namespace asio = platform::asio;
namespace proc = tests::process;
namespace json = platform::json;
using testsupport::Client;
using testsupport::Identity;

// The node gets this through its environment. TearDown searches the node's log for the same text,
// so it has to be distinctive enough not to turn up there by chance.
constexpr std::string_view kToken = "e2e-admin-token-7f3a";

// A status of 0 means that no complete response head arrived, whether the connection failed or the
// server closed it early.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One request on its own connection, written by hand so that every header (Host, Authorization)
// is exactly what the test says.
Answer Send(int port, std::string_view method, std::string_view target,
            std::string_view auth = "bearer", std::string_view body = "",
            std::string_view host = "127.0.0.1") {
  // Only blocking calls are made on the socket, so the context is never run.
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
  if (ec) return {};
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (!host.empty()) req += "Host: " + std::string(host) + "\r\n";
  // The word "bearer" stands for the correct token and an empty string leaves the header out. Any
  // other text is sent as it is, which is how tests pass a wrong token or another scheme.
  if (auth == "bearer") {
    req += "Authorization: Bearer " + std::string(kToken) + "\r\n";
  } else if (!auth.empty()) {
    req += "Authorization: " + std::string(auth) + "\r\n";
  }
  if (!body.empty()) req += "Content-Type: application/json\r\n";
  // The loop below reads until the server closes, so without "Connection: close" it would wait on
  // a connection kept alive.
  req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  req += body;
  asio::write(sock, asio::buffer(req), ec);
  std::string raw;
  std::array<char, 4096> buf;
  for (;;) {
    size_t n = sock.read_some(asio::buffer(buf), ec);
    // Appended before ec is looked at; the end of the stream also arrives as an error and ends the
    // loop.
    raw.append(buf.data(), n);
    if (ec) break;
  }
  Answer a;
  size_t head_end = raw.find("\r\n\r\n");
  // In "HTTP/1.1 200" the code sits at offsets 9 to 11, so a usable answer has at least 12 bytes.
  if (head_end == std::string::npos || raw.size() < 12) return a;
  a.status = std::stoi(raw.substr(9, 3));
  std::string_view head(raw.data(), head_end);
  // pos stays on the line break in front of the next header line, starting with the one that ends
  // the status line. The head was cut before the blank line, so the last header has no break after
  // it and runs to the end of the view.
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    size_t next = head.find("\r\n", pos + 2);
    std::string_view line =
        head.substr(pos + 2, next == std::string_view::npos ? next : next - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      // Tests look names up in lower case, whatever case the server writes. The cast to unsigned
      // char is needed because std::tolower is undefined for negative values.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // A repeated header keeps its last value.
      a.headers[name] = std::string(value);
    }
    pos = next;
  }
  // Taken exactly as it came over the connection, so a chunked answer would still contain its
  // chunk sizes.
  a.body = raw.substr(head_end + 4);
  return a;
}

// Gives each test its own node, data directory and admin port. Tests call StartNode themselves
// because some pass arguments or write into the data directory first. TearDown then demands a
// clean exit from whatever node is still held.
class AdminE2E : public ::testing::Test {
 protected:
  void StartNode(std::vector<std::string> extra_args = {}) {
    // The port is chosen before the start because it goes onto the node's command line. It is kept
    // because the request helpers address the node by it.
    admin_port_ = proc::FreeTcpPort();
    node_ = StartAdminNode(dir_, admin_port_, std::move(extra_args));
  }

  // A node with its admin service on admin_port, storing under dir; ready once the service
  // listens (process nullptr and a test failure otherwise).
  static proc::RunningNode StartAdminNode(proc::TempDir& dir, int admin_port,
                                          std::vector<std::string> extra_args = {}) {
    std::vector<std::string> args = {"--admin-addr", "127.0.0.1:" + std::to_string(admin_port)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    proc::RunningNode node = proc::StartNode(
        TALVENOR_NODE_BIN, dir.path(),
        {.args = args,
         .env = {{"STORAGE_PATH", dir.Path("data")}, {"ADMIN_TOKEN", std::string(kToken)}}});
    // This function returns a value, so it cannot use a fatal ASSERT; callers that need the node
    // must check the process pointer.
    EXPECT_NE(node.process, nullptr) << node.error;
    // Requests sent before the listener is up would be refused, so the start counts as done only
    // once this line appears.
    if (node.process && !node.process->WaitForLine("admin UI listening on http://", 30s)) {
      ADD_FAILURE() << node.process->Stderr();
      // Leaves the pointer null, which callers test and which makes TearDown skip a node that did
      // not come up.
      node.process.reset();
    }
    return node;
  }

  void TearDown() override {
    // Null after a failed start, and also when a test has stopped the node itself and reset the
    // pointer.
    if (node_.process) {
      EXPECT_EQ(node_.process->Stop(20s), 0) << node_.process->Stderr();
      // Searched after the stop, so output written during shutdown is covered too.
      EXPECT_EQ(node_.process->Stderr().find(kToken), std::string::npos);
    }
  }

  Answer Api(std::string_view method, std::string_view target, std::string_view body = "") {
    return Send(admin_port_, method, target, "bearer", body);
  }

  // The audit listing as (kind, action, detail) triples, newest first.
  std::vector<std::string> AuditLines(int limit = 200) {
    Answer a = Api("GET", "/api/audit?limit=" + std::to_string(limit));
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> out;
    auto r = json::Reader::Parse(a.body);
    if (!r) return out;
    r->ObjectList("entries", [&](size_t, json::Reader& e) {
      std::string kind, action, detail, result;
      e.String("kind", &kind);
      e.String("action", &action);
      e.String("detail", &detail);
      e.String("result", &result);
      // Four fields joined by single spaces. An empty detail therefore leaves two spaces in a row,
      // as in "auth auth_ok  ok", and expected lines must be written that way.
      out.push_back(kind + " " + action + " " + detail + " " + result);
    });
    return out;
  }

  uint64_t NoCredentialRejects() {
    // This request carries the right token, so reading the counter does not raise it.
    Answer a = Api("GET", "/api/stats");
    auto r = json::Reader::Parse(a.body);
    uint64_t n = 0;
    if (r) r->Object("auth", [&](json::Reader& x) { x.Uint64("noCredentialRejects", &n); });
    return n;
  }

  // Declared before node_ and so destroyed after it: the directory outlives the process that
  // writes into it.
  proc::TempDir dir_;
  proc::RunningNode node_;
  int admin_port_ = 0;
};

TEST_F(AdminE2E, WrongTokensLockOutAndTheSuccessAfterIsAuditedOnce) {
  StartNode();
  const std::string wrong = "Bearer not-the-token";
  // A success follows each of the four failures, yet the fifth failure still locks. A correct
  // token in between must therefore not reset the failure count.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Send(admin_port_, "GET", "/api/stats", wrong).status, 401);
    EXPECT_EQ(Api("GET", "/api/stats").status, 200) << "no lock after " << i + 1;
  }
  // The failure that triggers the lock still gets the ordinary 401. The lock shows from the next
  // request on, and holds even for the correct token.
  Answer fifth = Send(admin_port_, "GET", "/api/stats", wrong);
  EXPECT_EQ(fifth.status, 401);
  EXPECT_EQ(fifth.body, "{\"error\":\"unauthorized\"}\n");
  Answer locked = Api("GET", "/api/stats");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, "{\"error\":\"too many attempts\"}\n");
  ASSERT_TRUE(locked.headers.contains("retry-after"));
  // A lock shorter than a second must not be announced as 0, which would invite an immediate
  // retry.
  EXPECT_GE(std::stoi(locked.headers["retry-after"]), 1);

  std::this_thread::sleep_for(1100ms);  // the 1-second lock runs out
  Answer after = Api("GET", "/api/stats");
  ASSERT_EQ(after.status, 200) << after.body;
  // A second success in a row must leave no audit line; neither may the request AuditLines itself
  // sends.
  EXPECT_EQ(Api("GET", "/api/stats").status, 200);

  std::vector<std::string> auth;
  for (const std::string& line : AuditLines()) {
    if (line.starts_with("auth ")) auth.push_back(line);
  }
  // Newest first: the one success after the lock, the lock-out with the fifth failure, and each
  // success that followed a failure.
  const std::vector<std::string> want = {
      "auth auth_ok  ok",        "auth auth_lockout 1s error", "auth auth_failed  error",
      "auth auth_ok  ok",        "auth auth_failed  error",    "auth auth_ok  ok",
      "auth auth_failed  error", "auth auth_ok  ok",           "auth auth_failed  error",
      "auth auth_ok  ok",        "auth auth_failed  error",
  };
  // Read from the end: four pairs of a failure and a success, the fifth failure, its lock-out and
  // the success after the wait, eleven lines in all. The request answered with 429 adds none.
  EXPECT_EQ(auth, want);
}

TEST_F(AdminE2E, OtherSchemesAreCountedNotAuditedAndHostsAreChecked) {
  StartNode();
  EXPECT_EQ(Send(admin_port_, "GET", "/api/stats", "Basic YWRtaW46c2VjcmV0").status, 401);
  EXPECT_EQ(Send(admin_port_, "GET", "/api/stats", "").status, 401);
  // Another scheme and a missing header both count as carrying no credential. They raise this
  // counter to 2 and leave the ledger empty, unlike a wrong bearer token.
  EXPECT_EQ(NoCredentialRejects(), 2u);
  EXPECT_TRUE(AuditLines().empty());

  struct Case {
    std::string_view host;
    int status;
  };
  for (const Case& c :
       {Case{"LOCALHOST:1234", 200}, Case{"localhost", 200}, Case{"127.0.0.1:9", 200},
        Case{"[::1]:8768", 200}, Case{"evil.example", 403}, Case{"127.0.0.2", 403}}) {
    Answer a = Send(admin_port_, "GET", "/api/stats", "bearer", "", c.host);
    EXPECT_EQ(a.status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(a.body, "{\"error\":\"bad host\"}\n");
    }
  }
}

TEST_F(AdminE2E, InterfaceFilesAreServedFromTheBinary) {
  StartNode();
  struct Case {
    std::string_view target;
    int status;
    std::string_view type, contains;
  };
  for (const Case& c :
       {Case{"/", 200, "text/html; charset=utf-8", "<title>Relay Admin</title>"},
        Case{"/assets/app.js", 200, "text/javascript; charset=utf-8", "relay_admin_token"},
        Case{"/assets/app.css", 200, "text/css; charset=utf-8", "body"},
        Case{"/admin/unknown", 404, "", ""}}) {
    // Sent without a token: the page must load before anyone can sign in on it. The Host check
    // still applies, as the last request of this test shows.
    Answer a = Send(admin_port_, "GET", c.target, "");
    EXPECT_EQ(a.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(a.headers["content-type"], c.type) << c.target;
      EXPECT_NE(a.body.find(c.contains), std::string::npos) << c.target;
    }
  }
  EXPECT_EQ(Send(admin_port_, "GET", "/", "", "", "evil.example").status, 403);
}

TEST_F(AdminE2E, HostCheckCanBeTurnedOff) {
  // The asterisk accepts any Host, so the name refused in the tests above now gets 200.
  StartNode({"--admin-allowed-hosts", "*"});
  EXPECT_EQ(Send(admin_port_, "GET", "/api/stats", "bearer", "", "evil.example").status, 200);
  EXPECT_TRUE(node_.process->WaitForLine("admin: Host validation disabled", 1s));
}

TEST_F(AdminE2E, EveryRouteAnswersItsHappyPathAndItsRefusal) {
  StartNode();
  struct Case {
    std::string_view method, target, body;
    int status;
    std::string_view reply;  // empty: only the status is checked
  };
  // The rows run in order against one node, and the audit check after the loop lists their
  // operations in reverse. Moving or adding a row that performs an operation changes that list.
  const Case cases[] = {
      {"GET", "/api/clients", "", 200, "[]\n"},
      {"GET", "/api/queue", "", 200, "[]\n"},
      {"GET", "/api/users", "", 200, "[]\n"},
      {"GET", "/api/logs", "", 200, ""},
      {"GET", "/api/audit", "", 200, ""},
      {"POST", "/api/audit", "", 405, "{\"error\":\"method\"}\n"},
      {"GET", "/api/moderation/bans", "", 200, "[]\n"},
      {"GET", "/api/moderation/reports", "", 200, "[]\n"},
      {"POST", "/api/moderation/reports/hide", R"({"ChannelID":"c1","TargetID":"p1"})", 200,
       "{\"ok\":true}\n"},
      {"GET", "/api/moderation/reports/hide", "", 405, "{\"error\":\"method\"}\n"},
      {"POST", "/api/moderation/reports/dismiss",
       R"({"Kind":"post","ChannelID":"c1","TargetID":"p1"})", 200, "{\"ok\":true}\n"},
      {"POST", "/api/moderation/reports/dismiss", "[oops", 400, "{\"error\":\"bad json\"}\n"},
      {"POST", "/api/moderation/kick", R"({"pubkey":"nobody"})", 200, "{\"kicked\":false}\n"},
      {"DELETE", "/api/moderation/kick", "", 405, "{\"error\":\"method\"}\n"},
      {"DELETE", "/api/moderation/ban/", "", 400, "{\"error\":\"missing pubkey\"}\n"},
      {"DELETE", "/api/moderation/ban/nobody", "", 200, "{\"ok\":true}\n"},
      {"DELETE", "/api/handles/ghost", "", 200, "{\"ok\":true}\n"},
      {"DELETE", "/api/handles/", "", 400, "{\"error\":\"missing handle\"}\n"},
      {"DELETE", "/api/channels/no-such-channel", "", 200, "{\"ok\":true}\n"},
      {"GET", "/api/channels/x", "", 405, "{\"error\":\"method\"}\n"},
      {"DELETE", "/api/channels/", "", 400, "{\"error\":\"missing channel id\"}\n"},
      {"GET", "/api/neighbors", "", 200, ""},
      {"PATCH", "/api/neighbors", "", 405, "{\"error\":\"method\"}\n"},
      {"POST", "/api/neighbors", R"({"multiaddr":"/ip4/127.0.0.1/tcp/1","label":"x"})", 400, ""},
      {"GET", "/api/neighbors/suggestions", "", 200, "{\"suggestions\":[]}\n"},
      {"DELETE", "/api/neighbors/", "", 400, "{\"error\":\"missing peer id\"}\n"},
      {"GET", "/api/no-such-route", "", 404, ""},
  };
  for (const Case& c : cases) {
    Answer a = Api(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << ": " << a.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(a.body, c.reply) << c.method << " " << c.target;
    }
    // Holds for refusals and the unknown route as well, not just for the successes.
    EXPECT_EQ(a.headers["content-type"], "application/json") << c.target;
  }
  // The refusals ran nothing; each operation left one line.
  const std::vector<std::string> want = {
      "action add_neighbor x error", "action delete_channel  ok",
      "action delete_handle  ok",    "action unban  ok",
      "action kick offline ok",      "action dismiss_reports c1 ok",
      "action hide_reported c1 ok",
  };
  // Seven rows performed an operation. The rejected neighbour still leaves a line, marked error,
  // while wrong methods, bad JSON and missing identifiers leave none. No sign-in lines appear, as
  // no request here failed authentication.
  EXPECT_EQ(AuditLines(), want);

  Answer stats = Api("GET", "/api/stats");
  auto r = json::Reader::Parse(stats.body);
  ASSERT_TRUE(r) << stats.body;
  std::vector<std::string> names;
  std::string version;
  r->Object("process", [&](json::Reader& p) { p.String("version", &version); });
  r->ObjectList("storage", [&](size_t, json::Reader& s) {
    std::string name;
    s.String("name", &name);
    names.push_back(name);
  });
  // Sorted so that the test does not depend on the order in which stores are reported.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"audit", "bans", "channels", "groups", "media",
                                             "neighbors", "push", "reports", "users"}));
  EXPECT_EQ(version, "dev");

  Answer metrics = Api("GET", "/api/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  // The leading line break ties each sample to the start of a line, so a longer name ending the
  // same way cannot match. The 7 audit records are the seven lines checked above; the number of
  // open files varies, so its value is left out.
  for (std::string_view sample :
       {"\ntalvenor_sessions_online 0\n",
        "\n# TYPE talvenor_envelopes_delivered_live_total counter\n",
        "\ntalvenor_store_records{db=\"audit\"} 7\n", "\ntalvenor_process_open_files "}) {
    EXPECT_NE(metrics.body.find(sample), std::string::npos) << sample << "\n" << metrics.body;
  }
}

struct NeighborsPage {
  int status = 0;
  std::string self_id;
  std::vector<std::string> self_addrs;
  std::vector<std::string> peers;  // "peerID direction state" of each neighbour
};

// Takes the port as an argument, since the test below reads two nodes and the fixture knows only
// its own.
NeighborsPage ReadNeighbors(int admin_port) {
  Answer a = Send(admin_port, "GET", "/api/neighbors");
  NeighborsPage page{.status = a.status};
  auto r = json::Reader::Parse(a.body);
  // An unreadable body still returns the status, with the lists empty.
  if (!r) return page;
  r->Object("self", [&](json::Reader& s) {
    s.String("peerID", &page.self_id);
    s.StringList("multiaddrs", &page.self_addrs);
  });
  r->ObjectList("neighbors", [&](size_t, json::Reader& n) {
    std::string id, direction, state;
    n.String("peerID", &id);
    n.String("direction", &direction);
    n.String("state", &state);
    page.peers.push_back(id + " " + direction + " " + state);
  });
  return page;
}

TEST_F(AdminE2E, NeighboursAreAddedByAddressListedOnBothSidesAndRemoved) {
  StartNode();
  // Declared before the second node so that the directory is removed after its process has gone.
  proc::TempDir other_dir;
  const int other_admin = proc::FreeTcpPort();
  proc::RunningNode other = StartAdminNode(other_dir, other_admin);
  ASSERT_NE(other.process, nullptr);

  const NeighborsPage own = ReadNeighbors(admin_port_);
  const NeighborsPage theirs = ReadNeighbors(other_admin);
  ASSERT_EQ(own.status, 200);
  ASSERT_EQ(theirs.status, 200);
  ASSERT_FALSE(own.self_addrs.empty());
  ASSERT_FALSE(theirs.self_addrs.empty());
  EXPECT_TRUE(own.peers.empty());
  EXPECT_NE(own.self_id, theirs.self_id);

  // The node's own advertised address is used, so the refusal must come from recognising its own
  // peer ID and not from a malformed address.
  Answer self = Api("POST", "/api/neighbors",
                    R"({"multiaddr":")" + own.self_addrs.front() + R"(","label":"me"})");
  EXPECT_EQ(self.status, 400);
  EXPECT_EQ(self.body, "{\"error\":\"cannot add self\"}\n");

  Answer add = Api("POST", "/api/neighbors",
                   R"({"multiaddr":")" + theirs.self_addrs.front() + R"(","label":"peer"})");
  ASSERT_EQ(add.status, 200) << add.body;
  // The add answers before the announcement; the other side then stores us as asking, and our
  // entry turns active once its reply is merged.
  const std::string active = theirs.self_id + " both active";
  const std::string incoming = own.self_id + " in incoming";
  // The announcement travels in the background, so both lists are polled until they agree with the
  // expectation or 20 seconds have passed. The loop reads at least once, and the checks after it
  // report the last lists seen.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  NeighborsPage listed, seen;
  do {
    listed = ReadNeighbors(admin_port_);
    seen = ReadNeighbors(other_admin);
    if (listed.peers == std::vector{active} && seen.peers == std::vector{incoming}) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(listed.peers, std::vector{active});
  EXPECT_EQ(seen.peers, std::vector{incoming});

  Answer remove = Api("DELETE", "/api/neighbors/" + theirs.self_id);
  EXPECT_EQ(remove.status, 200) << remove.body;
  EXPECT_TRUE(ReadNeighbors(admin_port_).peers.empty());
  // The newest entry comes first, so index 0 is the removal just made.
  EXPECT_EQ(AuditLines().at(0), "action remove_neighbor  ok");

  // TearDown knows only the fixture's node, so this one is stopped and checked here.
  EXPECT_EQ(other.process->Stop(20s), 0) << other.process->Stderr();
}

TEST_F(AdminE2E, BanKicksTheUserWhoIsThenRefusedAtReconnect) {
  StartNode();
  Identity mallory = Identity::Generate();
  // node_.port is where clients connect; admin_port_ serves only the admin API.
  auto c = Client::Connect(static_cast<uint16_t>(node_.port), mallory, "phone");
  ASSERT_TRUE(c) << c.error().message();
  Answer clients = Api("GET", "/api/clients");
  EXPECT_NE(clients.body.find(mallory.pubkey), std::string::npos) << clients.body;

  Answer ban = Api("POST", "/api/moderation/ban",
                   R"({"pubkey":")" + mallory.pubkey + R"(","reason":"spam"})");
  EXPECT_EQ(ban.status, 200) << ban.body;
  // The ban must also end the session that is already open, not just stop later ones.
  EXPECT_TRUE((*c)->WaitClosed(5s));
  EXPECT_EQ(Api("GET", "/api/clients").body, "[]\n");
  Answer bans = Api("GET", "/api/moderation/bans");
  EXPECT_NE(bans.body.find(R"("reason":"spam")"), std::string::npos) << bans.body;

  // Dial only opens the connection, which leaves the sign-in to the test. That way the refusal can
  // be read as a message of its own.
  auto again = Client::Dial(static_cast<uint16_t>(node_.port));
  ASSERT_TRUE(again);
  auto answer = (*again)->Authenticate(mallory, "phone");
  // Success here means the authentication exchange went through; the ban shows in the message read
  // next.
  ASSERT_TRUE(answer);
  auto refusal = (*again)->Next();
  ASSERT_TRUE(refusal) << refusal.error().message();
  EXPECT_EQ(refusal->text, R"({"type":"error","payload":{"message":"banned"}})");

  EXPECT_EQ(Api("DELETE", "/api/moderation/ban/" + mallory.pubkey).status, 200);
  EXPECT_TRUE(Client::Connect(static_cast<uint16_t>(node_.port), mallory, "phone"));
  // Lifting the ban is the newest entry, at 0, so the ban itself is at 1.
  EXPECT_EQ(AuditLines().at(1), "action ban spam ok");
}

TEST_F(AdminE2E, MetricsScrapeReadsWithPrometheusOwnParser) {
  StartNode();
  Identity alice = Identity::Generate();
  auto c = Client::Connect(static_cast<uint16_t>(node_.port), alice, "phone");
  ASSERT_TRUE(c) << c.error().message();
  // One refused send, to be counted by its reason.
  ASSERT_TRUE((*c)->Send("send_message", "{}"));
  auto refused = (*c)->Next();
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_NE(refused->text.find("invalid_payload"), std::string::npos) << refused->text;
  // Besides being refused, this request raises the no-credential counter to the 1 expected in the
  // scrape below.
  EXPECT_EQ(Send(admin_port_, "GET", "/api/metrics", "").status, 401);
  Answer scrape = Api("GET", "/api/metrics");
  ASSERT_EQ(scrape.status, 200);

  std::string error;
  auto parser = proc::Process::Start(
      {.binary = "/usr/bin/python3",
       .args = {std::string(TALVENOR_SOURCE_DIR) + "/tests/e2e/admin/parse_metrics.py"},
       .stdin_pipe = true},
      &error);
  ASSERT_NE(parser, nullptr) << error;
  ASSERT_TRUE(parser->WriteStdin(scrape.body));
  // The end of standard input tells the parser that the scrape is complete, so it has to come
  // before the wait.
  parser->CloseStdin();
  ASSERT_EQ(parser->Wait(30s), 0) << parser->Stdout() << parser->Stderr() << scrape.body;
  const std::string samples = parser->Stdout();
  // Each line holds name, type, labels and value. Entries ending in a space accept any value,
  // since file sizes, memory and open files vary. The one online session is c, which must stay
  // open until the scrape.
  for (std::string_view want :
       {"talvenor_sessions_online gauge {} 1\n",
        "talvenor_envelopes_delivered_live_total counter {} 0\n",
        "talvenor_dht_routing_table_peers gauge {} 0\n",
        "talvenor_store_records gauge {db=bans} 0\n", "talvenor_store_file_bytes gauge {db=audit} ",
        "talvenor_process_resident_memory_bytes gauge {} ", "talvenor_process_open_files gauge {} ",
        "talvenor_admin_no_credential_rejects_total counter {} 1\n",
        "talvenor_gossip_messages_total counter {direction=in} 0\n",
        "talvenor_gossip_messages_total counter {direction=out} 0\n",
        "talvenor_send_refusals_total counter {reason=invalid_payload} 1\n"}) {
    EXPECT_NE(samples.find(want), std::string::npos) << want << "\n" << samples;
  }
}

TEST_F(AdminE2E, BrowserSignsInAndBansAConnectedClient) {
  StartNode();
  Identity mallory = Identity::Generate();
  auto c = Client::Connect(static_cast<uint16_t>(node_.port), mallory, "phone");
  ASSERT_TRUE(c) << c.error().message();
  std::string error;
  // Here "node" is the JavaScript runtime and not the server under test. The script gets the page
  // address, the token and the key to ban as arguments.
  auto browser = proc::Process::Start(
      {.binary = "node",
       .args = {std::string(TALVENOR_SOURCE_DIR) + "/tests/e2e/admin/browser/admin_ui.mjs",
                "http://127.0.0.1:" + std::to_string(admin_port_) + "/", std::string(kToken),
                mallory.pubkey}},
      &error);
  ASSERT_NE(browser, nullptr) << error;
  EXPECT_EQ(browser->Wait(120s), 0) << browser->Stdout() << browser->Stderr();
  // The effect is checked from outside the browser, on the client's connection and through the
  // API. The reason text below has to match what the script enters.
  EXPECT_TRUE((*c)->WaitClosed(5s));
  Answer bans = Api("GET", "/api/moderation/bans");
  EXPECT_NE(bans.body.find(R"("reason":"spam from e2e")"), std::string::npos) << bans.body;
}

TEST_F(AdminE2E, LedgerKeepsItsCapAndListsBothKindsFairly) {
  {
    // A ledger already at its cap of actions, with some sign-in events beside it.
    std::filesystem::create_directories(dir_.Path("data"));
    auto db = platform::kv::Db::Open(dir_.Path("data") + "/relay_audit.db", 0600, 2s, {});
    ASSERT_TRUE(db) << db.error().message();
    std::shared_ptr<platform::kv::Db> shared = std::move(*db);
    // Run before the first Put because the database was opened without naming any buckets, and the
    // entries go into the store's own.
    ASSERT_TRUE(audit::Store::NewStore(shared));
    // All entries are written in one transaction; an error returned from a Put ends the seeding
    // and fails the test.
    ASSERT_TRUE(shared->Update([](platform::kv::Txn& txn) -> platform::Status {
      auto put = [&](std::string_view bucket, std::string_view kind, uint64_t seq) {
        std::string key(8, '\0');
        // The sequence number is stored with its highest byte first, so that keys sort in numeric
        // order. 258, for example, ends in the bytes 1 and 2.
        for (int i = 0; i < 8; ++i) key[7 - i] = static_cast<char>((seq >> (8 * i)) & 0xff);
        audit::Entry e{.seq = seq,
                       .ts = 1000 + static_cast<int64_t>(seq),
                       .kind = std::string(kind),
                       .action = "seeded",
                       .result = "ok"};
        return txn.Put(bucket, key, audit::Encode(e));
      };
      for (uint64_t seq = 1; seq <= audit::kActionCap; ++seq) {
        if (auto st = put(audit::kActionsBucket, audit::kKindAction, seq); !st) return st;
      }
      // Each bucket numbers its entries from 1, so both kinds hold the same sequence numbers.
      for (uint64_t seq = 1; seq <= 20; ++seq) {
        if (auto st = put(audit::kAuthBucket, audit::kKindAuth, seq); !st) return st;
      }
      return platform::Ok();
    }));
    // Closed before the node starts, because the node opens the same file.
    shared->Close();
  }
  StartNode();
  ASSERT_EQ(Api("DELETE", "/api/handles/ghost").status, 200);  // the 5001st action

  Answer all = Api("GET", "/api/audit?limit=5000");
  auto r = json::Reader::Parse(all.body);
  ASSERT_TRUE(r);
  size_t entries = 0;
  uint64_t newest_action = 0;
  r->ObjectList("entries", [&](size_t, json::Reader& e) {
    ++entries;
    std::string kind;
    uint64_t seq = 0;
    e.String("kind", &kind);
    e.Uint64("seq", &seq);
    // Taking the maximum keeps this check independent of the listing order.
    if (kind == "action") newest_action = std::max(newest_action, seq);
  });
  // More were asked for and more are stored, so 1000 is the most one listing returns. The new
  // action's number continues from the seeded ones.
  EXPECT_EQ(entries, 1000u);
  EXPECT_EQ(newest_action, audit::kActionCap + 1);

  std::map<std::string, int> kinds;
  for (const std::string& line : AuditLines(10)) ++kinds[line.substr(0, line.find(' '))];
  // With room for ten entries each kind gets five, although the ten newest by time are all
  // actions.
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"action", 5}, {"auth", 5}}));

  Answer stats = Api("GET", "/api/stats");
  EXPECT_NE(stats.body.find(R"({"name":"audit",)"), std::string::npos);
  ASSERT_EQ(node_.process->Stop(20s), 0);
  // Keeps TearDown from stopping the node a second time. The stop itself has to come before the
  // file is opened again below.
  node_.process.reset();

  auto db = platform::kv::Db::Open(dir_.Path("data") + "/relay_audit.db", 0600, 2s,
                                   {std::string(audit::kActionsBucket)});
  ASSERT_TRUE(db);
  // One action was added to a full bucket and one was dropped, so the count is still the cap.
  EXPECT_EQ((*db)->Count(audit::kActionsBucket).value(), audit::kActionCap);
  ASSERT_TRUE((*db)->View([](platform::kv::Txn& txn) -> platform::Status {
    auto first = txn.Get(audit::kActionsBucket, std::string("\0\0\0\0\0\0\0\x01", 8));
    // The outer result says that the read worked and the inner one that the key is absent. The key
    // is sequence number 1, the oldest seeded action.
    EXPECT_TRUE(first && !first->has_value()) << "the oldest entry is gone";
    return platform::Ok();
  }));
}

}  // namespace
}  // namespace talvenor
