// The HTTP/1.1 server shell every listener of the process is built on: it binds a listening
// socket, accepts on every context of an IoPool, reads each request with bounded header and body
// size and time, and hands it to a Handler, which answers it or takes the connection over (an
// upgrade). A connection is kept alive between requests as its client asks.
//
// Threads: one acceptor per pool context, all on one listening socket (no SO_REUSEPORT), so
// accepting is not one thread's queue. Accepted sockets still go to the pool's contexts in turn:
// the thread that happens to wake first would otherwise take a whole burst of connections. A
// context named spare_context takes none in a pool of kMinPoolForSpare contexts or more: it
// carries a one-threaded service of the process that every connection's work feeds, and its share
// of connections would wait behind that service. In a smaller pool, going without its thread
// costs the connections more than that wait.
// A connection, and every handler call for it, stays on its context for life.
//
// Ownership: every accept loop and connection is a task of the server's TaskGroup. Stop() closes
// the listening socket and cancels them, except the sessions of taken-over connections, which
// their handler's owner ends (see Takeover); Shutdown() also waits for them all a bounded time.
//
// Memory: the HTTP layer's state of a connection (parser, buffer, deadline timer) lives only while
// requests are read; a connection that was taken over keeps none of it.
//
// Descriptors: a source address holds at most max_pending_per_address connections that have not
// yet been handed over (see ServerRequest::TakeAddressSlot), so one address cannot take every
// descriptor of the process. When the process is out of descriptors anyway, every acceptor pauses
// for a while, and each pause is logged once.
#pragma once

#include <atomic>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/addrlimit/addrlimit.h"
#include "platform/asio/asio.h"
#include "platform/errors/errors.h"
#include "platform/runtime/runtime.h"

namespace talvenor::platform::http {

// A socket bound to its own pool context (smaller than one with a type-erased executor).
using Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;
using Message = boost::beast::http::request<boost::beast::http::string_body>;

// "host:port" as a listening endpoint: ":port" (or "[::]:port") is every interface, IPv6 and
// IPv4; the host must be an IP address (IPv6 may be in brackets); port 0 picks a free one. The
// errors read "missing port in address", "invalid port" and "host must be an IP address".
Result<asio::ip::tcp::endpoint> ParseListenAddress(const std::string& address);
// The more lenient form the wake gateway has always taken: the host may also be a name, resolved
// now (its first address), and an empty port picks a free one. The errors read "missing port in
// address", "no such host" or the resolver's reason.
Result<asio::ip::tcp::endpoint> ResolveListenAddress(const std::string& address);

// An answer. "text/plain" answers also carry "X-Content-Type-Options: nosniff"; 204 and 304 carry
// no length, and the answer to a HEAD request carries no body.
struct Reply {
  int status = 200;
  std::string content_type;  // empty: no Content-Type
  std::string body;
  // Ends the connection after this answer even when the client would keep it.
  bool close = false;
  // Further header fields, set as given after Content-Type.
  std::vector<std::pair<std::string, std::string>> headers;
};

// One request whose header (and body, when the handler asked for it) is in. A handle into the
// connection's state: valid until the handler's Serve returns.
class ServerRequest {
 public:
  using AddressSlot = addrlimit::AddressLimiter::Slot;
  ServerRequest(Message* message, Socket* socket, const asio::ip::tcp::endpoint* remote,
                AddressSlot* slot, runtime::TaskGroup* tasks);

  Message& message() const { return *message_; }
  // The target without its query: only the path routes.
  std::string_view path() const { return path_; }
  // The first field of that name, case-insensitively.
  std::optional<std::string_view> Header(std::string_view name) const;
  std::string TakeBody() const { return std::move(message_->body()); }
  // The client's address as accepted.
  const asio::ip::tcp::endpoint& remote() const { return *remote_; }

  // Takes the socket over (an upgrade): from here on the handler owns it, and the server writes
  // nothing more on it. Serve then returns a Takeover.
  Socket Detach() const { return std::move(*socket_); }
  // The connection's unit of its address's max_pending_per_address: whoever takes it keeps the
  // connection counted until it releases it (say, once the client has authenticated); left here,
  // it is given back when the server is done with the connection.
  AddressSlot TakeAddressSlot() const { return std::move(*slot_); }
  // The group of the connection's task: what a taken-over connection spawns belongs there, so
  // that shutdown cancels and awaits it too.
  runtime::TaskGroup& tasks() const { return *tasks_; }

