// The only place that instantiates Beast's HTTP parser for serving.
#include "platform/http/server.h"

#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/http/detail/accept_pause.h"
#include "platform/log/log.h"

namespace talvenor::platform::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Timers bound to the connection's own context (a smaller executor than any_io_executor).
using Timer =
    asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;

constexpr std::chrono::seconds kWriteDeadline{10};

// One per pool context, each on its own descriptor of the same listening socket.
struct Acceptor {
  explicit Acceptor(asio::io_context& ctx) : acceptor(ctx.get_executor()), backoff(ctx) {}
  // Typed on the context's own executor, so accepted sockets are of the Socket type.
  asio::basic_socket_acceptor<tcp, asio::io_context::executor_type> acceptor;
  asio::steady_timer backoff;
};

// The HTTP layer's state of one connection while it reads requests. Shared with the pending
// deadline wait, which may still be queued when the connection is done with it.
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(Socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

  // A read or write still pending `after` from now fails: the socket is closed under it.
  void Arm(Clock::duration after) {
    uint64_t gen = ++deadline_gen;
    timer.expires_after(after);
    timer.async_wait([weak = weak_from_this(), gen](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->deadline_gen != gen) return;
      boost::system::error_code ignored;
      self->socket.shutdown(Socket::shutdown_both, ignored);
      self->socket.close(ignored);
    });
  }

  void Disarm() {
    ++deadline_gen;
    timer.cancel();
  }

  Socket socket;
  Timer timer;
  beast::flat_buffer buffer;
  uint64_t deadline_gen = 0;
};

Reply PlainText(int status, std::string_view text) {
  return Reply{status, "text/plain; charset=utf-8", std::string(text) + "\n", true};
}

// The answer owed to a header that could not be read, if any: a client that merely went away
// (or timed out) gets none.
std::optional<Reply> Unreadable(boost::system::error_code ec) {
  if (ec == bhttp::error::header_limit) {
    return PlainText(431, "431 Request Header Fields Too Large");
  }
  if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    return PlainText(400, "400 Bad Request");
  }
  return std::nullopt;
}

// head: the answer to a HEAD request, which carries the header of the full answer but no body.
Task<bool> WriteReply(std::shared_ptr<Conn> conn, unsigned version, bool keep_alive, Reply reply,
                      bool head) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), version};
  if (!reply.content_type.empty()) {
    res.set(bhttp::field::content_type, reply.content_type);
    if (reply.content_type.starts_with("text/plain")) {
      res.set("X-Content-Type-Options", "nosniff");
    }
  }
  for (auto& [name, value] : reply.headers) res.set(name, value);
  res.body() = std::move(reply.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  // A 204 has no body and so no length; a body after a HEAD answer would be read by the client as
  // the start of the next answer on the connection.
  if (reply.status == 204 || reply.status == 304) res.erase(bhttp::field::content_length);
  if (head) res.body().clear();
  conn->Arm(kWriteDeadline);
  auto [ec, n] = co_await bhttp::async_write(conn->socket, res, kUseTuple);
  (void)n;
  conn->Disarm();
  co_return !ec;
}

using AddressSlot = ServerRequest::AddressSlot;

// Reads and answers requests until the connection ends or the handler takes it over. Its own
// coroutine, so the parser and the buffer are gone before a taken-over connection is served.
Task<Takeover> ServeRequests(std::shared_ptr<Server::State> state, Socket socket,
                             tcp::endpoint remote, AddressSlot* slot);

// The task of one accepted connection, for as long as the connection lives.
Task<void> ServeConnection(std::shared_ptr<Server::State> state, Socket socket,
                           tcp::endpoint remote, AddressSlot slot);

}  // namespace

struct Server::State {
  State(std::shared_ptr<Handler> h, ServerOptions o, runtime::IoPool* p)
      : handler(std::move(h)),
        options(std::move(o)),
        pool(p),
        pending(options.max_pending_per_address) {}

