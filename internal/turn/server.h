// The TURN relay the node runs beside its other listeners: one UDP socket for clients and one UDP
// socket per allocation on a port of the configured range, all on one event loop, with the rules
// of core.h.
//
// Datagrams are read as they come and relayed at once with non-blocking sends; a datagram the
// kernel cannot take right away is dropped, as UDP may drop it anyway, so nothing queues up in the
// relay however fast a sender is.
//
// Threads: NewServer and Close from any thread that does not run the event loop; everything else
// runs on the event loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/turn/core.h"
#include "platform/asio/asio.h"
#include "platform/errors/errors.h"

namespace talvenor::turn {

struct ServerConfig {
  // The relayed address handed to clients: must be an IP literal (a host name has no address to
  // give, so the relay does not start).
  std::string public_host;
  // The listening port and the address it is bound on; relay sockets are bound on the same
  // address.
  int port = 0;
  std::string listen_address = "0.0.0.0";
  // Relay ports, inclusive.
  int min_port = 49160;
  int max_port = 49200;
  std::string secret;
  // Lets peers on 127.0.0.0/8 be relayed to (local tests); off in service.
  bool allow_loopback_peers = false;
  Limits limits;
  platform::WallClock wall_clock;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket and starts serving on `context`. Errors: "listen UDP: <cause>",
  // "relay address: <public host> is not an IP address", "relay ports: <min>-<max> is not a port
  // range".
  static platform::Result<std::unique_ptr<Server>> NewServer(ServerConfig config,
                                                             asio::io_context& context);

  // The bound listening port.
  uint16_t port() const;

  // Stops serving and closes every socket; waits (up to 2 seconds) for the event loop to let go.
  // Idempotent.
  void Close();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace talvenor::turn
