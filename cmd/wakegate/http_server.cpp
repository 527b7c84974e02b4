#include "cmd/wakegate/http_server.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/asio/asio.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace talvenor::wakegate {

namespace asio = platform::asio;
namespace http = platform::http;
using platform::Error;
using platform::Result;
using platform::Task;

struct HttpServer::Impl {
  RequestHandler handler;
  platform::runtime::IoPool io;
  asio::thread_pool workers;
  std::unique_ptr<http::Server> server;

  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;

  Impl(RequestHandler h, const ServerOptions& o)
      : handler(std::move(h)), io(o.io_threads), workers(o.workers) {}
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

class GatewayHandler final : public http::Handler {
 public:
  explicit GatewayHandler(HttpServer::Impl* impl) : impl_(impl) {}

  size_t BodyLimit(const http::ServerRequest& request) override {
    return request.path() == "/wake" ? kMaxWakeBody : kMaxAdminBody;
  }

  Task<http::Outcome> Serve(http::ServerRequest request) override {
    GatewayRequest greq;
    greq.path = std::string(request.path());
    if (auto key = request.Header("X-Admin-Key")) greq.admin_key = std::string(*key);
    greq.body = request.TakeBody();
    Reply reply = co_await asio::co_spawn(impl_->workers, RunHandler(impl_, std::move(greq)),
                                          asio::use_awaitable);
    co_return http::Reply{reply.status, std::move(reply.content_type), std::move(reply.body)};
  }

 private:
  HttpServer::Impl* const impl_;
};

}  // namespace

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  Stop();
  impl_->server->Stop();
  impl_->io.Stop();
  impl_->io.Join();
  impl_->workers.join();
}

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& address,
                                                       RequestHandler handler,
                                                       ServerOptions options) {
  auto fail = [&](const Error& why) {
    return Error("listen tcp " + address + ": " + why.message());
  };
  Result<asio::ip::tcp::endpoint> endpoint = http::ResolveListenAddress(address);
  if (!endpoint) return fail(endpoint.error());
  auto impl = std::make_unique<Impl>(std::move(handler), options);
  http::ServerOptions http_options;
  http_options.header_timeout = options.header_timeout;
  http_options.body_timeout = options.body_timeout;
  http_options.max_header_bytes = options.max_header_bytes;
  http_options.max_body_bytes = kMaxAdminBody;
  http_options.answer_unreadable = true;
  http_options.name = "wakegate";
  auto server = http::Server::Listen(
      *endpoint, impl->io, std::make_shared<GatewayHandler>(impl.get()), std::move(http_options));
  if (!server) return fail(server.error());
  impl->server = std::move(*server);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

uint16_t HttpServer::port() const { return impl_->server->local_endpoint().port(); }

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
  impl->io.Start();
  {
    std::unique_lock lock(impl->mu);
    impl->cv.wait(lock, [impl] { return impl->stop; });
  }
  // Stop taking connections, let requests in flight finish, then end the rest.
  impl->server->StopAccepting();
  if (signals) {
    asio::post(impl->io.At(0), [&signals] {
      boost::system::error_code ec;
      signals->cancel(ec);
    });
  }
  impl->server->Shutdown(grace);
  impl->io.Stop();
  impl->io.Join();
  return platform::Ok();
}

}  // namespace talvenor::wakegate
