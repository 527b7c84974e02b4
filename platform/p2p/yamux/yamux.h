// yamux (/yamux/1.0.0) as a state machine: frame codec, stream states, flow-control windows,
// half-close, reset, ping and go-away. No I/O: inbound bytes go in through Feed(), outbound
// frames collect in the outbox, and what changed comes back as events for the I/O layer.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace talvenor::platform::p2p::yamux {

inline constexpr std::string_view kProtocolId = "/yamux/1.0.0";
inline constexpr size_t kHeaderLen = 12;
inline constexpr uint32_t kInitialWindow = 256 * 1024;

enum class Type : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum Flags : uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };
enum GoAwayCode : uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct Header {
  uint8_t version = 0;
  Type type = Type::kData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
  bool operator==(const Header&) const = default;
};

std::string EncodeHeader(const Header& h);
// Decodes 12 bytes; refuses an unknown version or type.
Result<Header> DecodeHeader(std::string_view bytes);

struct Config {
  // The window this side grants each stream. Values above the initial window are announced by a
  // window update when the stream opens.
  uint32_t receive_window = kInitialWindow;
  // A stream whose reader keeps up has its window doubled at each grant, up to this size, while
  // the growth of all streams together stays within session_window_budget.
  uint32_t max_receive_window = 16 * 1024 * 1024;
  size_t session_window_budget = 32 * 1024 * 1024;
  // Largest data frame this side writes.
  uint32_t max_frame = 64 * 1024;
  // Streams open at once; inbound streams past it are reset.
  size_t max_streams = 512;
};

enum class EventKind {
  kIncomingStream,  // the remote side opened stream_id
  kReadable,        // data or FIN arrived on stream_id
  kWritable,        // the remote window of stream_id grew (or the stream ended)
  kReset,           // stream_id was reset by the remote side
  kPong,            // answer to our ping `value`
  kGoAway,          // the remote side will open no more streams (value = code)
};

struct Event {
  EventKind kind;
  uint32_t stream_id = 0;
  uint32_t value = 0;
};

class Session {
 public:
  Session(bool client, Config config = {});

  // Consumes inbound bytes (any split); appends events. An error is a protocol violation: the
  // session has queued a go-away and must be closed after the outbox is flushed.
  Status Feed(std::string_view bytes, std::vector<Event>& events);

  // Frames to write, in order. The I/O layer takes them and clears.
  std::string& outbox() { return outbox_; }

  // Opens an outbound stream (queues its SYN). Fails after go-away or at the stream cap. With
  // with_first_frame, and no window to announce, the SYN rides on the stream's first frame
  // instead: the remote side learns of the stream once it is written, closed or Announce()d.
  Result<uint32_t> Open(bool with_first_frame = false);
  // Queues, in a frame of its own, the SYN or ACK that no frame of the stream has carried yet:
  // for a side about to wait for the remote one. (The ACK of a stream the remote side opened rides
  // on this side's first frame when there is no window to announce.)
  void Announce(uint32_t id);
  // Bytes that may be written to the stream now (remote window); 0 when closed for writing.
  size_t Sendable(uint32_t id) const;
  // Queues up to Sendable(id) bytes of data as data frames; returns how many were taken. With
  // fin, when all of data fits, the stream is half-closed too: FIN rides on the frame of the last
  // byte where the remote side reads that (AllowFinOnData), else it follows in a frame of its own.
  // When not all of data fits, nothing is closed. Empty data with fin is CloseWrite().
  Result<size_t> Write(uint32_t id, std::string_view data, bool fin = false);
  // The same for data given in pieces (bytes held back and what follows them), framed as if they
  // were one.
  Result<size_t> WriteGather(uint32_t id, std::initializer_list<std::string_view> pieces,
                             bool fin = false);
  // Queues the header of one data frame for up to min(n, Sendable(id), max_frame) bytes and
  // returns that count; the caller sends exactly that many bytes of stream data right after the
  // header, before anything else is queued. Lets large writes reach the wire without a copy. With
  // fin and AllowFinOnData, a frame that takes all n bytes carries FIN and closes the stream;
  // otherwise fin is ignored (the caller closes once the payload is queued).
  Result<size_t> WriteFrame(uint32_t id, size_t n, bool fin = false);
  // Whether FIN may ride on a data frame. The wire allows it, but some peers act on the flag before
  // they take the frame's data and lose it, so it is off until the peer is known to read it.
  void AllowFinOnData(bool allow) { fin_on_data_ = allow; }
  // Half-close: queues FIN. Further writes fail.
  Status CloseWrite(uint32_t id);
  // Queues RST and forgets the stream.
  void Reset(uint32_t id);
  // Moves up to max buffered bytes into out; returns how many (when a whole received chunk is
  // handed over, what follows it may be left for the next read). Grants window back to the
  // sender as the application consumes.
  size_t Read(uint32_t id, std::string& out, size_t max);
  // Bytes buffered for reading.
  size_t Buffered(uint32_t id) const;
  // True when the remote side closed its write half and every byte was read.
  bool ReadEof(uint32_t id) const;
  // True when the stream was reset (by either side) or does not exist.
  bool IsReset(uint32_t id) const;
  // Releases a stream whose both halves are closed or that was reset.
  void Forget(uint32_t id);

  // Queues a ping with this opaque value.
  void Ping(uint32_t value);
  // Queues a go-away; no more streams are opened by either side afterwards.
  void GoAway(GoAwayCode code);
  bool remote_gone_away() const { return remote_goaway_; }
  size_t stream_count() const { return streams_.size(); }

 private:
  struct Stream {
    bool syn_sent = false;     // we opened it
    bool syn_pending = false;  // ... and no frame has carried its SYN yet
    bool acked = false;        // SYN/ACK exchanged
    bool local_fin = false;
    bool remote_fin = false;
    bool reset = false;
    uint32_t send_window = kInitialWindow;
    uint32_t recv_window = kInitialWindow;  // what the remote may still send us
    uint32_t consumed = 0;                  // read since the last window update
    uint32_t window = 0;                    // the window this side grants now
    // Received data in chunks, oldest first from chunks[head] on; a reader that takes a whole
    // chunk gets it without a copy. Most streams hold a chunk or two at a time, which take no
    // allocation of their own.
    boost::container::small_vector<std::string, 2> chunks;
    size_t head = 0;
    size_t front_off = 0;  // read from chunks[head] so far
    size_t buffered = 0;
    void Append(std::string_view data, size_t frame_len);
  };

  void Queue(Type type, uint16_t flags, uint32_t id, uint32_t length,
             std::string_view payload = {});
  // The SYN or ACK the next frame of the stream carries, if it still owes one.
  uint16_t TakeOpenFlags(Stream& s);
  Status Violation(const char* what);
  Status HandleFrame(const Header& h, std::string_view payload, std::vector<Event>& events);
  void MaybeGrant(uint32_t id, Stream& s);
  void Erase(std::map<uint32_t, Stream>::iterator it);

  bool client_;
  Config config_;
  uint32_t next_id_;
  std::map<uint32_t, Stream> streams_;
  std::string inbuf_;
  std::optional<Header> pending_;  // data frame whose payload is still arriving
  size_t pending_remaining_ = 0;
  std::string outbox_;
  bool local_goaway_ = false;
  bool remote_goaway_ = false;
  bool failed_ = false;
  bool fin_on_data_ = false;
  size_t window_growth_ = 0;  // sum of the streams' windows beyond receive_window
};

}  // namespace talvenor::platform::p2p::yamux
