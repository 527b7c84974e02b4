// The pipeline of an upgraded connection: the reader fills receive blocks straight from the
// socket, the opener opens their Noise messages in place and feeds the session, and the writer
// seals the send queue in batches and writes them. The messages of a large batch are shared out
// among the worker threads, so that reading, opening, sealing and writing overlap; on a busy
// machine whose workers start late the connection's thread takes them over.
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "platform/p2p/host/detail/conn.h"

namespace talvenor::platform::p2p::detail {
namespace {

// Batches at least this large are handed to the worker threads: in shares of one message on the
// way out, and of whole messages adding up to at least kOpenShareBytes on the way in.
constexpr size_t kSealShareBytes = 128 * 1024;
constexpr size_t kOpenShareBytes = 32 * 1024;
// Received ciphertext queued ahead of the opener before the reader pauses.
constexpr size_t kMaxQueued = 1024 * 1024;
// A receive block holds what may queue plus the room of one read.
constexpr size_t kMinRead = 64 * 1024;
constexpr size_t kBlockSize = kMaxQueued + 2 * kMinRead;
// A quiet connection reads into a small block (room for the largest message and a read); it
// moves to a full one when it fills up, and back after a pause in its traffic.
constexpr size_t kSmallBlock = 2 * kMinRead + 2;
constexpr Clock::duration kQuiet = std::chrono::seconds(1);
// Sealed-batch buffers above this size are released when the writer falls quiet.
constexpr size_t kSmallWire = 64 * 1024;
// Writers never queue more than kMaxOutbox; anything beyond is answers to the remote side (pongs,
// resets). Past this the opener waits for the writer, so that a peer that keeps asking and does
// not read the answers is held back by TCP instead of growing our queue.
constexpr size_t kMaxBacklog = 2 * kMaxOutbox;
// Full messages on the wire: length prefix, the largest plaintext, tag.
constexpr size_t kFullFrame = noise::kLengthPrefix + noise::kMaxMessage;

// Seals messages [first, end) of the batch with the nonces from `nonce` on, each at its fixed place
// in the wire buffer.
bool SealMessages(const noise::CipherState& tx, OutBatch& b, size_t first, size_t end,
                  uint64_t nonce) {
  for (size_t m = first; m < end; ++m) {
    const auto& msg = b.msgs[m];
    char* dst = b.wire.get() + m * kFullFrame;
    noise::PutLength(msg.len + noise::kTagLen, dst);
    if (!tx.EncryptAt(nonce + m, b.views.data() + msg.first, msg.count,
                      dst + noise::kLengthPrefix)) {
      return false;
    }
  }
  return true;
}

// Opens the messages of buf[off, end) in place, with the nonces from `nonce` on: each message's
// plaintext ends up right after its length prefix.
bool OpenInPlace(const noise::CipherState& rx, char* buf, size_t off, size_t end, uint64_t nonce) {
  while (off < end) {
    noise::Frame f = noise::TakeFrame(std::string_view(buf + off, end - off));
    if (!rx.DecryptAt(nonce++, f.body, buf + off + noise::kLengthPrefix)) return false;
    off += f.consumed;
  }
  return true;
}

// The shares of one batch, taken by whoever comes first: the worker threads invited to it, and
// the connection's thread when they are late. It holds nothing bound to the connection's context,
// because a worker that comes after the last share was taken may drop the last reference on its
// own thread; such a worker touches nothing but this object. The cipher and the buffers a share
// uses stay alive because the connection's thread waits for every share taken before it goes on.
struct SharedWork {
  explicit SharedWork(asio::io_context& context) : io(context) {}
  virtual ~SharedWork() = default;
  // Seals or opens share k; false when that fails.
  virtual bool Run(size_t k) = 0;

  asio::io_context& io;  // the connection's, which outlives its connections
  size_t count = 0;
  std::atomic<size_t> next{0};
  std::atomic<size_t> unfinished{0};
  std::atomic<bool> failed{false};
  std::atomic<int64_t> busy_ns{0};  // time spent in Run, all threads together
  // The timer the connection's thread waits on for the workers' last share, while it waits;
  // used on the connection's thread only.
  asio::steady_timer* waiting = nullptr;

