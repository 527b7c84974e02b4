// One client WebSocket connection and its write queue.
//
// A connection lives on one io_context for life. Every write (replies, pushes, routed frames,
// pings) goes through WriteMessage/WritePing: a frame that finds the write turn free goes out at
// once from the caller's thread; otherwise it waits its turn on that context in a bounded FIFO.
// Each completes with the outcome of that very frame's write, so whole frames never interleave
// and a caller learns whether its frame really went out. A write that does not finish
// within the write deadline, or a queue that overflows, drops the connection: a client that stops
// reading costs its writers at most the deadline and never holds memory or other clients.
//
// Reading belongs to the connection's session alone and runs on the connection's context.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "internal/router/router.h"
#include "platform/asio/asio.h"
#include "platform/errors/errors.h"

namespace talvenor::wsapi {

namespace asio = boost::asio;
using platform::Result;
using platform::Status;
using platform::Task;

class ReceiveBudget;

enum class MessageType { kText, kBinary };

// What a connection may hold of one incoming message without asking the node's receive budget;
// also the whole read limit until the client has authenticated, since its one message before
// that, the answer to the challenge, is tiny.
inline constexpr size_t kSmallMessage = 64 * 1024;

struct ConnLimits {
  // Incoming messages larger than this fail the read and close the connection.
  size_t read_limit = 52428800;
  // The same before Authenticated().
  size_t auth_read_limit = kSmallMessage;
  // A message whose first bytes arrived must be complete within message_grace, plus one second for
  // every message_min_rate bytes it has brought so far (a deadline that grows with the message);
  // pongs do not move it. A connection that misses it is closed.
  std::chrono::steady_clock::duration message_grace = std::chrono::seconds(10);
  size_t message_min_rate = 16 * 1024;
  // Where a message past kSmallMessage takes the room for the rest from, in steps; a connection
  // that finds none waits for it within the message's deadline, and is closed when none came.
  // Null: no node-wide bound.
  std::shared_ptr<ReceiveBudget> receive_budget;
  // Time allowed for the HTTP request that precedes the upgrade.
  std::chrono::steady_clock::duration request_deadline = std::chrono::seconds(30);
  std::chrono::steady_clock::duration write_deadline = std::chrono::seconds(10);
  // Writers waiting behind the one in progress; one more drops the connection.
  size_t max_queued_writes = 1024;
};

class SafeConn : public router::Conn {
 public:
  ~SafeConn() override = default;

  // The executor of the connection's own context.
  asio::any_io_executor executor() const override = 0;

  // Writes one whole message; callable from any thread and any executor. Completes with the
  // outcome of this message's write. A failed or timed-out write closes the connection.
  virtual Task<Status> WriteMessage(MessageType type, std::string data) = 0;
  // A text message (the form of every frame of this service).
  Task<Status> WriteMessage(std::string frame) override {
    return WriteMessage(MessageType::kText, std::move(frame));
  }
  // Writes an empty WebSocket ping through the same queue.
  virtual Task<Status> WritePing() = 0;

  // Closes the connection (idempotent, any thread). Pending and later writes and reads fail.
  void Close() override = 0;

  // The remote address as "ip:port" (IPv6 in brackets), fixed at accept.
  virtual const std::string& RemoteAddress() const = 0;

  // --- session side: call only on executor() ---

  // The client proved its key: from the next message on the full read limit applies, and the
  // connection no longer counts against its address's unauthenticated connections.
  virtual void Authenticated() = 0;

  // Reads one whole message (text or binary). Fails when the connection closes, the read deadline
  // or the message's own deadline passes, the message is over the read limit or the receive budget
  // had no room for it. The bytes the message took from the budget stay taken until the next call
  // (while the session handles the message) or the close.
  virtual Task<Result<std::string>> ReadMessage() = 0;
  // Whether bytes of the client are read and not yet taken as messages: the session has more to
  // handle before it waits for the client again.
  virtual bool InputPending() const = 0;
  // Queues a text message to go out, in order, at the front of the connection's next write, and
  // at the latest before the session waits for the client again: the replies to frames that came
  // in one read leave in one write. A failed write closes the connection, so the session's next
  // read fails. False when it cannot be queued (closed, or too much is queued); then write it.
  virtual bool Defer(std::string_view frame) = 0;
  // A read still pending when `deadline` passes fails and the connection is closed.
  virtual void SetReadDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  virtual void ClearReadDeadline() = 0;
  // Keep-alive: sets the read deadline to now + `pong_window`, moves it there again on every pong
  // received (and on nothing else), and writes a ping every `ping_interval` through the write
  // queue until StopKeepalive() or a failed ping.
  virtual void StartKeepalive(std::chrono::steady_clock::duration ping_interval,
                              std::chrono::steady_clock::duration pong_window) = 0;
  virtual void StopKeepalive() = 0;
};

// A sender's frames handled from one read, routed to one recipient, should leave in one segment
// rather than one per frame. HoldNextWrite() lets the next frame written from this thread wait in
// the kernel (it still completes at once with its outcome: the socket took it) for the frames
// after it, HoldNextWrite(false) takes that back; PushHeldWrites() sends every frame this thread
// held. A session pushes before it waits for its client, before any frame other than a send and
// when it ends; a writer that has to wait pushes first.
void HoldNextWrite(bool hold = true);
void PushHeldWrites();

}  // namespace talvenor::wsapi
