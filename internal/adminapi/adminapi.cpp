/*
 * Answers the operator's HTTP requests. Serve checks the Host header, then sends "/api/" paths
 * through Api and the rest to the in-memory files. Api applies the lock-out and token checks, then
 * passes owned copies of path, method, body, remote and query to Route, which picks an operation
 * on Deps. State-changing operations other than a kick end in Mutate, which writes one ledger
 * entry and derives the reply from the same outcome. The limiter is shared by all requests: it
 * decides lock-outs and supplies the no-credential count shown in the stats and metrics.
 */
#include "internal/adminapi/adminapi.h"

#include <charconv>

#include "platform/crypto/crypto.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace talvenor::adminapi {

namespace http = platform::http;
namespace json = platform::json;
using platform::Error;

// One static object built on the first call; FailureStatus tests errors against it with Is, so
// Deps operations signal a lacking facility through this sentinel rather than by its text.
const Error& ErrUnavailable() {
  static const Error e = Error::Sentinel("unavailable");
  return e;
}

namespace {

constexpr std::string_view kApiPrefix = "/api/";
constexpr std::string_view kBearer = "Bearer ";
constexpr int kAuditMaxLimit = 1000;

http::Reply JsonReply(int status, std::string body) {
  body += '\n';
  return http::Reply{.status = status, .content_type = "application/json", .body = std::move(body)};
}

http::Reply ErrorReply(int status, std::string_view text) {
  return JsonReply(status, json::Writer().String("error", text).Text());
}

http::Reply OkReply() { return JsonReply(200, R"({"ok":true})"); }

// Operation failures keep their own status, except a facility the node lacks.
int FailureStatus(const Error& err, int error_status) {
  return err.Is(ErrUnavailable()) ? 503 : error_status;
}

std::string RemoteText(const platform::asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Takes the first "limit=" pair and ignores later ones. For "a=1&limit=50" the loop drops "a=1",
// then reads 50. "limit=5000" is cut to 1000, and a missing, zero or negative limit gives the
// default.
int AuditLimit(std::string_view query) {
  std::string_view value;
  bool found = false;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.starts_with("limit=")) {
      value = pair.substr(6);
      found = true;
      break;
    }
  }
  int limit = 0;
  if (found) {
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), limit);
    // The whole value must be a number: "50x" stops before the x and counts as no limit. A number
    // too large for int sets ec, so it gives the default and not the maximum.
    if (ec != std::errc() || end != value.data() + value.size()) limit = 0;
  }
  if (limit <= 0) return audit::kDefaultLimit;
  return std::min(limit, kAuditMaxLimit);
}

// The body's fields, matched without regard to letter case.
struct Body {
  std::string pubkey, reason, channel_id, target_id, kind, multiaddr, label;
};

// Nullopt covers both text that does not parse and a reader that is no longer ok after the fields;
// ok is read once, after the last field, so one check serves all seven. Route turns nullopt into
// 400 before any operation runs.
std::optional<Body> ParseBody(std::string_view text) {
  auto r = json::Reader::Parse(text, kMaxBodyBytes);
  if (!r) return std::nullopt;
  Body b;
  r->String("Pubkey", &b.pubkey);
  r->String("Reason", &b.reason);
  r->String("ChannelID", &b.channel_id);
  r->String("TargetID", &b.target_id);
  r->String("Kind", &b.kind);
  r->String("Multiaddr", &b.multiaddr);
  r->String("Label", &b.label);
  if (!r->ok()) return std::nullopt;
  return b;
}

}  // namespace

// The guard and the limiter are built from config_, not from the parameter, which has been moved
// from by then. This relies on config_ being declared before them in the class, since members are
// initialised in declaration order.
Server::Server(ServerConfig config)
    : config_(std::move(config)),
      host_guard_(config_.addr, config_.allowed_hosts),
      limiter_(config_.now) {}

// Interface paths get a limit of 0 because Static looks only at the path and has no use for a
// body.
size_t Server::BodyLimit(const http::ServerRequest& request) {
  return request.path().starts_with(kApiPrefix) ? kMaxBodyBytes : 0;
}

