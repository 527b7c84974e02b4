// The only place that instantiates the WebSocket stream: it is heavy to compile, so everything
// else talks to SafeConn.
#include <algorithm>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <exception>
#include <limits>
#include <utility>

#include "internal/wsapi/detail/receive_budget.h"
#include "internal/wsapi/safe_conn.h"
#include "internal/wsapi/transport.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace talvenor::wsapi {
namespace {

namespace beast = boost::beast;
namespace http = platform::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using platform::Error;
using platform::kUseTuple;
using Socket = http::Socket;
using Clock = std::chrono::steady_clock;
// Timers bound to the connection's own context (a smaller executor than any_io_executor).
using Timer =
    asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;

const Error& ErrClosed() {
  static const Error e("connection closed");
  return e;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

class BeastConn final : public SafeConn, public std::enable_shared_from_this<BeastConn> {
 public:
  // Pings are spawned into `tasks`, which outlives every open connection. `unauthenticated` is
  // the connection's unit of its address's unauthenticated connections.
  BeastConn(Socket socket, std::string remote, const ConnLimits& limits,
            platform::runtime::TaskGroup* tasks, http::ServerRequest::AddressSlot unauthenticated)
      : ws_(std::move(socket)),
        ex_(ws_.get_executor()),
        remote_(std::move(remote)),
        write_deadline_(limits.write_deadline),
        max_queued_(limits.max_queued_writes),
        tasks_(tasks),
        full_read_limit_(limits.read_limit),
        read_limit_(std::min(limits.auth_read_limit, limits.read_limit)),
        message_grace_(limits.message_grace),
        message_min_rate_(std::max<size_t>(limits.message_min_rate, 1)),
        budget_(limits.receive_budget),
        unauthenticated_(std::move(unauthenticated)),
        write_timer_(ex_),
        timer_(ex_) {
    ws_.read_message_max(read_limit_);
    ws_.auto_fragment(false);
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
  }

  ~BeastConn() override { ReturnBudget(); }

  websocket::stream<Socket>& ws() { return ws_; }

  asio::any_io_executor executor() const override { return ex_; }
  const std::string& RemoteAddress() const override { return remote_; }

  using SafeConn::WriteMessage;
  Task<Status> WriteMessage(MessageType type, std::string data) override {
    Op op{type == MessageType::kText ? OpKind::kText : OpKind::kBinary, std::move(data)};
    std::shared_ptr<BeastConn> self = shared_from_this();
    Status st = co_await Submit(std::move(self), std::move(op));
    co_return st;
  }

  Task<Status> WritePing() override {
    Op op{OpKind::kPing, {}};
    std::shared_ptr<BeastConn> self = shared_from_this();
    Status st = co_await Submit(std::move(self), std::move(op));
    co_return st;
  }

  void Close() override {
    if (ex_.running_in_this_thread()) {
      CloseNow();
    } else {
      asio::post(ex_, [self = shared_from_this()] { self->CloseNow(); });
    }
  }

  void Authenticated() override {
    read_limit_ = full_read_limit_;
    ws_.read_message_max(read_limit_);
    unauthenticated_.Release();
  }

  Task<Result<std::string>> ReadMessage() override {
    if (closed_) co_return ErrClosed();
    // The session is done with the previous message once it asks for the next one.
    ReturnBudget();
    // Nearly every message fits here; each read is bounded by what the buffer may still take.
    beast::flat_buffer head(std::min(read_limit_, kSmallMessage));
    bool begun = false;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read_some(head, head.max_size() - head.size(), kUseTuple);
      (void)n;
      if (ec) co_return ReadFailed(ec);
      if (ws_.is_message_done()) co_return Received(head);
      if (!begun) {
        begun = true;
        BeginMessage();
      } else {
        Progress(head.size());
      }
      if (head.size() == head.max_size()) break;
    }
    auto large = co_await ReadLarge(std::move(head));
    co_return large;
  }

  void SetReadDeadline(Clock::time_point deadline) override {
    read_deadline_ = deadline;
    Rearm();
  }

  void ClearReadDeadline() override { read_deadline_ = Clock::time_point::max(); }

  void StartKeepalive(Clock::duration ping_interval, Clock::duration pong_window) override {
    pong_window_ = pong_window;
    ping_interval_ = ping_interval;
    pinging_ = true;
    next_ping_ = Clock::now() + ping_interval;
    SetReadDeadline(Clock::now() + pong_window);
    // Control frames are seen only inside a read of this stream, so the connection is alive
    // whenever the callback runs; a plain pointer keeps the callback free of allocations.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      read_deadline_ = Clock::now() + pong_window_;
      // Pongs between the fragments of a message keep the session, not the message, alive: its
      // own deadline must wake the timer even when nothing else would before it.
      if (message_deadline_ != Clock::time_point::max()) Rearm();
    });
  }

  void StopKeepalive() override {
    pinging_ = false;
    next_ping_ = Clock::time_point::max();
  }

 private:
  enum class OpKind { kText, kBinary, kPing };
  struct Op {
    OpKind kind;
    std::string data;
  };
  // A writer parked behind the one in progress; lives in the parked coroutine's frame.
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;
    bool granted = false;
    Waiter* next = nullptr;
  };

  static Task<Status> Submit(std::shared_ptr<BeastConn> self, Op op) {
    if (self->ex_.running_in_this_thread()) {
      Status st = co_await DoWrite(self, std::move(op));
      co_return st;
    }
    auto write = DoWrite(self, std::move(op));
    Status st = co_await asio::co_spawn(self->ex_, std::move(write), asio::use_awaitable);
    co_return st;
  }

  static Task<Status> DoWrite(std::shared_ptr<BeastConn> self, Op op) {
    if (self->closed_) co_return ErrClosed();
    if (self->turn_taken_) {
      if (self->queued_ >= self->max_queued_) {
        platform::log::Printf("wsapi: write queue of %s full, dropping the connection",
                              self->remote_.c_str());
        self->CloseNow();
        co_return Error("write queue full");
      }
      Waiter waiter(self->ex_);
      waiter.wake.expires_at(asio::steady_timer::time_point::max());
      self->Enqueue(&waiter);
      auto [wait_ec] = co_await waiter.wake.async_wait(kUseTuple);
      (void)wait_ec;
      if (!waiter.granted) {
        self->Remove(&waiter);
        co_return ErrClosed();
      }
      // The turn was handed to us with turn_taken_ still set.
    } else {
      self->turn_taken_ = true;
    }
    if (self->closed_) {
      self->HandOver();
      co_return ErrClosed();
    }
    uint64_t seq = ++self->write_seq_;
    self->active_write_ = seq;
    self->write_timer_.expires_after(self->write_deadline_);
    std::weak_ptr<BeastConn> weak = self;
    self->write_timer_.async_wait([weak, seq](boost::system::error_code ec) {
      if (ec) return;
      auto conn = weak.lock();
      if (!conn || conn->active_write_ != seq) return;
      conn->write_timed_out_ = true;
      conn->CloseNow();
    });
    boost::system::error_code ec;
    if (op.kind == OpKind::kPing) {
      websocket::ping_data empty;
      auto [e] = co_await self->ws_.async_ping(empty, kUseTuple);
      ec = e;
    } else {
      self->ws_.text(op.kind == OpKind::kText);
      auto [e, n] = co_await self->ws_.async_write(asio::buffer(op.data), kUseTuple);
      (void)n;
      ec = e;
    }
    self->active_write_ = 0;
    self->write_timer_.cancel();
    Status result = platform::Ok();
    if (ec || self->write_timed_out_) {
      result = self->write_timed_out_ ? Error("write deadline exceeded") : Error(ec.message());
      self->CloseNow();
    }
    self->HandOver();
    co_return result;
  }

  void Enqueue(Waiter* w) {
    if (waiters_tail_ != nullptr) {
      waiters_tail_->next = w;
    } else {
      waiters_head_ = w;
    }
    waiters_tail_ = w;
    ++queued_;
  }

  void Remove(Waiter* w) {
    Waiter* prev = nullptr;
    for (Waiter* cur = waiters_head_; cur != nullptr; prev = cur, cur = cur->next) {
      if (cur != w) continue;
      if (prev != nullptr) {
        prev->next = cur->next;
      } else {
        waiters_head_ = cur->next;
      }
      if (waiters_tail_ == cur) waiters_tail_ = prev;
      --queued_;
      return;
    }
  }

  // Passes the turn to the oldest parked writer, or frees it.
  void HandOver() {
    Waiter* w = waiters_head_;
    if (w == nullptr || closed_) {
      turn_taken_ = false;
      return;
    }
    waiters_head_ = w->next;
    if (waiters_head_ == nullptr) waiters_tail_ = nullptr;
    --queued_;
    w->granted = true;
    w->wake.cancel();
  }

  // The large part of a message: the first kSmallMessage bytes are in `head`; room for the rest is
  // taken from the node's budget as the message grows, each step as large as what it holds
  // already, and a multi_buffer never holds more than that room nor copies what it holds.
  Task<Result<std::string>> ReadLarge(beast::flat_buffer head) {
    beast::multi_buffer body(head.size());
    body.commit(asio::buffer_copy(body.prepare(head.size()), head.data()));
    head = beast::flat_buffer();
    for (;;) {
      if (body.size() == body.max_size()) {
        if (body.size() >= read_limit_) {
          CloseNow();
          co_return Error("message over the read limit");
        }
        const size_t more = std::min(std::max(held_, kSmallMessage), read_limit_ - body.size());
        const bool taken = co_await TakeBudget(more);
        if (!taken) {
          Error err = closed_ ? ErrClosed() : Error("no room in the receive budget");
          CloseNow();
          co_return err;
        }
        body.max_size(body.size() + more);
      }
      auto [ec, n] = co_await ws_.async_read_some(body, body.max_size() - body.size(), kUseTuple);
      (void)n;
      if (ec) co_return ReadFailed(ec);
      if (ws_.is_message_done()) co_return Received(body);
      Progress(body.size());
    }
  }

  // Takes `n` more bytes for the message being read into held_; waits for room until the
  // message's deadline.
  Task<bool> TakeBudget(size_t n) {
    if (budget_ && !budget_->TryTake(n)) {
      auto waiter = std::make_shared<ReceiveBudget::Waiter>(ex_);
      waiting_ = waiter;
      const bool taken = co_await budget_->Take(waiter, n, message_deadline_);
      waiting_.reset();
      if (!taken) co_return false;
      if (closed_) {
        // Granted as the connection closed: nobody will read into it.
        budget_->Give(n);
        co_return false;
      }
    }
    held_ += n;
    co_return true;
  }

  void ReturnBudget() {
    if (held_ == 0) return;
    if (budget_) budget_->Give(held_);
    held_ = 0;
  }

  Error ReadFailed(const boost::system::error_code& ec) {
    Error err(ec.message());
    if (read_timed_out_) {
      err = Clock::now() >= message_deadline_ ? Error("message deadline exceeded")
                                              : Error("read deadline exceeded");
    }
    CloseNow();
    return err;
  }

  // A message did not arrive in one piece: from now on it runs against its own deadline. The timer
  // is left as it is for a message that is complete by the next read, which is nearly all of them.
  void BeginMessage() {
    message_start_ = Clock::now();
    message_deadline_ = message_start_ + message_grace_;
    message_timed_ = false;
  }

  // `received` bytes of the message are in: its deadline moves on with them.
  void Progress(size_t received) {
    message_deadline_ =
        message_start_ + message_grace_ + std::chrono::seconds(received / message_min_rate_);
    if (!message_timed_) {
      message_timed_ = true;
      Rearm();
    }
  }

  // The whole message is in `buffer`.
  template <class Buffer>
  Result<std::string> Received(const Buffer& buffer) {
    message_deadline_ = Clock::time_point::max();
    return Result<std::string>(boost::system::in_place_value,
                               beast::buffers_to_string(buffer.data()));
  }

  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    // Given back before the client can see the close.
    ReturnBudget();
    unauthenticated_.Release();
    boost::system::error_code ec;
    auto& sock = ws_.next_layer();
    sock.shutdown(Socket::shutdown_both, ec);
    sock.close(ec);
    write_timer_.cancel();
    timer_.cancel();
    if (waiting_) waiting_->timer.cancel();
    // Every parked writer wakes with a refusal.
    for (Waiter* w = waiters_head_; w != nullptr; w = w->next) w->wake.cancel();
    waiters_head_ = waiters_tail_ = nullptr;
    queued_ = 0;
  }

  // One timer serves the read deadline and the pings: it wakes at the earlier of the two, so an
  // idle session holds one pending wait and no pinger task.
  void Rearm() {
    if (closed_) return;
    Clock::time_point wake = std::min({read_deadline_, next_ping_, message_deadline_});
    if (wake == Clock::time_point::max()) return;
    if (timer_armed_ && timer_.expiry() <= wake) return;
    timer_armed_ = true;
    uint64_t gen = ++timer_gen_;
    timer_.expires_at(wake);
    std::weak_ptr<BeastConn> weak = weak_from_this();
    timer_.async_wait([weak, gen](boost::system::error_code ec) {
      auto conn = weak.lock();
      if (!conn || conn->timer_gen_ != gen) return;
      conn->timer_armed_ = false;
      if (ec || conn->closed_) return;
      conn->OnTimer();
    });
  }

  void OnTimer() {
    Clock::time_point now = Clock::now();
    if (now >= read_deadline_ || now >= message_deadline_) {
      read_timed_out_ = true;
      CloseNow();
      return;
    }
    if (pinging_ && now >= next_ping_) {
      // The next ping is scheduled once this one went out.
      next_ping_ = Clock::time_point::max();
      tasks_->Spawn(ex_, PingOnce(shared_from_this()), "wsapi ping");
    }
    Rearm();
  }

  static Task<void> PingOnce(std::shared_ptr<BeastConn> self) {
    Op op{OpKind::kPing, {}};
    Status st = platform::Ok();
    try {
      st = co_await DoWrite(self, std::move(op));
    } catch (...) {
      // A write cut short by an exception may still hold the turn of the queue.
      self->CloseNow();
      throw;
    }
    if (!st || !self->pinging_ || self->closed_) co_return;
    self->next_ping_ = Clock::now() + self->ping_interval_;
    self->Rearm();
  }

  websocket::stream<Socket> ws_;
  asio::io_context::executor_type ex_;
  std::string remote_;
  Clock::duration write_deadline_;
  size_t max_queued_;
  platform::runtime::TaskGroup* tasks_;
  const size_t full_read_limit_;
  size_t read_limit_;
  const Clock::duration message_grace_;
  const size_t message_min_rate_;
  const std::shared_ptr<ReceiveBudget> budget_;
  http::ServerRequest::AddressSlot unauthenticated_;

  // The message being read, once it did not arrive in one piece.
  Clock::time_point message_start_;
  Clock::time_point message_deadline_ = Clock::time_point::max();
  bool message_timed_ = false;
  // Bytes the message being read (or, until the next read, the last one) took from budget_.
  size_t held_ = 0;
  std::shared_ptr<ReceiveBudget::Waiter> waiting_;

  Timer write_timer_;
  Timer timer_;
  Clock::time_point read_deadline_ = Clock::time_point::max();
  Clock::time_point next_ping_ = Clock::time_point::max();
  Clock::duration pong_window_{};
  Clock::duration ping_interval_{};
  bool pinging_ = false;
  uint64_t write_seq_ = 0;
  uint64_t timer_gen_ = 0;
  Waiter* waiters_head_ = nullptr;
  Waiter* waiters_tail_ = nullptr;
  size_t queued_ = 0;
  uint64_t active_write_ = 0;
  bool closed_ = false;
  bool turn_taken_ = false;
  bool write_timed_out_ = false;
  bool read_timed_out_ = false;
  bool timer_armed_ = false;
};