  // The context of the next accepted connection: the pool's next one in turn, passing over the
  // spare one in a pool large enough.
  asio::io_context& NextContext() {
    asio::io_context* ctx = &pool->Next();
    if (pool->size() < kMinPoolForSpare) return *ctx;
    // Others take from the same turn, so the next one may be the spare again.
    for (size_t i = 1; ctx == options.spare_context && i < pool->size(); ++i) ctx = &pool->Next();
    return *ctx;
  }

  // The end of the pause that a failed accept starts or joins; only its start is logged.
  Clock::time_point PauseAccepting(const boost::system::error_code& ec) {
    detail::AcceptPause::Pause p = pause.Failed(Clock::now());
    if (p.started) {
      log::Printf("http: accept error: %s; retrying in %lld ms", ec.message().c_str(),
                  static_cast<long long>(p.length.count()));
    }
    return p.until;
  }

  std::shared_ptr<Handler> handler;
  const ServerOptions options;
  runtime::IoPool* pool;
  runtime::TaskGroup tasks;
  addrlimit::AddressLimiter pending;
  detail::AcceptPause pause{options.accept_pause, options.max_accept_pause};
};

ServerRequest::ServerRequest(Message* message, Socket* socket, const tcp::endpoint* remote,
                             AddressSlot* slot, runtime::TaskGroup* tasks)
    : message_(message), socket_(socket), remote_(remote), slot_(slot), tasks_(tasks) {
  std::string_view target(message->target().data(), message->target().size());
  path_ = target.substr(0, target.find('?'));
}

