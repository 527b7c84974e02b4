// Streams: reads and writes against the session's windows and the connection's send queue,
// deadlines, half-close, reset and release, and the multistream negotiation that starts every
// stream, outbound and inbound alike.
#include "platform/encoding/encoding.h"
#include "platform/p2p/host/detail/negotiate.h"

namespace talvenor::platform::p2p {

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("i/o deadline reached");
  return e;
}
const Error& ErrStreamReset() {
  static const Error e = Error::Sentinel("stream reset");
  return e;
}
const Error& ErrProtocolsNotSupported() { return multistream::ErrProtocolsNotSupported(); }
const Error& ErrEndOfStream() {
  static const Error e = Error::Sentinel("end of stream");
  return e;
}

namespace detail {

StreamState::StreamState(std::shared_ptr<Conn> c, uint32_t i)
    : io(c->io), conn(std::move(c)), id(i), read_signal(io), write_signal(io) {}

namespace {

Task<Status> WaitSignal(std::shared_ptr<StreamState> s, bool read) {
  auto& timer = read ? s->read_signal : s->write_signal;
  timer.expires_at(s->deadline);
  auto [ec] = co_await timer.async_wait(kUseTuple);
  if (!ec && Clock::now() >= s->deadline) co_return ErrDeadlineExceeded();
  co_return Ok();
}

Status Usable(const StreamState& s) {
  if (s.local_reset) return ErrStreamReset();
  if (s.conn->closed && !s.conn->session) return Error("connection closed");
  if (s.conn->session->IsReset(s.id)) return ErrStreamReset();
  return Ok();
}

void ResetState(StreamState& s) {
  if (s.local_reset) return;
  s.local_reset = true;
  if (s.conn->session && !s.conn->closed) {
    s.conn->session->Reset(s.id);
    s.conn->KickWriter();
  }
  s.WakeAll();
}

// Takes the listener's answer to an optimistic proposal off what the stream has received so far;
// the stream stays in that state while the answer is incomplete. What follows the answer is the
// start of the stream's data. What arrived before a reset still counts: a listener that refuses
// the proposal may reset the stream right after its "na".
Status TakeAnswer(StreamState& s) {
  if (s.local_reset) return ErrStreamReset();
  if (!s.conn->session) return Error("connection closed");
  auto& session = *s.conn->session;
  if (session.Buffered(s.id) > 0) {
    session.Read(s.id, s.pre, SIZE_MAX);
    if (!session.outbox().empty()) s.conn->KickWriter();
  }
  std::string unused;  // a dialer's last step sends nothing
  auto agreed = NegotiateBuffered(*s.answer, s.pre, unused);
  if (!agreed) {
    ResetState(s);
    return agreed.error();
  }
  if (*agreed) s.answer.reset();
  return Ok();
}

// Queues a few bytes of negotiation on a stream that has just opened: within its window, and not
// worth holding back for a full send queue.
Status QueueNow(StreamState& s, std::string_view bytes) {
  auto queued = s.conn->session->Write(s.id, bytes);
  if (!queued) return queued.error();
  if (*queued != bytes.size()) return Error("stream window closed during protocol negotiation");
  s.conn->KickWriter();
  return Ok();
}

Task<Result<std::string>> ReadImpl(std::shared_ptr<StreamState> s, size_t max) {
  if (max == 0) max = 1;
  for (;;) {
    if (s->answer) {
      auto answered = TakeAnswer(*s);
      if (!answered) co_return answered.error();
    }
    if (!s->answer && !s->pre.empty()) {
      if (max >= s->pre.size()) co_return Value(std::exchange(s->pre, std::string()));
      std::string out = s->pre.substr(0, max);
      s->pre.erase(0, max);
      co_return Value(std::move(out));
    }
    auto ok = Usable(*s);
    if (!ok) co_return ok.error();
    auto& session = *s->conn->session;
    if (!s->answer && session.Buffered(s->id) > 0) {
      std::string out;
      session.Read(s->id, out, max);
      if (!session.outbox().empty()) s->conn->KickWriter();
      co_return Value(std::move(out));
    }
    if (session.ReadEof(s->id)) {
      if (s->answer) co_return Error("stream closed during protocol negotiation");
      co_return Value(std::string());
    }
    if (s->conn->closed) co_return Error("connection closed");
    if (Clock::now() >= s->deadline) co_return ErrDeadlineExceeded();
    // The remote side may be waiting for the negotiation, or to learn of the stream, before it
    // sends what we wait for.
    if (!s->unsent.empty()) {
      auto flushed = QueueNow(*s, s->unsent);
      if (!flushed) co_return flushed.error();
      s->unsent.clear();
    }
    session.Announce(s->id);
    if (!session.outbox().empty()) s->conn->KickWriter();
    auto w = co_await WaitSignal(s, true);
    if (!w) co_return w.error();
  }
}

// With close, the frame that takes the last byte also half-closes the stream; a write that fails
// before then leaves it open (and reset once released), so the remote side never reads a
// truncated stream as a whole one.
Task<Status> WriteImpl(std::shared_ptr<StreamState> s, std::string data, bool close) {
  // Large writes are sealed straight from this buffer; small ones are copied into the outbox.
  std::shared_ptr<const std::string> direct;
  if (data.size() >= kDirectWrite) direct = std::make_shared<const std::string>(std::move(data));
  std::string_view all = direct ? std::string_view(*direct) : std::string_view(data);
  size_t done = 0;
  for (;;) {
    auto ok = Usable(*s);
    if (!ok) co_return ok;
    Conn& c = *s->conn;
    if (c.closed) co_return Error("connection closed");
    if (direct && !s->unsent.empty()) {
      auto flushed = QueueNow(*s, s->unsent);
      if (!flushed) co_return flushed;
      s->unsent.clear();
    }
    size_t queued = c.outq_bytes + c.session->outbox().size();
    size_t room = queued < kMaxOutbox ? kMaxOutbox - queued : 0;
    size_t want = std::min(all.size() - done, room);
    const bool last = close && done + want == all.size();
    size_t took = 0;
    bool kick = false;
    if (!direct) {
      const size_t held = s->unsent.size();
      auto n = c.session->WriteGather(s->id, {s->unsent, all.substr(done, want)}, last);
      if (!n) co_return n.error();
      const size_t head = std::min(*n, held);
      s->unsent.erase(0, head);
      took = *n - head;
      kick = *n > 0 || last;
    } else {
      while (took < want) {
        auto n = c.session->WriteFrame(s->id, want - took, last);
        if (!n) co_return n.error();
        if (*n == 0) break;
        TakeOutbox(c);
        c.outq.push_back(OutPiece{{}, direct, done + took, *n});
        c.outq_bytes += *n;
        took += *n;
      }
      // Where FIN may not ride on the last frame, it follows it.
      if (last && took == want) {
        auto closed = c.session->CloseWrite(s->id);
        if (!closed) co_return closed;
      }
      kick = took > 0;
    }
    if (kick) c.KickWriter();
    done += took;
    if (done == all.size() && s->unsent.empty()) {
      if (close) s->write_closed = true;
      co_return Ok();
    }
    // Held back by the queue rather than by the remote window: the writer wakes us.
    if (took == want && !s->send_waiting) {
      s->send_waiting = true;
      c.send_waiters.push_back(s);
    }
    if (Clock::now() >= s->deadline) co_return ErrDeadlineExceeded();
    auto w = co_await WaitSignal(s, false);
    if (!w) co_return w;
  }
}

// Reads everything buffered on the stream into nothing (which also reopens its window).
void Discard(yamux::Session& session, uint32_t id) {
  std::string sink;
  while (session.Read(id, sink, SIZE_MAX) > 0) sink.clear();
}

// The application dropped its last handle.
void Release(std::shared_ptr<StreamState> s) {
  auto& c = *s->conn;
  c.streams.erase(s->id);
  if (s->local_reset || !c.session || c.closed) return;
  if (!s->write_closed) {
    if (c.session->ReadEof(s->id) && !c.session->IsReset(s->id)) {
      // The remote side is done and so are we: close rather than reset, so that what we
      // wrote last is read, not thrown away.
      (void)c.session->Write(s->id, s->unsent, true);
      c.session->Forget(s->id);
      c.KickWriter();
      return;
    }
    ResetState(*s);
    return;
  }
  if (c.session->ReadEof(s->id) || c.session->IsReset(s->id)) {
    c.session->Forget(s->id);
    return;
  }
  // Closed our side, theirs still open: keep reading into nothing until their FIN.
  Discard(*c.session, s->id);
  c.draining.insert(s->id);
  if (!c.session->outbox().empty()) c.KickWriter();
}

// Multistream messages on the stream itself; what is read past the last one stays in *buf.
struct StreamChannel {
  std::shared_ptr<StreamState> s;
  std::string* buf;

