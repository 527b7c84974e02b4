// The server side of the client WebSocket: the upgrade, the framing (detail/ws_frames.h) and the
// connection's read buffer and write queue. Everything else talks to SafeConn.
//
// A connection reads what the socket holds into one buffer and takes every whole frame out of it
// before it reads again; the buffer goes away whenever the connection is idle, so an idle session
// holds no read buffer at all.
//
// A frame whose connection has its write turn free goes out at once from the thread that holds
// it, in one non-blocking sendmsg on the descriptor; only what the socket did not take waits on
// the connection's own context for writability, under the write deadline. Frames queued behind a
// write in progress go out together in the next write, each still completing with the outcome of
// that write.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "internal/wsapi/detail/receive_budget.h"
#include "internal/wsapi/detail/ws_frames.h"
#include "internal/wsapi/safe_conn.h"
#include "internal/wsapi/transport.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::wsapi {
namespace {

namespace beast = boost::beast;
namespace http = platform::http;
namespace websocket = beast::websocket;
namespace ws = wsapi::ws;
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

class WsConn;

// The frames this thread left in the kernel's send queues with MSG_MORE (see HoldNextWrite), so
// that a sender's frames to one recipient leave in full segments, not one per frame.
struct HeldWrites {
  // The next frame written from this thread may be held.
  bool next = false;
  std::vector<std::shared_ptr<WsConn>> conns;
};
thread_local HeldWrites t_held;

class WsConn final : public SafeConn, public std::enable_shared_from_this<WsConn> {
 public:
  // Pings are spawned into `tasks`, which outlives every open connection. `unauthenticated` is
  // the connection's unit of its address's unauthenticated connections. `upgrade_answer` (the
  // 101 answer) goes out in the same write as the first frame.
  WsConn(Socket socket, std::string remote, const ConnLimits& limits,
         platform::runtime::TaskGroup* tasks, http::ServerRequest::AddressSlot unauthenticated,
         std::string upgrade_answer)
      : socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        ex_(socket_.get_executor()),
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
        preamble_(std::move(upgrade_answer)),
        reader_(read_limit_),
        write_timer_(ex_),
        timer_(ex_) {
    boost::system::error_code ec;
    // Reads past an empty socket must come back at once: an idle connection then gives its
    // buffer up and waits for readability instead.
    socket_.non_blocking(true, ec);
  }

  ~WsConn() override { ReturnBudget(); }

  asio::any_io_executor executor() const override { return ex_; }
  const std::string& RemoteAddress() const override { return remote_; }

  using SafeConn::WriteMessage;
  // Submit's own task, with no frame of these in between.
  Task<Status> WriteMessage(MessageType type, std::string data) override {
    return Submit(shared_from_this(),
                  Op{type == MessageType::kText ? ws::kText : ws::kBinary, std::move(data)});
  }

  Task<Status> WritePing() override { return Submit(shared_from_this(), Op{ws::kPing, {}}); }

  void Close() override {
    if (ex_.running_in_this_thread()) {
      CloseNow();
    } else {
      asio::post(ex_, [self = shared_from_this()] { self->CloseNow(); });
    }
  }

  void Authenticated() override {
    read_limit_ = full_read_limit_;
    reader_.set_limit(read_limit_);
    unauthenticated_.Release();
  }