  // Takes shares until none is left; returns how many, and sets *last when this call finished
  // the last one.
  size_t Work(bool* last) {
    size_t taken = 0;
    for (size_t k = next.fetch_add(1); k < count; k = next.fetch_add(1)) {
      auto start = Clock::now();
      if (!Run(k)) failed = true;
      busy_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      ++taken;
      *last = unfinished.fetch_sub(1) == 1;
    }
    return taken;
  }
};

// Whether one direction of a connection hands its batches to the workers, leaving its own thread
// free for the socket, or seals and opens them itself. Workers are worth it even when a batch
// takes them a little longer than the connection's thread alone would, since that thread serves
// the socket meanwhile; on a machine whose cores are all busy they start late or stop halfway,
// for far longer, and after a few such batches in a row the connection's thread does the work
// alone for a while, then tries the workers again.
class ShareGauge {
 public:
  explicit ShareGauge(size_t workers) : workers_(workers) {}
  // Workers to invite to the next batch; 0: the connection's thread does it alone.
  size_t helpers() {
    if (alone_ > 0) {
      --alone_;
      return 0;
    }
    return workers_;
  }
  // How long the connection's thread waits for the workers before it takes the shares they have
  // not started: a few times what it would take to do the whole batch itself.
  Clock::duration Patience(size_t shares) const {
    return kLateFactor * static_cast<int64_t>(shares) * share_cost_;
  }
  // A batch given to the workers: whether the connection's thread had to take shares, how long
  // the batch took, and the time its shares took to run.
  void Record(bool stolen, Clock::duration wall, Clock::duration busy, size_t shares) {
    share_cost_ = std::max<Clock::duration>(busy / static_cast<int64_t>(shares), kMinShareCost);
    if (!stolen && wall <= kLateFactor * busy) {
      late_ = 0;
    } else if (++late_ >= kLateInARow) {
      late_ = 0;
      alone_ = kAloneBatches;
    }
  }

