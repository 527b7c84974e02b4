// The shared state of the client service: its configuration, the dispatch table and the set of
// open connections. Handlers get their stores from their family's deps (detail/handlers.h), not
// from here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "internal/wsapi/detail/session.h"
#include "internal/wsapi/server.h"
#include "internal/wsapi/transport.h"

namespace talvenor::wsapi {

struct AuthResult {
  std::string pubkey;
  std::string device_id;
};

// The challenge-response handshake on a fresh connection: sends the challenge, reads one answer
// within `read_deadline` and checks it. Sends "auth failed" on a bad answer; a read failure or
// timeout ends it without a frame. The caller closes the connection on failure. A good answer
// marks the connection Authenticated() and queues the "ack" (SafeConn::Defer): it goes out with
// the first frame written after it, at the latest when the session first waits for the client.
Task<Result<AuthResult>> AuthHandshake(std::shared_ptr<SafeConn> conn,
                                       std::chrono::steady_clock::duration read_deadline);

struct Server::Core : Endpoint, std::enable_shared_from_this<Server::Core> {
  ServerConfig config;
  ConnLimits limits;
  HandlerTable handlers;

  // The "/ws" handler after the upgrade.
  Task<void> ServeConn(std::shared_ptr<SafeConn> conn) override;
  bool IsBanned(std::string_view pubkey) const;

  // Open connections, so that shutdown can close them.
  void Track(const std::shared_ptr<SafeConn>& conn);
  void Untrack(const std::shared_ptr<SafeConn>& conn);
  void CloseAll();
  // Waits until no connection is open; false when the time ran out first.
  bool WaitIdle(std::chrono::milliseconds timeout);

  std::mutex conns_mu;
  std::condition_variable conns_cv;
  std::unordered_set<std::shared_ptr<SafeConn>> conns;
  std::atomic<bool> shut_down{false};
};

// Fills the dispatch table with every request family, each with its deps taken from `config`
// (handlers.cpp).
void RegisterHandlers(const ServerConfig& config, HandlerTable& handlers);

}  // namespace talvenor::wsapi