  Task<Result<std::string>> ReadMessage() override {
    if (closed_) co_return ErrClosed();
    // The session is done with the previous message once it asks for the next one.
    ReturnBudget();
    bool begun = false;
    for (;;) {
      // Nearly every message fits in kSmallMessage; past it, the room is the budget's.
      const size_t room = std::min(read_limit_, kSmallMessage + held_);
      size_t used = 0;
      const auto event =
          reader_.Feed(std::span<char>(rbuf_.get() + rbegin_, rend_ - rbegin_), room, &used);
      rbegin_ += used;
      switch (event) {
        case Event::kMessage:
          message_deadline_ = Clock::time_point::max();
          co_return Result<std::string>(boost::system::in_place_value, reader_.TakeMessage());
        case Event::kPong:
          OnPong();
          continue;
        case Event::kPing: {
          Op pong{ws::kPong, reader_.control()};
          std::shared_ptr<WsConn> self = shared_from_this();
          Status st = co_await Submit(std::move(self), std::move(pong));
          if (!st) co_return st.error();
          continue;
        }
        case Event::kClose:
        case Event::kFail: {
          const bool failed = event == Event::kFail;
          Error err = failed ? Error(reader_.failure()) : Error("connection closed by the client");
          Op close{ws::kClose, ws::ClosePayload(reader_.close_code())};
          std::shared_ptr<WsConn> self = shared_from_this();
          Status st = co_await Submit(std::move(self), std::move(close));
          (void)st;
          CloseNow();
          co_return err;
        }
        case Event::kNeedRoom: {
          const size_t more = std::min(std::max(held_, kSmallMessage), read_limit_ - room);
          if (more == 0) {
            CloseNow();
            co_return Error("message over the read limit");
          }
          const bool taken = co_await TakeBudget(more);
          if (!taken) {
            Error err = closed_ ? ErrClosed() : Error("no room in the receive budget");
            CloseNow();
            co_return err;
          }
          continue;
        }
        case Event::kNeedMore:
          break;
      }
      if (reader_.partial()) {
        // A message did not arrive in one piece: from now on it runs against its own deadline.
        if (!begun) {
          begun = true;
          BeginMessage();
        } else {
          Progress(reader_.held());
        }
      } else {
        reader_.ReleaseMessage();
      }
      boost::system::error_code ec = co_await Fill();
      if (ec) co_return ReadFailed(ec);
    }
  }

  bool InputPending() const override { return rbegin_ < rend_ && !closed_; }

  bool Defer(std::string_view frame) override {
    uint8_t header[ws::kMaxServerHeader];
    const size_t size = ws::ServerHeader(ws::kText, frame.size(), header);
    std::lock_guard lock(wmu_);
    if (closed_ || deferred_.size() + frame.size() > kMaxDeferred) return false;
    deferred_.append(reinterpret_cast<const char*>(header), size).append(frame);
    return true;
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
  }

  void StopKeepalive() override {
    pinging_ = false;
    next_ping_ = Clock::time_point::max();
  }

 private:
  using Event = ws::MessageReader::Event;
  // The first read of a connection that wakes up, doubled while reads fill it.
  static constexpr size_t kFirstRead = 16 * 1024;
  static constexpr size_t kMaxRead = 64 * 1024;
  // Frames gathered into one write.
  static constexpr size_t kMaxGather = 32;
  // Connections one thread holds frames of before it pushes them all.
  static constexpr size_t kMaxHeld = 64;
  // Deferred frames held before a write must take them.
  static constexpr size_t kMaxDeferred = 64 * 1024;
  // The opcode of a write that only sends what is deferred (and what is parked behind it).
  static constexpr uint8_t kFlush = 0xFF;

  struct Op {
    uint8_t opcode;
    std::string data;
  };
  // A writer parked behind the one in progress; lives in the parked coroutine's frame. The writer
  // that holds the turn may take its frame into its own write: it then reports the outcome here.
  struct Waiter {
    Waiter(const asio::any_io_executor& ex, Op* o) : wake(ex), op(o) {}
    asio::steady_timer wake;
    Op* op;
    Status result = platform::Ok();
    bool written = false;
    bool granted = false;
    Waiter* next = nullptr;
  };

  // One write: the frame of the writer that holds the turn, the frames parked behind it, and the
  // upgrade's answer before them while it has not gone out.
  struct Batch {
    std::string deferred;
    Waiter* gathered[kMaxGather - 1];
    size_t count = 0;
    uint8_t headers[kMaxGather][ws::kMaxServerHeader];
    asio::const_buffer buffers[2 * kMaxGather + 2];
    size_t buffer_count = 0;
    // The first buffer not yet (wholly) written.
    size_t first = 0;

    std::span<const asio::const_buffer> pending() const {
      return {buffers + first, buffer_count - first};
    }
    // `n` more bytes went out.
    void Consume(size_t n) {
      while (first < buffer_count && n >= buffers[first].size()) n -= buffers[first++].size();
      if (first < buffer_count) buffers[first] += n;
    }
  };

  // What a write tried at once from the calling thread came to.
  enum class Now {
    kSent,     // all of it went out
    kHeld,     // all of it went out, and the kernel may hold it for more (HoldNextWrite)
    kPartial,  // part went out; the turn is held for the rest
    kBusy,     // another write holds the turn: queue behind it
    kClosed,
    kFailed,  // the socket refused it; errno says why
  };

