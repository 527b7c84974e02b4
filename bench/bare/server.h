// The bare servers the load tools measure the node against: the fastest plain Asio/Beast servers
// we know how to write for the same work, with none of the node's checks. Each runs in a child
// process on one io_context per thread, every thread accepting for itself on its own SO_REUSEPORT
// listener on 127.0.0.1, and a connection stays on the thread that accepted it.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/asio/asio.h"

namespace talvenor::bench::bare {

struct ServerOptions {
  size_t threads = 0;  // 0: one per core
  // One listener whose connections are handed round-robin to the threads, as the node's HTTP
  // shell does, instead of a listener per thread: kept to measure what the structure is worth.
  bool shared_listener = false;
};

// Takes over an accepted connection; runs on the connection's own context.
using Serve = void (*)(boost::asio::ip::tcp::socket socket);

struct Child {
  pid_t pid = -1;
  uint16_t port = 0;
  explicit operator bool() const { return pid > 0 && port != 0; }
};

// Forks a child that serves every connection with `serve` until it is stopped (or this process
// dies). Call it before this process starts any thread.
Child StartChild(Serve serve, ServerOptions options);

// Kills and reaps the child.
void StopChild(Child& child);

// The relay: the first message of a connection names its pair and role, "R <pair>" for the
// recipient, "S <pair>" for a sender, "A <pair>" for a sender that also gets the node's receipt
// ({"type":"send_ack","payload":{"envelope_id":...}}) back for every message. Every later message
// of a sender goes to its pair's recipient as it came.
void ServeRelay(boost::asio::ip::tcp::socket socket);

// Sessions on "/ws": an upgrade, then every message is echoed. On "/signin": the node's sign-in
// work and nothing more (a challenge, one Ed25519 verify of its answer, "ack"). Either way the
// session is then held until the client closes it.
void ServeSessions(boost::asio::ip::tcp::socket socket);

}  // namespace talvenor::bench::bare
