// The HTTP side of the client service: the handler the HTTP server shell hands each request to.
// "/ws" is upgraded to a WebSocket and handed to the endpoint, anything else is answered 404. The
// WebSocket machinery stays behind this header and SafeConn.
#pragma once

#include <memory>

#include "internal/wsapi/safe_conn.h"
#include "platform/asio/asio.h"

namespace talvenor::platform::http {
class Handler;
}

namespace talvenor::wsapi {

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Runs one upgraded connection to its end, on conn->executor(), and closes it however it ends.
  virtual Task<void> ServeConn(std::shared_ptr<SafeConn> conn) = 0;
};

// The client service's request handler. The upgraded connection's task is the endpoint's
// ServeConn itself, so an idle session keeps nothing of the HTTP layer.
std::shared_ptr<platform::http::Handler> NewHttpHandler(ConnLimits limits,
                                                        std::shared_ptr<Endpoint> endpoint);

}  // namespace talvenor::wsapi
