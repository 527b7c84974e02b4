/*
 * Turns a byte stream into per-stream buffers and events, and stream operations into frames
 * appended to one outbox. Feed() splits input of any size into headers and payloads: HandleFrame()
 * judges each header against the stream's state, and payload bytes then go straight into that
 * stream's chunks. Writing spends send_window, while reading earns credit that MaybeGrant()
 * returns to the peer as window updates. Since all output shares the outbox, the order of calls is
 * the order on the wire. A protocol violation is final: later Feed() calls and Open() fail.
 */
#include "platform/p2p/yamux/yamux.h"

#include <algorithm>

namespace talvenor::platform::p2p::yamux {
namespace {

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
// Most significant byte first, as Get32() reads it: 0x01020304 becomes 01 02 03 04.
void Put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
uint32_t Get32(std::string_view b, size_t at) {
  uint32_t v = 0;
  // The cast to uint8_t matters where char is signed: a byte of 0xFF would otherwise widen to
  // 0xFFFFFFFF and overwrite the bytes already gathered in v.
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

}  // namespace

std::string EncodeHeader(const Header& h) {
  std::string out;
  out.reserve(kHeaderLen);
  out.push_back(static_cast<char>(h.version));
  out.push_back(static_cast<char>(h.type));
  Put16(out, h.flags);
  Put32(out, h.stream_id);
  Put32(out, h.length);
  return out;
}

Result<Header> DecodeHeader(std::string_view b) {
  if (b.size() != kHeaderLen) return Error("yamux: header must be 12 bytes");
  Header h;
  h.version = static_cast<uint8_t>(b[0]);
  if (h.version != 0) return Error("yamux: unsupported version");
  uint8_t type = static_cast<uint8_t>(b[1]);
  // The range check has to come before the cast, because HandleFrame() switches over the four
  // enumerators and has no default case.
  if (type > 3) return Error("yamux: unknown frame type");
  h.type = static_cast<Type>(type);
  h.flags = static_cast<uint16_t>((static_cast<uint8_t>(b[2]) << 8) | static_cast<uint8_t>(b[3]));
  h.stream_id = Get32(b, 4);
  h.length = Get32(b, 8);
  return h;
}

Session::Session(bool client, Config config)
    : client_(client), config_(config), next_id_(client ? 1 : 2) {
  // The order counts: receive_window is raised first, then max_receive_window is held to at least
  // that. The differences taken from kInitialWindow later therefore cannot wrap below zero. The
  // floor on max_frame also keeps the loop in WriteGather() moving, since a frame size of 0 would
  // never finish.
  config_.receive_window = std::max(config_.receive_window, kInitialWindow);
  config_.max_receive_window = std::max(config_.max_receive_window, config_.receive_window);
  config_.max_frame = std::max<uint32_t>(config_.max_frame, 1024);
}

void Session::Queue(Type type, uint16_t flags, uint32_t id, uint32_t length,
                    std::string_view payload) {
  outbox_ += EncodeHeader(Header{0, type, flags, id, length});
  outbox_.append(payload);
}

// Hands out the opening flag at most once per stream, so the caller must put the result on a frame
// it really queues. A stream opened here yields its deferred SYN, then 0; one opened by the peer
// yields a single ACK, then 0.
uint16_t Session::TakeOpenFlags(Stream& s) {
  if (s.syn_pending) {
    s.syn_pending = false;
    return kSyn;
  }
  if (s.syn_sent || s.acked) return 0;
  s.acked = true;
  return kAck;
}

// Queues the go-away on the first failure. Setting local_goaway_ as well keeps a later GoAway()
// from queuing a second one.
Status Session::Violation(const char* what) {
  if (!failed_) {
    failed_ = true;
    Queue(Type::kGoAway, 0, 0, kProtocolError);
    local_goaway_ = true;
  }
  return Error(std::string("yamux: ") + what);
}

Status Session::Feed(std::string_view in, std::vector<Event>& events) {
  if (failed_) return Error("yamux: session failed");
  while (!in.empty()) {
    // pending_ is set only while payload bytes are still owed, so pending_remaining_ is above 0
    // here and each pass makes progress.
    if (pending_) {
      size_t n = std::min(in.size(), pending_remaining_);
      // The stream is looked up again for each piece, because the caller may have reset or
      // forgotten it between two Feed() calls. Its remaining payload is still counted off, or the
      // next header would be read from the middle of it.
      auto it = streams_.find(pending_->stream_id);
      if (it != streams_.end() && !it->second.reset)
        it->second.Append(in.substr(0, n), pending_->length);
      in.remove_prefix(n);
      pending_remaining_ -= n;
      if (pending_remaining_ == 0) {
        Header h = *pending_;
        pending_.reset();
        if (it != streams_.end() && !it->second.reset) {
          // FIN takes effect only after the last payload byte, so ReadEof() cannot report the end
          // while part of the frame is still to come. The readable event is likewise raised once
          // per frame, not once per piece.
          if (h.flags & kFin) it->second.remote_fin = true;
          events.push_back({EventKind::kReadable, h.stream_id, 0});
        }
      }
      continue;
    }
    // inbuf_ holds nothing but an incomplete header. With input in pieces of 5 bytes, the third
    // piece gives 2 bytes to complete the 12, and its other 3 go on to the payload or the next
    // header.
    size_t take = std::min(kHeaderLen - inbuf_.size(), in.size());
    inbuf_.append(in.data(), take);
    in.remove_prefix(take);
    if (inbuf_.size() < kHeaderLen) break;
    auto h = DecodeHeader(inbuf_);
    inbuf_.clear();
    // Skips the 7 characters of "yamux: " that DecodeHeader() put in front, since Violation() adds
    // them again.
    if (!h) return Violation(h.error().c_str() + 7);
    auto st = HandleFrame(*h, {}, events);
    if (!st) return st;
  }
  return Ok();
}

Status Session::HandleFrame(const Header& h, std::string_view, std::vector<Event>& events) {
  switch (h.type) {
    case Type::kPing:
      if (h.flags & kSyn) {
        Queue(Type::kPing, kAck, 0, h.length);
      } else if (h.flags & kAck) {
        events.push_back({EventKind::kPong, 0, h.length});
      }
      return Ok();
    case Type::kGoAway:
      remote_goaway_ = true;
      events.push_back({EventKind::kGoAway, 0, h.length});
      return Ok();
    case Type::kData:
    case Type::kWindowUpdate:
      break;
  }
  const uint32_t id = h.stream_id;
  if (id == 0) return Violation("stream frame on stream 0");
  auto it = streams_.find(id);
  bool discard = false;
  if (h.flags & kSyn) {
    if (it != streams_.end()) return Violation("duplicate stream id");
    // Clients open odd ids and servers even ones, so a server accepts 1, 3, 5 and a client 2, 4,
    // 6. Neither side can pick an id the other would use.
    bool remote_parity = (id % 2 == 1) != client_;
    if (!remote_parity) return Violation("stream id of the wrong parity");
    // A refused stream gets an RST but no entry in streams_, so its later frames take the path for
    // unknown streams.
    if (local_goaway_ || streams_.size() >= config_.max_streams) {
      Queue(Type::kWindowUpdate, kRst, id, 0);
      discard = true;
    } else {
      it = streams_.try_emplace(id).first;
      Stream& s = it->second;
      uint32_t delta = config_.receive_window - kInitialWindow;
      s.recv_window = config_.receive_window;
      s.window = config_.receive_window;
      // A window to announce goes out at once; otherwise the ACK rides on the first frame this
      // side sends on the stream (or on Announce()).
      if (delta > 0) {
        s.acked = true;
        Queue(Type::kWindowUpdate, kAck, id, delta);
      }
      events.push_back({EventKind::kIncomingStream, id, 0});
    }
  } else if (it == streams_.end()) {
    // A late frame for a stream that is gone (or never was): drop it, reading past its payload.
    discard = true;
  }

  if (discard) {
    if (h.type == Type::kData) {
      // No stream means no recv_window to check against, so the largest window this side could
      // ever grant serves as the limit.
      if (h.length > config_.max_receive_window) return Violation("data frame exceeds the window");
      pending_ = h;
      pending_remaining_ = h.length;
      if (h.length == 0) pending_.reset();
    }
    return Ok();
  }

  Stream& s = it->second;
  if (h.flags & kAck) s.acked = true;
  if (h.flags & kRst) {
    s.reset = true;
    events.push_back({EventKind::kReset, id, 0});
    // The payload of a reset frame still follows on the wire. Feed() reads past it without storing
    // it, because reset is already set.
    if (h.type == Type::kData && h.length > 0) {
      if (h.length > s.recv_window) return Violation("data frame exceeds the window");
      pending_ = h;
      pending_remaining_ = h.length;
    }
    return Ok();
  }
  if (h.type == Type::kWindowUpdate) {
    // Added in 64 bits so that an overflow is seen, not wrapped: the initial 262144 plus an update
    // of UINT32_MAX is refused.
    uint64_t grown = static_cast<uint64_t>(s.send_window) + h.length;
    if (grown > UINT32_MAX) return Violation("send window overflow");
    s.send_window = static_cast<uint32_t>(grown);
    if (h.flags & kFin) {
      s.remote_fin = true;
      events.push_back({EventKind::kReadable, id, 0});
    }
    if (h.length > 0) events.push_back({EventKind::kWritable, id, 0});
    return Ok();
  }
  // Data frame.
  if (s.remote_fin && h.length > 0) return Violation("data after FIN");
  if (h.length > s.recv_window) return Violation("data frame exceeds the window");
  // The whole frame is charged when its header arrives, before any payload. From here on,
  // recv_window, the payload still owed, buffered and consumed together add up to window.
  s.recv_window -= h.length;
  if (h.length == 0) {
    if (h.flags & kFin) s.remote_fin = true;
    events.push_back({EventKind::kReadable, id, 0});
    return Ok();
  }
  pending_ = h;
  pending_remaining_ = h.length;
  return Ok();
}

Result<uint32_t> Session::Open(bool with_first_frame) {
  if (failed_ || local_goaway_) return Error("yamux: session is closing");
  if (remote_goaway_) return Error("yamux: remote side sent go-away");
  if (streams_.size() >= config_.max_streams) return Error("yamux: too many streams");
  // Stops before the addition below could wrap: a client's last id is UINT32_MAX - 2, which leaves
  // next_id_ at UINT32_MAX.
  if (next_id_ > UINT32_MAX - 2) return Error("yamux: stream ids exhausted");
  uint32_t id = next_id_;
  next_id_ += 2;
  Stream& s = streams_.try_emplace(id).first->second;
  s.syn_sent = true;
  s.recv_window = config_.receive_window;
  s.window = config_.receive_window;
  const uint32_t delta = config_.receive_window - kInitialWindow;
  // The SYN can wait for a data frame only when there is no window to announce, as a data frame's
  // length counts its payload and cannot carry the extra credit.
  if (with_first_frame && delta == 0) {
    s.syn_pending = true;
  } else {
    Queue(Type::kWindowUpdate, kSyn, id, delta);
  }
  return id;
}

size_t Session::Sendable(uint32_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.reset || it->second.local_fin) return 0;
  return it->second.send_window;
}

Result<size_t> Session::Write(uint32_t id, std::string_view data, bool fin) {
  return WriteGather(id, {data}, fin);
}

Result<size_t> Session::WriteGather(uint32_t id, std::initializer_list<std::string_view> pieces,
                                    bool fin) {
  size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  if (fin && total == 0) {
    auto st = CloseWrite(id);
    if (!st) return st.error();
    return size_t{0};
  }
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.reset) return Error("stream reset");
  Stream& s = it->second;
  if (s.local_fin) return Error("stream closed for writing");
  // A short count is not an error: the caller keeps the rest and tries again after a kWritable
  // event. With the window at 0 this returns 0 and queues nothing.
  const size_t n = std::min<size_t>(total, s.send_window);
  const bool closes = fin && n == total;
  const std::string_view* piece = pieces.begin();
  size_t off = 0;  // into *piece
  // Each pass queues one header, then copies its payload from as many pieces as it takes. With
  // max_frame 1024 and pieces of 1500, 0 and 700 bytes, the frames hold 1024, then 476 + 548, then
  // 152.
  for (size_t done = 0; done < n;) {
    size_t chunk = std::min<size_t>(n - done, config_.max_frame);
    uint16_t flags = TakeOpenFlags(s);
    if (closes && fin_on_data_ && done + chunk == n) flags |= kFin;
    Queue(Type::kData, flags, id, static_cast<uint32_t>(chunk));
    for (size_t left = chunk; left > 0;) {
      // Steps over used-up and empty pieces. It cannot run past the last one, because left > 0
      // means some of the n <= total bytes are still uncopied.
      while (off == piece->size()) {
        ++piece;
        off = 0;
      }
      size_t k = std::min(left, piece->size() - off);
      outbox_.append(piece->data() + off, k);
      off += k;
      left -= k;
    }
    done += chunk;
  }
  s.send_window -= static_cast<uint32_t>(n);
  // No opening flags are needed here: closes implies at least one byte was written, so a data
  // frame above has already taken them.
  if (closes && !fin_on_data_) Queue(Type::kWindowUpdate, kFin, id, 0);
  if (closes) s.local_fin = true;
  return n;
}

