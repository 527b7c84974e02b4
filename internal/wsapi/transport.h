// The HTTP side of the client service: one accepted TCP connection is read as HTTP, "/ws" is
// upgraded to a WebSocket and handed to the endpoint, anything else is answered 404. The WebSocket
// machinery stays behind this header and SafeConn.
#pragma once

#include <memory>

#include "internal/wsapi/safe_conn.h"
#include "platform/asio/asio.h"

namespace talvenor::wsapi {

// A socket bound to its own pool context (smaller than one with a type-erased executor).
using Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Runs one upgraded connection to its end, on conn->executor().
  virtual Task<void> ServeConn(std::shared_ptr<SafeConn> conn) = 0;
};

// Serves one accepted socket on its own executor. Never throws.
Task<void> ServeHttp(Socket socket, ConnLimits limits, std::shared_ptr<Endpoint> endpoint);

}  // namespace talvenor::wsapi