class HttpHandler final : public http::Handler {
 public:
  HttpHandler(ConnLimits limits, std::shared_ptr<Endpoint> endpoint)
      : limits_(limits), endpoint_(std::move(endpoint)) {}

  // Neither the upgrade nor the 404 reads a body.
  size_t BodyLimit(const http::ServerRequest&) override { return 0; }

  Task<http::Outcome> Serve(http::ServerRequest request) override {
    if (request.path() != "/ws") {
      co_return http::Reply{404, "text/plain; charset=utf-8", "404 page not found\n", true};
    }
    Socket socket = request.Detach();
    auto conn = std::make_shared<BeastConn>(std::move(socket), FormatEndpoint(request.remote()),
                                            limits_, &request.tasks(), request.TakeAddressSlot());
    // A bad upgrade is answered by the accept itself.
    auto [aec] = co_await conn->ws().async_accept(request.message(), kUseTuple);
    if (aec) co_return http::Takeover{};
    co_return http::Takeover{endpoint_->ServeConn(std::move(conn))};
  }

 private:
  const ConnLimits limits_;
  const std::shared_ptr<Endpoint> endpoint_;
};

}  // namespace

std::shared_ptr<http::Handler> NewHttpHandler(ConnLimits limits,
                                              std::shared_ptr<Endpoint> endpoint) {
  return std::make_shared<HttpHandler>(limits, std::move(endpoint));
}

}  // namespace talvenor::wsapi