Result<size_t> Session::WriteFrame(uint32_t id, size_t n, bool fin) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.reset) return Error("stream reset");
  Stream& s = it->second;
  if (s.local_fin) return Error("stream closed for writing");
  size_t len = std::min<size_t>({n, s.send_window, config_.max_frame});
  // Returns before TakeOpenFlags(), which would otherwise use up a pending SYN or ACK with no
  // frame to carry it.
  if (len == 0) return len;
  uint16_t flags = TakeOpenFlags(s);
  const bool closes = fin && fin_on_data_ && len == n;
  if (closes) flags |= kFin;
  Queue(Type::kData, flags, id, static_cast<uint32_t>(len));
  s.send_window -= static_cast<uint32_t>(len);
  if (closes) s.local_fin = true;
  return len;
}

Status Session::CloseWrite(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.reset) return Error("stream reset");
  Stream& s = it->second;
  // Closing twice is harmless: the second call succeeds and queues no second FIN.
  if (s.local_fin) return Ok();
  s.local_fin = true;
  // On a stream whose SYN is still pending, this one frame both opens and half-closes it.
  Queue(Type::kWindowUpdate, static_cast<uint16_t>(kFin | TakeOpenFlags(s)), id, 0);
  return Ok();
}

void Session::Reset(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // A stream the remote side never heard of ends without a word.
  if (!it->second.reset && !it->second.syn_pending) Queue(Type::kWindowUpdate, kRst, id, 0);
  Erase(it);
}