  Task<Status> Send(std::string bytes) { co_return co_await WriteImpl(s, std::move(bytes), false); }
  Task<Result<std::string>> Receive() {
    for (;;) {
      auto m = multistream::TakeMessage(*buf);
      if (!m) co_return m.error();
      if (*m) co_return Value(std::move(**m));
      auto chunk = co_await ReadImpl(s, 4096);
      if (!chunk) co_return chunk.error();
      if (chunk->empty()) co_return Error("stream closed during protocol negotiation");
      buf->append(*chunk);
    }
  }
};

// A side whose refusal resets the stream: the remote side learns at once that it is abandoned.
template <class Side>
struct ResetOnRefusal {
  Side side;
  StreamState* s;
  std::string Start() { return side.Start(); }
  Result<multistream::Step> OnMessage(std::string_view msg) {
    auto step = side.OnMessage(msg);
    if (!step) ResetState(*s);
    return step;
  }
};

// Negotiates the stream's protocol within the deadline. What was read past the negotiation is
// the start of the stream's data.
template <class Side>
Task<Status> NegotiateStream(std::shared_ptr<StreamState> s, Side side,
                             Clock::time_point deadline) {
  s->deadline = deadline;
  ResetOnRefusal<Side> refusing{std::move(side), s.get()};
  std::string out = refusing.Start();
  std::string buf;
  // A dialer sends its header and proposal in one write, often with data behind them: what has
  // arrived may settle the negotiation, and then the answer goes out in one piece, unawaited.
  auto ok = Usable(*s);
  if (!ok) co_return ok;
  if (s->conn->session->Buffered(s->id) > 0) s->conn->session->Read(s->id, buf, SIZE_MAX);
  auto now = NegotiateBuffered(refusing, buf, out);
  if (!now) co_return now.error();
  std::string protocol;
  if (*now) {
    if (buf.empty()) {
      auto queued = QueueNow(*s, out);
      if (!queued) co_return queued;
    } else {
      // Data came behind the proposal: the dialer goes on without our answer, which can leave
      // with what the stream writes first.
      s->unsent = std::move(out);
    }
    protocol = std::move(**now);
  } else {
    StreamChannel channel{s, &buf};
    auto agreed = co_await Negotiate(std::move(refusing), std::move(channel), std::move(out));
    if (!agreed) co_return agreed.error();
    protocol = std::move(*agreed);
  }
  s->protocol = std::move(protocol);
  s->pre = std::move(buf);
  s->deadline = kNever;
  co_return Ok();
}

}  // namespace

void Dispatch(const std::shared_ptr<Conn>& c, std::vector<yamux::Event>& events) {
  for (const auto& e : events) {
    switch (e.kind) {
      case yamux::EventKind::kIncomingStream: {
        auto s = std::make_shared<StreamState>(c, e.stream_id);
        c->streams[e.stream_id] = s;
        if (c->owner) c->owner->IncomingStream(std::move(s));
        break;
      }
      case yamux::EventKind::kReadable:
      case yamux::EventKind::kWritable:
      case yamux::EventKind::kReset: {
        if (c->draining.count(e.stream_id)) {
          Discard(*c->session, e.stream_id);
          if (c->session->ReadEof(e.stream_id) || c->session->IsReset(e.stream_id)) {
            c->session->Forget(e.stream_id);
            c->draining.erase(e.stream_id);
          }
          break;
        }
        auto it = c->streams.find(e.stream_id);
        if (it == c->streams.end()) break;
        if (auto s = it->second.lock()) {
          if (e.kind != yamux::EventKind::kWritable) s->read_signal.cancel();
          if (e.kind != yamux::EventKind::kReadable) s->write_signal.cancel();
        }
        break;
      }
      case yamux::EventKind::kGoAway:
        c->usable = false;
        break;
      case yamux::EventKind::kPong:
        break;
    }
  }
  events.clear();
}

Task<Result<StreamPtr>> OpenStream(std::shared_ptr<Conn> c, std::vector<std::string> protocols,
                                   Clock::time_point deadline, Clock::duration negotiate_timeout) {
  if (c->closed) co_return Error("connection closed");
  auto id = c->session->Open(true);
  if (!id) co_return id.error();
  auto s = std::make_shared<StreamState>(c, *id);
  c->streams[*id] = s;
  auto stream = Access::NewStream(s);
  multistream::Dialer d(std::move(protocols));
  auto st = co_await NegotiateStream(s, std::move(d),
                                     std::min(deadline, Clock::now() + negotiate_timeout));
  if (!st) co_return st.error();
  co_return Value(std::move(stream));
}

Result<StreamPtr> OpenStreamOptimistic(const std::shared_ptr<Conn>& c,
                                       std::vector<std::string> protocols) {
  if (c->closed) return Error("connection closed");
  auto id = c->session->Open(true);
  if (!id) return id.error();
  auto s = std::make_shared<StreamState>(c, *id);
  c->streams[*id] = s;
  protocols.resize(1);
  s->protocol = protocols.front();
  s->answer.emplace(std::move(protocols));
  // The proposal leaves with the first write.
  s->unsent = s->answer->Start();
  return Value(Access::NewStream(std::move(s)));
}

Task<Status> AcceptStream(std::shared_ptr<StreamState> s, multistream::Listener listener,
                          Clock::time_point deadline) {
  co_return co_await NegotiateStream(std::move(s), std::move(listener), deadline);
}

}  // namespace detail

