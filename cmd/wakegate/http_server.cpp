// The only translation unit of the gateway that sees Beast's HTTP parser.
#include "cmd/wakegate/http_server.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>

#include "platform/asio/asio.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace talvenor::wakegate {

namespace asio = platform::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using platform::Error;
using platform::kUseTuple;
using platform::Result;
using platform::Task;
using tcp = asio::ip::tcp;

struct HttpServer::Impl {
  RequestHandler handler;
  ServerOptions options;
  platform::runtime::IoPool io;
  platform::runtime::TaskGroup tasks;
  asio::thread_pool workers;
  tcp::acceptor acceptor;
  uint16_t port = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;

  Impl(RequestHandler h, ServerOptions o)
      : handler(std::move(h)),
        options(o),
        io(o.io_threads),
        workers(o.workers),
        acceptor(io.At(0)) {}
};

namespace {

// Runs on a worker thread: the handler may block on a push service for seconds.
Task<Reply> RunHandler(HttpServer::Impl* impl, GatewayRequest request) {
  try {
    co_return impl->handler(request);
  } catch (const std::exception& e) {
    platform::log::Printf("wakegate: request handler failed: %s", e.what());
    co_return PlainError(500, "internal error");
  }
}

// head: the answer to a HEAD request, which carries the header of the full answer but no body.
Task<void> WriteReply(beast::tcp_stream& stream, unsigned version, bool keep_alive, Reply reply,
                      bool* ok, bool head = false) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  if (!reply.content_type.empty()) {
    res.set(http::field::content_type, reply.content_type);
    if (reply.content_type.starts_with("text/plain")) {
      res.set("X-Content-Type-Options", "nosniff");
    }
  }
  res.body() = std::move(reply.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  // A 204 has no body and so no length; a body after a HEAD answer would be read by the client as
  // the start of the next answer on the connection.
  if (reply.status == 204 || reply.status == 304) res.erase(http::field::content_length);
  if (head) res.body().clear();
  stream.expires_after(std::chrono::seconds(10));
  auto [ec, n] = co_await http::async_write(stream, res, kUseTuple);
  *ok = !ec;
}

Task<void> Session(HttpServer::Impl* impl, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(impl->options.max_header_bytes));
    parser.body_limit(kMaxAdminBody);
    stream.expires_after(impl->options.header_timeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
    if (ec) {
      bool ok = false;
      if (ec == http::error::header_limit) {
        co_await WriteReply(stream, 11, false,
                            PlainError(431, "431 Request Header Fields Too Large"), &ok);
      } else if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await WriteReply(stream, 11, false, PlainError(400, "400 Bad Request"), &ok);
      }
      break;
    }
    const auto& header = parser.get();
    std::string_view target(header.target().data(), header.target().size());
    std::string path(target.substr(0, target.find('?')));
    const size_t body_limit = path == "/wake" ? kMaxWakeBody : kMaxAdminBody;
    // A declared length is judged now (the parser checked it only against the larger limit);
    // chunked bodies meet the new limit as they arrive.
    parser.body_limit(body_limit);
    if (parser.content_length() && *parser.content_length() > body_limit) {
      bool ok = false;
      co_await WriteReply(stream, header.version(), false,
                          PlainError(413, "request body too large"), &ok);
      break;
    }
    if (beast::iequals(header[http::field::expect], "100-continue") && !parser.is_done()) {
      http::response<http::empty_body> cont{http::status::continue_, header.version()};
      stream.expires_after(std::chrono::seconds(10));
      auto [wec, wn] = co_await http::async_write(stream, cont, kUseTuple);
      if (wec) break;
    }
    if (!parser.is_done()) {
      stream.expires_after(impl->options.body_timeout);
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kUseTuple);
      if (bec) {
        bool ok = false;
        if (bec == http::error::body_limit) {
          co_await WriteReply(stream, header.version(), false,
                              PlainError(413, "request body too large"), &ok);
        }
        break;
      }
    }
    http::request<http::string_body> req = parser.release();
    GatewayRequest greq;
    greq.path = std::move(path);
    if (auto it = req.find("X-Admin-Key"); it != req.end()) {
      greq.admin_key = std::string(it->value());
    }
    greq.body = std::move(req.body());
    stream.expires_never();
    Reply reply = co_await asio::co_spawn(impl->workers, RunHandler(impl, std::move(greq)),
                                          asio::use_awaitable);
    bool ok = false;
    bool keep_alive = req.keep_alive();
    co_await WriteReply(stream, req.version(), keep_alive, std::move(reply), &ok,
                        req.method() == http::verb::head);
    if (!ok || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

Task<void> AcceptLoop(HttpServer::Impl* impl) {
  for (;;) {
    asio::io_context& ctx = impl->io.Next();
    auto [ec, socket] = co_await impl->acceptor.async_accept(ctx, kUseTuple);
    if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) break;
    if (ec) {
      // Out of descriptors or a connection reset before accept: keep serving the others.
      platform::log::Printf("wakegate: accept: %s", ec.message().c_str());
      asio::steady_timer pause(impl->acceptor.get_executor(), std::chrono::milliseconds(50));
      auto [pec] = co_await pause.async_wait(kUseTuple);
      if (pec) break;
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    impl->tasks.Spawn(ctx, Session(impl, std::move(socket)), "wakegate http session");
  }
}

Result<tcp::endpoint> Resolve(asio::io_context& ctx, const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Error("missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port.empty()) port = "0";
  boost::system::error_code ec;
  if (host.empty()) {
    tcp::resolver resolver(ctx);
    auto results =
        resolver.resolve("::", port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec) return Error(ec.message());
    return results.begin()->endpoint();
  }
  tcp::resolver resolver(ctx);
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec) return Error(ec.message());
  if (results.empty()) return Error("no such host");
  return results.begin()->endpoint();
}

}  // namespace

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  Stop();
  impl_->tasks.Cancel();
  impl_->io.Stop();
  impl_->io.Join();
  impl_->workers.join();
}

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& address,
                                                       RequestHandler handler,
                                                       ServerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(handler), options);
  auto fail = [&](const std::string& why) { return Error("listen tcp " + address + ": " + why); };
  Result<tcp::endpoint> ep = Resolve(impl->io.At(0), address);
  if (!ep) return fail(ep.error().message());
  boost::system::error_code ec;
  tcp::endpoint endpoint = *ep;
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec && endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    // No IPv6 on this machine: every interface means every IPv4 interface.
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    impl->acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket: " + ec.message());
  if (endpoint.address().is_v6()) impl->acceptor.set_option(asio::ip::v6_only(false), ec);
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  impl->acceptor.bind(endpoint, ec);
  if (ec) return fail("bind: " + ec.message());
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: " + ec.message());
  impl->port = impl->acceptor.local_endpoint(ec).port();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
}

platform::Status HttpServer::Run(bool stop_on_signals, std::chrono::milliseconds grace) {
  Impl* impl = impl_.get();
  std::optional<asio::signal_set> signals;
  if (stop_on_signals) {
    signals.emplace(impl->io.At(0), SIGINT, SIGTERM);
    signals->async_wait([this](const boost::system::error_code& ec, int) {
      if (!ec) Stop();
    });
  }
  impl->tasks.Spawn(impl->io.At(0), AcceptLoop(impl), "wakegate accept");
  impl->io.Start();
  {
    std::unique_lock lock(impl->mu);
    impl->cv.wait(lock, [impl] { return impl->stop; });
  }
  // Stop taking connections, let requests in flight finish, then end the rest.
  asio::post(impl->io.At(0), [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
  if (signals) {
    asio::post(impl->io.At(0), [&signals] {
      boost::system::error_code ec;
      signals->cancel(ec);
    });
  }
  impl->tasks.Shutdown(grace);
  impl->io.Stop();
  impl->io.Join();
  return platform::Ok();
}

}  // namespace talvenor::wakegate