 private:
  Message* message_;
  Socket* socket_;
  const asio::ip::tcp::endpoint* remote_;
  AddressSlot* slot_;
  runtime::TaskGroup* tasks_;
  std::string_view path_;
};

// What a handler that took the connection over hands back: the task that serves the connection
// from here on. It runs as a task of its own once the HTTP layer's state is gone; empty when
// there is nothing more to serve (a refused upgrade). Whatever the task serves it closes itself,
// however it ends. The server waits for it at shutdown but does not cancel it (an idle session
// then costs no cancellation slot): the handler's owner ends its sessions, by closing their
// connections, when the server stops.
struct Takeover {
  Task<void> session;
};

using Outcome = std::variant<Reply, Takeover>;

class Handler {
 public:
  virtual ~Handler() = default;
  // The largest body the request whose header is in may carry: a longer one is answered 413
  // "request body too large" and ends the connection. 0 leaves any body unread; the connection
  // then ends after the answer.
  virtual size_t BodyLimit(const ServerRequest& request) = 0;
  // Answers the request, or takes the connection over. Runs on the connection's context.
  virtual Task<Outcome> Serve(ServerRequest request) = 0;
};

struct ServerOptions {
  // Reading a request's header, and waiting for the next one on a kept-alive connection.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(30);
  // Reading the body once the header is in.
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(60);
  size_t max_header_bytes = 8 << 10;
  // A declared length over this fails the header itself; the handler's BodyLimit may only lower it.
  size_t max_body_bytes = 1 << 20;
  // A header that cannot be read is answered "431 Request Header Fields Too Large" or "400 Bad
  // Request" before the connection ends; without this it ends without a word.
  bool answer_unreadable = false;
  // Connections of one source address (IPv6: of one /64) not yet handed over; one more is closed
  // as soon as it is accepted. 0: no limit.
  size_t max_pending_per_address = 0;
  // The first pause of accepting when the process is out of descriptors; it doubles while they
  // stay out, up to max_accept_pause.
  std::chrono::milliseconds accept_pause{50};
  std::chrono::milliseconds max_accept_pause{1000};
  // The log line of a connection that ended with an exception reads "<name>: connection failed:".
  std::string name = "http";
  // A pool context that is handed no connections (see the threading note above); null changes
  // nothing.
  const asio::io_context* spare_context = nullptr;
};

inline constexpr size_t kMinPoolForSpare = 4;

class Server {
 public:
  // Binds `endpoint` and starts an accept loop on every pool context (they run once the pool
  // does). An unspecified IPv6 address falls back to every IPv4 interface where IPv6 is missing.
  // The errors name the failed step: "socket: <reason>", "bind: <reason>", "listen: <reason>", ...,
  // with the bare reason as their Cause().
  static Result<std::unique_ptr<Server>> Listen(const asio::ip::tcp::endpoint& endpoint,
                                                runtime::IoPool& pool,
                                                std::shared_ptr<Handler> handler,
                                                ServerOptions options);
  // Stop(): destroy it while the pool's contexts exist (or after Stop() or Shutdown()).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const asio::ip::tcp::endpoint& local_endpoint() const { return local_; }

  // Closes the listening socket; connections already accepted go on. Safe from any thread.
  void StopAccepting();
  // StopAccepting(), and cancels every connection task without waiting. Safe from any thread.
  void Stop();
  // Stop(), then waits up to `wait` for the tasks to end; true when they all did. Not from a pool
  // thread.
  bool Shutdown(std::chrono::milliseconds wait);

  struct State;

 private:
  Server(std::shared_ptr<State> state, asio::ip::tcp::endpoint local,
         std::vector<std::weak_ptr<void>> acceptors);

  std::shared_ptr<State> state_;
  asio::ip::tcp::endpoint local_;
  // Each owned by its accept task on its pool context, so none outlives that context.
  const std::vector<std::weak_ptr<void>> acceptors_;
  std::atomic<bool> accepting_{true};
};

}  // namespace talvenor::platform::http