std::optional<std::string_view> ServerRequest::Header(std::string_view name) const {
  auto it = message_->find(beast::string_view(name.data(), name.size()));
  if (it == message_->end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

namespace {

Task<Takeover> ServeRequests(std::shared_ptr<Server::State> state, Socket socket,
                             tcp::endpoint remote, AddressSlot* slot) {
  auto conn = std::make_shared<Conn>(std::move(socket));
  const ServerOptions& options = state->options;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(options.max_header_bytes));
    parser.body_limit(options.max_body_bytes);
    conn->Arm(options.header_timeout);
    auto [ec, n] = co_await bhttp::async_read_header(conn->socket, conn->buffer, parser, kUseTuple);
    (void)n;
    conn->Disarm();
    if (ec) {
      std::optional<Reply> refusal = options.answer_unreadable ? Unreadable(ec) : std::nullopt;
      if (refusal) {
        bool ok = co_await WriteReply(conn, 11, false, std::move(*refusal), false);
        (void)ok;
      }
      break;
    }
    Message& message = parser.get();
    ServerRequest request(&message, &conn->socket, &remote, slot, &state->tasks);
    const size_t body_limit = state->handler->BodyLimit(request);
    bool body_read = parser.is_done();
    if (!body_read && body_limit > 0) {
      // A declared length is judged now (the parser checked it only against the larger limit);
      // chunked bodies meet the new limit as they arrive.
      parser.body_limit(body_limit);
      if (parser.content_length() && *parser.content_length() > body_limit) {
        bool ok = co_await WriteReply(conn, message.version(), false,
                                      PlainText(413, "request body too large"), false);
        (void)ok;
        break;
      }
      if (beast::iequals(message[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, message.version()};
        conn->Arm(kWriteDeadline);
        auto [wec, wn] = co_await bhttp::async_write(conn->socket, cont, kUseTuple);
        (void)wn;
        conn->Disarm();
        if (wec) break;
      }
      conn->Arm(options.body_timeout);
      auto [bec, bn] = co_await bhttp::async_read(conn->socket, conn->buffer, parser, kUseTuple);
      (void)bn;
      conn->Disarm();
      if (bec) {
        if (bec == bhttp::error::body_limit) {
          bool ok = co_await WriteReply(conn, message.version(), false,
                                        PlainText(413, "request body too large"), false);
          (void)ok;
        }
        break;
      }
      body_read = true;
    }
    Outcome outcome = co_await state->handler->Serve(request);
    if (auto* takeover = std::get_if<Takeover>(&outcome)) co_return std::move(*takeover);
    Reply& reply = std::get<Reply>(outcome);
    // A body left unread would be taken for the next request.
    const bool keep_alive = body_read && !reply.close && message.keep_alive();
    bool ok = co_await WriteReply(conn, message.version(), keep_alive, std::move(reply),
                                  message.method() == bhttp::verb::head);
    if (!ok || !keep_alive) break;
  }
  boost::system::error_code ignored;
  conn->socket.shutdown(Socket::shutdown_send, ignored);
  co_return Takeover{};
}

Task<void> ServeConnection(std::shared_ptr<Server::State> state, Socket socket,
                           tcp::endpoint remote, AddressSlot slot) {
  try {
    Takeover takeover = co_await ServeRequests(state, std::move(socket), remote, &slot);
    if (takeover.session.valid()) {
      // The session becomes a task of its own, and this one ends: an idle session then holds
      // neither this frame nor a cancellation slot. Refused once the server stops, it is dropped
      // unstarted, which closes what it would have served.
      auto ex = co_await asio::this_coro::executor;
      (void)state->tasks.Adopt(ex, std::move(takeover.session), state->options.name + " session");
    }
  } catch (const boost::system::system_error& e) {
    // A cancelled connection (shutdown) is no failure.
    if (e.code() != asio::error::operation_aborted) {
      log::Printf("%s: connection failed: %s", state->options.name.c_str(), e.what());
    }
  } catch (const std::exception& e) {
    log::Printf("%s: connection failed: %s", state->options.name.c_str(), e.what());
  } catch (...) {
    log::Printf("%s: connection failed: unknown exception", state->options.name.c_str());
  }
}

Task<void> AcceptLoopBody(std::shared_ptr<Acceptor> acc, std::shared_ptr<Server::State> state) {
  tcp::endpoint remote;
  while (acc->acceptor.is_open() && !state->tasks.StopRequested()) {
    auto [ec, socket] =
        co_await acc->acceptor.async_accept(state->NextContext(), remote, kUseTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acc->acceptor.is_open()) break;
      // A client that gave up while queued: the next one is already waiting.
      if (ec == asio::error::connection_aborted) continue;
      // Out of descriptors (the connection stays queued) or some other failure: wait instead of
      // spinning on it.
      acc->backoff.expires_at(state->PauseAccepting(ec));
      auto [wait_ec] = co_await acc->backoff.async_wait(kUseTuple);
      (void)wait_ec;
      continue;
    }
    state->pause.Worked();
    std::optional<AddressSlot> slot = state->pending.TryAcquire(remote.address());
    if (!slot) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    boost::system::error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    auto ex = socket.get_executor();
    state->tasks.Spawn(ex, ServeConnection(state, std::move(socket), remote, std::move(*slot)),
                       "http connection");
  }
}

Task<void> AcceptLoop(std::shared_ptr<Acceptor> acc, std::shared_ptr<Server::State> state) {
  try {
    co_await AcceptLoopBody(std::move(acc), std::move(state));
  } catch (const std::exception& e) {
    log::Printf("http: %s", e.what());
  }
}

Error StepError(std::string_view step, std::string reason) {
  return Error::Wrap(step, Error(std::move(reason)));
}

}  // namespace

namespace {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
};

// "host:port" split at its last colon.
Result<HostPort> SplitHostPort(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Error("missing port in address");
  HostPort hp{address.substr(0, colon), address.substr(colon + 1)};
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  }
  return hp;
}

}  // namespace