// ---------------------------------------------------------------- Stream

using detail::OnContext;
using detail::StreamState;
using detail::Value;

namespace {

Task<Result<std::string>> ReadFullImpl(std::shared_ptr<StreamState> s, size_t n) {
  std::string out;
  while (out.size() < n) {
    auto chunk = co_await detail::ReadImpl(s, n - out.size());
    if (!chunk) co_return chunk.error();
    if (chunk->empty()) co_return Error("unexpected end of stream");
    out += *chunk;
  }
  co_return Value(std::move(out));
}

Task<Result<std::string>> ReadMessageImpl(std::shared_ptr<StreamState> s, size_t max) {
  std::string buf;
  for (;;) {
    auto len = encoding::ReadUvarint(buf);
    if (len) {
      if (len->value > max)
        co_return Errorf("message of %llu bytes exceeds %zu",
                         static_cast<unsigned long long>(len->value), max);
      size_t want = len->length + len->value;
      while (buf.size() < want) {
        auto chunk = co_await detail::ReadImpl(s, want - buf.size());
        if (!chunk) co_return chunk.error();
        if (chunk->empty()) co_return Error("unexpected end of stream inside a message");
        buf += *chunk;
      }
      // Bytes past the message belong to the next read.
      s->pre.insert(0, buf, want, std::string::npos);
      co_return Value(buf.substr(len->length, len->value));
    }
    if (!len.error().Is(encoding::ErrUvarintTruncated())) co_return len.error();
    auto chunk = co_await detail::ReadImpl(s, 1);
    if (!chunk) co_return chunk.error();
    if (chunk->empty()) {
      if (buf.empty()) co_return ErrEndOfStream();
      co_return Error("unexpected end of stream inside a message length");
    }
    buf += *chunk;
  }
}

Task<Result<std::string>> ReadAllImpl(std::shared_ptr<StreamState> s, size_t max) {
  std::string out;
  for (;;) {
    auto chunk = co_await detail::ReadImpl(s, 64 * 1024);
    if (!chunk) co_return chunk.error();
    if (chunk->empty()) break;
    out += *chunk;
    if (out.size() > max) co_return Errorf("stream data exceeds %zu bytes", max);
  }
  co_return Value(std::move(out));
}

}  // namespace

