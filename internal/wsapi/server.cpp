/*
 * Builds the client connection service, accepts its connections and ends them in order. One Core,
 * shared by the Server, the HTTP handler and the sessions, holds the settings, the request
 * handlers and the set of open connections under conns_mu. ServeConn takes a connection through
 * tracking, the handshake and the ban check to its session. Shutdown sets a flag, stops accepting
 * and closes what is tracked, then waits for the sessions to finish.
 */
#include "internal/wsapi/server.h"

#include <exception>
#include <utility>
#include <vector>

#include "internal/router/router.h"
#include "internal/wsapi/detail/core.h"
#include "internal/wsapi/detail/handlers.h"
#include "internal/wsapi/detail/receive_budget.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace talvenor::wsapi {
namespace {

using asio::ip::tcp;
using platform::Error;

constexpr std::chrono::milliseconds kShutdownWait{2000};

// However the session ends, its connection is untracked and closed.
struct ConnGuard {
  Server::Core* core;
  std::shared_ptr<SafeConn> conn;
  ~ConnGuard() {
    core->Untrack(conn);
    conn->Close();
  }
};

}  // namespace

bool Server::Core::IsBanned(std::string_view pubkey) const {
  if (!config.ban_checker) return false;
  Result<bool> banned = config.ban_checker->IsBanned(pubkey);
  if (!banned) {
    // The key is a view without a terminating zero, so its length is passed along. A failed check
    // admits the user: a broken ban list does not lock everybody out.
    platform::log::Printf("banlist check failed for %.*s: %s", static_cast<int>(pubkey.size()),
                          pubkey.data(), banned.error().c_str());
    return false;
  }
  return *banned;
}

void Server::Core::Track(const std::shared_ptr<SafeConn>& conn) {
  std::lock_guard lock(conns_mu);
  conns.insert(conn);
}

void Server::Core::Untrack(const std::shared_ptr<SafeConn>& conn) {
  std::lock_guard lock(conns_mu);
  conns.erase(conn);
  if (conns.empty()) conns_cv.notify_all();
}

bool Server::Core::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(conns_mu);
  // Returns at once when nothing is tracked, and false if connections remain when the time is up.
  return conns_cv.wait_for(lock, timeout, [this] { return conns.empty(); });
}

void Server::Core::CloseAll() {
  std::vector<std::shared_ptr<SafeConn>> open;
  {
    std::lock_guard lock(conns_mu);
    // Copies the set so that Close runs without conns_mu, which Untrack needs as connections end.
    // The copied pointers keep each connection alive meanwhile.
    open.assign(conns.begin(), conns.end());
  }
  for (auto& conn : open) conn->Close();
}

Task<void> Server::Core::ServeConn(std::shared_ptr<SafeConn> conn) {
  // Shutdown sets its flag before CloseAll copies the set. Because the connection is tracked
  // before the flag is read, either CloseAll finds it or the check below does.
  Track(conn);
  // Declared before the session, so it is destroyed after it: a connection leaves the set only
  // once its session object is gone.
  ConnGuard guard{this, conn};
  // A shutdown that ran before Track() did not see this connection.
  if (shut_down.load()) co_return;

  Result<AuthResult> auth = co_await AuthHandshake(conn, config.timing.auth_read);
  if (!auth) co_return;
  // Asked only now, because the handshake has just proved the key.
  if (IsBanned(auth->pubkey)) {
    std::string refusal = ErrorFrame("banned");
    Status st = co_await conn->WriteMessage(std::move(refusal));
    (void)st;
    co_return;
  }
  // The session gets shared ownership of the Core, which therefore outlives the Server if a
  // session does.
  Session session(shared_from_this(), conn, std::move(auth->pubkey), std::move(auth->device_id),
                  conn->RemoteAddress());
  co_await session.Run();
}

Server::Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Server::~Server() { Shutdown(); }

Result<std::unique_ptr<Server>> Server::NewServerWithConfig(ServerConfig config) {
  auto core = std::make_shared<Core>();
  // Defaults go in before the casts, since a negative limit would turn into a huge size_t. They
  // are written back to the config so that the accessors report the values in effect.
  if (config.read_limit <= 0) config.read_limit = kDefaultReadLimit;
  core->limits.read_limit = static_cast<size_t>(config.read_limit);
  core->limits.request_deadline = config.timing.request_header;
  core->limits.write_deadline = config.timing.write;
  core->limits.max_queued_writes = config.timing.max_queued_writes;
  core->limits.message_grace = config.timing.message_grace;
  core->limits.message_min_rate = config.timing.message_min_rate;
  if (config.receive_budget <= 0) config.receive_budget = kDefaultReceiveBudget;
  core->limits.receive_budget =
      std::make_shared<ReceiveBudget>(static_cast<size_t>(config.receive_budget));
  if (!config.device_lists && config.devices)
    config.device_lists = DeviceRevocationsOf(config.devices);
  core->config = std::move(config);
  // Must follow the move above: the handlers are registered from the Core's own config, and the
  // parameter has been moved from.
  RegisterHandlers(core->config, core->handlers);
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

int64_t Server::read_limit() const { return core_->config.read_limit; }

int64_t Server::receive_budget() const { return core_->config.receive_budget; }

int64_t Server::receive_budget_used() const {
  return static_cast<int64_t>(core_->limits.receive_budget->used());
}

bool Server::IsBanned(std::string_view pubkey) const { return core_->IsBanned(pubkey); }

Result<tcp::endpoint> Server::Listen(const std::string& address, platform::runtime::IoPool& pool,
                                     const asio::io_context* spare) {
  if (listening_) return Error("listen: already listening");
  auto endpoint = platform::http::ParseListenAddress(address);
  if (!endpoint) return Error("listen " + address + ": " + endpoint.error().message());
  platform::http::ServerOptions options;
  options.header_timeout = core_->limits.request_deadline;
  options.max_pending_per_address = core_->config.max_unauthenticated_per_address;
  options.name = "wsapi";
  options.spare_context = spare;
  auto http = platform::http::Server::Listen(*endpoint, pool, NewHttpHandler(core_->limits, core_),
                                             std::move(options));
  if (!http) {
    // The log names the reason alone, not the step that failed.
    const Error* reason = http.error().Cause();
    return Error("listen tcp " + address + ": " +
                 (reason != nullptr ? reason->message() : http.error().message()));
  }
  // Set only on success, so a failed Listen may be tried again.
  listening_ = true;
  // Shutdown asks this pool about the calling thread, so the pool must still exist when the first
  // Shutdown runs, be it from the destructor.
  pool_ = &pool;
  http_ = std::move(*http);
  return http_->local_endpoint();
}

void Server::Shutdown() {
  // Only the first caller does the work; a later or concurrent one returns immediately without
  // waiting for the sessions.
  if (core_->shut_down.exchange(true)) return;
  if (http_) http_->StopAccepting();
  core_->CloseAll();
  if (!http_) return;
  // Sessions use the stores, which start-up closes right after this; let them end first. A pool
  // thread cannot wait for sessions that may run on itself.
  if (pool_->InPoolThread()) {
    http_->Stop();
    return;
  }
  if (!http_->Shutdown(kShutdownWait)) {
    platform::log::Print("wsapi: shutdown: sessions still running after the wait");
  }
}

}  // namespace talvenor::wsapi