void Session::Announce(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.reset) return;
  uint16_t flags = TakeOpenFlags(it->second);
  if (flags != 0) Queue(Type::kWindowUpdate, flags, id, 0);
}

void Session::MaybeGrant(uint32_t id, Stream& s) {
  if (s.remote_fin || s.reset) return;
  // Waits for half a window so that small reads do not each cost a frame: with 256 KiB, nothing is
  // sent until 128 KiB have been consumed.
  if (s.consumed < s.window / 2) return;
  uint32_t grant = s.consumed;
  // Everything sent was read at once: the window, not the reader, is what limits this stream.
  if (s.buffered == 0 && s.window < config_.max_receive_window) {
    uint32_t grown = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{s.window} * 2, config_.max_receive_window));
    size_t extra = grown - s.window;
    // Growth is all or nothing against the budget shared by the streams. A 256 KiB window read in
    // full grows to 512 KiB, and the grant is 256 KiB consumed plus 256 KiB extra. If the extra
    // does not fit, only the consumed bytes are granted.
    if (window_growth_ + extra <= config_.session_window_budget) {
      window_growth_ += extra;
      s.window = grown;
      grant += static_cast<uint32_t>(extra);
    }
  }
  Queue(Type::kWindowUpdate, TakeOpenFlags(s), id, grant);
  s.recv_window += grant;
  s.consumed = 0;
}

