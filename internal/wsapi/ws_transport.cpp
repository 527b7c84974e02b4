// The only place that instantiates the WebSocket stream: it is heavy to compile, so everything
// else talks to SafeConn.
#include <algorithm>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <exception>
#include <limits>
#include <utility>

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
  // Pings are spawned into `tasks`, which outlives every open connection.
  BeastConn(Socket socket, std::string remote, const ConnLimits& limits,
            platform::runtime::TaskGroup* tasks)
      : ws_(std::move(socket)),
        ex_(ws_.get_executor()),
        remote_(std::move(remote)),
        write_deadline_(limits.write_deadline),
        max_queued_(limits.max_queued_writes),
        tasks_(tasks),
        write_timer_(ex_),
        timer_(ex_) {
    ws_.read_message_max(limits.read_limit);
    ws_.auto_fragment(false);
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
  }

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

  Task<Result<std::string>> ReadMessage() override {
    if (closed_) co_return ErrClosed();
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kUseTuple);
    (void)n;
    if (ec) {
      Error err = read_timed_out_ ? Error("read deadline exceeded") : Error(ec.message());
      CloseNow();
      co_return err;
    }
    co_return Result<std::string>(boost::system::in_place_value,
                                  beast::buffers_to_string(buffer.data()));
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
      if (kind == websocket::frame_type::pong) read_deadline_ = Clock::now() + pong_window_;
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

  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    auto& sock = ws_.next_layer();
    sock.shutdown(Socket::shutdown_both, ec);
    sock.close(ec);
    write_timer_.cancel();
    timer_.cancel();
    // Every parked writer wakes with a refusal.
    for (Waiter* w = waiters_head_; w != nullptr; w = w->next) w->wake.cancel();
    waiters_head_ = waiters_tail_ = nullptr;
    queued_ = 0;
  }

  // One timer serves the read deadline and the pings: it wakes at the earlier of the two, so an
  // idle session holds one pending wait and no pinger task.
  void Rearm() {
    if (closed_) return;
    Clock::time_point wake = std::min(read_deadline_, next_ping_);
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
    if (now >= read_deadline_) {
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
    boost::system::error_code ep_ec;
    tcp::endpoint remote = socket.remote_endpoint(ep_ec);
    if (ep_ec) co_return http::Takeover{};
    auto conn = std::make_shared<BeastConn>(std::move(socket), FormatEndpoint(remote), limits_,
                                            &request.tasks());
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