  static Task<Status> Submit(std::shared_ptr<WsConn> self, Op op) {
    // Nearly every frame finds the turn free and room in the socket's buffer: it goes out from
    // this thread, with no hop to the connection's context and back.
    size_t sent = 0;
    int error = 0;
    std::string deferred;
    switch (self->TryWriteNow(op, deferred, sent, error)) {
      case Now::kHeld:
        self->Held();
        co_return platform::Ok();
      case Now::kSent:
        co_return platform::Ok();
      case Now::kClosed:
        co_return ErrClosed();
      case Now::kFailed: {
        Error err(std::strerror(error));
        self->Close();
        co_return err;
      }
      case Now::kPartial: {
        // This writer now waits: nothing it held may wait with it.
        PushHeldWrites();
        auto rest = FinishWrite(self, std::move(op), std::move(deferred), sent);
        if (self->ex_.running_in_this_thread()) {
          Status st = co_await std::move(rest);
          co_return st;
        }
        Status st = co_await asio::co_spawn(self->ex_, std::move(rest), asio::use_awaitable);
        co_return st;
      }
      case Now::kBusy:
        PushHeldWrites();
        break;
    }
    if (self->ex_.running_in_this_thread()) {
      Status st = co_await DoWrite(self, std::move(op));
      co_return st;
    }
    auto write = DoWrite(self, std::move(op));
    Status st = co_await asio::co_spawn(self->ex_, std::move(write), asio::use_awaitable);
    co_return st;
  }

