// The gateway's HTTP/1.1 listener. Each request is read with bounded size and time, handed to the
// handler on a worker thread (the handler may block on a push service), and answered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/wakegate/gateway.h"
#include "platform/errors/errors.h"

namespace talvenor::wakegate {

struct ServerOptions {
  // Reading a request's header, and waiting for the next one on a kept-alive connection.
  std::chrono::milliseconds header_timeout{10000};
  // Reading the body once the header is in.
  std::chrono::milliseconds body_timeout{60000};
  size_t max_header_bytes = 1 << 20;
  size_t io_threads = 2;
  // Requests in the hands of senders at once; more wait their turn.
  size_t workers = 64;
};

using RequestHandler = std::function<Reply(const GatewayRequest&)>;

class HttpServer {
 public:
  // Binds `address` ("host:port"; an empty host listens on every interface, ":0" picks a port).
  // Errors read "listen tcp <address>: <reason>".
  static platform::Result<std::unique_ptr<HttpServer>> Listen(const std::string& address,
                                                              RequestHandler handler,
                                                              ServerOptions options = {});
  ~HttpServer();

  uint16_t port() const;

  // Serves until Stop() (or SIGINT/SIGTERM when stop_on_signals); then waits for requests in
  // flight to end, at most `grace`.
  platform::Status Run(bool stop_on_signals,
                       std::chrono::milliseconds grace = std::chrono::seconds(12));
  // Safe from any thread.
  void Stop();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvenor::wakegate
