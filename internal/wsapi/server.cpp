#include "internal/wsapi/server.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "internal/router/router.h"
#include "internal/wsapi/detail/core.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace talvenor::wsapi {
namespace {

using asio::ip::tcp;
using platform::Error;
using platform::kUseTuple;

// One per pool context, each on its own descriptor of the same listening socket, so accepting is
// not one thread's queue. Accepted sockets still go to the pool's contexts in turn: the thread that
// happens to wake first would otherwise take a whole burst of connections.
struct Acceptor {
  explicit Acceptor(asio::io_context& ctx) : acceptor(ctx.get_executor()), backoff(ctx) {}
  // Typed on the context's own executor, so accepted sockets are the transport's Socket type.
  asio::basic_socket_acceptor<tcp, asio::io_context::executor_type> acceptor;
  asio::steady_timer backoff;
};

Task<void> AcceptLoopBody(std::shared_ptr<Acceptor> acc, std::shared_ptr<Server::Core> core,
                          platform::runtime::IoPool* pool) {
  auto delay = std::chrono::milliseconds(0);
  while (acc->acceptor.is_open() && !core->shut_down.load()) {
    auto [ec, socket] = co_await acc->acceptor.async_accept(pool->Next(), kUseTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acc->acceptor.is_open()) break;
      // Out of descriptors or a transient failure: wait a little instead of spinning.
      delay = std::clamp(delay * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
      platform::log::Printf("http: accept error: %s; retrying in %lld ms", ec.message().c_str(),
                            static_cast<long long>(delay.count()));
      acc->backoff.expires_after(delay);
      auto [wait_ec] = co_await acc->backoff.async_wait(kUseTuple);
      (void)wait_ec;
      continue;
    }
    delay = std::chrono::milliseconds(0);
    boost::system::error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, ServeHttp(std::move(socket), core->limits, core), asio::detached);
  }
}

Task<void> AcceptLoop(std::shared_ptr<Acceptor> acc, std::shared_ptr<Server::Core> core,
                      platform::runtime::IoPool* pool) {
  try {
    co_await AcceptLoopBody(std::move(acc), std::move(core), pool);
  } catch (const std::exception& e) {
    platform::log::Printf("http: %s", e.what());
  }
}

