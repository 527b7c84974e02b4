// The operator's admin HTTP service: a JSON API under "/api/" behind a bearer token, and the
// embedded web interface at every other path.
//
// Pipeline: the Host guard (403 {"error":"bad host"}), then for "/api/..." the bearer guard (429
// during a lock-out, 401 for a missing or wrong token; wrong tokens are audited and counted
// towards the lock-out, requests without a bearer token only counted), then the route table.
// Every state-changing route runs its operation, records an "action" entry in the audit ledger and
// answers {"ok":true} or its error status with {"error": text}.
//
// The token is compared in constant time and never logged, audited or echoed.
//
// Threads: Serve runs on the connection's context; Deps operations and the ledger are called from
// there and synchronise themselves.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adminapi/guards.h"
#include "internal/adminapi/metrics.h"
#include "internal/adminapi/views.h"
#include "internal/audit/audit.h"
#include "platform/errors/errors.h"
#include "platform/http/server.h"
#include "platform/runtime/runtime.h"

namespace talvenor::adminapi {

using platform::Error;
using platform::Result;
using platform::Status;
using platform::Task;

// A facility this node does not run (no neighbour manager yet): "<what> unavailable", answered
// 503.
const Error& ErrUnavailable();

// The operations behind the routes.
class Deps {
 public:
  virtual ~Deps() = default;
  virtual Task<Status> AddNeighbor(std::string multiaddr, std::string label) = 0;
  virtual Status Ban(std::string_view pubkey, std::string_view reason) = 0;
  virtual Result<std::vector<BanView>> Bans() = 0;
  virtual std::vector<ClientView> Clients() = 0;
  virtual Status DeleteChannel(std::string_view id) = 0;
  virtual Status DeleteHandle(std::string_view username) = 0;
  virtual Status DismissReports(std::string_view kind, std::string_view channel_id,
                                std::string_view target_id) = 0;
  virtual Status HideReported(std::string_view channel_id, std::string_view target_id) = 0;
  // Closes every connection of the user; true when there was one.
  virtual bool Kick(std::string_view pubkey) = 0;
  // The log ring, oldest first.
  virtual std::vector<std::string> Logs() = 0;
  virtual Result<std::vector<std::string>> NeighborSuggestions() = 0;
  virtual Result<NeighborsResponse> Neighbors() = 0;
  virtual std::vector<QueueEntry> Queue() = 0;
  virtual Task<Status> RemoveNeighbor(std::string peer_id) = 0;
  virtual Result<std::vector<ReportView>> Reports() = 0;
  // Everything but no_credential_rejects, which the service fills in.
  virtual Snapshot Stats() = 0;
  virtual Status Unban(std::string_view pubkey) = 0;
  virtual std::vector<UserEntry> Users() = 0;
  // The samples of "/api/metrics", from whichever sources the node runs.
  virtual std::vector<Metric> Metrics() = 0;
};

// One file of the embedded interface.
struct StaticFile {
  std::string content_type;
  std::string_view body;
};

struct ServerConfig {
  std::string addr;           // listen address, also a name the Host guard allows
  std::string allowed_hosts;  // the raw "admin-allowed-hosts" setting
  std::string token;          // a secret
  std::shared_ptr<Deps> deps;
  std::shared_ptr<audit::AuditStore> audit;  // may be null: "/api/audit" answers 503
  // The interface files by path ("/index.html", "/assets/app.js", ...); "/" serves
  // "/index.html".
  std::map<std::string, StaticFile, std::less<>> files;
  // Tests move the limiter's clock.
  std::function<Limiter::Clock::time_point()> now;
};

// The largest request body the API reads.
inline constexpr size_t kMaxBodyBytes = 64 << 10;

class Server : public platform::http::Handler {
 public:
  explicit Server(ServerConfig config);

  size_t BodyLimit(const platform::http::ServerRequest& request) override;
  Task<platform::http::Outcome> Serve(platform::http::ServerRequest request) override;

  // Binds and serves on the pool; logs "admin UI listening on http://<addr> (bearer-protected)".
  Result<std::unique_ptr<platform::http::Server>> ListenAndServe(platform::runtime::IoPool& pool,
                                                                 std::shared_ptr<Server> self);

  const Limiter& limiter() const { return limiter_; }

 private:
  Task<platform::http::Reply> Api(platform::http::ServerRequest request);
  Task<platform::http::Reply> Route(std::string path, std::string method, std::string body,
                                    std::string remote, std::string query);
  platform::http::Reply Static(std::string_view path) const;
  // Runs the outcome of a state-changing operation through the ledger and into its reply.
  platform::http::Reply Mutate(std::string_view action, std::string_view target,
                               std::string_view detail, int error_status, const Status& outcome,
                               std::string_view remote);
  void Record(audit::Entry entry);

  ServerConfig config_;
  HostGuard host_guard_;
  Limiter limiter_;
};

}  // namespace talvenor::adminapi