void Session::Erase(std::map<uint32_t, Stream>::iterator it) {
  // Gives the stream's growth back to the session budget, so streams must be removed through here
  // and not erased from the map directly.
  if (it->second.window > config_.receive_window) {
    window_growth_ -= it->second.window - config_.receive_window;
  }
  streams_.erase(it);
}

// Chunks of a stream that receives large frames hold several of them; small frames get chunks of
// their own size, so that a stream of small messages does not hold large buffers.
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kLargeFrame = 16 * 1024;

void Session::Stream::Append(std::string_view data, size_t frame_len) {
  if (data.empty()) return;
  // A piece that does not fit in the last chunk's spare capacity starts a new chunk, so stored
  // bytes are not moved by a reallocation. The first test also keeps back() from being called on
  // an empty list.
  if (head == chunks.size() || chunks.back().capacity() - chunks.back().size() < data.size()) {
    // Chunks already read make room before the storage grows.
    if (head > 0 && chunks.size() == chunks.capacity()) {
      chunks.erase(chunks.begin(), chunks.begin() + static_cast<ptrdiff_t>(head));
      head = 0;
    }
    chunks.emplace_back();
    // Reserving for the whole frame, not just this piece, lets the rest of a small frame land in
    // the same chunk when it arrives split.
    chunks.back().reserve(std::max(data.size(), frame_len >= kLargeFrame ? kChunk : frame_len));
  }
  chunks.back().append(data);
  buffered += data.size();
}