 private:
  static constexpr int64_t kLateFactor = 4;    // a batch is late past this many times its work
  static constexpr size_t kLateInARow = 3;     // late batches before the thread goes alone
  static constexpr size_t kAloneBatches = 16;  // batches it then does alone
  static constexpr Clock::duration kMinShareCost = std::chrono::microseconds(20);
  size_t workers_;
  size_t late_ = 0, alone_ = 0;
  Clock::duration share_cost_ = std::chrono::microseconds(100);
};

// Runs every share of w, on the workers or on the connection's thread as the gauge says; true
// when all succeeded. Returns only after the last share finished, wherever it ran.
Task<bool> RunShared(std::shared_ptr<Conn> c, std::shared_ptr<SharedWork> w, ShareGauge* gauge) {
  w->unfinished = w->count;
  size_t helpers = std::min(w->count, gauge->helpers());
  bool last = false;
  if (helpers == 0) {
    w->Work(&last);
    co_return !w->failed.load();
  }
  for (size_t i = 0; i < helpers; ++i) {
    asio::post(c->workers->executor(), [w] {
      bool done = false;
      w->Work(&done);
      if (!done) return;
      asio::post(w->io, [w] {
        if (w->waiting) w->waiting->cancel();
      });
    });
  }
  auto start = Clock::now();
  asio::steady_timer done(c->io);
  done.expires_at(start + gauge->Patience(w->count));
  bool stolen = false, patient = true;
  while (w->unfinished.load() > 0) {
    w->waiting = &done;
    auto [ec] = co_await done.async_wait(kUseTuple);
    w->waiting = nullptr;
    if (!ec && patient) {
      // The workers are late: take what they have not started; wait only for the rest.
      patient = false;
      stolen = w->Work(&last) > 0;
      done.expires_at(kNever);
    }
  }
  gauge->Record(stolen, Clock::now() - start, std::chrono::nanoseconds(w->busy_ns.load()),
                w->count);
  co_return !w->failed.load();
}

struct SealWork final : SharedWork {
  SealWork(const std::shared_ptr<Conn>& c, std::shared_ptr<OutBatch> batch, uint64_t first_nonce)
      : SharedWork(c->io), tx(c->tx), b(std::move(batch)), nonce(first_nonce) {
    count = b->msgs.size();
  }
  bool Run(size_t k) override { return SealMessages(tx, *b, k, k + 1, nonce); }
  const noise::CipherState& tx;
  std::shared_ptr<OutBatch> b;
  uint64_t nonce;
};

struct OpenWork final : SharedWork {
  struct Share {
    size_t begin, end;
    uint64_t nonce;
  };
  OpenWork(const std::shared_ptr<Conn>& c, std::shared_ptr<RecvBlock> block)
      : SharedWork(c->io), rx(c->rx), blk(std::move(block)) {}
  bool Run(size_t k) override {
    const Share& s = shares[k];
    return OpenInPlace(rx, blk->data.get(), s.begin, s.end, s.nonce);
  }
  const noise::CipherState& rx;
  std::shared_ptr<RecvBlock> blk;
  std::vector<Share> shares;
};

// Room at the end of the receive block for the next read. What the opener has not taken yet
// (at most one partial message when it keeps up) moves to the front of this block, or of
// another one while the opener is still working in this one.
RecvBlock* MakeRoom(Conn& c) {
  std::shared_ptr<RecvBlock> from = c.inq;
  RecvBlock* b = from.get();
  size_t keep = b->tail - b->taken;
  if (b->opening || b->cap < kBlockSize) {
    if (!c.spare_block || c.spare_block.use_count() != 1 || c.spare_block->cap < kBlockSize) {
      c.spare_block = std::make_shared<RecvBlock>(kBlockSize);
    }
    c.inq = std::move(c.spare_block);
    // A small block is not kept for later; a full one is, once the opener is done with it.
    if (b->cap >= kBlockSize) c.spare_block = from;
  }
  RecvBlock* to = c.inq.get();
  std::memmove(to->data.get(), b->data.get() + b->taken, keep);
  to->scan = b->scan - b->taken;
  to->tail = keep;
  to->taken = 0;
  if (to != b) b->scan = b->tail = b->taken;
  return to;
}

void WakeSenders(Conn& c) {
  auto waiters = std::move(c.send_waiters);
  c.send_waiters.clear();
  for (auto& w : waiters) {
    if (auto s = w.lock()) {
      s->send_waiting = false;
      s->write_signal.cancel();
    }
  }
}

// Fills the batch with about kWriteBatch bytes of queued pieces, split into Noise messages;
// false when nothing is queued.
bool TakeBatch(Conn& c, OutBatch& b) {
  TakeOutbox(c);
  b.pieces.clear();
  b.views.clear();
  b.msgs.clear();
  b.plain = 0;
  b.wire_len = 0;
  while (c.outq_head < c.outq.size() && b.plain < kWriteBatch) {
    b.pieces.push_back(std::move(c.outq[c.outq_head++]));
    b.plain += b.pieces.back().view().size();
  }
  if (c.outq_head == c.outq.size()) {
    c.outq.clear();
    c.outq_head = 0;
  } else if (c.outq_head >= 64 && 2 * c.outq_head >= c.outq.size()) {
    // A writer that never catches up would otherwise keep every taken entry.
    c.outq.erase(c.outq.begin(), c.outq.begin() + static_cast<std::ptrdiff_t>(c.outq_head));
    c.outq_head = 0;
  }
  c.outq_bytes -= b.plain;
  if (b.plain == 0) return false;
  WakeSenders(c);
  c.drain_signal.cancel();
  size_t in_msg = noise::kMaxPlaintext;
  for (const auto& p : b.pieces) {
    std::string_view v = p.view();
    while (!v.empty()) {
      if (in_msg == noise::kMaxPlaintext) {
        b.msgs.push_back({b.views.size(), 0, 0});
        in_msg = 0;
      }
      size_t k = std::min(v.size(), noise::kMaxPlaintext - in_msg);
      b.views.push_back(v.substr(0, k));
      b.msgs.back().count++;
      b.msgs.back().len += k;
      in_msg += k;
      v.remove_prefix(k);
    }
  }
  size_t need = b.plain + b.msgs.size() * (noise::kLengthPrefix + noise::kTagLen);
  if (b.wire_cap < need) {
    b.wire.reset(new char[need]);
    b.wire_cap = need;
  }
  b.wire_len = need;
  return true;
}

Task<bool> SealBatch(std::shared_ptr<Conn> c, std::shared_ptr<OutBatch> b, ShareGauge* gauge) {
  size_t n = b->msgs.size();
  auto nonce = c->tx.TakeNonces(n);
  if (!nonce) co_return false;
  if (b->plain < kSealShareBytes || !c->workers) {
    co_return SealMessages(c->tx, *b, 0, n, *nonce);
  }
  co_return co_await RunShared(c, std::make_shared<SealWork>(c, b, *nonce), gauge);
}

Task<bool> WriteWire(std::shared_ptr<Conn> c, std::shared_ptr<OutBatch> b) {
  // A peer that stops reading is dropped rather than allowed to hold our buffers.
  c->write_deadline.expires_after(c->write_timeout);
  std::weak_ptr<Conn> weak = c;
  c->write_deadline.async_wait([weak](const boost::system::error_code& wec) {
    if (wec) return;
    if (auto conn = weak.lock()) {
      boost::system::error_code ignored;
      conn->sock.close(ignored);
    }
  });
  auto [ec, n] =
      co_await asio::async_write(c->sock, asio::buffer(b->wire.get(), b->wire_len), kUseTuple);
  c->write_deadline.cancel();
  co_return !ec;
}

}  // namespace

bool StartPipeline(const std::shared_ptr<Conn>& c) {
  if (!c->plain.empty()) {
    std::vector<yamux::Event> events;
    auto st = c->session->Feed(c->plain, events);
    c->plain.clear();
    if (!st) {
      c->close_after_flush = true;
      return false;
    }
    Dispatch(c, events);
    c->KickWriter();
  }
  // The reader fills the block while the opener works on what came before, so that reading
  // from the socket and opening (on the worker threads for large batches) overlap.
  c->inq = std::make_shared<RecvBlock>(std::max(kSmallBlock, c->rawbuf.size() + 2 * kMinRead));
  std::memcpy(c->inq->data.get(), c->rawbuf.data(), c->rawbuf.size());
  c->inq->tail = c->rawbuf.size();
  c->inq->Scan();
  c->rawbuf.clear();
  c->rawbuf.shrink_to_fit();
  return true;
}

Task<void> ReadLoop(std::shared_ptr<Conn> c) {
  try {
    while (!c->closed) {
      RecvBlock* b = c->inq.get();
      if (b->tail - b->taken >= kMaxQueued) {
        c->space_signal.expires_at(kNever);
        co_await c->space_signal.async_wait(kUseTuple);
        continue;
      }
      if (b->taken == b->tail && !b->opening) {
        b->taken = b->scan = b->tail = 0;
        if (b->cap > kSmallBlock) {
          // Nothing buffered: wait for data before reading, and after a pause in the traffic
          // go back to a small block.
          auto start = Clock::now();
          auto [wec] = co_await c->sock.async_wait(tcp::socket::wait_read, kUseTuple);
          if (wec || c->closed) break;
          b = c->inq.get();
          if (Clock::now() - start >= kQuiet && b->taken == b->tail && !b->opening) {
            c->inq = std::make_shared<RecvBlock>(kSmallBlock);
            c->spare_block.reset();
            b = c->inq.get();
          }
        }
      }
      if (b->cap - b->tail < kMinRead) b = MakeRoom(*c);
      auto [ec, n] = co_await c->sock.async_read_some(
          asio::buffer(b->data.get() + b->tail, b->cap - b->tail), kUseTuple);
      if (ec) break;
      c->last_activity = Clock::now();
      b = c->inq.get();  // the same block: only this loop replaces it
      b->tail += n;
      size_t before = b->scan;
      b->Scan();
      if (b->scan != before) {
        c->inq_signal.cancel();
        // A little traffic into a large block: let the opener take it first, so that the block
        // is seen empty before the next read and can be given back after a pause.
        if (n < kMinRead && b->cap > kSmallBlock) {
          co_await asio::post(c->sock.get_executor(), asio::use_awaitable);
        }
      }
    }
  } catch (...) {
    CloseConn(c);
    throw;
  }
  c->read_eof = true;
  c->inq_signal.cancel();
}

Task<void> OpenLoop(std::shared_ptr<Conn> c) {
  try {
    std::vector<yamux::Event> events;
    ShareGauge gauge(c->workers ? c->workers->size() : 0);
    while (!c->closed) {
      if (c->fail_open_for_test) throw std::runtime_error("fault injected by a test");
      if (c->outq_bytes + c->session->outbox().size() >= kMaxBacklog) {
        c->KickWriter();
        c->drain_signal.expires_at(kNever);
        co_await c->drain_signal.async_wait(kUseTuple);
        continue;
      }
      std::shared_ptr<RecvBlock> blk = c->inq;
      if (blk->scan == blk->taken) {
        if (c->read_eof) break;
        c->inq_signal.expires_at(kNever);
        co_await c->inq_signal.async_wait(kUseTuple);
        continue;
      }
      size_t begin = blk->taken, end = blk->scan;
      blk->taken = end;
      c->space_signal.cancel();
      // Count and check the messages before opening any; a large batch is cut into shares of
      // whole messages, each with the nonce of its first.
      char* buf = blk->data.get();
      const bool share = end - begin >= kOpenShareBytes && c->workers;
      std::shared_ptr<OpenWork> work;
      if (share) work = std::make_shared<OpenWork>(c, blk);
      uint64_t frames = 0;
      for (size_t off = begin, from = begin, first = 0; off < end;) {
        noise::Frame f = noise::TakeFrame(std::string_view(buf + off, end - off));
        if (f.body.size() < noise::kTagLen) {
          CloseConn(c);
          co_return;
        }
        ++frames;
        off += f.consumed;
        if (share && (off - from >= kOpenShareBytes || off == end)) {
          work->shares.push_back({from, off, first});
          from = off;
          first = frames;
        }
      }
      auto nonce = c->rx.TakeNonces(frames);
      if (!nonce) break;
      bool opened = false;
      if (!share) {
        opened = OpenInPlace(c->rx, buf, begin, end, *nonce);
      } else {
        for (auto& sh : work->shares) sh.nonce += *nonce;
        work->count = work->shares.size();
        // The reader goes on filling this block meanwhile, but must not move what is being opened.
        blk->opening = true;
        opened = co_await RunShared(c, std::move(work), &gauge);
        blk->opening = false;
      }
      if (!opened || c->closed) break;
      for (size_t off = begin; off < end;) {
        noise::Frame f = noise::TakeFrame(std::string_view(buf + off, end - off));
        if (!c->session->Feed(f.body.substr(0, f.body.size() - noise::kTagLen), events)) {
          c->close_after_flush = true;
          c->KickWriter();
          co_return;
        }
        off += f.consumed;
      }
      Dispatch(c, events);
      if (!c->session->outbox().empty()) c->KickWriter();
    }
  } catch (...) {
    CloseConn(c);
    throw;
  }
  CloseConn(c);
}

void TakeOutbox(Conn& c) {
  auto& ob = c.session->outbox();
  if (ob.empty()) return;
  c.outq_bytes += ob.size();
  if (c.outq.size() > c.outq_head && !c.outq.back().ref) {
    c.outq.back().own.append(ob);
    ob.clear();
  } else {
    c.outq.push_back(OutPiece{std::move(ob), nullptr, 0, 0});
    ob = std::string();
  }
}

// Seals batch k+1 while batch k is being written. Batches are bounded so that sealing, writing
// and the remote side's opening overlap; the two batches swap roles and keep their buffers.
Task<void> WriteLoop(std::shared_ptr<Conn> c) {
  try {
    using namespace asio::experimental::awaitable_operators;
    ShareGauge gauge(c->workers ? c->workers->size() : 0);
    auto ready = std::make_shared<OutBatch>();  // sealed, to be written
    auto next = std::make_shared<OutBatch>();   // being sealed
    while (!c->closed) {
      if (ready->wire_len == 0) {
        if (!TakeBatch(*c, *ready)) {
          if (c->close_after_flush) break;
          // After a pause in the traffic the large buffers go back; a busy writer keeps them.
          bool large = ready->wire_cap > kSmallWire || next->wire_cap > kSmallWire;
          c->write_signal.expires_at(large ? Clock::now() + kQuiet : kNever);
          auto [ec] = co_await c->write_signal.async_wait(kUseTuple);
          if (!ec && large) {
            for (auto* b : {ready.get(), next.get()}) {
              b->wire.reset();
              b->wire_cap = 0;
            }
          }
          continue;
        }
        bool sealed = co_await SealBatch(c, ready, &gauge);
        if (!sealed) break;
        continue;
      }
      if (TakeBatch(*c, *next)) {
        auto [written, sealed] = co_await (WriteWire(c, ready) && SealBatch(c, next, &gauge));
        if (!written || !sealed) break;
        ready->wire_len = 0;
        std::swap(ready, next);
      } else {
        bool written = co_await WriteWire(c, ready);
        if (!written) break;
        ready->wire_len = 0;
      }
    }
  } catch (...) {
    CloseConn(c);
    throw;
  }
  CloseConn(c);
}

Task<void> KeepAlive(std::shared_ptr<Conn> c, Clock::duration interval) {
  try {
    bool waiting = false;
    while (!c->closed) {
      c->keepalive.expires_after(interval);
      auto [ec] = co_await c->keepalive.async_wait(kUseTuple);
      if (ec || c->closed) break;
      // A peer that answered nothing, not even our last ping, for a whole interval is gone.
      if (waiting && c->last_activity < Clock::now() - interval) {
        CloseConn(c);
        break;
      }
      c->session->Ping(c->next_ping++);
      waiting = true;
      c->KickWriter();
    }
  } catch (...) {
    CloseConn(c);
    throw;
  }
}

void CloseConn(const std::shared_ptr<Conn>& c) {
  if (c->closed) return;
  c->closed = true;
  c->usable = false;
  boost::system::error_code ignored;
  c->sock.close(ignored);
  c->write_signal.cancel();
  c->keepalive.cancel();
  c->write_deadline.cancel();
  c->inq_signal.cancel();
  c->space_signal.cancel();
  c->drain_signal.cancel();
  for (auto& [id, weak] : c->streams) {
    if (auto s = weak.lock()) s->WakeAll();
  }
  if (auto owner = std::move(c->owner)) owner->Closed(c);
}

}  // namespace talvenor::platform::p2p::detail