Result<tcp::endpoint> ParseListenAddress(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Error("listen " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  unsigned long port = 0;
  try {
    size_t used = 0;
    port = std::stoul(port_text, &used);
    if (used != port_text.size() || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return Error("listen " + address + ": invalid port");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return tcp::endpoint(asio::ip::address_v6::any(), port);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return Error("listen " + address + ": host must be an IP address");
  return tcp::endpoint(ip, static_cast<uint16_t>(port));
}

constexpr std::chrono::milliseconds kShutdownWait{2000};

struct ConnGuard {
  Server::Core* core;
  std::shared_ptr<SafeConn> conn;
  ~ConnGuard() { core->Untrack(conn); }
};

}  // namespace

bool Server::Core::IsBanned(std::string_view pubkey) const {
  if (!config.ban_checker) return false;
  Result<bool> banned = config.ban_checker->IsBanned(pubkey);
  if (!banned) {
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
  return conns_cv.wait_for(lock, timeout, [this] { return conns.empty(); });
}

void Server::Core::CloseAll() {
  std::vector<std::shared_ptr<SafeConn>> open;
  {
    std::lock_guard lock(conns_mu);
    open.assign(conns.begin(), conns.end());
  }
  for (auto& conn : open) conn->Close();
}

Task<void> Server::Core::ServeConn(std::shared_ptr<SafeConn> conn) {
  Track(conn);
  ConnGuard guard{this, conn};
  // A shutdown that ran before Track() did not see this connection.
  if (shut_down.load()) co_return;

  Result<AuthResult> auth = co_await AuthHandshake(conn, config.timing.auth_read);
  if (!auth) co_return;
  if (IsBanned(auth->pubkey)) {
    std::string refusal = ErrorFrame("banned");
    Status st = co_await conn->WriteMessage(std::move(refusal));
    (void)st;
    co_return;
  }
  Session session(shared_from_this(), conn, std::move(auth->pubkey), std::move(auth->device_id),
                  conn->RemoteAddress());
  co_await session.Run();
}

Server::Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Server::~Server() { Shutdown(); }

Result<std::unique_ptr<Server>> Server::NewServerWithConfig(ServerConfig config) {
  auto core = std::make_shared<Core>();
  if (config.read_limit <= 0) config.read_limit = kDefaultReadLimit;
  core->limits.read_limit = static_cast<size_t>(config.read_limit);
  core->limits.request_deadline = config.timing.request_header;
  core->limits.write_deadline = config.timing.write;
  core->limits.max_queued_writes = config.timing.max_queued_writes;
  core->config = std::move(config);
  RegisterHandlers(core->config, core->handlers);
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

int64_t Server::read_limit() const { return core_->config.read_limit; }

bool Server::IsBanned(std::string_view pubkey) const { return core_->IsBanned(pubkey); }

Result<tcp::endpoint> Server::Listen(const std::string& address, platform::runtime::IoPool& pool) {
  if (listening_) return Error("listen: already listening");
  auto endpoint = ParseListenAddress(address);
  if (!endpoint) return endpoint.error();
  auto acc = std::make_shared<Acceptor>(pool.At(0));
  boost::system::error_code ec;
  acc->acceptor.open(endpoint->protocol(), ec);
  if (ec && endpoint->address().is_v6() && endpoint->address().is_unspecified()) {
    // No IPv6 here: every interface of IPv4 instead.
    *endpoint = tcp::endpoint(asio::ip::address_v4::any(), endpoint->port());
    ec.clear();
    acc->acceptor.open(endpoint->protocol(), ec);
  }
  if (!ec && endpoint->address().is_v6()) {
    acc->acceptor.set_option(asio::ip::v6_only(false), ec);
    ec.clear();
  }
  if (!ec) acc->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->acceptor.bind(*endpoint, ec);
  if (!ec) acc->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen tcp " + address + ": " + ec.message());
  tcp::endpoint bound = acc->acceptor.local_endpoint(ec);
  if (ec) return Error("listen tcp " + address + ": " + ec.message());
  std::vector<std::shared_ptr<Acceptor>> accs{acc};
  for (size_t i = 1; i < pool.size(); ++i) {
    int fd = ::dup(acc->acceptor.native_handle());
    if (fd < 0) return Error(std::string("listen tcp ") + address + ": " + std::strerror(errno));
    auto more = std::make_shared<Acceptor>(pool.At(i));
    more->acceptor.assign(endpoint->protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return Error("listen tcp " + address + ": " + ec.message());
    }
    accs.push_back(std::move(more));
  }
  listening_ = true;
  pool_ = &pool;
  for (auto& a : accs) {
    acceptors_.push_back(a);
    asio::co_spawn(a->acceptor.get_executor(), AcceptLoop(a, core_, &pool), asio::detached);
  }
  return bound;
}

void Server::Shutdown() {
  if (core_->shut_down.exchange(true)) return;
  for (auto& weak : acceptors_) {
    auto acc = std::static_pointer_cast<Acceptor>(weak.lock());
    if (!acc) continue;
    asio::post(acc->acceptor.get_executor(), [acc] {
      boost::system::error_code ec;
      acc->acceptor.close(ec);
      acc->backoff.cancel();
    });
  }
  core_->CloseAll();
  // Sessions use the stores, which start-up closes right after this; let them end first. A pool
  // thread cannot wait for sessions that may run on itself.
  if (pool_ == nullptr || !pool_->InPoolThread()) {
    if (!core_->WaitIdle(kShutdownWait)) {
      platform::log::Print("wsapi: shutdown: sessions still running after the wait");
    }
  }
}

}  // namespace talvenor::wsapi