Stream::Stream(detail::StreamKey, std::shared_ptr<StreamState> state) : s_(std::move(state)) {}

Stream::~Stream() {
  auto s = std::move(s_);
  if (!s) return;
  auto& io = s->io;
  detail::RunOnContext(io, [s = std::move(s)]() mutable { detail::Release(std::move(s)); });
}

Task<Result<std::string>> Stream::Read(size_t max) {
  co_return co_await OnContext(s_->io, detail::ReadImpl(s_, max));
}

Task<Result<std::string>> Stream::ReadFull(size_t n) {
  co_return co_await OnContext(s_->io, ReadFullImpl(s_, n));
}

Task<Result<std::string>> Stream::ReadAll(size_t max) {
  co_return co_await OnContext(s_->io, ReadAllImpl(s_, max));
}

Task<Result<std::string>> Stream::ReadMessage(size_t max) {
  co_return co_await OnContext(s_->io, ReadMessageImpl(s_, max));
}

Task<Status> Stream::WriteMessage(std::string msg) {
  std::string framed = encoding::Uvarint(msg.size());
  framed += msg;
  co_return co_await OnContext(s_->io, detail::WriteImpl(s_, std::move(framed), false));
}

Task<Status> Stream::Write(std::string data) {
  co_return co_await OnContext(s_->io, detail::WriteImpl(s_, std::move(data), false));
}

Task<Status> Stream::WriteAndClose(std::string data) {
  co_return co_await OnContext(s_->io, detail::WriteImpl(s_, std::move(data), true));
}

Task<Status> Stream::CloseWrite() {
  co_return co_await OnContext(s_->io, detail::WriteImpl(s_, std::string(), true));
}

void Stream::Reset() {
  auto s = s_;
  detail::RunOnContext(s->io, [s] { detail::ResetState(*s); });
}

void Stream::SetDeadline(Clock::time_point deadline) {
  auto s = s_;
  detail::RunOnContext(s->io, [s, deadline] {
    s->deadline = deadline;
    s->WakeAll();  // waits re-arm with the new deadline
  });
}

const std::string& Stream::protocol() const { return s_->protocol; }
const PeerId& Stream::remote_peer() const { return s_->conn->remote; }
const Multiaddr& Stream::remote_addr() const { return s_->conn->remote_addr; }
asio::io_context& Stream::context() const { return s_->io; }

}  // namespace talvenor::platform::p2p