size_t Session::Read(uint32_t id, std::string& out, size_t max) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  Stream& s = it->second;
  size_t left = std::min(max, s.buffered);
  size_t n = 0;
  bool whole_only = false;  // after handing over a chunk, take only whole chunks
  while (left > 0) {
    std::string& front = s.chunks[s.head];
    // Measured before the swap below, which leaves front empty; the counts after it rely on this
    // value.
    size_t avail = front.size() - s.front_off;
    // Needs an empty out and an untouched chunk. With max 300 KiB and two 256 KiB chunks, the
    // first is swapped out and the second, larger than the 44 KiB left, stays for the next read,
    // so 256 KiB are returned.
    if (out.empty() && s.front_off == 0 && avail <= left) {
      out.swap(front);  // a whole chunk: hand it over instead of copying
      whole_only = true;
    } else if (whole_only && avail > left) {
      break;  // the rest stays whole for the next read
    } else {
      size_t k = std::min(avail, left);
      out.append(front, s.front_off, k);
      if (k < avail) {
        s.front_off += k;
        n += k;
        break;
      }
    }
    n += avail;
    left -= avail;
    // The slot of a chunk that was read is passed over, not erased, which avoids shifting the
    // others. The list is cleared once the last one is done.
    if (++s.head == s.chunks.size()) {
      s.chunks.clear();
      s.head = 0;
    }
    s.front_off = 0;
  }
  s.buffered -= n;
  s.consumed += static_cast<uint32_t>(n);
  // Runs after buffered and consumed are updated, since it judges by them whether to grant and
  // whether the reader has kept up.
  MaybeGrant(id, s);
  return n;
}

size_t Session::Buffered(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.buffered;
}

bool Session::ReadEof(uint32_t id) const {
  auto it = streams_.find(id);
  // An unknown stream counts as ended, so a read loop that waits for the end also stops after
  // Forget() or Reset().
  if (it == streams_.end()) return true;
  return it->second.remote_fin && it->second.buffered == 0;
}

bool Session::IsReset(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() || it->second.reset;
}

// Unlike Reset(), this tells the peer nothing. Frames that still arrive for the id are read past
// and dropped.
void Session::Forget(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Erase(it);
}

void Session::Ping(uint32_t value) { Queue(Type::kPing, kSyn, 0, value); }

void Session::GoAway(GoAwayCode code) {
  // Only the first code is sent. From then on new inbound streams are answered with RST and Open()
  // fails, while streams already open carry on.
  if (local_goaway_) return;
  local_goaway_ = true;
  Queue(Type::kGoAway, 0, 0, code);
}

}  // namespace talvenor::platform::p2p::yamux