  // One non-blocking sendmsg of the deferred replies and `op`, on any thread, when the turn is
  // free. Asio's socket object belongs to the connection's context, so this touches only the
  // descriptor, under wmu_: CloseNow marks the connection closed under the same lock before it
  // closes the descriptor, so the one written to is never a reused one.
  // kPartial hands the caller the deferred replies (now its own) and the bytes that went out;
  // kFailed, the errno.
  Now TryWriteNow(const Op& op, std::string& deferred, size_t& sent, int& error) {
    std::lock_guard lock(wmu_);
    if (closed_) return Now::kClosed;
    if (turn_taken_ || !preamble_.empty()) return Now::kBusy;
    uint8_t header[ws::kMaxServerHeader];
    iovec iov[3];
    size_t count = 0, total = 0;
    const auto add = [&](const void* data, size_t size) {
      iov[count++] = iovec{const_cast<void*>(data), size};
      total += size;
    };
    if (!deferred_.empty()) add(deferred_.data(), deferred_.size());
    if (op.opcode != kFlush) {
      add(header, ws::ServerHeader(op.opcode, op.data.size(), header));
      if (!op.data.empty()) add(op.data.data(), op.data.size());
    }
    if (total == 0) return Now::kSent;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    const bool hold = std::exchange(t_held.next, false);
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL | (hold ? MSG_MORE : 0));
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      error = errno;
      return Now::kFailed;
    }
    if (n >= 0 && static_cast<size_t>(n) == total) {
      if (!deferred_.empty()) std::string().swap(deferred_);
      return hold ? Now::kHeld : Now::kSent;
    }
    // The rest waits for writability on the connection's context, holding the turn.
    turn_taken_ = true;
    sent = n > 0 ? static_cast<size_t>(n) : 0;
    deferred = std::move(deferred_);
    deferred_.clear();
    return Now::kPartial;
  }

  // Remembers that this thread left a frame of this connection held in the kernel.
  void Held() {
    auto& conns = t_held.conns;
    for (const auto& conn : conns) {
      if (conn.get() == this) return;
    }
    conns.push_back(shared_from_this());
    if (conns.size() >= kMaxHeld) PushHeldWrites();
  }

 public:
  // Sends what the kernel holds of this connection's frames: setting TCP_NODELAY pushes the
  // pending segments out, whatever the option was.
  void Push() {
    std::lock_guard lock(wmu_);
    if (closed_) return;
    const int on = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

 private:
  // Finishes on the connection's context a write that TryWriteNow began: `sent` bytes of the
  // deferred replies and `op` are out. Runs holding the turn and passes it on.
  static Task<Status> FinishWrite(std::shared_ptr<WsConn> self, Op op, std::string deferred,
                                  size_t sent) {
    Batch batch;
    batch.deferred = std::move(deferred);
    if (!batch.deferred.empty()) batch.buffers[batch.buffer_count++] = asio::buffer(batch.deferred);
    AddFrame(op, batch);
    batch.Consume(sent);
    Status result = self->closed_ ? Status(ErrClosed()) : platform::Ok();
    if (result) result = co_await Send(self, &batch);
    self->HandOver();
    co_return result;
  }

  // Writes `op` and every frame parked behind the turn (up to kMaxGather) in one write; each of
  // them completes with the outcome of that write. Runs on the connection's context.
  static Task<Status> DoWrite(std::shared_ptr<WsConn> self, Op op) {
    bool parked = false;
    {
      std::lock_guard lock(self->wmu_);
      if (self->closed_) co_return ErrClosed();
      parked = self->turn_taken_;
      self->turn_taken_ = true;
    }
    if (parked) {
      if (self->queued_ >= self->max_queued_) {
        platform::log::Printf("wsapi: write queue of %s full, dropping the connection",
                              self->remote_.c_str());
        self->CloseNow();
        co_return Error("write queue full");
      }
      Waiter waiter(self->ex_, &op);
      waiter.wake.expires_at(asio::steady_timer::time_point::max());
      self->Enqueue(&waiter);
      auto [wait_ec] = co_await waiter.wake.async_wait(kUseTuple);
      (void)wait_ec;
      if (waiter.written) {
        Status outcome = std::move(waiter.result);
        co_return outcome;
      }
      if (!waiter.granted) {
        self->Remove(&waiter);
        co_return ErrClosed();
      }
      // The turn was handed to us with turn_taken_ still set.
    }
    if (self->closed_) {
      self->HandOver();
      co_return ErrClosed();
    }
    Batch batch;
    self->Gather(op, batch);
    Status result = co_await Send(self, &batch);
    for (size_t i = 0; i < batch.count; ++i) {
      Waiter* w = batch.gathered[i];
      w->result = result;
      w->written = true;
      w->wake.cancel();
    }
    self->HandOver();
    co_return result;
  }

  // Writes what `batch` still holds, within the write deadline, by the writer holding the turn;
  // a failure closes the connection.
  static Task<Status> Send(std::shared_ptr<WsConn> self, Batch* batch) {
    // Nearly every write fits in the socket's buffer at once: try that before arming the
    // deadline and waiting for writability.
    boost::system::error_code ec;
    const size_t sent = self->socket_.write_some(batch->pending(), ec);
    if (ec == asio::error::would_block) ec = {};
    if (!ec) batch->Consume(sent);
    if (!ec && batch->first < batch->buffer_count) {
      uint64_t seq = ++self->write_seq_;
      self->active_write_ = seq;
      self->write_timer_.expires_after(self->write_deadline_);
      std::weak_ptr<WsConn> weak = self;
      self->write_timer_.async_wait([weak, seq](boost::system::error_code tec) {
        if (tec) return;
        auto conn = weak.lock();
        if (!conn || conn->active_write_ != seq) return;
        conn->write_timed_out_ = true;
        conn->CloseNow();
      });
      auto [wec, written] = co_await asio::async_write(self->socket_, batch->pending(), kUseTuple);
      (void)written;
      ec = wec;
      self->active_write_ = 0;
      self->write_timer_.cancel();
    }
    if (!self->preamble_.empty()) {
      std::lock_guard lock(self->wmu_);
      std::string().swap(self->preamble_);
    }
    if (ec || self->write_timed_out_) {
      Error err = self->write_timed_out_ ? Error("write deadline exceeded") : Error(ec.message());
      self->CloseNow();
      co_return err;
    }
    co_return platform::Ok();
  }

  void Gather(const Op& first, Batch& batch) {
    if (!preamble_.empty()) batch.buffers[batch.buffer_count++] = asio::buffer(preamble_);
    if (!deferred_.empty()) {
      batch.deferred = std::move(deferred_);
      deferred_.clear();
      batch.buffers[batch.buffer_count++] = asio::buffer(batch.deferred);
    }
    AddFrame(first, batch);
    while (batch.count < kMaxGather - 1 && waiters_head_ != nullptr) {
      Waiter* w = PopWaiter();
      batch.gathered[batch.count++] = w;
      AddFrame(*w->op, batch);
    }
  }

  static void AddFrame(const Op& op, Batch& batch) {
    if (op.opcode == kFlush) return;
    uint8_t* header = batch.headers[batch.count];
    const size_t size = ws::ServerHeader(op.opcode, op.data.size(), header);
    batch.buffers[batch.buffer_count++] = asio::buffer(header, size);
    if (!op.data.empty()) batch.buffers[batch.buffer_count++] = asio::buffer(op.data);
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

  Waiter* PopWaiter() {
    Waiter* w = waiters_head_;
    waiters_head_ = w->next;
    if (waiters_head_ == nullptr) waiters_tail_ = nullptr;
    --queued_;
    return w;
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
    {
      std::lock_guard lock(wmu_);
      if (waiters_head_ == nullptr || closed_) {
        turn_taken_ = false;
        return;
      }
    }
    Waiter* w = PopWaiter();
    w->granted = true;
    w->wake.cancel();
  }

  bool HasDeferred() {
    std::lock_guard lock(wmu_);
    return !deferred_.empty();
  }

  // Reads more of the client's bytes once the reader took all it had (a frame header cut short
  // it keeps itself). It first drains what the socket already holds; when that is nothing, the
  // connection is idle: it gives its buffer up and waits for readability holding none.
  //
  // The socket's readiness is reported once per arrival, and a report that comes while no read
  // waits is lost: between the last look at the socket and the wait nothing may suspend.
  Task<boost::system::error_code> Fill() {
    boost::system::error_code ec;
    rbegin_ = rend_ = 0;
    // What the frames of the last read held, and whatever was deferred, go out before the client
    // is waited for.
    PushHeldWrites();
    if (HasDeferred()) {
      Op flush{kFlush, {}};
      Status st = co_await Submit(shared_from_this(), std::move(flush));
      if (!st) co_return asio::error::operation_aborted;
    }
    for (;;) {
      if (!rbuf_ && ReadWouldReturn()) Allocate();
      if (rbuf_) {
        if (TryRead(ec)) co_return ec;
        rbuf_.reset();
        rcap_ = 0;
      }
      auto [wec] = co_await socket_.async_wait(Socket::wait_read, kUseTuple);
      if (wec) co_return wec;
      if (closed_) co_return asio::error::operation_aborted;
      Allocate();
    }
  }

  // Whether a read would return at once (bytes, the end of the stream or an error), looked at
  // without a buffer.
  bool ReadWouldReturn() {
    char byte;
    const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }

  void Allocate() {
    rcap_ = std::max(next_read_, kFirstRead);
    rbuf_ = std::make_unique_for_overwrite<char[]>(rcap_);
  }

  // Reads what the socket holds without waiting: true with the read's outcome, false when it held
  // nothing.
  bool TryRead(boost::system::error_code& ec) {
    const size_t n = socket_.read_some(asio::buffer(rbuf_.get(), rcap_), ec);
    if (ec == asio::error::would_block) {
      ec = {};
      return false;
    }
    if (!ec) Filled(n);
    return true;
  }

  // `n` bytes were read. A read that filled the buffer says the client sends more than it holds:
  // the next buffer is twice as large.
  void Filled(size_t n) {
    if (n == rcap_ && rcap_ < kMaxRead) next_read_ = std::min(rcap_ * 2, kMaxRead);
    rend_ = n;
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
    } else if (closed_) {
      err = ErrClosed();
    }
    CloseNow();
    return err;
  }

  // The timer is left as it is for a message that is complete by the next read, which is nearly
  // all of them.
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

  void OnPong() {
    if (pong_window_ == Clock::duration::zero()) return;
    read_deadline_ = Clock::now() + pong_window_;
    // Pongs between the fragments of a message keep the session, not the message, alive: its
    // own deadline must wake the timer even when nothing else would before it.
    if (message_deadline_ != Clock::time_point::max()) Rearm();
  }

  void CloseNow() {
    {
      std::lock_guard lock(wmu_);
      if (closed_) return;
      // Writers on other threads look at closed_ under the lock before they touch the
      // descriptor: from here on none does, and it may be closed.
      closed_ = true;
    }
    // Given back before the client can see the close.
    ReturnBudget();
    unauthenticated_.Release();
    boost::system::error_code ec;
    socket_.shutdown(Socket::shutdown_both, ec);
    socket_.close(ec);
    write_timer_.cancel();
    timer_.cancel();
    if (waiting_) waiting_->timer.cancel();
    // Every parked writer wakes with a refusal.
    for (Waiter* w = waiters_head_; w != nullptr; w = w->next) w->wake.cancel();
    waiters_head_ = waiters_tail_ = nullptr;
    queued_ = 0;
    std::string().swap(deferred_);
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
    std::weak_ptr<WsConn> weak = weak_from_this();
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

  static Task<void> PingOnce(std::shared_ptr<WsConn> self) {
    Op op{ws::kPing, {}};
    Status st = platform::Ok();
    try {
      st = co_await Submit(self, std::move(op));
    } catch (...) {
      // A write cut short by an exception may still hold the turn of the queue.
      self->CloseNow();
      throw;
    }
    if (!st || !self->pinging_ || self->closed_) co_return;
    self->next_ping_ = Clock::now() + self->ping_interval_;
    self->Rearm();
  }

  Socket socket_;
  // socket_'s descriptor, for writers on other threads (see TryWriteNow).
  const int fd_;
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
  // Guards what a writer on another thread may look at: closed_, turn_taken_, and while the turn
  // is free, preamble_ and deferred_. The owner of the turn uses those two without it.
  std::mutex wmu_;
  // The upgrade's answer until the first write takes it along.
  std::string preamble_;
  // Framed replies waiting for the next write (see Defer).
  std::string deferred_;

  ws::MessageReader reader_;
  // Bytes read and not yet taken by reader_: [rbegin_, rend_) of rbuf_. No buffer while idle.
  std::unique_ptr<char[]> rbuf_;
  size_t rcap_ = 0, rbegin_ = 0, rend_ = 0;
  size_t next_read_ = kFirstRead;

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

// The answer to a WebSocket upgrade request, or the refusal of one that is not.
std::variant<std::string, http::Reply> Upgrade(const http::Message& request) {
  auto refuse = [](std::string why) {
    return http::Reply{400, "text/plain; charset=utf-8", std::move(why) + "\n", true};
  };
  if (request.version() != 11) return refuse("bad HTTP version");
  if (request.method() != beast::http::verb::get) return refuse("bad HTTP method");
  if (request.find(beast::http::field::host) == request.end()) return refuse("missing Host");
  if (!beast::http::token_list(request[beast::http::field::connection]).exists("upgrade")) {
    return refuse("missing or bad Connection");
  }
  if (!beast::http::token_list(request[beast::http::field::upgrade]).exists("websocket")) {
    return refuse("missing or bad Upgrade");
  }
  const auto key = request[beast::http::field::sec_websocket_key];
  if (key.empty()) return refuse("missing Sec-WebSocket-Key");
  if (key.size() > websocket::detail::sec_ws_key_type::static_capacity) {
    return refuse("bad Sec-WebSocket-Key");
  }
  const auto version = request[beast::http::field::sec_websocket_version];
  if (version.empty()) return refuse("missing Sec-WebSocket-Version");
  if (version != "13") {
    http::Reply reply = refuse("unsupported Sec-WebSocket-Version");
    reply.status = 426;
    reply.headers.emplace_back("Sec-WebSocket-Version", "13");
    return reply;
  }
  websocket::detail::sec_ws_accept_type accept;
  websocket::detail::make_sec_ws_accept(accept, key);
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  answer.append(accept.data(), accept.size()).append("\r\n\r\n");
  return answer;
}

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
    auto upgrade = Upgrade(request.message());
    if (auto* refusal = std::get_if<http::Reply>(&upgrade)) co_return std::move(*refusal);
    Socket socket = request.Detach();
    auto conn = std::make_shared<WsConn>(std::move(socket), FormatEndpoint(request.remote()),
                                         limits_, &request.tasks(), request.TakeAddressSlot(),
                                         std::move(std::get<std::string>(upgrade)));
    co_return http::Takeover{endpoint_->ServeConn(std::move(conn))};
  }

 private:
  const ConnLimits limits_;
  const std::shared_ptr<Endpoint> endpoint_;
};

}  // namespace

void HoldNextWrite(bool hold) { t_held.next = hold; }

void PushHeldWrites() {
  t_held.next = false;
  if (t_held.conns.empty()) return;
  // Taken out first: a push may release the last reference to a connection.
  std::vector<std::shared_ptr<WsConn>> conns;
  conns.swap(t_held.conns);
  for (const auto& conn : conns) conn->Push();
  conns.clear();
  if (t_held.conns.empty()) t_held.conns.swap(conns);
}

std::shared_ptr<http::Handler> NewHttpHandler(ConnLimits limits,
                                              std::shared_ptr<Endpoint> endpoint) {
  return std::make_shared<HttpHandler>(limits, std::move(endpoint));
}

}  // namespace talvenor::wsapi
