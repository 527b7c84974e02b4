// The only place that instantiates the WebSocket stream and the HTTP parser for the server side:
// both are heavy to compile, so everything else talks to SafeConn.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <exception>
#include <limits>
#include <utility>

#include "internal/wsapi/safe_conn.h"
#include "internal/wsapi/transport.h"
#include "platform/log/log.h"

namespace talvenor::wsapi {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using platform::Error;
using platform::kUseTuple;
using Clock = std::chrono::steady_clock;

const Error& ClosedError() {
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
  BeastConn(tcp::socket socket, std::string remote, const ConnLimits& limits)
      : ws_(std::move(socket)),
        ex_(*ws_.get_executor().target<asio::io_context::executor_type>()),
        remote_(std::move(remote)),
        write_deadline_(limits.write_deadline),
        max_queued_(limits.max_queued_writes),
        write_timer_(ex_),
        read_timer_(ex_) {
    ws_.read_message_max(limits.read_limit);
    ws_.auto_fragment(false);
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
  }

  websocket::stream<tcp::socket>& ws() { return ws_; }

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
    if (closed_) co_return ClosedError();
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
    if (closed_) return;
    if (!read_timer_armed_ || read_timer_.expiry() > deadline) ArmReadTimer(deadline);
  }

  void ClearReadDeadline() override { read_deadline_ = Clock::time_point::max(); }

  void ExtendDeadlineOnPong(Clock::duration window) override {
    pong_window_ = window;
    std::weak_ptr<BeastConn> weak = weak_from_this();
    ws_.control_callback([weak](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      if (auto self = weak.lock()) self->read_deadline_ = Clock::now() + self->pong_window_;
    });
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
    if (self->closed_) co_return ClosedError();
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
        co_return ClosedError();
      }
      // The turn was handed to us with turn_taken_ still set.
    } else {
      self->turn_taken_ = true;
    }
    if (self->closed_) {
      self->HandOver();
      co_return ClosedError();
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
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    write_timer_.cancel();
    read_timer_.cancel();
    // Every parked writer wakes with a refusal.
    for (Waiter* w = waiters_head_; w != nullptr; w = w->next) w->wake.cancel();
    waiters_head_ = waiters_tail_ = nullptr;
    queued_ = 0;
  }

  void ArmReadTimer(Clock::time_point at) {
    read_timer_armed_ = true;
    uint64_t gen = ++read_timer_gen_;
    read_timer_.expires_at(at);
    std::weak_ptr<BeastConn> weak = weak_from_this();
    read_timer_.async_wait([weak, gen](boost::system::error_code ec) {
      auto conn = weak.lock();
      if (!conn || conn->read_timer_gen_ != gen) return;
      conn->read_timer_armed_ = false;
      if (ec || conn->closed_) return;
      if (conn->read_deadline_ == Clock::time_point::max()) return;
      if (Clock::now() >= conn->read_deadline_) {
        conn->read_timed_out_ = true;
        conn->CloseNow();
        return;
      }
      conn->ArmReadTimer(conn->read_deadline_);
    });
  }

  websocket::stream<tcp::socket> ws_;
  asio::io_context::executor_type ex_;
  std::string remote_;
  Clock::duration write_deadline_;
  size_t max_queued_;

  asio::steady_timer write_timer_;
  asio::steady_timer read_timer_;
  Clock::time_point read_deadline_ = Clock::time_point::max();
  Clock::duration pong_window_{};
  uint64_t write_seq_ = 0;
  uint64_t read_timer_gen_ = 0;
  Waiter* waiters_head_ = nullptr;
  Waiter* waiters_tail_ = nullptr;
  size_t queued_ = 0;
  uint64_t active_write_ = 0;
  bool closed_ = false;
  bool turn_taken_ = false;
  bool write_timed_out_ = false;
  bool read_timed_out_ = false;
  bool read_timer_armed_ = false;
};

Task<void> WriteNotFound(tcp::socket& socket, unsigned version) {
  http::response<http::string_body> res{http::status::not_found, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = "404 page not found\n";
  res.keep_alive(false);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(socket, res, kUseTuple);
  (void)ec;
  (void)n;
}

Task<void> ServeHttpImpl(tcp::socket socket, ConnLimits limits,
                         std::shared_ptr<Endpoint> endpoint) {
  boost::system::error_code ep_ec;
  tcp::endpoint remote = socket.remote_endpoint(ep_ec);
  if (ep_ec) co_return;
  std::string remote_text = FormatEndpoint(remote);
  std::shared_ptr<BeastConn> conn;
  {
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, kUseTuple);
    (void)n;
    if (ec) co_return;
    auto& req = parser.get();
    // Only the path decides; a query string does not change the route.
    beast::string_view target = req.target();
    beast::string_view path = target.substr(0, target.find('?'));
    if (path != "/ws") {
      co_await WriteNotFound(socket, req.version());
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    conn = std::make_shared<BeastConn>(std::move(socket), std::move(remote_text), limits);
    // A bad upgrade is answered by the accept itself.
    auto [aec] = co_await conn->ws().async_accept(req, kUseTuple);
    if (aec) co_return;
  }
  std::exception_ptr failure;
  try {
    co_await endpoint->ServeConn(conn);
  } catch (...) {
    failure = std::current_exception();
  }
  conn->Close();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

Task<void> ServeHttp(tcp::socket socket, ConnLimits limits, std::shared_ptr<Endpoint> endpoint) {
  try {
    co_await ServeHttpImpl(std::move(socket), limits, std::move(endpoint));
  } catch (const std::exception& e) {
    platform::log::Printf("wsapi: connection failed: %s", e.what());
  } catch (...) {
    platform::log::Print("wsapi: connection failed: unknown exception");
  }
}

}  // namespace talvenor::wsapi
