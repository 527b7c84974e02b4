// WebSocket framing (RFC 6455) for the server side of a connection, with no I/O: the client's
// bytes go in, whole messages and control frames come out, and a server frame is a header written
// before its payload (server frames are never masked, so a payload goes out as the caller holds
// it). No extension is negotiated, so every reserved bit must be clear.
//
// MessageReader enforces what the protocol asks of a client: every frame masked, control frames
// final and at most 125 bytes, continuations only inside a message and no new message before the
// last one ended, minimal length encodings, text messages valid UTF-8 (checked as they arrive),
// close frames with a valid code and a UTF-8 reason. A violation ends the reader with the close
// code to answer it with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace talvenor::wsapi::ws {

inline constexpr uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9,
                         kPong = 0xA;

inline constexpr uint16_t kCloseNormal = 1000, kCloseProtocolError = 1002, kCloseBadPayload = 1007,
                          kCloseTooBig = 1009;

// The longest server frame header: two bytes and a 64-bit length.
inline constexpr size_t kMaxServerHeader = 10;

// Writes the header of a final, unmasked frame of `length` payload bytes; returns its size.
size_t ServerHeader(uint8_t opcode, uint64_t length, uint8_t out[kMaxServerHeader]);

// XORs `n` bytes in place with a frame's mask, the first of them being payload byte `offset` of
// its frame (masking and unmasking are the same).
void Unmask(char* data, size_t n, const uint8_t mask[4], uint64_t offset);

// The payload of a close frame: the code, big-endian, and no reason.
std::string ClosePayload(uint16_t code);

// Checks UTF-8 as it arrives in pieces cut anywhere.
class Utf8Validator {
 public:
  // False once the text seen so far cannot start valid UTF-8.
  bool Feed(std::string_view bytes);
  // True when the text seen so far is complete UTF-8 (no sequence cut short).
  bool Complete() const { return need_ == 0 && !bad_; }
  void Reset() { *this = Utf8Validator(); }

 private:
  // Continuation bytes still owed by the sequence under way, and the range the next one must be in.
  uint8_t need_ = 0;
  uint8_t lo_ = 0x80, hi_ = 0xBF;
  bool bad_ = false;
};

class MessageReader {
 public:
  enum class Event {
    kNeedMore,  // every byte given was taken; the message (or control frame) goes on
    kNeedRoom,  // the message needs more than `room` bytes; call again with more room
    kMessage,   // a whole message: TakeMessage()
    kPing,      // a ping: control() holds its payload
    kPong,
    kClose,  // the client closes: close_code() holds its code (kCloseNormal when it sent none)
    kFail,   // a protocol violation: failure() says which, close_code() is the answer
  };

  explicit MessageReader(size_t limit) : limit_(limit) {}

  // Messages larger than this fail with kCloseTooBig, as soon as a frame header shows it.
  void set_limit(size_t limit) { limit_ = limit; }

  // Takes what it can from the start of `bytes` (unmasking it in place) and stops after each
  // event other than kNeedMore; *used is how much it took. `room` bounds the message held so far.
  // After kFail every call fails again.
  Event Feed(std::span<char> bytes, size_t room, size_t* used);

  // The message of the last kMessage; whether it came as text.
  std::string TakeMessage() { return std::move(message_); }
  bool text() const { return text_; }
  // The payload of the last control frame.
  const std::string& control() const { return control_; }
  uint16_t close_code() const { return close_code_; }
  const char* failure() const { return failure_; }
  // A message or frame has begun and not yet ended.
  bool partial() const { return in_frame_ || in_message_ || header_bytes_ > 0; }
  // The bytes of the message being read held so far.
  size_t held() const { return message_.size(); }
  // Drops the buffer of the message under way (none is).
  void ReleaseMessage() { std::string().swap(message_); }

 private:
  Event Fail(uint16_t code, const char* why);
  Event StartFrame();
  Event EndFrame();

  size_t limit_;
  // A header cut short by the end of the bytes given, kept until the rest arrives.
  uint8_t header_[14] = {};
  size_t header_bytes_ = 0;

  bool in_frame_ = false;
  bool fin_ = false;
  uint8_t opcode_ = 0;
  uint8_t mask_[4] = {};
  uint64_t remaining_ = 0;
  uint64_t offset_ = 0;  // of the next payload byte within its frame

  bool in_message_ = false;
  bool text_ = false;
  Utf8Validator utf8_;
  std::string message_;

  std::string control_;
  uint16_t close_code_ = kCloseNormal;
  const char* failure_ = nullptr;
};

}  // namespace talvenor::wsapi::ws