Task<http::Outcome> Server::Serve(http::ServerRequest request) {
  const auto host = request.Header("Host");
  // A request without a Host header is judged as an empty name, so the guard decides that case
  // too. The check comes before the path is looked at and therefore covers the interface files as
  // well as the API.
  if (!host_guard_.Allows(host.value_or(""))) co_return ErrorReply(403, "bad host");
  if (request.path().size() > 4 && request.path().starts_with(kApiPrefix)) {
    http::Reply reply = co_await Api(request);
    co_return reply;
  }
  co_return Static(request.path());
}

Task<http::Reply> Server::Api(http::ServerRequest request) {
  // The lock-out is tested before the token, so even the right token gets 429 until the lock ends.
  if (auto left = limiter_.Locked()) {
    // The cast drops the fraction, so one second is added to keep the client from retrying early:
    // 29.4 s left is announced as 30, and 0.3 s as 1 instead of 0.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*left).count() + 1;
    http::Reply reply = ErrorReply(429, "too many attempts");
    reply.headers.emplace_back("Retry-After", std::to_string(secs));
    co_return reply;
  }
  std::string remote = RemoteText(request.remote());
  const std::string_view auth = request.Header("Authorization").value_or("");
  // The scheme is matched exactly, including case and the space, so "bearer x" counts as no
  // credential and does not move the caller towards a lock-out.
  if (!auth.starts_with(kBearer)) {
    limiter_.CountNoCredential();
    co_return ErrorReply(401, "unauthorized");
  }
  if (!platform::crypto::ConstantTimeEqual(auth.substr(kBearer.size()), config_.token)) {
    // Fail returns a duration when this attempt brings on a lock-out. The failure is recorded
    // first and the lock-out second, so the ledger shows cause before effect. The reply is still
    // 401; the 429 starts with the next request.
    const auto lock = limiter_.Fail();
    Record({.kind = std::string(audit::kKindAuth),
            .action = "auth_failed",
            .result = "error",
            .remote = remote});
    if (lock) {
      Record({.kind = std::string(audit::kKindAuth),
              .action = "auth_lockout",
              .detail = DurationText(*lock),
              .result = "error",
              .remote = remote});
    }
    co_return ErrorReply(401, "unauthorized");
  }
  // Succeed says whether this success is worth an entry, so the ledger need not gain an auth_ok
  // line for each authorised request.
  if (limiter_.Succeed()) {
    Record({.kind = std::string(audit::kKindAuth),
            .action = "auth_ok",
            .result = "ok",
            .remote = remote});
  }
  std::string_view target = request.message().target();
  size_t q = target.find('?');
  std::string query(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  http::Reply reply =
      co_await Route(std::string(request.path()), std::string(request.message().method_string()),
                     request.TakeBody(), std::move(remote), std::move(query));
  co_return reply;
}

// The parameters are strings by value because this is a coroutine: they live in its frame and stay
// valid across the co_await on neighbour operations. Exact paths are tried first, then routes with
// a body, then the prefix table, and what is left gets 404.
Task<http::Reply> Server::Route(std::string path, std::string method, std::string body,
                                std::string remote, std::string query) {
  // Deps must be set before serving; unlike the ledger, it has no null case.
  Deps& deps = *config_.deps;
  const bool get = method == "GET";
  const bool post = method == "POST";
  const bool del = method == "DELETE";
  auto rest_of = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (!path.starts_with(prefix)) return std::nullopt;
    return std::string_view(path).substr(prefix.size());
  };

  if (path == "/api/stats") {
    Snapshot snap = deps.Stats();
    snap.no_credential_rejects = limiter_.no_credential();
    co_return JsonReply(200, ToJson(snap));
  }
  if (path == "/api/metrics") {
    std::vector<Metric> metrics = deps.Metrics();
    // The same limiter count that "/api/stats" reports, appended here because the sources behind
    // Deps do not know it.
    metrics.push_back({"talvenor_admin_no_credential_rejects_total",
                       "Admin API requests that came without a bearer token.",
                       "counter",
                       {},
                       static_cast<double>(limiter_.no_credential())});
    co_return http::Reply{.status = 200,
                          .content_type = "text/plain; version=0.0.4; charset=utf-8",
                          .body = PrometheusText(metrics)};
  }
  if (path == "/api/clients") co_return JsonReply(200, ListJson(deps.Clients()));
  if (path == "/api/queue") co_return JsonReply(200, ListJson(deps.Queue()));
  if (path == "/api/users") co_return JsonReply(200, ListJson(deps.Users()));
  if (path == "/api/logs") {
    co_return JsonReply(200, json::Writer().StringList("lines", deps.Logs()).Text());
  }
  if (path == "/api/audit") {
    if (!get) co_return ErrorReply(405, "method");
    if (!config_.audit) co_return ErrorReply(503, "audit unavailable");
    auto entries = config_.audit->List(AuditLimit(query));
    if (!entries) co_return ErrorReply(500, entries.error().message());
    co_return JsonReply(200, "{\"entries\":" + ListJson(*entries) + "}");
  }
  if (path == "/api/moderation/bans") {
    auto bans = deps.Bans();
    if (!bans) co_return ErrorReply(500, bans.error().message());
    co_return JsonReply(200, ListJson(*bans));
  }
  if (path == "/api/moderation/reports") {
    auto reports = deps.Reports();
    if (!reports) co_return ErrorReply(500, reports.error().message());
    co_return JsonReply(200, ListJson(*reports));
  }
  if (path == "/api/neighbors/suggestions") {
    auto suggestions = deps.NeighborSuggestions();
    if (!suggestions) {
      co_return ErrorReply(FailureStatus(suggestions.error(), 500), suggestions.error().message());
    }
    co_return JsonReply(200, json::Writer().StringList("suggestions", *suggestions).Text());
  }

  // Routes with a body.
  const bool has_body_route = path == "/api/moderation/ban" ||
                              path == "/api/moderation/reports/hide" ||
                              path == "/api/moderation/reports/dismiss" ||
                              path == "/api/moderation/kick" || (path == "/api/neighbors" && post);
  // The neighbours path belongs here only for POST. A GET falls through to the listing below,
  // where other methods get 405.
  if (has_body_route) {
    if (!post) co_return ErrorReply(405, "method");
    auto b = ParseBody(body);
    if (!b) co_return ErrorReply(400, "bad json");
    if (path == "/api/moderation/ban") {
      Status st = deps.Ban(b->pubkey, b->reason);
      // The user is disconnected only once the ban has succeeded; a failed ban leaves the
      // connections open. The result of the kick is dropped, so reply and ledger speak of the ban
      // alone.
      if (st) deps.Kick(b->pubkey);
      co_return Mutate("ban", b->pubkey, b->reason, 500, st, remote);
    }
    if (path == "/api/moderation/reports/hide") {
      // The operation runs while the arguments are evaluated, so Mutate receives a finished
      // outcome. The entry's detail carries the channel id.
      co_return Mutate("hide_reported", b->target_id, b->channel_id, 500,
                       deps.HideReported(b->channel_id, b->target_id), remote);
    }
    if (path == "/api/moderation/reports/dismiss") {
      co_return Mutate("dismiss_reports", b->target_id, b->channel_id, 500,
                       deps.DismissReports(b->kind, b->channel_id, b->target_id), remote);
    }
    if (path == "/api/moderation/kick") {
      // Kicking a user who is not connected is no error: the entry says "ok" with detail "offline"
      // and the reply is 200 with kicked false. That extra field is why this route does not go
      // through Mutate.
      const bool kicked = deps.Kick(b->pubkey);
      Record({.kind = std::string(audit::kKindAction),
              .action = "kick",
              .target = b->pubkey,
              .detail = kicked ? "online" : "offline",
              .result = "ok",
              .remote = remote});
      co_return JsonReply(200, json::Writer().Bool("kicked", kicked).Text());
    }
    // Only POST "/api/neighbors" gets this far. Its failures answer 400 instead of 500, except
    // ErrUnavailable, which still becomes 503.
    Status st = co_await deps.AddNeighbor(b->multiaddr, b->label);
    co_return Mutate("add_neighbor", b->multiaddr, b->label, 400, st, remote);
  }
  if (path == "/api/neighbors") {
    if (!get) co_return ErrorReply(405, "method");
    auto n = deps.Neighbors();
    if (!n) co_return ErrorReply(FailureStatus(n.error(), 500), n.error().message());
    co_return JsonReply(200, ToJson(*n));
  }

  // Routes with a path parameter, taken raw.
  struct Subtree {
    std::string_view prefix, action, missing;
  };
  // Each prefix ends in a slash, so "/api/neighbors" itself never matches.
  // "/api/neighbors/suggestions" would match, which is why its exact route must stay above. The
  // action is both the ledger name and the key for the branches below; the last branch takes
  // whatever is not named, so a new row needs its own branch.
  static constexpr Subtree kSubtrees[] = {
      {"/api/moderation/ban/", "unban", "missing pubkey"},
      {"/api/handles/", "delete_handle", "missing handle"},
      {"/api/channels/", "delete_channel", "missing channel id"},
      {"/api/neighbors/", "remove_neighbor", "missing peer id"},
  };
  for (const Subtree& s : kSubtrees) {
    auto rest = rest_of(s.prefix);
    if (!rest) continue;
    // The method is checked before the parameter: GET "/api/handles/" gives 405, DELETE on the
    // same path 400. DELETE "/api/handles/a/b" passes "a/b" whole.
    if (!del) co_return ErrorReply(405, "method");
    if (rest->empty()) co_return ErrorReply(400, s.missing);
    std::string param(*rest);
    Status st;
    if (s.action == "unban") {
      st = deps.Unban(param);
    } else if (s.action == "delete_handle") {
      st = deps.DeleteHandle(param);
    } else if (s.action == "delete_channel") {
      st = deps.DeleteChannel(param);
    } else {
      st = co_await deps.RemoveNeighbor(param);
    }
    co_return Mutate(s.action, param, "", 500, st, remote);
  }
  co_return ErrorReply(404, "not found");
}