Result<tcp::endpoint> ResolveListenAddress(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  if (hp->port.empty()) hp->port = "0";
  asio::io_context ctx;
  tcp::resolver resolver(ctx);
  boost::system::error_code ec;
  auto results = hp->host.empty()
                     ? resolver.resolve("::", hp->port,
                                        tcp::resolver::passive | tcp::resolver::numeric_host, ec)
                     : resolver.resolve(hp->host, hp->port, tcp::resolver::passive, ec);
  if (ec) return Error(ec.message());
  if (results.empty()) return Error("no such host");
  return results.begin()->endpoint();
}

Result<tcp::endpoint> ParseListenAddress(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  const std::string& text = hp->port;
  uint16_t port = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || err != std::errc() || end != text.data() + text.size()) {
    return Error("invalid port");
  }
  if (hp->host.empty()) return tcp::endpoint(asio::ip::address_v6::any(), port);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp->host, ec);
  if (ec) return Error("host must be an IP address");
  return tcp::endpoint(ip, port);
}

Result<std::unique_ptr<Server>> Server::Listen(const tcp::endpoint& requested,
                                               runtime::IoPool& pool,
                                               std::shared_ptr<Handler> handler,
                                               ServerOptions options) {
  tcp::endpoint endpoint = requested;
  auto acc = std::make_shared<Acceptor>(pool.At(0));
  boost::system::error_code ec;
  acc->acceptor.open(endpoint.protocol(), ec);
  if (ec && endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    // No IPv6 here: every interface of IPv4 instead.
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), endpoint.port());
    ec.clear();
    acc->acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return StepError("socket", ec.message());
  if (endpoint.address().is_v6()) {
    // Also IPv4 on the same socket; a system that refuses keeps IPv6 alone.
    acc->acceptor.set_option(asio::ip::v6_only(false), ec);
    ec.clear();
  }
  acc->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return StepError("setsockopt", ec.message());
  acc->acceptor.bind(endpoint, ec);
  if (ec) return StepError("bind", ec.message());
  acc->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return StepError("listen", ec.message());
  tcp::endpoint bound = acc->acceptor.local_endpoint(ec);
  if (ec) return StepError("getsockname", ec.message());
  std::vector<std::shared_ptr<Acceptor>> accs{acc};
  for (size_t i = 1; i < pool.size(); ++i) {
    int fd = ::dup(acc->acceptor.native_handle());
    if (fd < 0) return StepError("dup", std::strerror(errno));
    auto more = std::make_shared<Acceptor>(pool.At(i));
    more->acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return StepError("dup", ec.message());
    }
    accs.push_back(std::move(more));
  }
  auto state = std::make_shared<State>(std::move(handler), std::move(options), &pool);
  std::vector<std::weak_ptr<void>> weak;
  for (auto& a : accs) {
    weak.push_back(a);
    auto ex = a->acceptor.get_executor();
    state->tasks.Spawn(ex, AcceptLoop(a, state), "http accept");
  }
  return std::unique_ptr<Server>(new Server(std::move(state), bound, std::move(weak)));
}

Server::Server(std::shared_ptr<State> state, tcp::endpoint local,
               std::vector<std::weak_ptr<void>> acceptors)
    : state_(std::move(state)), local_(local), acceptors_(std::move(acceptors)) {}

Server::~Server() { Stop(); }

void Server::StopAccepting() {
  if (!accepting_.exchange(false)) return;
  for (auto& weak : acceptors_) {
    auto acc = std::static_pointer_cast<Acceptor>(weak.lock());
    if (!acc) continue;
    // The acceptor belongs to its context's thread.
    asio::post(acc->acceptor.get_executor(), [acc] {
      boost::system::error_code ec;
      acc->acceptor.close(ec);
      acc->backoff.cancel();
    });
  }
}

void Server::Stop() {
  StopAccepting();
  state_->tasks.Cancel();
}

bool Server::Shutdown(std::chrono::milliseconds wait) {
  StopAccepting();
  return state_->tasks.Shutdown(wait);
}

}  // namespace talvenor::platform::http