// Failed operations are recorded too, with the error text in err, and the entry is written before
// the reply is built.
http::Reply Server::Mutate(std::string_view action, std::string_view target,
                           std::string_view detail, int error_status, const Status& outcome,
                           std::string_view remote) {
  audit::Entry entry{.kind = std::string(audit::kKindAction),
                     .action = std::string(action),
                     .target = std::string(target),
                     .detail = std::string(detail),
                     .result = outcome ? "ok" : "error",
                     .remote = std::string(remote)};
  if (!outcome) entry.err = outcome.error().message();
  Record(std::move(entry));
  if (!outcome) {
    return ErrorReply(FailureStatus(outcome.error(), error_status), outcome.error().message());
  }
  return OkReply();
}

// Without a ledger this does nothing. A ledger that fails is only logged, so the operation and its
// reply stand. The action is copied first because the entry is moved away before the log line
// needs it.
void Server::Record(audit::Entry entry) {
  if (!config_.audit) return;
  const std::string action = entry.action;
  if (auto st = config_.audit->Record(std::move(entry)); !st) {
    platform::log::Printf("admin: audit record %s: %s", action.c_str(), st.error().c_str());
  }
}

// The path is a plain key into the configured map and never reaches a file system, so only exact
// matches are served.
http::Reply Server::Static(std::string_view path) const {
  if (path == "/") path = "/index.html";
  auto it = config_.files.find(path);
  if (it == config_.files.end()) {
    return http::Reply{
        .status = 404, .content_type = "text/plain; charset=utf-8", .body = "404 page not found\n"};
  }
  return http::Reply{
      .status = 200, .content_type = it->second.content_type, .body = std::string(it->second.body)};
}

// Works on self, not on this, and hands self over to the HTTP server as its handler. The address
// is copied beforehand because self is empty after the move and the log line still needs it. An
// address that does not resolve or a failed listen returns its error without logging.
Result<std::unique_ptr<http::Server>> Server::ListenAndServe(platform::runtime::IoPool& pool,
                                                             std::shared_ptr<Server> self) {
  auto endpoint = http::ResolveListenAddress(self->config_.addr);
  if (!endpoint) return endpoint.error();
  http::ServerOptions options;
  options.header_timeout = std::chrono::seconds(10);
  options.name = "admin";
  const std::string addr = self->config_.addr;
  auto server = http::Server::Listen(*endpoint, pool, std::move(self), options);
  if (!server) return server.error();
  platform::log::Printf("admin UI listening on http://%s (bearer-protected)", addr.c_str());
  return server;
}

}  // namespace talvenor::adminapi
